#include "crash_handler.h"

#include <atomic>
#include <cstring>

#include "backtrace_format.h"
#include "common_service_impl.h"
#include "crash_record.h"
#include "exception_report.h"
#include "orvane/path_service.h"
#include "orvane/service_provider.h"
#include "stack_backtrace.h"
#include "zvt/crash_state.h"
#include "zvt/fatal_signals.h"
#include "zvt/log_message.h"
#include "zvt/minidump_writer.h"
#include "zvt/stack_walk.h"
#include "zvt/string_util.h"
#include "zvt/thread_util.h"
#include "zvt/tool_util.h"

namespace orvane {
namespace {

constexpr uint32_t kMaxCrashEntries = 3;

struct CrashFrame {
  uint64_t pc = 0;
  zvt::ModuleInfo module;
};

// Everything the handler touches after a fault is here, prepared beforehand, so that the
// handler neither allocates nor takes a lock.
struct CrashState {
  std::atomic<uint32_t> count{0};
  // The kernel thread id of the thread running the crash path; 0 while none does.
  std::atomic<int64_t> owner{0};
  // The executable, which runs again as the reporter process.
  char executable[4096] = {};
  // The settings lines of the record (RefreshCrashReporterSettings); leaked on each refresh.
  std::atomic<const char*> settings{nullptr};
  // Progress of the crash path, so that a fault inside it goes on with the next step.
  int stage = 0;
  int signal = 0;
  uint32_t code = 0;
  CrashFrame frames[kMaxBacktraceFrames];
  size_t frame_count = 0;
  char dump_path[4096] = {};
  char record[kMaxCrashRecordBytes] = {};
};

CrashState& State() {
  static CrashState* const state = new CrashState();  // lives as long as the process
  return *state;
}

// The frames of the crashed thread and the modules holding them; their function names are
// looked up by the reporter, since reading symbol tables allocates.
void WalkIntoBacktrace(CrashState& s, void* ucontext) {
  zvt::StackFrame frames[kMaxBacktraceFrames];
  s.frame_count = zvt::WalkStack(ucontext, frames, kMaxBacktraceFrames);
  for (size_t i = 0; i < s.frame_count; ++i) {
    s.frames[i].pc = frames[i].pc;
    zvt::FindModule(frames[i].pc, s.frames[i].module);
  }
}

// "<pc> <base> <module path>" in hexadecimal, for one frame line of the record.
void FrameText(const CrashFrame& frame, char* out, size_t cap) {
  char hex[17];
  size_t len = 0;
  auto add = [&](const char* text, size_t n) {
    if (n > cap - 1 - len) n = cap - 1 - len;
    std::memcpy(out + len, text, n);
    len += n;
  };
  add(hex, FormatHex(frame.pc, 1, hex));
  add(" ", 1);
  add(hex, FormatHex(frame.module.base, 1, hex));
  add(" ", 1);
  add(frame.module.path, std::strlen(frame.module.path));
  out[len] = '\0';
}

// Writes the decimal digits of `value` (not negative) into `out` (room for 11 characters).
// Async-signal-safe.
void FormatDecimal(int value, char* out) {
  char reversed[11];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof(reversed));
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = '\0';
}

size_t BuildRecord(CrashState& s) {
  char number[24];
  const size_t cap = sizeof(s.record);
  std::memcpy(s.record, kCrashRecordHeader, sizeof(kCrashRecordHeader) - 1);
  size_t len = sizeof(kCrashRecordHeader) - 1;
  s.record[len] = '\0';
  FormatDecimal(zvt::CurrentProcessIdSignalSafe(), number);
  len = AppendRecordLine(s.record, cap, len, "pid", number);
  FormatDecimal(s.signal, number);
  len = AppendRecordLine(s.record, cap, len, "signal", number);
  FormatHex(s.code, 1, number);
  for (char* p = number; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'F') *p = static_cast<char>(*p - 'A' + 'a');
  }
  len = AppendRecordLine(s.record, cap, len, "code", number);
  len = AppendRecordLine(s.record, cap, len, "dump", s.dump_path);
  const char* settings = s.settings.load(std::memory_order_acquire);
  if (settings != nullptr) {
    size_t add = std::strlen(settings);
    if (add > cap - 1 - len) add = cap - 1 - len;
    std::memcpy(s.record + len, settings, add);
    len += add;
  }
  char frame[sizeof(zvt::ModuleInfo::path) + 40];
  for (size_t i = 0; i < s.frame_count; ++i) {
    FrameText(s.frames[i], frame, sizeof(frame));
    len = AppendRecordLine(s.record, cap, len, "frame", frame);
  }
  s.record[len] = '\0';
  return len;
}

