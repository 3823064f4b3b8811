// Stack walking for the crash path and for describing another thread of the process.
//
//   zvt::StackFrame frames[9];
//   size_t n = zvt::WalkStack(ucontext, frames, 9);        // inside a fatal-signal handler
//   zvt::ModuleInfo mod;
//   zvt::FindModule(frames[0].pc, mod);                     // file name and load base
//
// WalkStack and FindModule are async-signal-safe: they allocate nothing, take no lock of this
// process's own and read the module map with plain system calls, so a crashed thread may call
// them while another thread holds the heap or the logger. Function names are looked up later,
// outside the handler (LookupSymbol), because reading symbol tables allocates. WalkThreadStack asks
// another thread to walk its own stack (by a signal it catches) and waits for it a bounded time.
#ifndef ZVT_STACK_WALK_H_
#define ZVT_STACK_WALK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvt {

struct StackFrame {
  // The frame's program counter: the faulting or interrupted instruction for the first frame
  // of a signal context, a return address for the others.
  uint64_t pc = 0;
};

struct ModuleInfo {
  // The file name of the module (the part after the last '/'), or its whole name when it has
  // no '/' (such as "[vdso]"); "" when the address is in no mapped file.
  char name[128] = {};
  // The address at which the module's first mapping starts.
  uint64_t base = 0;
  // The module's full path as mapped; "" when the address is in no mapped file.
  char path[512] = {};
};

// Walks the stack described by `ucontext` (a ucontext_t* as a signal handler receives it),
// innermost frame first, into at most `max` frames. `ucontext` null walks the calling thread
// from the caller of WalkStack. Returns the number of frames written.
size_t WalkStack(const void* ucontext, StackFrame* frames, size_t max);

// Finds the module that maps `pc`. False (and `out` cleared) when no file maps it.
bool FindModule(uint64_t pc, ModuleInfo& out);

// Walks the stack of thread `os_thread_id` of this process (the kernel's thread id). The
// thread is interrupted by a signal whose handler walks its own stack into a buffer this call
// prepared; the thread goes on right after. Waits at most `timeout_ms` for it. Calls from
// several threads are served one at a time. The calling thread itself may be named. False
// when the thread does not exist, does not answer in time (for instance because it blocks
// the signal) or when the handler could not be installed; `count` is 0 then.
bool WalkThreadStack(int64_t os_thread_id, StackFrame* frames, size_t max, size_t& count,
                     uint32_t timeout_ms);

// The name of the function holding `pc` in the module mapped at `module_base` from the file
// `module_path`, as the file's symbol table (else its dynamic one) stores it: mangled for
// C++. False ("" in `name`) when the file cannot be read or no function holds the address.
// Reads the file: not for signal handlers. A return address should be given as pc - 1, so
// that a call at the very end of a function is found in that function.
bool LookupSymbol(const char* module_path, uint64_t module_base, uint64_t pc, std::string& name);

// The signal WalkThreadStack uses (a real-time signal the process does not use otherwise).
int ThreadStackSignal();

}  // namespace zvt

#endif  // ZVT_STACK_WALK_H_
