#include "check_mode.h"

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/common_service.h"
#include "orvane/log_service.h"
#include "orvane/service_provider.h"
#include "service_log.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace {

// The runner's log lines carry this source tag and these call-site lines, which the agent's
// log tooling knows them by.
constexpr char kSourceTag[] = "src/cmdline/cmdline_run_check";
constexpr int32_t kKillFailLine = 105;
constexpr int32_t kStartFailLine = 130;
constexpr int32_t kStartSuccessLine = 134;

constexpr char kCommandFileName[] = "cmd";
constexpr char kSkippedPluginName[] = "zazo";
constexpr uint64_t kCommandFileLimit = 104857600;
// The search keeps the ten most recently started processes of the program: enough for the
// leftovers of one round of checks, and a bound on how long the clean-up can take.
constexpr int kSearchLimit = 10;

zvt::IProcessUtil* ProcessUtil(const CheckModeOptions& options) {
  return options.process_util != nullptr ? options.process_util : zvt::GetProcessUtil();
}

void Pause(const CheckModeOptions& options, uint32_t milliseconds) {
  if (options.sleep) {
    options.sleep(milliseconds);
  } else {
    zvt::CToolUtil::msleep(milliseconds);
  }
}

std::string PluginRoot(const CheckModeOptions& options) {
  if (!options.plugin_root.empty()) return options.plugin_root;
  ServiceProvider* registry = options.registry != nullptr ? options.registry : GetServiceProvider();
  RefPtr<ICommonService> common =
      orvane::GetServiceAs<ICommonService>(registry, orvane::kCommonServiceName);
  if (!common) return std::string();
  const std::string root = common->GetAgentRootDir();
  return root.empty() ? std::string() : root + "/plugin/";
}

// True when one argument after the program itself is exactly `name`. The command line holds
// the arguments each followed by a NUL byte (IProcessUtil slot 22). A bare substring match
// would also end processes whose client name or path merely contains a short plugin name.
bool NamesPluginAsArgument(const std::string& command_line, const std::string& name) {
  if (name.empty()) return false;
  size_t start = command_line.find('\0');  // argv[0], the program, is no argument
  if (start == std::string::npos) return false;
  ++start;
  while (start < command_line.size()) {
    size_t end = command_line.find('\0', start);
    if (end == std::string::npos) end = command_line.size();
    if (command_line.compare(start, end - start, name) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool CollectCheckCommands(std::vector<std::string>& command_files,
                          std::vector<std::string>& plugin_names, const CheckModeOptions& options) {
  command_files.clear();
  plugin_names.clear();
  const std::string root = PluginRoot(options);
  if (root.empty() || !zvt::CDirUtil::IsDir(root)) return false;
  for (const std::string& child : zvt::CDirUtil::GetChildDirPath(root)) {
    const std::string name = zvt::CToolUtil::GetPathName(child);
    if (zvt::CStringUtil::stringEqual(name, kSkippedPluginName, false)) continue;
    const std::string command_file = child + "/" + kCommandFileName;
    if (!zvt::CFileUtil::IsFile(command_file)) continue;
    plugin_names.push_back(name);
    command_files.push_back(command_file);
  }
  return !command_files.empty();
}

void CleanUpLingeringProcesses(const std::vector<std::string>& plugin_names,
                               const std::string& self, const CheckModeOptions& options) {
  zvt::IProcessUtil* processes = ProcessUtil(options);
  const uint64_t own_id = processes->GetCurrentProcessId();
  const std::string image_name = zvt::CToolUtil::GetPathName(self);
  for (uint64_t id : processes->FindProcessesByName(image_name, kSearchLimit, false)) {
    // The search leaves the caller out already; the runner never ends itself either way.
    if (id == own_id) continue;
    const std::string command_line = processes->GetProcessCommandLine(id);
    // The parent's executable: a process that a live process of this program started belongs
    // to that process and is left to it.
    const std::string parent_image = processes->GetProcessImageText(id, true, false);
    if (!self.empty() && zvt::CStringUtil::stringContains(parent_image, self, false)) continue;
    for (const std::string& name : plugin_names) {
      if (!NamesPluginAsArgument(command_line, name)) continue;
      if (!processes->KillProcess(id)) {
        ServiceLog(orvane::kLogError, kSourceTag, kKillFailLine, true, "Kill proc fail, pid: %d",
                   static_cast<int>(static_cast<uint32_t>(id)));
      }
      Pause(options, options.kill_pause_ms);
    }
    Pause(options, options.examine_pause_ms);
  }
}

std::vector<std::string> SplitCheckCommand(const std::string& content) {
  std::string text = content;
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.empty()) return {};
  return zvt::CStringUtil::stringSplit(text, " ", false);
}

void StartCheckProcesses(const std::vector<std::string>& command_files, const std::string& self,
                         const std::string& work_dir, const CheckModeOptions& options) {
  for (const std::string& command_file : command_files) {
    std::string content;
    std::vector<std::string> args;
    if (zvt::CFileUtil::ReadFullFile(command_file, content, kCommandFileLimit)) {
      args = SplitCheckCommand(content);
    }
    if (!args.empty()) {
      uint64_t id = 0;
      const bool started = options.start_process
                               ? options.start_process(self, work_dir, args, id, std::string())
                               : zvt::CToolUtil::StartProcess(self, work_dir, args, id, "");
      if (started) {
        ServiceLog(orvane::kLogInfo, kSourceTag, kStartSuccessLine, true,
                   "start plugin %s check proc success", command_file.c_str());
      } else {
        const int error = options.last_error_code ? options.last_error_code()
                                                  : zvt::CToolUtil::GetLastErrorCode();
        ServiceLog(orvane::kLogError, kSourceTag, kStartFailLine, true,
                   "start plugin %s check proc fail: %u", command_file.c_str(),
                   static_cast<unsigned>(error));
      }
    }
    Pause(options, options.command_pause_ms);
  }
}

void RunCheckMode(const CheckModeOptions& options) {
  std::vector<std::string> command_files;
  std::vector<std::string> plugin_names;
  if (CollectCheckCommands(command_files, plugin_names, options)) {
    const std::string self = options.program_file.empty() ? zvt::CToolUtil::GetApplicationFilePath()
                                                          : options.program_file;
    const std::string work_dir =
        options.work_dir.empty() ? zvt::CToolUtil::GetApplicationDirPath() + "/" : options.work_dir;
    CleanUpLingeringProcesses(plugin_names, self, options);
    StartCheckProcesses(command_files, self, work_dir, options);
  }
  if (options.terminate) {
    options.terminate();
  } else {
    zvt::CToolUtil::Terminate();
  }
}
