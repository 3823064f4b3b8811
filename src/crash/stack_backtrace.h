// The symbolic backtrace of a thread, one line per frame, innermost first:
//
//    Module:libprobe.so[crash_here(int)] at [0x00007F3A12345678] base [0x00007F3A12300000]
//
// Module: the file name of the module holding the frame's program counter ("" when none);
// the brackets hold the function's name ("" when unknown); then the program counter and the
// module's load address as upper-case hexadecimal, at least 8 digits and never cut to 32 bits.
// At most kMaxBacktraceFrames lines; the whole text is cut at kMaxBacktraceChars characters.
//
// Every module seen by a backtrace is remembered in the module-name table (load address ->
// file name), entries added or overwritten, never removed.
#ifndef ORVANE_SRC_CRASH_STACK_BACKTRACE_H_
#define ORVANE_SRC_CRASH_STACK_BACKTRACE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace orvane {

inline constexpr size_t kMaxBacktraceFrames = 9;
inline constexpr size_t kMaxBacktraceChars = 5119;

// Writes the backtrace of `context` (a ucontext_t* from a signal handler; null: the calling
// thread at the call) into `out`. `thread_id` names the thread the context belongs to (0: the
// calling thread); only the calling thread's own stack can be walked from a context. Always
// true on this platform (the walker needs no symbol handler that could fail to start).
bool GetStackBacktrace(std::string& out, const void* context, uint64_t thread_id);

// The backtrace of thread `thread_id` of this process (the kernel's thread id), which is
// interrupted for the walk only (at most `timeout_ms`). False, `out` left empty, for id 0, an
// unknown thread or one that does not answer in time.
bool GetThreadStack(uint64_t thread_id, std::string& out, uint32_t timeout_ms = 1000);

// A copy of the module-name table.
std::map<uint64_t, std::string> ModuleNameTableSnapshot();

}  // namespace orvane

#endif  // ORVANE_SRC_CRASH_STACK_BACKTRACE_H_
