// The service bring-up: the start steps after logging is up (common, HTTP, exception report,
// resource monitor, common-utility and timer services, the check-mode runner for "-t check", the
// version-file check, the IPC client name, the IPC service) and the load of the one plugin. Runs on
// the main thread, in this order; the first failure stops the start.
#ifndef ORVANE_SRC_HOST_SERVICE_BRINGUP_H_
#define ORVANE_SRC_HOST_SERVICE_BRINGUP_H_

#include <string>

// Registers and starts the services in their fixed order and chooses the IPC client name
// (written to `channel_name`). False after the first failure, which it has logged.
bool BringUpServices(const std::string& logical_name, std::string& channel_name);

// Compares "<application dir>/cur_version" with the version tag; a differing file is
// reported, logged at level 3 and deleted. Never stops the start.
void CheckVersion();

// Registers the plugin manager and loads the plugin of `logical_name`. On failure sets `error`
// to "Load plugin failed, logic name: <name>", logs and reports it, pauses 5 s and returns
// false.
bool LoadMainPlugin(const std::string& logical_name, std::string& error);

// Sends one of the start's failures as an "err_log" report (no extra JSON). A report that
// cannot be posted is spooled and delivered by a later start.
void SendStartupReport(const std::string& message, bool with_mem_info);

#endif  // ORVANE_SRC_HOST_SERVICE_BRINGUP_H_
