#include "crash_handler.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "backtrace_format.h"
#include "common_service_impl.h"
#include "crash_record.h"
#include "crash_reporter.h"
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
// The most of the provider's text a crash record carries.
constexpr size_t kMaxExtraInfoBytes = 4096;
// How many names the pending record tries: crash_<pid>.pending, then crash_<pid>_<n>.pending.
constexpr int kPendingNameAttempts = 10;

struct CrashFrame {
  uint64_t pc = 0;
  zvt::ModuleInfo module;
};

// Everything the handler touches after a fault is here, prepared beforehand, so that the
// handler neither allocates nor takes a lock.
struct CrashState {
  // True in the reporter process: a fault there ends it by its signal and starts nothing.
  bool reporter = false;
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
  // The dump directory, which also holds the pending record (crash_record.h).
  char dump_dir[4096] = {};
  char pending_path[4096] = {};
  // The crash text and the provider's answer, asked in this process (AskProvider).
  char crash_text[128] = {};
  char extra_info[kMaxExtraInfoBytes] = {};
  bool provider_answered = false;
  char record[kMaxCrashRecordBytes] = {};
  // One appended line of the pending record.
  char line[sizeof(extra_info) * 3 + 64] = {};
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
  len = AppendRecordLine(s.record, cap, len, "pending", s.pending_path);
  if (s.provider_answered) {
    len = AppendRecordLine(s.record, cap, len, "crash_text", s.crash_text);
    len = AppendRecordLine(s.record, cap, len, "extra_info", s.extra_info);
  }
  const char* settings = s.settings.load(std::memory_order_acquire);
  if (settings != nullptr) {
    size_t add = std::strlen(settings);
    if (add > cap - 1 - len) add = cap - 1 - len;
    std::memcpy(s.record + len, settings, add);
    len += add;
  }
  // The version as the plugin last set it, not as it was when the settings were recorded.
  if (const char* version = PublishedPluginVersion()) {
    len = AppendRecordLine(s.record, cap, len, "plugin_version", version);
  }
  char frame[sizeof(zvt::ModuleInfo::path) + 40];
  for (size_t i = 0; i < s.frame_count; ++i) {
    FrameText(s.frames[i], frame, sizeof(frame));
    len = AppendRecordLine(s.record, cap, len, "frame", frame);
  }
  s.record[len] = '\0';
  return len;
}

// Appends "key=value" to the pending record, when there is one.
void AppendPending(CrashState& s, const char* key, const char* value) {
  if (s.pending_path[0] == '\0') return;
  const size_t len = AppendRecordLine(s.line, sizeof(s.line), 0, key, value);
  zvt::AppendFileSignalSafe(s.pending_path, s.line, len);
}

// Writes the record beside the dump before anything else can fail, so that whatever the
// reporter does not finish (it could not start, faulted, was killed or ran out of time) is
// reported by the next start (pending_crashes.h).
void WritePendingRecord(CrashState& s) {
  if (s.dump_dir[0] == '\0') return;
  char pid[16];
  char number[16];
  FormatDecimal(zvt::CurrentProcessIdSignalSafe(), pid);
  for (int attempt = 0; attempt < kPendingNameAttempts; ++attempt) {
    size_t len = 0;
    auto add = [&](const char* text) {
      const size_t n = std::strlen(text);
      if (len + n < sizeof(s.pending_path)) {
        std::memcpy(s.pending_path + len, text, n);
        len += n;
      }
      s.pending_path[len] = '\0';
    };
    add(s.dump_dir);
    add("/");
    add(kPendingRecordPrefix);
    add(pid);
    if (attempt > 0) {
      FormatDecimal(attempt, number);
      add("_");
      add(number);
    }
    add(kPendingRecordSuffix);
    const size_t record_len = BuildRecord(s);
    if (zvt::WriteNewFileSignalSafe(s.pending_path, s.record, record_len)) return;
  }
  s.pending_path[0] = '\0';
}

