// The reporter process: the second half of the crash path, run in a fresh process (this
// program again, started by the crash handler under the name "orvane-crash-reporter") so that
// the work that allocates, locks and waits on the network never runs in the crashed process.
//
// It reads the crash record from its standard input, sets up the log, the services a report
// needs and the report identity as the crashed process had them, then, in this order: logs
// "client crash", posts the crash report (crash text and backtrace), names the minidump
// Orvane_<y>_<m>_<d>_<h>_<mi>_<s>_10_10.dmp in bp_dump, logs "Dump file generated.", uploads
// it within the day's quota, deletes it and then the crashed process's pending record. It
// ends itself when that takes longer than the two posts' limits plus a margin; whatever it
// leaves undone is reported by the next start (pending_crashes.h). A fault in the reporter
// starts no crash path of its own (crash_handler.h).
#ifndef ORVANE_SRC_CRASH_CRASH_REPORTER_H_
#define ORVANE_SRC_CRASH_CRASH_REPORTER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crash_record.h"

namespace orvane {

struct CrashedProcessFacts;  // exception_report.h

// True when the program was started as the reporter (argv[0] names it).
bool IsCrashReporterInvocation(int argc, char** argv);

// The reporter's whole run; reads the record from standard input. Returns the exit status:
// 0 when the record was handled (whatever the posts answered), 2 for a missing or bad record.
int RunCrashReporter();

// Handles one crash record (the text on the reporter's input).
int HandleCrashRecord(const std::string& input);

// Test seam, honoured in the reporter only: when the environment variable
// ORVANE_CRASH_REPORTER_TEST_FAULT is "segv", the reporter faults once it has read its record
// and set up its log (it can only crash the reporter of whoever sets the variable).
inline constexpr char kReporterTestFaultVariable[] = "ORVANE_CRASH_REPORTER_TEST_FAULT";

// The dump directory: the executable's directory + "/bp_dump".
std::string CrashDumpDirectory();

// Reports one crash record as the reporter does: the crash report (unless the record says it
// was posted already), then the dump, which must lie in `dump_dir` (bp_dump), named there,
// uploaded within the day's quota and deleted. `record_path`, when not empty, is the record's
// file: it is marked once the crash report is posted, told the dump's new name and deleted at
// the end. `crash_lines`: log "Dump file generated." (the reporter does; the next start
// reporting a pending record logs its own line instead).
void DeliverCrashRecord(const CrashRecord& record, const std::string& record_path,
                        const std::string& dump_dir, bool crash_lines);

// Tests only: `hook` is called with the path of each dump right after it was uploaded (or
// dropped) and deleted, the moment at which another reporter may take the freed name.
void SetDumpDeliveredHookForTesting(std::function<void(const std::string& path)> hook);

// The crashed process's id, provider text and plugin version the record holds ("N/A" when the
// crashed process had no common service yet).
CrashedProcessFacts FactsOfRecord(const CrashRecord& record);

// The backtrace lines of the record's frames ("<pc> <base> <module path>", hexadecimal), with
// the function names looked up in the modules' files and demangled.
std::string BuildBacktrace(const std::vector<std::string>& frames);

// The crash text: "exception code: " + `code` in hexadecimal + ", mem enough : " + 1 or 0.
std::string BuildCrashText(uint32_t code, bool mem_enough);

// The dump's path without its extension: the executable's directory + "/bp_dump/Orvane_" +
// "<y>_<m>_<d>_<h>_<mi>_<s>_10_10" (local time, no leading zeros), + "_cpu" for kind 1 and
// "_mem" for kind 2. Creates the directory when missing (a second attempt after 300 ms).
std::string BuildDumpFilePath(int kind);
// The same for a given directory and local time (year, month, day, hour, minute, second).
std::string BuildDumpFilePath(int kind, const std::string& dump_dir, const int (&time)[6]);

}  // namespace orvane

#endif  // ORVANE_SRC_CRASH_CRASH_REPORTER_H_
