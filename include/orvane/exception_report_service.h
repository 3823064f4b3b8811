// IExceptionReportService: reports about this process to the update server (error logs and
// kill reports), and the hook through which a plugin adds its own text to them.
//
//   RefPtr<IExceptionReportService> rep = orvane::GetServiceAs<IExceptionReportService>(
//       provider, orvane::kExceptionReportServiceName);
//   rep->ReportErrorLog("rule file corrupt", false, R"({"file":"rules.bin"})");
//
// Reports are posted synchronously (up to 30 s); call them off latency-sensitive threads.
// All operations may be called from any thread.
#ifndef ORVANE_EXCEPTION_REPORT_SERVICE_H_
#define ORVANE_EXCEPTION_REPORT_SERVICE_H_

#include <cstdint>
#include <string>

#include "orvane/service.h"

namespace orvane {
// Kill reasons of ReportKillInfo.
enum KillReason : int32_t {
  kKillHighCpu = 1,
  kKillHighMemory = 2,
  kKillThreadHang = 3,
  kKillHandleCount = 5,
};
// The code GetExtraInfo receives for a crash report.
inline constexpr int32_t kExtraInfoCrashCode = 100;
}  // namespace orvane

// Implemented by a plugin. Asked for the "extra_info" text of crash reports (code 100, `info`
// the crash text) and kill reports (code the kill reason, `info` the kill text); it may run
// on a crashing thread, so it should only copy prepared text into `*extra`. The answer is
// ignored. Not owned by the service: it must live until the process ends.
class IExtraInfoProvider {
 public:
  virtual bool GetExtraInfo(int code, const std::string& info, std::string* extra) = 0;

 protected:
  ~IExtraInfoProvider() = default;
};

class IExceptionReportService : public IService {
 public:
  // Sends an "err_log" report with `logdata`. `extra_json` (a JSON object, or empty) becomes
  // the report's "extra_info"; `with_mem_info` adds the memory figures. True when posted.
  virtual bool ReportErrorLog(const std::string& logdata, bool with_mem_info,
                              const std::string& extra_json) = 0;
  // Sends a "killself" report. True when posted.
  virtual bool ReportKillInfo(const std::string& kill_info, int kill_reason,
                              const std::string& trace_back) = 0;
  // False for null (the installed provider stays); true when `provider` replaced it.
  virtual bool SetExtraInfoProvider(IExtraInfoProvider* provider) = 0;

 protected:
  ~IExceptionReportService() override = default;
};

#endif  // ORVANE_EXCEPTION_REPORT_SERVICE_H_