// The crash text and the extra-information provider's answer for it, asked here because the
// provider lives in this process. It may allocate or lock: it runs with a time bound, and
// once only (a fault inside goes on with the next step).
void AskProvider(void* state) {
  CrashState& s = *static_cast<CrashState*>(state);
  const std::string text = BuildCrashText(s.code, MemoryEnough(CurrentMemoryFigures()));
  std::string extra;
  if (IExtraInfoProvider* provider = GetExtraInfoProvider()) {
    provider->GetExtraInfo(kExtraInfoCrashCode, text, &extra);
  }
  std::snprintf(s.crash_text, sizeof(s.crash_text), "%s", text.c_str());
  std::snprintf(s.extra_info, sizeof(s.extra_info), "%s", extra.c_str());
  s.provider_answered = true;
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
    zvt::WriteStandardError(
        "Orvane: crash: the reporter could not be started; the next start reports the crash\n");
    return;
  }
  char number[16];
  FormatDecimal(pid, number);
  AppendPending(s, "reporter", number);
  if (!zvt::WaitProcessBounded(pid, kCrashReporterWaitMs)) {
    zvt::WriteStandardError("Orvane: crash: the reporter did not end in time\n");
  }
}

// The crash path proper; each step runs at most once, also when a step faults and the
// handler is entered again.
void HandleCrash(CrashState& s, int sig, void* siginfo, void* ucontext) {
  if (s.stage < 1) {
    s.stage = 1;
    // The descriptors kept for this moment: a crash that follows a leak has none left.
    zvt::ReleaseCrashDescriptors();
    s.signal = sig;
    s.code = zvt::FatalSignalExceptionCode(sig, siginfo, ucontext);
    zvt::MarkCrashInProgress();
    WalkIntoBacktrace(s, ucontext);
  }
  if (s.stage < 2) {
    s.stage = 2;
    WritePendingRecord(s);
  }
  if (s.stage < 3) {
    s.stage = 3;
    if (!zvt::WriteMinidumpFromSignal(sig, siginfo, ucontext, s.dump_path, sizeof(s.dump_path))) {
      s.dump_path[0] = '\0';
    }
    AppendPending(s, "dump", s.dump_path);
  }
  if (s.stage < 4) {
    s.stage = 4;
    if (GetExtraInfoProvider() != nullptr &&
        zvt::RunWithTimeLimit(&AskProvider, &s, kCrashProviderTimeLimitMs) && s.provider_answered) {
      AppendPending(s, "crash_text", s.crash_text);
      AppendPending(s, "extra_info", s.extra_info);
    }
  }
  if (s.stage < 5) {
    s.stage = 5;
    RunReporter(s);
  }
}

void OnFatalSignal(int sig, void* siginfo, void* ucontext) {
  CrashState& s = State();
  // The reporter reports nobody's crash, its own neither: it ends by the signal, and the
  // crashed process's pending record is reported by the next start.
  if (s.reporter) return;
  const int64_t me = zvt::CThreadUtil::GetCurrOsThreadId();
  int64_t expected = 0;
  if (!s.owner.compare_exchange_strong(expected, me) && expected != me) {
    // Another thread is reporting a crash and ends the process when done; this thread waits.
    for (;;) zvt::CToolUtil::msleep(1000);
  }
  if (s.count.fetch_add(1) + 1 <= kMaxCrashEntries) HandleCrash(s, sig, siginfo, ucontext);
  // The process ends by the signal of the first fault, not by one raised inside the path.
  if (s.signal != 0) zvt::EndBySignal(s.signal);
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
    s.reporter = zvt::IsRunningAs(kCrashReporterName);
    if (s.reporter) return zvt::InstallFatalSignalHandler(&OnFatalSignal);
    const std::string exe = zvt::CToolUtil::GetApplicationFilePath();
    if (exe.size() < sizeof(s.executable)) {
      std::memcpy(s.executable, exe.c_str(), exe.size() + 1);
    }
    const std::string dump_dir = CrashDumpDirectory();
    if (dump_dir.size() < sizeof(s.dump_dir)) {
      std::memcpy(s.dump_dir, dump_dir.c_str(), dump_dir.size() + 1);
    }
    zvt::InstallMinidumpWriter(dump_dir);
    zvt::ReserveCrashDescriptors();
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
