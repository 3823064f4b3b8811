// The facts several parts of the host share, each written once: the version tag, the run-mode
// names, the size limit for files read whole, and the source tags that log lines carry.
//
// The source tags and the line numbers written beside them are read by the agent's tools:
// a tag never changes when code moves between files.
#ifndef ORVANE_SRC_SERVICES_HOST_FACTS_H_
#define ORVANE_SRC_SERVICES_HOST_FACTS_H_

#include <cstdint>

#ifndef ORVANE_VERSION_TAG
#error "ORVANE_VERSION_TAG comes from src/CMakeLists.txt"
#endif

namespace orvane {

// The host's version tag: the start banner, every report, the crash dump's name, the agent's
// version file and the zazo plugin's version file are compared with or carry it.
inline constexpr char kVersionTag[] = ORVANE_VERSION_TAG;

// Run modes (-t). The logical name when -t is absent.
inline constexpr char kDefaultLogicalName[] = "orvane";
// The main plugin; also the name of its module.
inline constexpr char kZazoModeName[] = "zazo";
// The check-mode runner (see check_mode.h).
inline constexpr char kCheckModeName[] = "check";
// The detection plugin, whose IPC client name is built in.
inline constexpr char kDetectModeName[] = "detect";
// The mode of the Python loader, which a single "Zazo..." argument selects.
inline constexpr char kPythonLoaderModeName[] = "NimbraPythonLoader";

// The most a file read whole into memory may hold (100 MiB): version files, the uuid file,
// dumps and the dump quota's counter.
inline constexpr uint64_t kMaxReadFileBytes = 104857600;

// Source tags, one per component that logs.
namespace source_tag {
inline constexpr char kCheckMode[] = "src/cmdline/cmdline_run_check";
inline constexpr char kConfigService[] = "src/config_service_impl";
inline constexpr char kCrashHandler[] = "src/crash_handler";
inline constexpr char kExceptionReport[] = "src/exception_report";
inline constexpr char kHttpService[] = "src/http_service_impl";
inline constexpr char kInstanceGuard[] = "src/instance_guard";
inline constexpr char kIpcMsgHandlerMgr[] = "src/ipc_msg_handler_mgr";
inline constexpr char kIpcService[] = "src/ipc_service_impl";
inline constexpr char kMainWorker[] = "src/main_worker";
inline constexpr char kPluginManager[] = "src/plugin_manager_impl";
inline constexpr char kResMonitorService[] = "src/res_monitor_service_impl";
inline constexpr char kTimerService[] = "src/timer_service_impl";
}  // namespace source_tag

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_HOST_FACTS_H_
