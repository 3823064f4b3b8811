// The process side of the crash path: catching fatal signals on every thread, and the few
// async-signal-safe process operations the handler needs to hand its work to a reporter
// process (the crashed process may hold the heap, the logger or any other lock, so nothing
// in it may allocate or lock once the fault has happened).
//
//   zvt::InstallFatalSignalHandler(&OnFatalSignal);        // before main
//   ...in OnFatalSignal(sig, info, uc):
//   int pid = zvt::SpawnWithInput(path, argv, envp, text, len);
//   zvt::WaitProcessBounded(pid, bound_ms);
//   zvt::EndBySignal(sig);
#ifndef ZVT_FATAL_SIGNALS_H_
#define ZVT_FATAL_SIGNALS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvt {

// POSIX: `siginfo` is the siginfo_t*, `ucontext` the ucontext_t* of the SA_SIGINFO handler.
// Windows: faults are structured exceptions; `sig` is the C runtime's signal number that
// stands for the exception (SIGSEGV, SIGFPE, SIGILL, SIGABRT), `siginfo` the
// EXCEPTION_RECORD* and `ucontext` the CONTEXT* of the faulting thread.
using FatalSignalHandler = void (*)(int sig, void* siginfo, void* ucontext);

// Installs `handler` for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on every thread. The
// handler runs on the thread's alternate signal stack, so a stack overflow is caught too, and
// with the signal left unblocked, so a fault inside the handler enters it again. Gives the
// calling thread its alternate stack. False when a handler could not be installed.
//
// Windows: an unhandled-exception filter (SetUnhandledExceptionFilter) and a SIGABRT handler
// for abort(), which the C runtime ends without an exception. The handler runs on the
// faulting thread, except after a stack overflow: then it runs on a thread the installation
// started for it, with a stack of its own, while the overflowed thread waits (see
// FaultingThreadId). Needs the process's symbol handler (dbghelp), set up here.
bool InstallFatalSignalHandler(FatalSignalHandler handler);

// The OS thread id of the thread whose fault the running handler reports: the calling thread,
// except on the Windows thread that runs the handler for another thread's stack overflow.
// Async-signal-safe.
int64_t FaultingThreadId();

// Gives the calling thread an alternate signal stack (64 KiB plus a guard page) unless it has
// one; the stack is released when the thread ends. Threads the process starts get one
// automatically (see thread_start_hook); this is for threads started before the hook was in
// place. False when no stack could be mapped.
// Windows has no alternate stacks: this raises the calling thread's stack guarantee
// (SetThreadStackGuarantee, 64 KiB), the stack an overflowed thread keeps for its exception
// filter. Threads started after InstallFatalSignalHandler get it from a TLS callback.
bool EnsureAltSignalStack();

// The exception code the fault is reported under. Agents compare crash codes across
// platforms, so each signal maps to the code the same fault raises on the other system
// (docs/crash.md has the table): an access violation reads c0000005 on both. A segmentation
// fault within kStackOverflowReach of the stack pointer is a stack overflow (c00000fd).
// `siginfo` is a siginfo_t*, `ucontext` a ucontext_t*; either may be null. Async-signal-safe.
// Windows: the EXCEPTION_RECORD's own code; without a record, the code `sig` stands for.
uint32_t FatalSignalExceptionCode(int sig, const void* siginfo, const void* ucontext);
inline constexpr uint64_t kStackOverflowReach = uint64_t{64} * 1024;

// Starts `path` with `argv` and `envp` (both null-terminated) and `input` (len bytes, at most
// the pipe's capacity of 64 KiB) as its standard input, closed after it. No shell, no
// allocation, no atfork handlers. The child holds its standard input, output and error and
// nothing else of this process: every other descriptor is closed before the program starts.
// A program that cannot be started (missing, replaced by something that is no program)
// answers -1, and a child that ends before it has read its input does not end this process
// (SIGPIPE is held back on the calling thread while the input is written). Returns the
// process id, or -1. Async-signal-safe.
// Windows: CreateProcessW with a command line quoted so that the C runtime splits it back
// into `argv` (path and arguments UTF-8), `envp` in the local code page, null envp inherits.
// Only the pipe and the standard output and error handles are inherited
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). The conversions use static buffers, one call at a time.
int SpawnWithInput(const char* path, char* const argv[], char* const envp[], const char* input,
                   size_t len);

// Waits for process `pid` to end, at most `timeout_ms`. True when it ended.
// Async-signal-safe.
bool WaitProcessBounded(int pid, uint32_t timeout_ms);

// Writes `text` to standard error. Async-signal-safe.
void WriteStandardError(const char* text);

// Ends the process by `sig` with its default action, so that the parent sees the signal the
// fault raised; falls back to exit status 128 + sig. Async-signal-safe.
// Windows: TerminateProcess with the exception code of the first fault as the exit code (the
// code `sig` stands for when no fault was seen), as when the system ends a crashed process.
[[noreturn]] void EndBySignal(int sig);

// Reads standard input to its end, at most `max_bytes`. False on a read error.
bool ReadStandardInput(std::string& out, size_t max_bytes);

// The process's environment (a null-terminated array).
char** ProcessEnvironment();

// This process's id. Async-signal-safe.
int CurrentProcessIdSignalSafe();

// True when the program was started under the name `name`: the file name of its argv[0]
// (Windows: of the first word of its command line) is `name`, or `name` + ".exe". Usable
// before main (during static initialisation).
bool IsRunningAs(const char* name);

// The descriptors kept in reserve for the crash path. A process that has run out of
// descriptors (a leak is the typical cause of such a crash) still needs a few to report it:
// the module list, the dump, its record and the reporter's pipe. Reserve opens
// kCrashDescriptorReserve descriptors on the null device (close-on-exec) and keeps them;
// Release closes them, async-signal-safe, so the crash path can open what it needs.
// Windows has no such limit on handles: both do nothing.
inline constexpr int kCrashDescriptorReserve = 8;
void ReserveCrashDescriptors();
void ReleaseCrashDescriptors();

// Writes `len` bytes of `data` into a new file `path` (owner-only, never replacing anything,
// never through a link), creating its directory (owner-only) when that is missing. False
// when the name is taken or a step failed (a file that could not be written in full is
// deleted again). Async-signal-safe.
bool WriteNewFileSignalSafe(const char* path, const char* data, size_t len);
// Appends `len` bytes of `data` to the existing regular file `path` (never through a link).
// Async-signal-safe.
bool AppendFileSignalSafe(const char* path, const char* data, size_t len);

// Runs `fn(arg)` for the crash path with a time bound, so that a call that may block (on a
// lock the crashed process holds) cannot stop the path. POSIX: `fn` runs on the calling
// thread; when it has not returned after `timeout_ms`, SIGABRT is raised on that thread,
// which enters the fatal-signal handler again (the crash path then goes on with its next
// step, as after any fault inside it). Windows: `fn` runs on a new thread, waited for at most
// `timeout_ms`; one that does not end in time is left behind (once per process: a second
// call answers false without calling `fn`). True when `fn` returned in time; false also when
// no bound could be set up (then `fn` is not called).
bool RunWithTimeLimit(void (*fn)(void*), void* arg, uint32_t timeout_ms);

}  // namespace zvt

#endif  // ZVT_FATAL_SIGNALS_H_