void RunReporter(CrashState& s) {
  if (s.executable[0] == '\0') {
    zvt::WriteStandardError("Orvane: crash: the executable is unknown, no crash report\n");
    return;
  }
  size_t len = BuildRecord(s);
  char name[sizeof(kCrashReporterName)];
  std::memcpy(name, kCrashReporterName, sizeof(name));
  char* argv[] = {name, nullptr};
  int pid = zvt::SpawnWithInput(s.executable, argv, zvt::ProcessEnvironment(), s.record, len);
  if (pid < 0) {
    zvt::WriteStandardError("Orvane: crash: the reporter could not be started\n");
    return;
  }
  if (!zvt::WaitProcessBounded(pid, kCrashReporterWaitMs)) {
    zvt::WriteStandardError("Orvane: crash: the reporter did not end in time\n");
  }
}

// The crash path proper; each step runs at most once, also when a step faults and the
// handler is entered again.
void HandleCrash(CrashState& s, int sig, void* siginfo, void* ucontext) {
  if (s.stage < 1) {
    s.stage = 1;
    s.signal = sig;
    s.code = zvt::FatalSignalExceptionCode(sig, siginfo, ucontext);
    zvt::MarkCrashInProgress();
    WalkIntoBacktrace(s, ucontext);
  }
  if (s.stage < 2) {
    s.stage = 2;
    if (!zvt::WriteMinidumpFromSignal(sig, siginfo, ucontext, s.dump_path, sizeof(s.dump_path))) {
      s.dump_path[0] = '\0';
    }
  }
  if (s.stage < 3) {
    s.stage = 3;
    RunReporter(s);
  }
}

void OnFatalSignal(int sig, void* siginfo, void* ucontext) {
  CrashState& s = State();
  const int64_t me = zvt::CThreadUtil::GetCurrOsThreadId();
  int64_t expected = 0;
  if (!s.owner.compare_exchange_strong(expected, me) && expected != me) {
    // Another thread is reporting a crash and ends the process when done; this thread waits.
    for (;;) zvt::CToolUtil::msleep(1000);
  }
  if (s.count.fetch_add(1) + 1 <= kMaxCrashEntries) HandleCrash(s, sig, siginfo, ucontext);
  // The caller ends the process by the signal.
}

std::string LogDirectory() {
  std::string file = zvt::CLogMessage::GetInstance()->CurrentLogFile();
  return file.empty() ? std::string() : zvt::CToolUtil::GetFileDirPath(file);
}

}  // namespace

void InstallCrashHandler() {
  static const bool installed = [] {
    CrashState& s = State();
    const std::string exe = zvt::CToolUtil::GetApplicationFilePath();
    if (exe.size() < sizeof(s.executable)) {
      std::memcpy(s.executable, exe.c_str(), exe.size() + 1);
    }
    zvt::InstallMinidumpWriter(zvt::CToolUtil::GetApplicationDirPath() + "/bp_dump");
    // The reporter's settings come later (RefreshCrashReporterSettings): before the log and
    // the report service exist it reports under their defaults.
    return zvt::InstallFatalSignalHandler(&OnFatalSignal);
  }();
  (void)installed;
}

void RefreshCrashReporterSettings() {
  std::string data_path;
  std::string logical_name;
  std::string plugin_version;
  ServiceProvider* registry = GetServiceProvider();
  if (RefPtr<IPathService> paths =
          orvane::GetServiceAs<IPathService>(registry, orvane::kPathServiceName)) {
    paths->GetPath("data_path", data_path);
  }
  if (RefPtr<ICommonService> common =
          orvane::GetServiceAs<ICommonService>(registry, orvane::kCommonServiceName)) {
    logical_name = common->GetLogicalName();
    plugin_version = common->GetPluginVersion();
  }
  zvt::CLogMessage* logger = zvt::CLogMessage::GetInstance();
  const std::string fields[][2] = {
      {"log_dir", LogDirectory()},
      {"log_level", std::to_string(logger->GetLogLevel())},
      {"log_pid", logger->IsPidInfoEnabled() ? "1" : "0"},
      {"app_name", GetReportAppName()},
      {"logical_name", logical_name},
      {"plugin_version", plugin_version},
      {"data_path", data_path},
  };
  std::string block;
  for (const auto& field : fields) {
    std::string line(field[0].size() + 3 * field[1].size() + 3, '\0');
    line.resize(AppendRecordLine(&line[0], line.size(), 0, field[0].c_str(), field[1].c_str()));
    block += line;
  }
  char* copy = new char[block.size() + 1];
  std::memcpy(copy, block.c_str(), block.size() + 1);
  // The old block is left in place: a crashing thread may be reading it right now.
  State().settings.store(copy, std::memory_order_release);
}

uint32_t CrashCount() { return State().count.load(); }

}  // namespace orvane
