// Stack walks of stored dumps for the console, through Breakpad's minidump_stackwalk.
//
//   std::string output, error;
//   if (RunStackwalk("minidump_stackwalk", dump, symbols, output, error))
//     json = StackJsonFromMachineOutput(output, symbols, FileExists);
//   else
//     json = StackErrorJson(error);
//
// The JSON object text (what the console's "stack" member holds):
//   {"crash":{"reason":R,"address":A,"thread":N},
//    "threads":[{"index":N,"crashed":B,"frames":[{"module":M,"function":F,"file":P,
//                "line":L,"offset":O[,"missing_symbols":S]}...]}...],
//    "missing_symbols":[S...]}
// A frame without a function name keeps its module and offset; when the module's symbol file
// is not in the symbol directory, S names the file that was looked for, relative to that
// directory in Breakpad's layout (<debug file>/<debug id>/<debug file>.sym). A failed walk is
// {"error":TEXT}.
//
// Pure functions but RunStackwalk (stack_walk_posix.cpp), which starts a process; all may be
// called from any thread.
#ifndef ORVANE_TOOLS_DEVUPDATE_STACK_WALK_H_
#define ORVANE_TOOLS_DEVUPDATE_STACK_WALK_H_

#include <functional>
#include <string>

namespace orvane {
namespace devupdate {

// The most standard output of minidump_stackwalk read (bytes); the rest is dropped.
inline constexpr size_t kMaxStackwalkOutputBytes = size_t{8} << 20;

// Runs `tool` -m `dump` `symbols_dir` and collects its standard output (its standard error is
// discarded). False with a text in `error` when it cannot start or does not end with status 0.
bool RunStackwalk(const std::string& tool, const std::string& dump, const std::string& symbols_dir,
                  std::string& output, std::string& error);

// Reads minidump_stackwalk's machine-readable output (-m) into the JSON text above;
// `file_exists` tells whether a symbol file is present (given its full path).
std::string StackJsonFromMachineOutput(const std::string& output, const std::string& symbols_dir,
                                       const std::function<bool(const std::string&)>& file_exists);

// {"error":TEXT}
std::string StackErrorJson(const std::string& error);

// Where Breakpad's symbol store keeps the symbols of a module whose debug file is `debug_file`
// and whose id is `debug_id`: <name>/<id>/<name without ".pdb">.sym, <name> the base name.
std::string SymbolFileFor(const std::string& debug_file, const std::string& debug_id);

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_STACK_WALK_H_
