#include "crash_reporter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "backtrace_format.h"
#include "common_service_impl.h"
#include "crash_handler.h"
#include "crash_record.h"
#include "exception_report.h"
#include "host_facts.h"
#include "http_service_impl.h"
#include "log_service_impl.h"
#include "path_service_impl.h"
#include "service_log.h"
#include "stack_backtrace.h"
#include "zvt/dir_util.h"
#include "zvt/fatal_signals.h"
#include "zvt/file_util.h"
#include "zvt/log_message.h"
#include "zvt/stack_walk.h"
#include "zvt/string_util.h"
#include "zvt/time_util.h"
#include "zvt/tool_util.h"

namespace orvane {
namespace {

// Set by tests before any delivery; read by the deliveries.
std::function<void(const std::string&)>& DumpDeliveredHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

constexpr const char* kSourceTag = source_tag::kCrashHandler;
constexpr int kCrashDumpKind = 9;
// Exit status when the reporter ran out of its time.
constexpr int kReporterTimedOut = 3;

std::string Value(const CrashRecord& record, const char* key) {
  auto it = record.values.find(key);
  return it == record.values.end() ? std::string() : it->second;
}

// Ends the reporter when the posts together take longer than their limits allow.
void StartWatchdog() {
  std::thread([] {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(kCrashReporterWaitMs - kCrashReporterMarginMs / 2));
    ServiceLogText(kLogError, kSourceTag, __LINE__,
                   "crash reporter: out of time, ending before the reports are done");
    zvt::CToolUtil::Terminate(kReporterTimedOut);
  }).detach();
}

// The services a report needs, set up as the crashed process had them.
void SetUpReporting(const CrashRecord& record) {
  const std::string log_dir = Value(record, "log_dir");
  RegisterLogService(log_dir, Value(record, "log_pid") == "1");
  bool ok = false;
  const int64_t level = zvt::CStringUtil::StringToInt(Value(record, "log_level"), &ok, 10);
  if (ok) zvt::CLogMessage::GetInstance()->SetLogLevel(static_cast<int32_t>(level));

  RefPtr<PathServiceImpl> paths = CreatePathService();
  const std::string data_path = Value(record, "data_path");
  if (paths && !data_path.empty()) paths->SetPath("data_path", data_path);

  RegisterCommonService();
  if (RefPtr<ICommonService> common =
          orvane::GetServiceAs<ICommonService>(GetServiceProvider(), kCommonServiceName)) {
    common->SetLogicalName(Value(record, "logical_name"));
    const std::string version = Value(record, "plugin_version");
    if (!version.empty()) common->SetPluginVersion(version);
  }
  if (!RegisterHttpService()) {
    ServiceLogText(kLogError, kSourceTag, __LINE__, "crash reporter: no HTTP service");
  }
  const std::string app_name = Value(record, "app_name");
  if (!app_name.empty()) SetReportAppName(app_name);
  RegisterExceptionReportService();
  if (RefPtr<ICommonService> common =
          orvane::GetServiceAs<ICommonService>(GetServiceProvider(), kCommonServiceName)) {
    SetReportUuid(common->GetUuid());
  }
}

// The local time now: year, month, day, hour, minute, second.
struct LocalTime {
  int time[6];
};
LocalTime LocalTimeNow() {
  const int64_t now = zvt::CTimeUtil::GetCurrentDataTime();
  return LocalTime{{zvt::CTimeUtil::GetYear(now), zvt::CTimeUtil::GetMonth(now),
                    zvt::CTimeUtil::GetDayOfMonth(now), zvt::CTimeUtil::GetHour(now),
                    zvt::CTimeUtil::GetMinute(now), zvt::CTimeUtil::GetSecond(now)}};
}

// The record's own file, when the record names one directly inside the dump directory.
std::string PendingRecordPath(const CrashRecord& record) {
  const std::string path = Value(record, "pending");
  const std::string name = zvt::CToolUtil::GetPathName(path);
  const std::string suffix = kPendingRecordSuffix;
  if (path.empty() || zvt::CToolUtil::GetFileDirPath(path) != CrashDumpDirectory() ||
      name.compare(0, sizeof(kPendingRecordPrefix) - 1, kPendingRecordPrefix) != 0 ||
      name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::string();
  }
  return path;
}

// The dump the crashed process wrote, when the record names one inside the dump directory.
std::string WrittenDump(const CrashRecord& record, const std::string& dump_dir) {
  const std::string path = Value(record, "dump");
  const std::string name = zvt::CToolUtil::GetPathName(path);
  if (path.empty() || zvt::CToolUtil::GetFileDirPath(path) != dump_dir || name.size() <= 4 ||
      name.compare(name.size() - 4, 4, ".dmp") != 0) {
    return std::string();
  }
  return path;
}

// Names the dump Orvane_<time>_10_10.dmp, uploads it within the day's quota and deletes it.
void DeliverDump(const CrashRecord& record, const std::string& record_path,
                 const std::string& dump_dir, bool crash_lines) {
  // Processes of several run modes share bp_dump, and the name has only a one-second
  // resolution: a name already taken gets the crashed process's id, rather than one dump
  // replacing another.
  const std::string base = dump_dir == CrashDumpDirectory()
                               ? BuildDumpFilePath(kCrashDumpKind)
                               : BuildDumpFilePath(kCrashDumpKind, dump_dir, LocalTimeNow().time);
  std::string path = base + ".dmp";
  const std::string written = WrittenDump(record, dump_dir);
  // The dump is renamed, read and uploaded from bp_dump: in a directory where another user
  // could swap files, what would be uploaded is not known to be our dump.
  std::string why;
  if (!written.empty() &&
      !zvt::CDirUtil::CheckPrivateDir(zvt::CToolUtil::GetFileDirPath(path), &why)) {
    zvt::CFileUtil::RemoveFile(written);
    ServiceLog(kLogError, kSourceTag, __LINE__,
               "crash dump directory refused: %s; the dump is deleted, not uploaded", why.c_str());
    return;
  }
  if (written.empty()) {
    // Nothing to upload: no quota slot is used and no read of a missing file is reported.
    ServiceLog(kLogError, kSourceTag, __LINE__,
               "No dump file: the crashed process could not write one into %s (a full disk or "
               "a directory it cannot write)",
               zvt::CToolUtil::GetFileDirPath(path).c_str());
    return;
  }
  bool named = zvt::CFileUtil::RenameFile(written, path);
  if (!named) {
    path = base + "_" + Value(record, "pid") + ".dmp";
    named = zvt::CFileUtil::RenameFile(written, path);
  }
  if (!named) {
    // Gone (a reporter that was stopped had uploaded it already) or not a regular file.
    zvt::CFileUtil::RemoveFile(written);
    return;
  }
  // Under its new name the dump is still found, should this process be stopped now.
  if (!record_path.empty()) {
    std::string line(path.size() * 3 + 8, '\0');
    line.resize(AppendRecordLine(&line[0], line.size(), 0, "dump", path.c_str()));
    zvt::CFileUtil::WriteNewFile(record_path, line, true);
  }
  if (crash_lines) ServiceLogText(kLogError, kSourceTag, __LINE__, "Dump file generated.");
  // The upload deletes the dump whatever its outcome. From then on the name is free, and the
  // reporter of another crash in the same second may already hold its own dump under it: this
  // one never touches the name again.
  UploadDumpFile(path, "");
  if (DumpDeliveredHook()) DumpDeliveredHook()(path);
}

[[gnu::noinline]] void FaultForTest() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;  // NOLINT(clang-analyzer-core.NullDereference): the fault is the point
}

