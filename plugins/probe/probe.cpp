// The probe plugin's entry point and its log. See README.md.
#include <cstdarg>
#include <memory>
#include <string>

#include "orvane/log_service.h"
#include "orvane/plugin.h"
#include "orvane/service_provider.h"
#include "probe_ops.h"

namespace {

constexpr const char kSourceTag[] = "plugins/probe/probe";

// Set by InitCorvexModule on the host's startup thread, read afterwards. Like the host's own
// services, the probe keeps the log function, never the log service. The operations wait for
// requests, which the host will deliver over IPC.
LogFunction g_log = nullptr;
std::unique_ptr<probe::ProbeOps> g_ops;

void ProbeLog(int32_t level, int32_t line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

void ProbeLog(int32_t level, int32_t line, const char* format, ...) {
  if (g_log == nullptr) return;
  va_list args;
  va_start(args, format);
  g_log(level, kSourceTag, line, format, &args);
  va_end(args);
}

}  // namespace

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider) {
  if (provider == nullptr) return 1;
  RefPtr<ILogService> log = orvane::GetServiceAs<ILogService>(provider, orvane::kLogServiceName);
  g_log = log ? log->GetLogFunction() : nullptr;
  log.reset();

  const std::string logical_name = probe::CmdlineValue(provider, "t", std::string());
  std::string plugin_data;
  probe::PathOf(provider, "plugin_data", plugin_data);
  ProbeLog(orvane::kLogInfo, __LINE__, "probe: init, logical name %s, plugin_data %s",
           logical_name.c_str(), plugin_data.c_str());
  for (const char* name : probe::kPathNames) {
    std::string path;
    if (probe::PathOf(provider, name, path)) {
      ProbeLog(orvane::kLogDebug, __LINE__, "probe: path %s = %s", name, path.c_str());
    } else {
      ProbeLog(orvane::kLogWarning, __LINE__, "probe: path %s is not published", name);
    }
  }

  // Loading the probe twice (two logical names) keeps the first set of operations.
  if (!g_ops) g_ops = std::make_unique<probe::ProbeOps>(provider);
  return 0;
}
