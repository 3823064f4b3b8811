// orvane-devupdate: a development update server on 127.0.0.1 for demos and tests.
//
//   orvane-devupdate --root DIR [--port N] [--key TEXT] [--max-body BYTES]
//                    [--symbols DIR] [--stackwalk PATH]
//                    [--delay-ms N] [--fault-status N] [--garbage] [--close-mid-body]
//
// The console page is at http://127.0.0.1:PORT/.
// Events are JSON lines on standard output, fault commands JSON lines on standard input; it
// ends on the end of standard input, {"cmd":"quit"}, SIGTERM or SIGINT. See README.md.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dev_update_server.h"
#include "event_writer.h"
#include "report_key.h"
#include "update_tree.h"
#include "zvt/json_check.h"

using namespace orvane;  // the program under test

namespace {

using orvane::devupdate::DevUpdateServer;
using orvane::devupdate::EventWriter;
using orvane::devupdate::Faults;

// Upper bound for a delay fault, from the command line or a command: 600000 ms is ten minutes.
constexpr int kMaxDelayMs = 600000;
// A partial command line longer than this, 64 KiB, is dropped rather than buffered further.
constexpr size_t kMaxCommandLine = size_t{64} * 1024;

void PrintUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: orvane-devupdate --root DIR [--port N] [--key TEXT] [--max-body BYTES]\n"
      "                        [--symbols DIR] [--stackwalk PATH]\n"
      "                        [--delay-ms N] [--fault-status N] [--garbage]\n"
      "                        [--close-mid-body]\n"
      "  --root DIR        files to serve; dumps are stored in DIR/dumps\n"
      "  --port N          port on 127.0.0.1 (default 0: a free one)\n"
      "  --key TEXT        report key (default $%s, else the host's built-in key)\n"
      "  --max-body BYTES  largest request body (default %zu)\n"
      "  --symbols DIR     symbolize received dumps against this Breakpad symbol store\n"
      "  --stackwalk PATH  minidump_stackwalk (default $ORVANE_MINIDUMP_TOOLS_DIR's, else\n"
      "                    the one on PATH)\n"
      "The console page is http://127.0.0.1:PORT/ (README.md).\n"
      "  --delay-ms N, --fault-status N, --garbage, --close-mid-body: faults from the\n"
      "                    start; see README.md\n"
      "Events: JSON lines on stdout. Commands: JSON lines on stdin:\n"
      "  {\"cmd\":\"fault\",\"delay_ms\":N}  {\"cmd\":\"fault\",\"status\":503}\n"
      "  {\"cmd\":\"fault\",\"garbage\":true}  {\"cmd\":\"fault\",\"close_mid_body\":true}\n"
      "  {\"cmd\":\"fault\",\"clear\":true}  {\"cmd\":\"quit\"}\n",
      orvane::kReportKeyEnvironmentVariable, orvane::devupdate::kMaxReportBodyBytes);
}

// Written by the signal handler, read by the command loop: a signal wakes its poll().
int g_wake_pipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte to the wake pipe and puts back errno, which
// write may change, for the interrupted code.
void OnStopSignal(int /*signal*/) {
  const int saved = errno;
  const char byte = 1;
  // When the pipe is full the write fails, but the bytes already in it wake the loop anyway, so
  // the result is ignored.
  [[maybe_unused]] const ssize_t n = write(g_wake_pipe[1], &byte, 1);
  errno = saved;
}