void FaultIfAsked() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before the reporter starts threads of its own
  const char* fault = std::getenv(kReporterTestFaultVariable);
  if (fault != nullptr && std::string(fault) == "segv") FaultForTest();
}

}  // namespace

std::string BuildBacktrace(const std::vector<std::string>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size() && i < kMaxBacktraceFrames; ++i) {
    // "<pc> <base> <path>": the path may hold spaces, so it is the rest of the line.
    const std::string& frame = frames[i];
    const size_t first = frame.find(' ');
    const size_t second = first == std::string::npos ? first : frame.find(' ', first + 1);
    bool ok_pc = false;
    bool ok_base = false;
    const int64_t pc = zvt::CStringUtil::StringToInt(frame.substr(0, first), &ok_pc, 16);
    const int64_t base = second == std::string::npos
                             ? 0
                             : zvt::CStringUtil::StringToInt(
                                   frame.substr(first + 1, second - first - 1), &ok_base, 16);
    if (!ok_pc) continue;
    zvt::ModuleInfo module;
    if (ok_base && second != std::string::npos) {
      const std::string path = frame.substr(second + 1);
      std::snprintf(module.path, sizeof(module.path), "%s", path.c_str());
      std::snprintf(module.name, sizeof(module.name), "%s",
                    zvt::CToolUtil::GetPathName(path).c_str());
      module.base = static_cast<uint64_t>(base);
    }
    out += FormatBacktraceLine(module.name,
                               module.path[0] == '\0'
                                   ? std::string()
                                   : SymbolAt(module, static_cast<uint64_t>(pc), i == 0),
                               static_cast<uint64_t>(pc), module.base);
    if (out.size() >= kMaxBacktraceChars) {
      out.resize(kMaxBacktraceChars);
      break;
    }
  }
  return out;
}

