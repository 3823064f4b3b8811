// CExceptionReport: the "exception_report_service", and the process-wide report functions the
// start-up code, the resource monitor and the crash handler call directly.
//
//   SetReportAppName("zazo");                        // before registration
//   RegisterExceptionReportService();
//   SetReportUuid(common->GetUuid());                // kept only when >= 32 characters
//   StartReportSpoolDelivery();                      // the thread that delivers the spool
//   SendReport("Timer service Init Failed.", true, "", "err_log");
//
// Every report is a flat JSON object (the inner object), sealed with the report key
// (xxAesEncrypt), hex-encoded and wrapped in the envelope {"version":1,"data":"<hex>"}, which is
// posted to the update server's base URL + "/update" through the process-wide HTTP service
// (GetProcessHttpService), never through the registry. docs/reports.md gives every format.
//
// The report key is a setting: ExceptionReportOptions::report_key when given, else the
// environment variable ORVANE_REPORT_KEY when set and not empty, else the built-in default,
// which the program keeps only in scrambled form and assembles at each use.
//
// The spool: an error-log, kill or crash report whose post fails is kept, sealed exactly as it
// would have been posted, in <data_path>/report_spool (one owner-only file per report, created
// under a free name only, at most kMaxSpoolReports files and kMaxSpoolBytes together, the
// oldest dropped first). A report the server refuses (a 4xx answer but 408 and 429) is not
// kept. Dump uploads are never spooled. Only the delivery thread "report_spool"
// (StartReportSpoolDelivery, spool_delivery.h) posts spooled reports: at start, after a
// successful post anywhere in the process, and on a retry period after a failure. A report
// call posts its own report only. A process that does not start the thread (check mode, the
// crash reporter) keeps failed reports in the spool for the next worker run.
//
// Texts: every string a report carries is sent as UTF-8; text in the local character set is
// converted (zvt::CStringUtil::s2s_utf8) and remaining stray bytes become U+FFFD.
//
// Threads: every function may run on any thread, also on a crashing one. All report state is
// process-wide: the app name, the UUID and the options sit behind one mutex that is held only
// to copy them; the provider is an atomic pointer. The object itself holds nothing.
#ifndef ORVANE_SRC_REPORT_EXCEPTION_REPORT_H_
#define ORVANE_SRC_REPORT_EXCEPTION_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common_service_impl.h"
#include "host_facts.h"
#include "orvane/exception_report_service.h"
#include "orvane/http_service.h"
#include "report_key.h"
#include "spool_delivery.h"
#include "zvt/service_registry.h"

namespace orvane {

// A local calendar date.
struct ReportDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

// The six memory figures of zvt::CToolUtil::IsMemEnough, in KiB.
struct MemoryFigures {
  int phys_total = 0;
  int phys_avail = 0;
  int virt_total = 0;
  int virt_avail = 0;
  int page_avail = 0;
  int commit_valid = 0;
};

// What the report functions reach outside themselves. Members left empty mean the real thing;
// tests fill them to build their own world. Process-wide: see SetExceptionReportOptions.
struct ExceptionReportOptions {
  // Posts the reports; null = the process-wide CHttpServiceImpl. Not owned.
  IHttpService* http = nullptr;
  // The update server's base URL; empty = CGlobalDomainConfig's GetUpdateBaseUrl().
  std::function<std::string()> base_url;
  // Stands in for the executable's directory, below which "sdate" holds the dump counters;
  // "" = CToolUtil::GetApplicationDirPath().
  std::string app_dir;
  // Today's local date for the dump counters; empty = CTimeUtil on the current time.
  std::function<ReportDate()> today;
  // The six memory figures; empty = CToolUtil::IsMemEnough. False leaves them all 0.
  std::function<bool(MemoryFigures&)> memory;
  // Where "common_service" (plugin version) and "path_service" ("data_path") are looked up.
  ServiceProvider* registry = GetServiceProvider();
  // The spool directory; "" = the path service's "data_path" + "/report_spool" (no spool
  // when the path service does not know "data_path").
  std::string spool_dir;
  // Decides whether the spool directory may be used (true) or not (false, with the reason in
  // *why); empty = zvt::CDirUtil::CheckPrivateDir (owned by this user or root, writable by
  // nobody else, no link).
  std::function<bool(const std::string& dir, std::string* why)> spool_dir_check;
  // The report key; "" = ORVANE_REPORT_KEY or the built-in default.
  std::string report_key;
  // The options of the temporary common service each report asks for addresses and the UUID.
  CommonServiceOptions common;
};

class CExceptionReport final : public IExceptionReportService {
 public:
  const char* GetName() override { return orvane::kExceptionReportServiceName; }
  bool ReportErrorLog(const std::string& logdata, bool with_mem_info,
                      const std::string& extra_json) override;
  bool ReportKillInfo(const std::string& kill_info, int kill_reason,
                      const std::string& trace_back) override;
  bool SetExtraInfoProvider(IExtraInfoProvider* provider) override;