// Accepts only a whole base-10 integer within [min, max]. errno is cleared first so an overflow
// (ERANGE) is seen, `end == text` rejects empty or non-numeric text, and a trailing character such
// as the "x" in "80x" rejects the rest.
bool ParseNumber(const char* text, long long min, long long max, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

// Zero switches the status fault off; anything else must be a real HTTP status, so 1..199 and 600
// upward are refused.
bool ValidFaultStatus(long long status) { return status == 0 || (status >= 200 && status <= 599); }

// Emits the complete fault set after a change, not just the fields the command named.
void WriteFaults(EventWriter& events, const Faults& faults) {
  rapidjson::Document event(rapidjson::kObjectType);
  auto& allocator = event.GetAllocator();
  rapidjson::Value now(rapidjson::kObjectType);
  now.AddMember("delay_ms", faults.delay_ms, allocator);
  now.AddMember("status", faults.status, allocator);
  now.AddMember("garbage", faults.garbage, allocator);
  now.AddMember("close_mid_body", faults.close_mid_body, allocator);
  event.AddMember("event", "fault", allocator);
  event.AddMember("faults", now, allocator);
  events.Write(event);
}

// Applies one command line. False for "quit".
bool RunCommand(const std::string& line, DevUpdateServer& server, EventWriter& events) {
  rapidjson::Document command;
  const zvt::JsonCheck check = zvt::ParseCheckedJson(line.data(), line.size(), command);
  if (check != zvt::JsonCheck::kOk || !command.IsObject()) {
    events.WriteError("a command must be a JSON object");
    return true;
  }
  const auto cmd = command.FindMember("cmd");
  if (cmd == command.MemberEnd() || !cmd->value.IsString()) {
    events.WriteError("a command needs a string \"cmd\"");
    return true;
  }
  const std::string name(cmd->value.GetString(), cmd->value.GetStringLength());
  if (name == "quit") return false;
  if (name != "fault") {
    events.WriteError("unknown command \"" + name + "\"");
    return true;
  }
  // Starts from the faults in force, so a command changes only the fields it names; e.g.
  // {"cmd":"fault","garbage":true} keeps an earlier delay.
  Faults faults = server.faults();
  std::string error;
  // Members are applied in the order they appear, so "clear" resets only what came before it:
  // {"status":503,"clear":true} ends with no status, {"clear":true,"status":503} with status 503.
  for (const auto& member : command.GetObject()) {
    const std::string key(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& value = member.value;
    if (key == "cmd") continue;
    if (key == "clear") {
      if (!value.IsBool()) error = "\"clear\" must be a boolean";
      // "clear":false is accepted and changes nothing.
      if (value.IsBool() && value.GetBool()) faults = Faults();
    } else if (key == "delay_ms") {
      if (!value.IsInt() || value.GetInt() < 0 || value.GetInt() > kMaxDelayMs) {
        error = "\"delay_ms\" must be an integer in 0.." + std::to_string(kMaxDelayMs);
      } else {
        faults.delay_ms = value.GetInt();
      }
    } else if (key == "status") {
      if (!value.IsInt() || !ValidFaultStatus(value.GetInt())) {
        error = "\"status\" must be 0 (off) or an integer in 200..599";
      } else {
        faults.status = value.GetInt();
      }
    } else if (key == "garbage" || key == "close_mid_body") {
      if (!value.IsBool()) {
        error = "\"" + key + "\" must be a boolean";
      } else {
        (key == "garbage" ? faults.garbage : faults.close_mid_body) = value.GetBool();
      }
    } else {
      error = "unknown fault \"" + key + "\"";
    }
    // The first error stops the loop, so only that error is reported.
    if (!error.empty()) break;
  }
  // A command with any error changes nothing.
  if (!error.empty()) {
    events.WriteError(error);
    return true;
  }
  server.SetFaults(faults);
  WriteFaults(events, faults);
  return true;
}

// Reads command lines until the end of standard input, "quit" or a stop signal.
void CommandLoop(DevUpdateServer& server, EventWriter& events) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    // Watches standard input and the wake pipe together, so a stop signal ends the wait even while
    // no command arrives.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // A signal that lands during poll interrupts it with EINTR; the loop polls again and sees
      // the handler's byte in the pipe on that pass.
      if (errno == EINTR) continue;
      return;
    }
    // A readable wake pipe means a stop signal arrived; its byte is never read because the loop
    // ends here.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of standard input and a negative value a read error; both end the loop
    // like "quit".
    if (n <= 0) return;
    pending.append(chunk, static_cast<size_t>(n));
    size_t newline = 0;
    // Runs every complete line in the buffer; the tail after the last newline stays in `pending`
    // for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      // Strips a trailing carriage return so lines ending in "\r\n" parse like those ending in
      // "\n".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      if (!RunCommand(line, server, events)) return;
    }
    // Only a partial line can remain here, since complete lines were consumed above; e.g. 70000
    // bytes with no newline exceed the 65536 limit and are discarded.
    if (pending.size() > kMaxCommandLine) {
      events.WriteError("command line over " + std::to_string(kMaxCommandLine) + " bytes dropped");
      pending.clear();
    }
  }
}

