#include "main_worker.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "command_line.h"
#include "config_service_impl.h"
#include "host_facts.h"
#include "instance_guard.h"
#include "log_service_impl.h"
#include "path_service_impl.h"
#include "service_bringup.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/log_message.h"
#include "zvt/process_host.h"
#include "zvt/service_registry.h"
#include "zvt/string_util.h"
#include "zvt/thread_util.h"
#include "zvt/time_util.h"
#include "zvt/timer_loop.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

constexpr const char* kSourceTag = source_tag::kMainWorker;
constexpr int kInstanceAttempts = 8;
constexpr uint32_t kInstanceRetryMs = 100;

struct PathOption {
  const char* path_name;
  const char* option;
  const char* default_value;
};
constexpr PathOption kPathOptions[] = {
    {"global_data", "g", "../globalcfg/Orvane"},
    {"data_path", "d", "./data"},
    {"plugin_path", "p", "../plugin"},
    {"script_path", "s", "./plugin"},
};

// The directories the log and the plugin's data are written into, outermost first: whoever
// may change an outer one can swap the inner ones. Absent ones are skipped (nothing can be
// written into them; the logger says so when the log directory could not be made).
constexpr const char* kCheckedDataDirs[] = {"data_path", "plugin_data", "plugin_log"};

// False, with one line on standard error naming the directory and what is wrong, when one of
// the data directories could be changed by another local user: the start ends with "Init
// Fail." rather than let root write where someone else can plant links.
bool CheckDataDirs(IPathService& paths) {
  for (const char* name : kCheckedDataDirs) {
    std::string dir;
    if (!paths.GetPath(name, dir) || !zvt::CDirUtil::IsDir(dir)) continue;
    std::string why;
    if (!zvt::CDirUtil::CheckPrivateDir(dir, &why)) {
      // Logging is not set up yet: the reason goes to standard error, "Init Fail." follows.
      std::fprintf(stderr, "Unsafe directory refused: %s\n", why.c_str());
      std::fflush(stderr);
      return false;
    }
  }
  return true;
}

RefPtr<IPathService> PathService() {
  return orvane::GetServiceAs<IPathService>(GetServiceProvider(), orvane::kPathServiceName);
}

}  // namespace

int MainWorker::Run(int argc, char** argv) {
  HookExitHandlers();
  EnableDebugPrivilege();
  zvt::CDirUtil::SetCurrentDir(zvt::CToolUtil::GetApplicationDirPath());
  std::string error;
  const int rc = Initialize(argc, argv, error);
  if (!error.empty() && zvt::CLogMessage::GetInstance() != nullptr) {
    steps_.log(error, zvt::ZVT_LOG_ERROR);
  }
  if (rc != 0) zvt::CToolUtil::Terminate(orvane::kFailedStartExitCode);
  zvt::CTimerLoop::exec();
  return rc;
}

int MainWorker::Initialize(int argc, char** argv, std::string& error) {
  if (!StartServices(argc, argv)) {
    error = "Init Fail.";
    return -1;
  }
  if (!LoadMainPlugin(logical_name_, error, steps_)) return -1;
  return 0;
}

bool MainWorker::StartServices(int argc, char** argv) {
  if (zvt::CGetTickClock::GetInstance() == nullptr) return false;
  zvt::CThreadUtil::InitThreadRandom();
  zvt::CTimeUtil::UpdateDstFlag();
  if (!SetupPaths(argc, argv)) return false;
  if (!CheckSingleInstance()) return false;
  RefPtr<IConfig> cmdline = GetCmdlineConfig();
  logical_name_ =
      cmdline ? cmdline->GetString("t", orvane::kDefaultLogicalName) : orvane::kDefaultLogicalName;
  if (!SetupLogging(logical_name_)) return false;
  return BringUpServices(logical_name_, channel_name_, steps_);
}

bool SetupPaths(int argc, char** argv) {
  RefPtr<PathServiceImpl> paths = CreatePathService();
  RegisterConfigService();
  if (!ParseCommandLine(argc, argv)) return false;
  RefPtr<IConfig> cmdline = GetCmdlineConfig();
  if (!cmdline || !paths) return false;
  const std::string mode = cmdline->GetString("t", orvane::kDefaultLogicalName);
  if (!IsSafeRunMode(mode)) {
    // Logging is not set up yet: the reason goes to standard error, "Init Fail." follows.
    std::fprintf(stderr, "Invalid run mode: %s\n", mode.c_str());
    std::fflush(stderr);
    return false;
  }

  for (const PathOption& option : kPathOptions) {
    std::string path =
        zvt::CDirCom(cmdline->GetString(option.option, option.default_value)).absolutePath();
    zvt::CToolUtil::NormalizePath(path);
    paths->SetPath(option.path_name, path);
  }
  std::string data_path, plugin_path;
  paths->GetPath("data_path", data_path);
  paths->GetPath("plugin_path", plugin_path);
  const std::string plugin_data = data_path + "/" + mode;
  paths->SetPath("plugin_data", plugin_data);
  paths->SetPath("plugin_log", plugin_data + "/log");
  paths->SetPath("plugin_bin", plugin_path + "/" + mode);
  return true;
}

bool CheckSingleInstance() {
  RefPtr<IConfig> cmdline = GetCmdlineConfig();
  if (!cmdline || !cmdline->HasKey("i")) return true;
  const std::string mode = cmdline->GetString("t", "");
  if (mode.empty()) return true;
  std::string global_data;
  RefPtr<IPathService> paths = PathService();
  if (!paths || !paths->GetPath("global_data", global_data)) return true;
  const std::string pid_file = global_data + "/" + mode + ".pid";
  for (int attempt = 0; attempt < kInstanceAttempts; ++attempt) {
    if (InstanceGuard::Instance().Acquire(mode, pid_file)) return true;
    zvt::CToolUtil::msleep(kInstanceRetryMs);
  }
  return false;
}

bool SetupLogging(const std::string& logical_name) {
  std::string log_dir;
  if (!zvt::CStringUtil::stringEqual(logical_name, kPythonLoaderModeName, false) &&
      !zvt::CStringUtil::stringEqual(logical_name, kCheckModeName, false)) {
    RefPtr<IPathService> paths = PathService();
    if (!paths || !paths->GetPath("plugin_log", log_dir)) return false;
    if (!zvt::CDirUtil::IsDir(log_dir)) zvt::CDirUtil::MakeDirPath(log_dir);
    if (!CheckDataDirs(*paths)) return false;
  }
  const bool pid_in_lines = logical_name == kZazoModeName || logical_name == kPythonLoaderModeName;
  if (!RegisterLogService(log_dir, pid_in_lines)) return false;

  RefPtr<IConfig> cmdline = GetCmdlineConfig();
  const std::string raw = cmdline ? cmdline->GetString("raw", "") : "";
  zvt::CLogMessage* logger = zvt::CLogMessage::GetInstance();
  // The banner's two lines carry the fixed positions 313 and 314 under the tag
  // "src/main_worker", not their place in this file: the agent's tools find the start of a
  // run by them, so they stay as they are whatever code moves here.
  logger->log(zvt::ZVT_LOG_INFO, kSourceTag, 313,
              "====================Start Orvane : %s, %s %s====================%s",
              orvane::kVersionTag, __DATE__, __TIME__, "");
  logger->log(zvt::ZVT_LOG_INFO, kSourceTag, 314, "cmdline:%s%s", raw.c_str(), "");
  return true;
}

bool EnableDebugPrivilege() { return zvt::EnableProcessDebugPrivilege(); }

}  // namespace orvane