 private:
  ~CExceptionReport() override = default;
};

// Creates and registers the service in `registry` unless "exception_report_service" is
// registered already. True when one is registered afterwards.
bool RegisterExceptionReportService(ServiceProvider* registry = GetServiceProvider());

// The memory verdict of crash texts and reports: false (not enough) exactly when the physical
// total is above 0, the available and page-file figures are not negative, and either of them
// is below 5 % of the physical total.
bool MemoryEnough(const MemoryFigures& m);
// The figures of zvt::CToolUtil::IsMemEnough now (all 0 when the system cannot tell).
MemoryFigures CurrentMemoryFigures();

// Replaces the process-wide options (the defaults until then).
void SetExceptionReportOptions(ExceptionReportOptions options);
// Restores the initial state: default options, app name "Orvane", no UUID, no provider.
void ResetExceptionReportForTesting();

void SetReportAppName(const std::string& name);
std::string GetReportAppName();
// Keeps `uuid` only when it has at least 32 characters.
void SetReportUuid(const std::string& uuid);
// False for null (the installed provider stays); true when `provider` replaced it.
bool SetExtraInfoProvider(IExtraInfoProvider* provider);
// The installed provider; null before the first SetExtraInfoProvider. Async-signal-safe.
IExtraInfoProvider* GetExtraInfoProvider();

// What a crash report says of the crashed process when another process makes the report (the
// crash reporter, or the next start for a crash left pending): its id, the provider's text as
// the crashed process's provider answered it, and its plugin version at the crash.
struct CrashedProcessFacts {
  uint32_t pid = 0;
  std::string extra_info;
  std::string plugin_version;
};

// The generic report ("err_log" for error logs). `extra_json`, when it is a JSON object, is the
// start of "extra_info"; `with_mem_info` appends the memory members. True when posted; a
// failed post is logged and spooled.
bool SendReport(const std::string& logdata, bool with_mem_info, const std::string& extra_json,
                std::string type);
bool ReportErrorLog(const std::string& logdata, bool with_mem_info, const std::string& extra_json);
// The "killself" report. True when posted; a failed post is logged and spooled.
bool ReportKillInfo(const std::string& kill_info, int kill_reason, const std::string& trace_back);
// The "clientcrash" report. True when posted; a failed post is logged and spooled. Without
// `facts` it describes this process (its id, this process's provider and plugin version).
bool ReportCrashInfo(const std::string& crash_info, const std::string& backtrace,
                     const std::string& client_name, const std::string& client_version,
                     const CrashedProcessFacts* facts = nullptr);
// Uploads the dump at `path` (under the upload name `name`, "" = the file's name) within the
// day's quota and deletes the file on every path but an empty `path`. True when posted, and
// when the quota was used up (the dump is dropped unsent). Never spooled.
bool UploadDumpFile(const std::string& path, const std::string& name);
// Advances today's dump counter. False when today's kMaxDumpsPerDay uploads are used up.
bool CheckDumpUploadQuota();

// Hexadecimal text of the sealed `text` under the report key.
std::string SealReportData(const std::string& text);
// The post body of a crash report; "" when it cannot be built.
std::string BuildCrashReport(const std::string& crash_info, const std::string& backtrace,
                             const std::string& client_name, const std::string& client_version,
                             const CrashedProcessFacts* facts = nullptr);
// The post body of a dump upload of `content` under `name`; "" when it cannot be built.
std::string BuildDumpUploadBody(const std::string& content, const std::string& name);

// One delivery pass: posts the spooled reports, oldest first, deleting each one that was
// delivered, and stops at the first failure. A refused report (4xx) is deleted and the pass
// goes on; an entry that is not a regular file holding a sealed envelope is deleted unposted
// (a link itself, never its target). Returns how many were delivered. Does nothing (0) while
// another pass runs, so it never runs twice at once nor from inside itself. The delivery
// thread runs it; nothing else in the program does.
size_t FlushReportSpool();
// Starts the process's delivery thread "report_spool" (a first pass at once). False when it
// runs already or cannot be started; reports then stay in the spool for a later run.
bool StartReportSpoolDelivery(SpoolDeliveryOptions options = SpoolDeliveryOptions());
// Ends the delivery thread after its post in progress and forgets it.
void StopReportSpoolDeliveryForTesting();
// Delivery passes the running thread has finished (0 without a thread).
uint64_t ReportSpoolPassesForTesting();
// The spool directory in use; "" when there is none.
std::string ReportSpoolDir();

// The plugin version reports carry when no common service is registered.
inline constexpr const char kUnknownPluginVersionText[] = "N/A";
inline constexpr int32_t kReportTimeoutMs = 30000;
inline constexpr int32_t kCrashReportTimeoutMs = 300000;
inline constexpr uint64_t kMaxDumpFileBytes = kMaxReadFileBytes;
inline constexpr size_t kMaxDumpUploadBody = 10485760;
inline constexpr int64_t kMaxDumpsPerDay = 24;
inline constexpr size_t kMaxSpoolReports = 64;
inline constexpr size_t kMaxSpoolBytes = 1048576;

}  // namespace orvane

#endif  // ORVANE_SRC_REPORT_EXCEPTION_REPORT_H_
