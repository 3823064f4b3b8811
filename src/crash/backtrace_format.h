// The backtrace line format, written without allocation so that the crash path can build it
// in a fatal-signal handler:
//
//    Module:<file>[<symbol>] at [0x<pc>] base [0x<base>]\n
//
// pc and base in upper-case hexadecimal with at least 8 digits (all 16 when the value needs
// them: addresses are never cut to 32 bits).
#ifndef ORVANE_SRC_CRASH_BACKTRACE_FORMAT_H_
#define ORVANE_SRC_CRASH_BACKTRACE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// Appends one line to the text of `len` characters in `buf` (capacity `cap`, terminated), cut
// where the buffer ends. Returns the new length. Async-signal-safe.
size_t AppendBacktraceLine(char* buf, size_t cap, size_t len, const char* module,
                           const char* symbol, uint64_t pc, uint64_t base);

// One line as a string.
std::string FormatBacktraceLine(const std::string& module, const std::string& symbol, uint64_t pc,
                                uint64_t base);

}  // namespace orvane

namespace zvt {
struct ModuleInfo;
}  // namespace zvt

namespace orvane {

// The readable name of the function holding `pc` in `module` ("" when unknown); `innermost`
// for the first frame of a walk, whose pc is the instruction itself rather than a return
// address.
std::string SymbolAt(const zvt::ModuleInfo& module, uint64_t pc, bool innermost);

// The readable form of a mangled C++ name; other names come back unchanged.
std::string DemangleSymbol(const std::string& symbol);

// Writes `value` as upper-case hexadecimal with at least `min_digits` digits into `out` (room
// for 17 characters); returns the number of digits. Async-signal-safe.
size_t FormatHex(uint64_t value, size_t min_digits, char* out);

}  // namespace orvane

#endif  // ORVANE_SRC_CRASH_BACKTRACE_FORMAT_H_