// Exit status 2 marks a usage error, apart from the 1 returned when starting fails.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "orvane-devupdate: %s\n", message.c_str());
  PrintUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string key;
  std::string symbols;
  std::string stackwalk;
  long long port = 0;
  DevUpdateServer::Options options;
  // An option that needs a value but comes last fails `has_value` and falls through to "unexpected
  // argument", e.g. a trailing "--root".
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    long long number = 0;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--root" && has_value) {
      root = argv[++i];
    } else if (arg == "--key" && has_value) {
      key = argv[++i];
    } else if (arg == "--port" && has_value) {
      if (!ParseNumber(argv[++i], 0, 65535, port)) return UsageError("--port takes 0..65535");
    } else if (arg == "--max-body" && has_value) {
      // The upper bound 1LL << 40 is 1099511627776 bytes; zero is refused.
      if (!ParseNumber(argv[++i], 1, 1LL << 40, number)) {
        return UsageError("--max-body takes a positive number of bytes");
      }
      options.max_body_bytes = static_cast<size_t>(number);
    } else if (arg == "--symbols" && has_value) {
      symbols = argv[++i];
    } else if (arg == "--stackwalk" && has_value) {
      stackwalk = argv[++i];
    } else if (arg == "--delay-ms" && has_value) {
      if (!ParseNumber(argv[++i], 0, kMaxDelayMs, number)) {
        return UsageError("--delay-ms takes 0.." + std::to_string(kMaxDelayMs));
      }
      options.faults.delay_ms = static_cast<int>(number);
    } else if (arg == "--fault-status" && has_value) {
      // ParseNumber limits the text to 0..599, and ValidFaultStatus then rejects 1..199, e.g. 150.
      if (!ParseNumber(argv[++i], 0, 599, number) || !ValidFaultStatus(number)) {
        return UsageError("--fault-status takes 200..599 (0: off)");
      }
      options.faults.status = static_cast<int>(number);
    } else if (arg == "--garbage") {
      options.faults.garbage = true;
    } else if (arg == "--close-mid-body") {
      options.faults.close_mid_body = true;
    } else {
      return UsageError("unexpected argument \"" + arg + "\"");
    }
  }
  if (root.empty()) return UsageError("--root DIR is required");
  // --key, else ORVANE_REPORT_KEY, else the host's built-in key: the same choice the host makes.
  options.key = orvane::ChooseReportKey(key);

  orvane::devupdate::UpdateTree tree;
  std::string error;
  // The tree is opened before anything else starts, so a bad --root exits with status 1 and its
  // message on standard error.
  if (!tree.Open(root, &error)) {
    std::fprintf(stderr, "orvane-devupdate: %s\n", error.c_str());
    return 1;
  }
  // The pipe must exist before the handlers are installed, since OnStopSignal writes to its write
  // end.
  if (pipe(g_wake_pipe) != 0) {
    std::perror("orvane-devupdate: pipe");
    return 1;
  }
  // Ignoring SIGPIPE turns a write to a closed socket or pipe into an error return instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  if (stackwalk.empty()) {
    // Read before any thread starts.
    const char* tools = std::getenv("ORVANE_MINIDUMP_TOOLS_DIR");  // NOLINT(concurrency-mt-unsafe)
    stackwalk = tools != nullptr && *tools != '\0' ? std::string(tools) + "/minidump_stackwalk"
                                                   : std::string("minidump_stackwalk");
  }
  orvane::devupdate::ReportStore store;
  // The symbolizer is built in every case but is handed to the server and started only when
  // --symbols names a store; the console's store is always attached.
  orvane::devupdate::Symbolizer symbolizer(&store, {stackwalk, symbols});
  options.store = &store;
  if (!symbols.empty()) {
    options.symbolizer = &symbolizer;
    symbolizer.Start();
  }

  EventWriter events(stdout);
  DevUpdateServer server(&tree, options, &events);
  // With port 0 the system picks a free port; the "listening" event below reports the port
  // actually bound, which is how a caller learns it.
  const int bound = server.Bind(static_cast<int>(port));
  if (bound < 0) {
    events.WriteError("cannot listen on 127.0.0.1:" + std::to_string(port));
    return 1;
  }
  rapidjson::Document listening(rapidjson::kObjectType);
  listening.AddMember("event", "listening", listening.GetAllocator());
  listening.AddMember("port", bound, listening.GetAllocator());
  events.Write(listening);

  // The listener's thread: started here, ended by Stop below.
  std::thread serving([&server] {
    if (!server.Serve()) std::fprintf(stderr, "orvane-devupdate: the listener failed\n");
  });
  // The command loop may call Stop at once, e.g. on an immediate end of input, so it starts only
  // after the listener is running.
  server.WaitUntilServing();
  CommandLoop(server, events);
  // Shutdown order: the listener stops and its thread is joined before the symbolizer stops, and
  // "stopped" is the last event written.
  server.Stop();
  serving.join();
  symbolizer.Stop();
  rapidjson::Document stopped(rapidjson::kObjectType);
  stopped.AddMember("event", "stopped", stopped.GetAllocator());
  events.Write(stopped);
  return 0;
}
