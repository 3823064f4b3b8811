#include "check_mode.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "command_line.h"
#include "host_facts.h"
#include "orvane/common_service.h"
#include "orvane/log_service.h"
#include "orvane/service_provider.h"
#include "service_log.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/process_host.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

// The runner's log lines carry this source tag and these call-site lines, which the agent's
// log tooling knows them by.
constexpr const char* kSourceTag = source_tag::kCheckMode;
constexpr int32_t kKillFailLine = 105;
constexpr int32_t kCheckModeSkipLine = 126;
constexpr int32_t kStartFailLine = 130;
constexpr int32_t kStartSuccessLine = 134;

constexpr char kCommandFileName[] = "cmd";
constexpr const char* kSkippedPluginName = kZazoModeName;
// FindProcessesByName's "no limit": every process of the program is examined. A limit would
// let newer processes of the program (ordinary workers, other users') hide the leftovers.
constexpr int kSearchEveryProcess = 0;
// The kernel's mark of an executable deleted or replaced since the process started.
constexpr char kDeletedMark[] = " (deleted)";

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

// The arguments of a command line as the process utility returns it (each followed by a NUL
// byte), argv[0] first.
std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < command_line.size()) {
    size_t end = command_line.find('\0', start);
    if (end == std::string::npos) end = command_line.size();
    args.push_back(command_line.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// True when a process started with `args` was started for plugin `name`: its run mode, in any
// form the command line accepts (-t name, -tname, grouped with -i), is the name, or one argument
// after the program itself is exactly the name. A bare substring match would also end processes
// whose client name or path merely contains a short plugin name.
bool NamesPlugin(const std::vector<std::string>& args, const std::string& mode,
                 const std::string& name) {
  if (name.empty()) return false;
  if (mode == name) return true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == name) return true;
  }
  return false;
}

std::string WithoutDeletedMark(std::string path) {
  const size_t mark = sizeof(kDeletedMark) - 1;
  if (path.size() > mark && path.compare(path.size() - mark, mark, kDeletedMark) == 0) {
    path.resize(path.size() - mark);
  }
  return path;
}

// `text` fit for one log line: a control byte (a line break in a directory name, an escape
// sequence) is written as \xNN, so a name cannot forge or hide log lines. Other text stays as
// it is.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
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
  // A kill is delivered once per process: a second attempt (a process naming two plugins) must
  // not signal an id that the ended process may have handed on to a new one meanwhile.
  std::set<uint64_t> killed;
  for (uint64_t id : processes->FindProcessesByName(image_name, kSearchEveryProcess, false)) {
    // The search leaves the caller out already; the runner never ends itself either way.
    if (id == own_id) continue;
    // Another user's program that merely shares the executable's file name is none of ours.
    if (!processes->IsProcessOfCurrentUser(id)) continue;
    // The parent's executable: a process that a live process of this program started belongs
    // to that process and is left to it.
    const std::string parent_image =
        WithoutDeletedMark(processes->GetProcessImageText(id, true, false));
    if (!self.empty() && parent_image == self) continue;
    const std::vector<std::string> args = SplitCommandLine(processes->GetProcessCommandLine(id));
    std::string mode;
    RunModeOfArguments(args, mode);
    for (const std::string& name : plugin_names) {
      if (!NamesPlugin(args, mode, name)) continue;
      const bool delivered = killed.count(id) != 0 || processes->KillProcess(id);
      if (delivered) {
        killed.insert(id);
      } else {
        ServiceLog(orvane::kLogError, kSourceTag, kKillFailLine, "Kill proc fail, pid: %d",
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
  const uint64_t size_limit =
      options.command_size_limit != 0 ? options.command_size_limit : zvt::ArgumentLimitBytes();
  for (const std::string& command_file : command_files) {
    const std::string shown = Printable(command_file);
    auto log_failure = [&](int error) {
      ServiceLog(orvane::kLogError, kSourceTag, kStartFailLine,
                 "start plugin %s check proc fail: %u", shown.c_str(),
                 static_cast<unsigned>(error));
    };
    std::string content;
    std::vector<std::string> args;
    if (zvt::ReadOwnedCommandFile(command_file, size_limit, content)) {
      args = SplitCheckCommand(content);
    } else if (zvt::CFileUtil::IsExists(command_file)) {
      // There but refused: a link, another user's file, or more than a command line can hold.
      // A file gone since it was collected is skipped without a line.
      log_failure(zvt::CToolUtil::GetLastErrorCode());
    }
    if (!args.empty()) {
      std::vector<std::string> argv = {self};
      argv.insert(argv.end(), args.begin(), args.end());
      std::string mode;
      uint64_t id = 0;
      if (RunModeOfArguments(argv, mode) && mode == orvane::kCheckModeName) {
        // A runner started by a runner would start runners in turn, without end.
        ServiceLog(orvane::kLogWarning, kSourceTag, kCheckModeSkipLine,
                   "skip plugin %s check proc: it names the check mode", shown.c_str());
      } else if (options.start_process
                     ? options.start_process(self, work_dir, args, id, zvt::NullDevicePath())
                     : zvt::CToolUtil::StartProcess(self, work_dir, args, id,
                                                    zvt::NullDevicePath())) {
        ServiceLog(orvane::kLogInfo, kSourceTag, kStartSuccessLine,
                   "start plugin %s check proc success", shown.c_str());
      } else {
        log_failure(options.last_error_code ? options.last_error_code()
                                            : zvt::CToolUtil::GetLastErrorCode());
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

}  // namespace orvane
