// The exception report service object and its registration; the reports themselves are
// written by report_bodies.cpp, dump_upload.cpp and the spool's files.
#include "exception_report.h"

#include <new>

#include "orvane/service_provider.h"

namespace orvane {

bool CExceptionReport::ReportErrorLog(const std::string& logdata, bool with_mem_info,
                                      const std::string& extra_json) {
  return orvane::ReportErrorLog(logdata, with_mem_info, extra_json);
}

bool CExceptionReport::ReportKillInfo(const std::string& kill_info, int kill_reason,
                                      const std::string& trace_back) {
  return orvane::ReportKillInfo(kill_info, kill_reason, trace_back);
}

bool CExceptionReport::SetExtraInfoProvider(IExtraInfoProvider* provider) {
  return orvane::SetExtraInfoProvider(provider);
}

bool RegisterExceptionReportService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kExceptionReportServiceName)) return true;
  RefPtr<IService> service(new (std::nothrow) CExceptionReport());
  if (!service) return false;
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
