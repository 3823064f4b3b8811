#include "service_bringup.h"

#include "channel_name.h"
#include "check_mode.h"
#include "common_service_impl.h"
#include "common_util_service_impl.h"
#include "config_service_impl.h"
#include "crash_handler.h"
#include "exception_report.h"
#include "http_service_impl.h"
#include "ipc_service_impl.h"
#include "main_worker.h"
#include "orvane/common_service.h"
#include "orvane/ipc_service.h"
#include "orvane/plugin_mgr_service.h"
#include "orvane/res_monitor_service.h"
#include "orvane/timer_service.h"
#include "pending_crashes.h"
#include "plugin_manager_impl.h"
#include "res_monitor_service_impl.h"
#include "timer_service_impl.h"
#include "zvt/file_util.h"
#include "zvt/log_message.h"
#include "zvt/process_host.h"
#include "zvt/service_registry.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

constexpr unsigned kPluginFailurePauseSeconds = 5;

template <class T>
RefPtr<T> Service(const char* name) {
  return orvane::GetServiceAs<T>(GetServiceProvider(), name);
}

}  // namespace

void SendStartupReport(const std::string& message, bool with_mem_info) {
  SendReport(message, with_mem_info, std::string(), "err_log");
}

BringUpSteps::BringUpSteps()
    : register_common([] { return RegisterCommonService(); }),
      register_http([] { return RegisterHttpService(); }),
      register_exception_report([] { return RegisterExceptionReportService(); }),
      start_res_monitor([] {
        if (!RegisterResMonitorService()) return false;
        RefPtr<IResMonitorService> monitor =
            Service<IResMonitorService>(orvane::kResMonitorServiceName);
        return monitor && monitor->StartMonitor();
      }),
      register_common_util([] { return RegisterCommonUtilService(); }),
      start_timer([] {
        if (!RegisterTimerService()) return false;
        RefPtr<ITimerService> timers = Service<ITimerService>(orvane::kTimerServiceName);
        return timers && timers->Start();
      }),
      resolve_channel([](const std::string& logical_name, std::string& channel_name) {
        return ResolveChannelName(logical_name, channel_name);
      }),
      start_ipc([](const std::string& channel_name) {
        if (!RegisterIpcService()) return false;
        RefPtr<IIpcService> ipc = Service<IIpcService>(orvane::kIpcServiceName);
        return ipc && ipc->Init(channel_name.c_str());
      }),
      load_plugin([](const std::string& logical_name) {
        if (!RegisterPluginMgrService()) return false;
        RefPtr<IPluginMgrService> manager =
            Service<IPluginMgrService>(orvane::kPluginMgrServiceName);
        return manager && manager->LoadPlugin(logical_name);
      }),
      log([](const std::string& text, int level) {
        zvt::CLogMessage::GetInstance()->WriteLogMessage(text, level);
      }),
      report(&SendStartupReport),
      pause_seconds([](unsigned seconds) { zvt::CToolUtil::sleep(seconds); }) {}

bool BringUpServices(const std::string& logical_name, std::string& channel_name,
                     const BringUpSteps& steps) {
  auto log_error = [&steps](const std::string& text) { steps.log(text, zvt::ZVT_LOG_ERROR); };

  // 7-8: the common service, which keeps the logical name for everybody.
  if (!steps.register_common()) {
    log_error("Common srv register failed.");
    return false;
  }
  if (RefPtr<ICommonService> common = Service<ICommonService>(orvane::kCommonServiceName)) {
    common->SetLogicalName(logical_name);
  }

  // 9: the HTTP service (and the agent-common library under it).
  if (!steps.register_http()) {
    log_error("Http srv register failed.");
    return false;
  }

  // 10-12: the exception report service, named after the run mode, with the host's UUID.
  SetReportAppName(logical_name);
  if (!steps.register_exception_report()) {
    steps.report("Exp srv register failed.", true);
    log_error("Exp srv register failed.");
    return false;
  }
  if (RefPtr<ICommonService> common = Service<ICommonService>(orvane::kCommonServiceName)) {
    SetReportUuid(common->GetUuid());
  }
  // A crash from here on is reported under this log, app name and data path.
  orvane::RefreshCrashReporterSettings();

  // 13: the resource monitor and its thread "res_monitor".
  if (!steps.start_res_monitor()) {
    log_error("Resmon srv register failed.");
    steps.report("Resmon srv register failed.", true);
    return false;
  }

  // 14: common utilities (the timer service's clock and thread names).
  if (!steps.register_common_util()) {
    log_error("Commonutil service Init Failed.");
    return false;
  }

  // 15: the timer service and its thread.
  if (!steps.start_timer()) {
    log_error("Timer service Init Failed.");
    steps.report("Timer service Init Failed.", true);
    return false;
  }

  // 16: check mode starts the check processes and ends the process (docs/check-mode.md).
  RefPtr<IConfig> cmdline = GetCmdlineConfig();
  if (cmdline && cmdline->GetString("t", "") == orvane::kCheckModeName) RunCheckMode();

  // Reports an earlier run could not deliver go out on the spool's own thread, off the start's
  // path: a server that does not answer must not hold up the plugin. Check mode never gets
  // here, so a short check run never races the worker over the same spool.
  StartReportSpoolDelivery();
  // Crashes an earlier run's reporter did not finish are reported the same way, off the path.
  orvane::StartPendingCrashReports();

  // 17: a version file that does not match is reported and removed; the start goes on.
  CheckVersion();

  // 18: the IPC client name.
  if (!steps.resolve_channel(logical_name, channel_name)) {
    const std::string message = "Channel name is absent, plugin: " + logical_name;
    log_error(message);
    steps.report(message, false);
    return false;
  }

  // 19: the IPC service, its dispatcher thread and the reconnect timer.
  if (!steps.start_ipc(channel_name)) {
    log_error("Ipc srv register failed.");
    steps.report("Ipc srv register failed.", true);
    return false;
  }
  return true;
}

void CheckVersion() {
  const std::string path = zvt::CToolUtil::GetApplicationDirPath() + "/cur_version";
  if (!zvt::CFileUtil::IsFile(path)) return;
  std::string content;
  zvt::CFileUtil::ReadFullFile(path, content, kMaxReadFileBytes);
  content = zvt::CStringUtil::stringTrimmed(content);
  if (zvt::CStringUtil::stringEqual(content, orvane::kVersionTag, false)) return;
  std::string message;
  zvt::CStringUtil::strprintf(message, "cur_version (%s) not match Agent APP_VERSION (%s)",
                              content.c_str(), orvane::kVersionTag);
  SendStartupReport(message, false);
  zvt::CLogMessage::GetInstance()->WriteLogMessage(message, zvt::ZVT_LOG_WARNING);
  zvt::CFileUtil::RemoveFile(path);
}

bool LoadMainPlugin(const std::string& logical_name, std::string& error,
                    const BringUpSteps& steps) {
  if (steps.load_plugin(logical_name)) {
    // The plugin may have told its version: crash reports carry it from now on.
    orvane::RefreshCrashReporterSettings();
    return true;
  }
  // From the first line it writes, a stop (during the log, the report or the pause) ends the
  // process as the failed start it is.
  zvt::SetTerminationSignalExitCode(orvane::kFailedStartExitCode);
  error = "Load plugin failed, logic name: " + logical_name;
  steps.log(error, zvt::ZVT_LOG_ERROR);
  steps.report(error, true);
  steps.pause_seconds(kPluginFailurePauseSeconds);
  return false;
}

}  // namespace orvane
