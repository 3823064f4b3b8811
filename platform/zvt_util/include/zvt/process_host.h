// Process-level hooks of the start frame: termination signals, the debug privilege, and the
// lookup of a module loaded in the process.
#ifndef ZVT_PROCESS_HOST_H_
#define ZVT_PROCESS_HOST_H_

#include <cstdint>
#include <string>

namespace zvt {

// Routes SIGTERM, SIGINT and SIGHUP to CToolUtil::Terminate on a dedicated thread (named
// "signals"), so an operator's stop runs the same orderly end as every other exit. The
// signals stay unblocked: an async-signal-safe handler (installed with SA_RESTART) writes the
// signal number into a pipe that the thread reads, so processes that any thread starts (with
// fork/exec or posix_spawn) inherit no blocked termination signals and stop on `kill -TERM` or
// Ctrl-C as usual. In a process forked from this one the handler takes the default action
// instead. Call it early on the main thread; a second call does nothing. Returns false when
// the thread or the pipe could not be made (the default signal actions then stay in force).
// Windows has no such signals: there a console control handler routes Ctrl-C, Ctrl-Break, the
// console's closing, logoff and shutdown to CToolUtil::Terminate, on the thread the system
// starts for the event (named "signals").
bool InstallTerminationSignals();

// The exit status those signals (Windows: those events) end the process with: 0, an orderly
// end, unless set otherwise. A start that has failed sets its own status before it pauses, so
// that a stop during the pause still tells the supervisor that the start failed.
void SetTerminationSignalExitCode(int code);

// Enables the debug privilege of the process token where the platform has one (Windows:
// SeDebugPrivilege; true when AdjustTokenPrivileges succeeded). POSIX has no such privilege
// (debugging rights come from the user id and ptrace policy), so it does nothing there and
// returns false.
bool EnableProcessDebugPrivilege();

// The handle of a module already loaded in the process whose file name (last path component)
// equals `file_name` exactly, or null when none is loaded. Loads nothing. (Windows: the module
// snapshot of the toolhelp library, names in the ANSI code page.)
void* FindLoadedModuleHandle(const std::string& file_name);

// The address of `symbol` in a module handle from FindLoadedModuleHandle, or null.
void* FindModuleSymbol(void* module, const char* symbol);

// The most bytes of arguments a started program can be given: POSIX, the system's argument
// limit (ARG_MAX, which the environment shares, so a start may fail below it); Windows, the
// 32,767 characters of a command line. A text longer than this can never become a command line.
uint64_t ArgumentLimitBytes();

// The null device, to hand a started process as its standard output and error ("/dev/null";
// Windows "NUL").
const char* NullDevicePath();

// Reads a file that chooses what a process of this user runs (a command file), but only when
// `path` itself is a regular file of at most `max_bytes` bytes that belongs to this process's
// user or to the administrator (POSIX: owned by the real or effective user id or root; Windows:
// owned by this user, SYSTEM or the administrators). A symbolic link (Windows: any reparse
// point) is never followed, and the type and owner are checked on the opened file, so a name
// swapped between a look and the open is refused too. False, `out` cleared and the last error
// code (CToolUtil::GetLastErrorCode) telling why: a link, FIFO, device or directory (POSIX
// ELOOP; Windows ERROR_CANT_ACCESS_FILE), another owner (EPERM; ERROR_ACCESS_DENIED), larger
// than `max_bytes` (E2BIG; ERROR_FILENAME_EXCED_RANGE, as a start with it would fail), or what
// the open or read reported.
bool ReadOwnedCommandFile(const std::string& path, uint64_t max_bytes, std::string& out);

}  // namespace zvt

#endif  // ZVT_PROCESS_HOST_H_
