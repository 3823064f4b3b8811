// The service bring-up: the start steps after logging is up (common, HTTP, exception report,
// resource monitor, common-utility and timer services, the check-mode runner for "-t check", the
// version-file check, the IPC client name, the IPC service) and the load of the one plugin. Runs on
// the main thread, in this order; the first failure stops the start.
#ifndef ORVANE_SRC_HOST_SERVICE_BRINGUP_H_
#define ORVANE_SRC_HOST_SERVICE_BRINGUP_H_

#include <functional>
#include <string>

namespace orvane {

// The steps of the bring-up that can fail, and how a failure is told. Every member defaults to
// what the start really does; tests replace members to make one step fail and to record the
// lines and reports that follow (tests/unit/service_bringup_test.cpp). Nothing reads them from
// outside the program: the process itself always runs with the defaults.
struct BringUpSteps {
  using Step = std::function<bool()>;

  BringUpSteps();

  Step register_common;            // RegisterCommonService
  Step register_http;              // RegisterHttpService
  Step register_exception_report;  // RegisterExceptionReportService
  Step start_res_monitor;          // RegisterResMonitorService, then StartMonitor
  Step register_common_util;       // RegisterCommonUtilService
  Step start_timer;                // RegisterTimerService, then the timer service's Start
  // ResolveChannelName.
  std::function<bool(const std::string& logical_name, std::string& channel_name)> resolve_channel;
  // RegisterIpcService, then Init with the client name.
  std::function<bool(const std::string& channel_name)> start_ipc;
  // RegisterPluginMgrService, then LoadPlugin with the logical name.
  std::function<bool(const std::string& logical_name)> load_plugin;
  // A line of the start's log at `level` (zvt::ZVT_LOG_ERROR, ...).
  std::function<void(const std::string& text, int level)> log;
  // SendStartupReport.
  std::function<void(const std::string& message, bool with_mem_info)> report;
  // CToolUtil::sleep.
  std::function<void(unsigned seconds)> pause_seconds;
};

// Registers and starts the services in their fixed order and chooses the IPC client name
// (written to `channel_name`). False after the first failure, which it has logged.
bool BringUpServices(const std::string& logical_name, std::string& channel_name,
                     const BringUpSteps& steps = BringUpSteps());

// Compares "<application dir>/cur_version" with the version tag; a differing file is
// reported, logged at level 3 and deleted. Never stops the start.
void CheckVersion();

// Registers the plugin manager and loads the plugin of `logical_name`. On failure sets `error`
// to "Load plugin failed, logic name: <name>", logs and reports it, pauses 5 s and returns
// false.
bool LoadMainPlugin(const std::string& logical_name, std::string& error,
                    const BringUpSteps& steps = BringUpSteps());

// Sends one of the start's failures as an "err_log" report (no extra JSON). A report that
// cannot be posted is spooled and delivered by a later start.
void SendStartupReport(const std::string& message, bool with_mem_info);

}  // namespace orvane

#endif  // ORVANE_SRC_HOST_SERVICE_BRINGUP_H_