bool IsCrashReporterInvocation(int argc, char** argv) {
  return argc >= 1 && argv != nullptr && argv[0] != nullptr &&
         zvt::CToolUtil::GetPathName(argv[0]) == kCrashReporterName;
}

int RunCrashReporter() {
  std::string input;
  if (!zvt::ReadStandardInput(input, kMaxCrashRecordBytes)) {
    zvt::WriteStandardError("orvane-crash-reporter: cannot read the crash record\n");
    return 2;
  }
  return HandleCrashRecord(input);
}

std::string BuildCrashText(uint32_t code, bool mem_enough) {
  return "exception code: " + zvt::CStringUtil::IntToString(code, nullptr, 16) +
         (mem_enough ? ", mem enough : 1" : ", mem enough : 0");
}

std::string BuildDumpFilePath(int kind, const std::string& dump_dir, const int (&time)[6]) {
  std::string name;
  zvt::CStringUtil::strprintf(name, "%d_%d_%d_%d_%d_%d_%s", time[0], time[1], time[2], time[3],
                              time[4], time[5], kVersionTag);
  std::string path = dump_dir + "/Orvane_" + name;
  if (kind == 1) path += "_cpu";
  if (kind == 2) path += "_mem";
  return path;
}

std::string BuildDumpFilePath(int kind) {
  const std::string dir = zvt::CToolUtil::GetApplicationDirPath() + "/bp_dump";
  if (!zvt::CDirUtil::IsDir(dir) && !zvt::CDirUtil::MakeDirPath(dir)) {
    zvt::CToolUtil::msleep(300);
    zvt::CDirUtil::MakeDirPath(dir);
  }
  return BuildDumpFilePath(kind, dir, LocalTimeNow().time);
}

void SetDumpDeliveredHookForTesting(std::function<void(const std::string& path)> hook) {
  DumpDeliveredHook() = std::move(hook);
}

std::string CrashDumpDirectory() { return zvt::CToolUtil::GetApplicationDirPath() + "/bp_dump"; }

CrashedProcessFacts FactsOfRecord(const CrashRecord& record) {
  CrashedProcessFacts facts;
  bool ok = false;
  const int64_t pid = zvt::CStringUtil::StringToInt(Value(record, "pid"), &ok, 10);
  facts.pid = ok && pid > 0 && pid <= INT32_MAX ? static_cast<uint32_t>(pid) : 0;
  facts.extra_info = Value(record, "extra_info");
  facts.plugin_version = record.values.count("plugin_version") != 0
                             ? Value(record, "plugin_version")
                             : std::string(kUnknownPluginVersionText);
  return facts;
}

void DeliverCrashRecord(const CrashRecord& record, const std::string& record_path,
                        const std::string& dump_dir, bool crash_lines) {
  std::string crash_text = Value(record, "crash_text");
  if (crash_text.empty()) {
    bool ok = false;
    const int64_t code = zvt::CStringUtil::StringToInt(Value(record, "code"), &ok, 16);
    crash_text =
        BuildCrashText(ok ? static_cast<uint32_t>(code) : 0, MemoryEnough(CurrentMemoryFigures()));
  }
  if (Value(record, "reported") != "1") {
    const CrashedProcessFacts facts = FactsOfRecord(record);
    const std::string app_name = Value(record, "app_name");
    ReportCrashInfo(crash_text, BuildBacktrace(record.frames),
                    app_name.empty() ? GetReportAppName() : app_name, kVersionTag, &facts);
    // A reporter that is stopped from here on leaves only the dump to the next start.
    if (!record_path.empty()) zvt::CFileUtil::WriteNewFile(record_path, "reported=1\n", true);
  }
  DeliverDump(record, record_path, dump_dir, crash_lines);
  if (!record_path.empty()) zvt::CFileUtil::RemoveFile(record_path);
  zvt::CLogMessage::GetInstance()->Flush();
}

int HandleCrashRecord(const std::string& input) {
  CrashRecord record;
  if (!ParseCrashRecord(input, record)) {
    zvt::WriteStandardError("orvane-crash-reporter: no crash record on standard input\n");
    return 2;
  }
  StartWatchdog();
  SetUpReporting(record);
  FaultIfAsked();
  ServiceLogText(kLogError, kSourceTag, __LINE__, "client crash");
  DeliverCrashRecord(record, PendingRecordPath(record), CrashDumpDirectory(), true);
  return 0;
}

}  // namespace orvane
