// Process-level hooks of the start frame: termination signals, the debug privilege, and the
// lookup of a module loaded in the process.
#ifndef ZVT_PROCESS_HOST_H_
#define ZVT_PROCESS_HOST_H_

#include <string>

namespace zvt {

// Routes SIGTERM, SIGINT and SIGHUP to CToolUtil::Terminate on a dedicated thread (named
// "signals"), so an operator's stop runs the same orderly end as every other exit. Must be
// called on the main thread before any other thread is started: it blocks the signals in the
// caller, and threads started later inherit that mask. Returns false when the thread could not
// be started (the default signal actions then stay in force).
bool InstallTerminationSignals();

// Enables the debug privilege of the process token where the platform has one. POSIX has no
// such privilege (debugging rights come from the user id and ptrace policy), so it does
// nothing there and returns false.
bool EnableProcessDebugPrivilege();

// The handle of a module already loaded in the process whose file name (last path component)
// equals `file_name` exactly, or null when none is loaded. Loads nothing.
void* FindLoadedModuleHandle(const std::string& file_name);

// The address of `symbol` in a module handle from FindLoadedModuleHandle, or null.
void* FindModuleSymbol(void* module, const char* symbol);

}  // namespace zvt

#endif  // ZVT_PROCESS_HOST_H_
