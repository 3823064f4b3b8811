// MainWorker: the start frame of the process. `main` builds one on its stack and calls Run,
// which prepares the process, starts the services, loads the plugin and hands the main thread
// to the utility library's timer loop. Everything here runs on the main thread.
#ifndef ORVANE_SRC_HOST_MAIN_WORKER_H_
#define ORVANE_SRC_HOST_MAIN_WORKER_H_

#include <string>
#include <utility>

#include "exit_status.h"  // orvane::kFailedStartExitCode
#include "host_facts.h"
#include "runtime_exit_hook.h"
#include "service_bringup.h"

namespace orvane {

class MainWorker {
 public:
  // `steps`: the bring-up's steps and how its failures are told; tests make one step fail.
  explicit MainWorker(BringUpSteps steps = BringUpSteps()) : steps_(std::move(steps)) {}

  // 0 after the timer loop returned; in practice the process ends inside (through Terminate).
  int Run(int argc, char** argv);
  // 0 on success; -1 with `error` set ("Init Fail." or the plugin load's text).
  int Initialize(int argc, char** argv, std::string& error);
  bool StartServices(int argc, char** argv);

  const std::string& logical_name() const { return logical_name_; }
  const std::string& channel_name() const { return channel_name_; }

 private:
  BringUpSteps steps_;
  std::string logical_name_;
  std::string channel_name_;
};

// Start steps, in the order StartServices calls them.
// Creates the path and configuration services, parses the command line and publishes the
// seven directory paths. False when the command line could not be published, or when the run
// mode is not a safe file name (IsSafeRunMode; the reason goes to standard error).
bool SetupPaths(int argc, char** argv);
// With -i and a -t mode: takes the single-instance lock (8 attempts, 100 ms apart) and writes
// the pid file. False when another process of the mode holds the lock.
bool CheckSingleInstance();
// Registers the log service on the mode's log directory and writes the start banner. False,
// with the reason on standard error, when the data, mode or log directory is one another local
// user could change (zvt::CDirUtil::CheckPrivateDir).
bool SetupLogging(const std::string& logical_name);
// See zvt::EnableProcessDebugPrivilege; the result is not used by the start.
bool EnableDebugPrivilege();

}  // namespace orvane

#endif  // ORVANE_SRC_HOST_MAIN_WORKER_H_
