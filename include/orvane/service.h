// IService: the root of every service interface, and the registry names of the host's services.
//
// Every service interface derives from IService and appends its own operations after the
// three below (destructor, GetVersion, GetName). The order of virtual operations is part of
// the plugin contract: never reorder, only append in a new interface.
#ifndef ORVANE_SERVICE_H_
#define ORVANE_SERVICE_H_

#include <cstdint>

#include "orvane/ref_counted.h"

// Every service of this host reports this version.
constexpr uint32_t kServiceVersion = 0x01000000;

class IService : public zvt::RefCounted {
 public:
  virtual uint32_t GetVersion() { return kServiceVersion; }
  // The registry name, a static string owned by the service.
  virtual const char* GetName() = 0;

 protected:
  ~IService() override = default;
};

// The registry names. The name is the type contract: whoever fetches "timer_service" treats
// the result as an ITimerService.
namespace orvane {
inline constexpr const char kConfigServiceName[] = "config_service";
inline constexpr const char kPathServiceName[] = "path_service";
inline constexpr const char kLogServiceName[] = "log_service";
inline constexpr const char kCommonUtilServiceName[] = "commonutil_service";
inline constexpr const char kCommonServiceName[] = "common_service";
inline constexpr const char kTimerServiceName[] = "timer_service";
inline constexpr const char kIpcServiceName[] = "ipc_service";
inline constexpr const char kPluginMgrServiceName[] = "plugin_mgr_service";
inline constexpr const char kResMonitorServiceName[] = "res_monitor_service";
inline constexpr const char kExceptionReportServiceName[] = "exception_report_service";
inline constexpr const char kHttpServiceName[] = "http_service";

inline constexpr const char* kServiceNames[] = {
    kConfigServiceName,     kPathServiceName,
    kLogServiceName,        kCommonUtilServiceName,
    kCommonServiceName,     kTimerServiceName,
    kIpcServiceName,        kPluginMgrServiceName,
    kResMonitorServiceName, kExceptionReportServiceName,
    kHttpServiceName,
};
}  // namespace orvane

#endif  // ORVANE_SERVICE_H_
