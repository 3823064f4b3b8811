// The crash handler: a fatal signal on any thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// stack overflows included) is reported, dumped and ends the process.
//
//   InstallCrashHandler();               // before main (src/host/crash_installer.cpp)
//   RefreshCrashReporterSettings();      // once the log and the report service are set up
//
// What happens at a fault, on the faulting thread:
//   1. the crash counter goes up; from the fourth entry on (a fault inside the crash path
//      itself, over and over) the process ends at once. The descriptors kept in reserve since
//      the install are closed, so that a crash after a descriptor leak can still be reported;
//   2. the exception code of the signal, and the backtrace of at most 9 frames, are taken
//      without allocating or locking (the heap or the logger may be what broke);
//   3. the crash record is written into bp_dump as a pending record (crash_record.h);
//   4. a minidump of the whole process is written by a cloned child into bp_dump;
//   5. when a plugin installed an extra-information provider, it is asked for the crash text
//      (with a time bound: it may allocate or lock);
//   6. a reporter process (this program again, run as "orvane-crash-reporter") is started
//      with the crash record on its standard input. It logs "client crash", builds the crash
//      text "exception code: <hex>, mem enough : <0|1>", posts the crash report, names the
//      dump Orvane_<y>_<m>_<d>_<h>_<mi>_<s>_10_10.dmp, logs "Dump file generated.",
//      uploads it within the day's quota, deletes it and the pending record;
//   7. the crashed process waits for the reporter (at most kCrashReporterWaitMs) and ends by
//      the original signal.
// A fault inside steps 2-6 enters the handler again, which goes on with the steps that have
// not been started yet. In the reporter process a fault starts nothing: it ends the reporter,
// and the pending record is reported by the next start. docs/crash.md describes the whole
// path and its bound.
#ifndef ORVANE_SRC_CRASH_CRASH_HANDLER_H_
#define ORVANE_SRC_CRASH_CRASH_HANDLER_H_

#include <cstdint>
#include <string>

namespace orvane {

// The crash report's post and the dump upload may take their 300 s each; the reporter ends
// itself after both bounds plus this margin, and the crashed process waits that long.
inline constexpr uint32_t kCrashReporterMarginMs = 20000;
inline constexpr uint32_t kCrashReporterWaitMs = 2 * 300000 + kCrashReporterMarginMs;
// How long the crashed process gives the extra-information provider for its text.
inline constexpr uint32_t kCrashProviderTimeLimitMs = 5000;
// The name the reporter process runs under (its argv[0]).
inline constexpr char kCrashReporterName[] = "orvane-crash-reporter";

// Installs the fatal-signal handlers and prepares the minidump writer (dumps go to the
// executable's directory + "/bp_dump"). Call once, before main; later calls do nothing.
void InstallCrashHandler();

// Records what the reporter process needs to report as this process would: the log
// directory, level and pid flag, the report's app name, the logical name, the plugin version
// and the data path (for the report spool). Call after each change worth reporting.
void RefreshCrashReporterSettings();

// The number of times the crash handler has been entered.
uint32_t CrashCount();

}  // namespace orvane

#endif  // ORVANE_SRC_CRASH_CRASH_HANDLER_H_
