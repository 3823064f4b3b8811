// The check-mode runner: started with "-t check", the process does not load a plugin and does
// not connect to the agent. It finds the plugin directories that hold a command file "cmd",
// ends lingering processes of this program that were started for one of those plugins, starts
// one new process of this program per command file (with the arguments written in the file),
// one second apart, and ends. The started processes write to the null device, not to the
// runner's output, so whoever reads that output sees its end when the runner ends.
//
//   RunCheckMode();   // start step 16; ends the process
//
// Runs on the main thread inside the start sequence. CheckModeOptions is the seam for tests:
// the plugin root, the process utility, the start and end functions and the pauses.
#ifndef ORVANE_SRC_HOST_CHECK_MODE_H_
#define ORVANE_SRC_HOST_CHECK_MODE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_facts.h"
#include "zvt/process_util.h"
#include "zvt/service_registry.h"

namespace orvane {

struct CheckModeOptions {
  using StartFunction = std::function<bool(const std::string& file, const std::string& workdir,
                                           const std::vector<std::string>& args, uint64_t& id_out,
                                           const std::string& output_file)>;

  // The directory holding the plugin directories. Empty: the common service's agent root
  // directory followed by "/plugin/".
  std::string plugin_root;
  // Where the common service is looked up; null: the process-wide registry.
  ServiceProvider* registry = nullptr;
  // Null: zvt::GetProcessUtil().
  zvt::IProcessUtil* process_util = nullptr;
  // The program started for each command file, whose file name is also the one searched for
  // among the running processes. Empty: this program's own file.
  std::string program_file;
  // The started processes' working directory. Empty: the executable's directory and "/".
  std::string work_dir;
  // Empty: zvt::CToolUtil::StartProcess.
  StartFunction start_process;
  // Empty: zvt::CToolUtil::GetLastErrorCode (read right after a failed start).
  std::function<int()> last_error_code;
  // Empty: zvt::CToolUtil::msleep.
  std::function<void(uint32_t milliseconds)> sleep;
  // How the run ends. Empty: zvt::CToolUtil::Terminate(), which does not return.
  std::function<void()> terminate;

  // The largest command file that is read, in bytes. 0: the system's argument limit
  // (zvt::ArgumentLimitBytes), since a larger file could never become a command line.
  uint64_t command_size_limit = 0;

  uint32_t kill_pause_ms = 100;      // after each kill attempt
  uint32_t examine_pause_ms = 10;    // after each lingering process examined
  uint32_t command_pause_ms = 1000;  // after each command file, started or skipped
};

// Fills the two parallel lists, in the sorted order of the plugin directories: the name of
// each directory under the plugin root that holds a file "cmd" (the directory "zazo" is
// never one) and the full path of that file. True when at least one was found; false with both
// lists empty when the plugin root is missing or holds none.
bool CollectCheckCommands(std::vector<std::string>& command_files,
                          std::vector<std::string>& plugin_names,
                          const CheckModeOptions& options = CheckModeOptions());

// Ends the lingering processes of the program that were started for one of `plugin_names`:
// every running process whose executable file is named like `self`'s, of the runner's own
// user, whose run mode (the -t value in any form the command line accepts) is the name or
// that names it as a whole argument of its command line. Spared: the calling process, other
// users' processes, and every process that a live process of this very program file started
// (its parent's executable path is exactly `self`). Each kill attempt is followed by the kill
// pause, each examined process by the examine pause; a failed kill is logged at level 2. A
// process is signalled once: a second attempt on it counts as delivered.
void CleanUpLingeringProcesses(const std::vector<std::string>& plugin_names,
                               const std::string& self, const CheckModeOptions& options);

// Starts `self` once per command file, in list order, with the file's content (one trailing
// line end removed) split at every single space as its arguments, in `work_dir`, with the null
// device as standard output and error. The file is read only when it is a regular file (no
// link followed) of the runner's user or root, no larger than the size limit; one that is
// there but refused logs the start-failure line with the reason's error number. A file that
// is gone or empty starts nothing, without a line; one whose arguments select the check mode
// is skipped with a warning. Every file is followed by the command pause.
void StartCheckProcesses(const std::vector<std::string>& command_files, const std::string& self,
                         const std::string& work_dir, const CheckModeOptions& options);

// The whole run: collect, clean up, start, end through options.terminate. With the default
// options it never returns.
void RunCheckMode(const CheckModeOptions& options = CheckModeOptions());

// The arguments a command file's content stands for: one trailing "\n" or "\r\n" removed,
// the rest split at every single space (so two spaces in a row give an empty argument). Empty
// when nothing is left.
std::vector<std::string> SplitCheckCommand(const std::string& content);

}  // namespace orvane

#endif  // ORVANE_SRC_HOST_CHECK_MODE_H_
