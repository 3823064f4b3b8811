// The command line: short options "c:t:p:d:s:o:g:i" (plus the legacy one-argument form) parsed
// into the "cmdline" configuration. Runs once, on the main thread, before logging exists.
#ifndef ORVANE_SRC_HOST_COMMAND_LINE_H_
#define ORVANE_SRC_HOST_COMMAND_LINE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zvt/service_registry.h"

namespace orvane {

inline constexpr const char kOptionString[] = "c:t:p:d:s:o:g:i";
inline constexpr const char kUsageText[] =
    "Orvane [-t [zazo|detect|check]] [-c ipc_name] [-d data_path] [-p plugin_path] "
    "[-s script_path] [-i] [-g global_path] \n";
inline constexpr const char kCmdlineConfigName[] = "cmdline";

// State of one short-option parse. NextOption moves non-option elements of `argv` behind the
// options, in place.
struct OptionParser {
  char** argv;
  int32_t reorder;         // 1: non-options are moved out of the way, parsing goes on
  int32_t next_index;      // index of the next element to look at
  int32_t current_option;  // the option character just examined, 0 when none
  char* argument;          // the current option's argument, null when it has none
  char error_text[64];     // the last error, empty when none
  int32_t group_pos;       // position inside a group of flags such as -ii
};

// Prepares `parser` to walk `argv` (null-terminated) from its first element after argv[0].
void InitOptionParser(OptionParser& parser, char** argv);

// The next option character (as an unsigned char value), '?' after an error (error_text set),
// or -1 when no options are left ("--" ends the options; everything after it stays unparsed).
int NextOption(OptionParser& parser, const char* option_string);

// The option loop: fills `options` (one-letter keys, "raw" = every element after permutation
// followed by a space). False after a parse error, whose line it has printed to stderr.
bool ParseOptions(int argc, char** argv, std::map<std::string, std::string>& options);

// Builds the option map and publishes it as the "cmdline" configuration of `registry`'s
// configuration service. With no arguments, or after a usage error, prints the usage text and
// ends the process (does not return).
bool ParseCommandLine(int argc, char** argv, ServiceProvider* registry = GetServiceProvider());

// The run mode that a process started with `args` (its program first, as argv) runs: the
// legacy form's "NimbraPythonLoader", else the last -t value in any form the parser accepts
// (-t x, -tx, grouped as in -it x), else "" when there is no -t. Parsed like ParseCommandLine
// parses, without printing or publishing anything. False when the arguments would end the
// process at once (none after the program, or a usage error).
bool RunModeOfArguments(const std::vector<std::string>& args, std::string& mode);

// Whether a run mode (the "t" value) may be used as one file or directory name: the mode names
// the pid file and the per-mode data, log and plugin directories, so a value holding a path
// separator ('/' or '\\'), or equal to "." or "..", would place them outside the data, plugin
// and global directories. The empty mode is accepted (the per-mode directories are then the
// base directories themselves).
bool IsSafeRunMode(const std::string& mode);

}  // namespace orvane

#endif  // ORVANE_SRC_HOST_COMMAND_LINE_H_
