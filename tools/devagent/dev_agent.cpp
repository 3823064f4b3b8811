/*
 * Relays between an IPC server and the standard streams. Server callbacks (OnHello, OnFrame,
 * OnDisconnect) each build one JSON object and write it as a single line to events_, while OnInput
 * splits standard input into lines that HandleCommandLine parses as JSON commands acting on
 * server_. client_names_ is the shared state: OnHello adds a name, OnDisconnect erases it, and
 * list, send and drop read it. Run must listen successfully before polling, and it loops until
 * quit_ is set by a quit command or by OnInputClosed. Every string that comes from outside passes
 * through SanitizeUtf8.
 */
#include "dev_agent.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>
#include <vector>

#include "zvt/json_check.h"

namespace orvane {
namespace devagent {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A command line may carry a maximum-size payload escaped as JSON text, which can be a few
// times longer than the payload itself.
constexpr size_t kMaxCommandLineSize = 8 * size_t{zvt::kIpcMaxPayloadSize};

// Client names and raw payloads are arbitrary bytes; the event stream must stay valid
// UTF-8 JSON, so every invalid sequence becomes U+FFFD.
std::string SanitizeUtf8(std::string_view text) {
  // The UTF-8 bytes of U+FFFD, written once for each byte that does not start a valid sequence.
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  // Each pass either copies one whole valid sequence or replaces exactly one byte and resumes at
  // the next. For example, "E2 82" at the end of the text gives two replacements: E2 fails the
  // bounds check, and 82 is not a lead byte.
  while (i < size) {
    const unsigned char lead = bytes[i];
    size_t length = 0;
    // These bounds apply to the second byte only. They are narrowed for E0 and F0 to reject
    // overlong forms, for ED to reject surrogates, and for F4 to reject code points above
    // U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Without the bounds check, a sequence cut off at the end would read past the text.
    bool valid = length > 0 && i + length <= size;
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char c = bytes[i + k];
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      valid = c >= min && c <= max;
    }
    if (valid) {
      out.append(text.data() + i, length);
      i += length;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// All client names, payloads and error texts reach the JSON writer through this function.
void WriteString(JsonWriter& writer, std::string_view text) {
  const std::string clean = SanitizeUtf8(text);
  writer.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

// An all-whitespace line yields an empty view, which HandleCommandLine ignores.
std::string_view Trim(std::string_view text) {
  const char* kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Re-serialises a parsed value without whitespace. The "send" command uses it for "msg".
std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// server_(this) makes this agent the handler for the server's callbacks.
DevAgent::DevAgent(std::string directory, std::string server_name, FILE* events, FILE* diagnostics)
    : directory_(std::move(directory)),
      server_name_(std::move(server_name)),
      events_(events),
      diagnostics_(diagnostics),
      server_(this) {}

// Close while this object is still whole, so the final disconnects are reported.
DevAgent::~DevAgent() { server_.Close(); }

// Every callback runs inside PollOnce, so quit_ is checked again after each poll. A failed first
// Listen returns 1 without polling at all.
int DevAgent::Run() {
  if (!StartListening()) return 1;
  server_.WatchStandardInput();
  while (!quit_) {
    if (!server_.PollOnce(-1)) {
      EmitError("waiting for events failed");
      return 1;
    }
  }
  server_.Close();
  return 0;
}

// Shared by Run and the "start" command. Success emits a "listening" event with the name and
// socket path, and failure emits an error event.
bool DevAgent::StartListening() {
  std::string error;
  if (!server_.Listen(directory_, server_name_, &error)) {
    EmitError(error);
    return false;
  }
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String("listening");
  writer.Key("name");
  WriteString(writer, server_name_);
  writer.Key("path");
  WriteString(writer, server_.socket_path());
  writer.EndObject();
  EmitLine(buffer.GetString());
  return true;
}

// Flushing after each line lets a process reading the pipe see each event at once.
void DevAgent::EmitLine(const std::string& json) {
  std::fwrite(json.data(), 1, json.size(), events_);
  std::fputc('\n', events_);
  std::fflush(events_);
}

void DevAgent::EmitError(const std::string& message) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String("error");
  writer.Key("error");
  WriteString(writer, message);
  writer.EndObject();
  EmitLine(buffer.GetString());
}

void DevAgent::OnHello(zvt::IpcConnectionId id, const std::string& client_name) {
  client_names_[id] = client_name;
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String("hello");
  writer.Key("client");
  WriteString(writer, client_name);
  writer.EndObject();
  EmitLine(buffer.GetString());
}

// Register frames become "reg" events with "body"; all other frames become "data" events with
// "msg".
void DevAgent::OnFrame(zvt::IpcConnectionId id, zvt::IpcFrameKind kind, std::string_view payload) {
  const bool registration = kind == zvt::IpcFrameKind::kRegister;
  // The payload is checked and copied in compact form into a buffer of its own first (numbers
  // byte for byte), so that a refused one leaves nothing half-written in the event.
  rapidjson::StringBuffer value;
  zvt::JsonCheck check;
  {
    JsonWriter value_writer(value);
    check = zvt::WriteCheckedJson(payload.data(), payload.size(), value_writer);
  }

  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String(registration ? "reg" : "data");
  writer.Key("client");
  WriteString(writer, client_names_[id]);
  // A payload that fails the check is reported as a sanitised string under "raw". "refused" names
  // the broken rule, but only when the failure is something other than a syntax error.
  if (check != zvt::JsonCheck::kOk) {
    writer.Key("raw");
    WriteString(writer, payload);
    if (check != zvt::JsonCheck::kSyntaxError) {
      writer.Key("refused");
      writer.String(zvt::JsonCheckText(check));
    }
  } else {
    writer.Key(registration ? "body" : "msg");
    // The checked compact text is inserted unchanged, so its numbers keep their exact digits.
    writer.RawValue(value.GetString(), value.GetSize(), rapidjson::kObjectType);
  }
  writer.EndObject();
  EmitLine(buffer.GetString());
}

void DevAgent::OnAcceptFailed(const std::string& error, int pause_ms) {
  // The server pauses before it tries again (growing while the failure lasts), so this line
  // comes a few times a second at most.
  std::fprintf(diagnostics_, "orvane-devagent: %s; next try in %d ms\n", error.c_str(), pause_ms);
  std::fflush(diagnostics_);
}

// A connection that never sent hello has an empty name. It shows as "no hello" in diagnostics and
// as null in the event.
void DevAgent::OnDisconnect(zvt::IpcConnectionId id, const std::string& client_name,
                            const std::string& reason) {
  client_names_.erase(id);
  std::fprintf(diagnostics_, "orvane-devagent: connection %llu (%s) closed: %s\n",
               static_cast<unsigned long long>(id),
               client_name.empty() ? "no hello" : client_name.c_str(), reason.c_str());
  std::fflush(diagnostics_);
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String("disconnect");
  writer.Key("client");
  if (client_name.empty()) {
    writer.Null();
  } else {
    WriteString(writer, client_name);
  }
  writer.EndObject();
  EmitLine(buffer.GetString());
}

// Example: "ab" and then "c\nd" handle the line "abc" and leave "d" pending. Once pending_input_
// exceeds kMaxCommandLineSize, one error is emitted, the buffer is dropped, and bytes are
// discarded up to the next newline, which only clears the flag. If a command sets quit_, the rest
// of this input is not processed.
void DevAgent::OnInput(const char* data, size_t size) {
  std::string_view input(data, size);
  while (!input.empty() && !quit_) {
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos) {
      if (!skipping_long_line_) pending_input_.append(input);
      if (pending_input_.size() > kMaxCommandLineSize) {
        EmitError("command line longer than " + std::to_string(kMaxCommandLineSize) + " bytes");
        pending_input_.clear();
        skipping_long_line_ = true;
      }
      return;
    }
    if (skipping_long_line_) {
      skipping_long_line_ = false;
    } else {
      pending_input_.append(input.substr(0, newline));
      std::string line = std::move(pending_input_);
      pending_input_.clear();
      HandleCommandLine(line);
    }
    input.remove_prefix(newline + 1);
  }
}

// A final line without a trailing newline still runs, unless it was a line being skipped.
void DevAgent::OnInputClosed() {
  if (!skipping_long_line_ && !pending_input_.empty()) {
    std::string line = std::move(pending_input_);
    pending_input_.clear();
    HandleCommandLine(line);
  }
  quit_ = true;
}

// The checks run in order: JSON, then object, then a "cmd" string. Each failure emits one error
// and the command does nothing.
void DevAgent::HandleCommandLine(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return;
  rapidjson::Document command;
  const zvt::JsonCheck check = zvt::ParseCheckedJson(line.data(), line.size(), command);
  if (check != zvt::JsonCheck::kOk) {
    EmitError(std::string("command is not JSON: ") + zvt::JsonCheckText(check));
    return;
  }
  if (!command.IsObject()) {
    EmitError("command is not a JSON object");
    return;
  }
  auto cmd = command.FindMember("cmd");
  if (cmd == command.MemberEnd() || !cmd->value.IsString()) {
    EmitError("command has no \"cmd\" string");
    return;
  }
  const std::string name(cmd->value.GetString(), cmd->value.GetStringLength());

  if (name == "quit") {
    quit_ = true;
    return;
  }
  // After stop, "start" can listen again; "start" while already listening is an error.
  if (name == "stop") {
    server_.Close();
    EmitLine("{\"event\":\"stopped\"}");
    return;
  }
  if (name == "start") {
    if (server_.listening()) {
      EmitError("already listening");
    } else {
      StartListening();
    }
    return;
  }
  if (name == "list") {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("event");
    writer.String("clients");
    writer.Key("clients");
    writer.StartArray();
    // Names come out in connection-id order. A name can appear more than once when several
    // connections share it.
    for (const auto& entry : client_names_) WriteString(writer, entry.second);
    writer.EndArray();
    writer.EndObject();
    EmitLine(buffer.GetString());
    return;
  }
  if (name != "send" && name != "drop") {
    EmitError("unknown command \"" + name + "\"");
    return;
  }

  auto client = command.FindMember("client");
  if (client == command.MemberEnd() || !client->value.IsString()) {
    EmitError("\"" + name + "\" needs a \"client\" string");
    return;
  }
  const std::string client_name(client->value.GetString(), client->value.GetStringLength());
  // Every connection with that name is a target, so send and drop act on all of them.
  std::vector<zvt::IpcConnectionId> targets;
  for (const auto& entry : client_names_) {
    if (entry.second == client_name) targets.push_back(entry.first);
  }
  if (targets.empty()) {
    EmitError("no client named \"" + client_name + "\"");
    return;
  }

  if (name == "drop") {
    for (zvt::IpcConnectionId id : targets) server_.DrainAndDrop(id, "dropped by command");
    return;
  }
  std::string payload;
  auto msg = command.FindMember("msg");
  auto raw = command.FindMember("raw");
  // "msg" takes precedence over "raw" when both are given. "msg" is compacted JSON of any type,
  // while "raw" is sent as its string bytes.
  if (msg != command.MemberEnd()) {
    payload = Compact(msg->value);
  } else if (raw != command.MemberEnd() && raw->value.IsString()) {
    payload.assign(raw->value.GetString(), raw->value.GetStringLength());
  } else {
    EmitError("\"send\" needs \"msg\" (any JSON value) or \"raw\" (a string)");
    return;
  }
  for (zvt::IpcConnectionId id : targets) {
    // A failed send is reported for that target only, and the remaining targets are still tried.
    if (!server_.Send(id, payload.data(), payload.size())) {
      EmitError("send to \"" + client_name + "\" failed");
    }
  }
}

}  // namespace devagent
}  // namespace orvane
