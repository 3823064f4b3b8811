// The one symbol handler of the process (dbghelp), shared by the stack walk, the symbol lookup
// and the fatal-exception filter. Dbghelp is single-threaded: every call into it happens
// between LockDebugHelp and UnlockDebugHelp.
#ifndef ZVT_SRC_DEBUG_HELP_WIN32_H_
#define ZVT_SRC_DEBUG_HELP_WIN32_H_

namespace zvt {
namespace os {

// Starts the symbol handler for this process once (SymInitialize); later calls only answer
// whether it runs. Call with the lock held.
bool EnsureSymbolHandler();

// Takes the dbghelp lock. A crashed thread must not wait for ever on a thread that may never
// run again, so the wait is bounded (`timeout_ms`); false when the lock was not taken, and the
// caller then goes ahead without it (and must not call UnlockDebugHelp).
bool LockDebugHelp(unsigned timeout_ms);
void UnlockDebugHelp();

}  // namespace os
}  // namespace zvt

#endif  // ZVT_SRC_DEBUG_HELP_WIN32_H_
