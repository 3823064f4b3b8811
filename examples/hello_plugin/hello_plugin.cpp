// The smallest useful plugin: it writes one line to the host's log and accepts the load.
#include <orvane/orvane.h>

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider) {
  // Fetch a service by its registry name for one operation; the reference drops at scope end.
  RefPtr<ILogService> log = orvane::GetServiceAs<ILogService>(provider, orvane::kLogServiceName);
  if (!log) return 1;  // no host to work with: refuse the load
  log->GetLogFunction()(orvane::kLogInfo, __FILE__, __LINE__, "hello_plugin: loaded", nullptr);
  return 0;
}
