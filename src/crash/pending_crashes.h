// Crashes left pending: what a crash reporter did not finish is reported by the next start.
//
//   StartPendingCrashReports();   // a worker, once its log and report service exist
//
// The crashed process writes its record into bp_dump before the dump (crash_record.h); the
// reporter deletes it when it is done. A record still there once neither the crashed process
// nor its reporter runs any more (or older than the reporter's whole bound, whatever the
// process ids say: they may have been reused) was not finished: the reporter could not start
// (the executable replaced or deleted), faulted, was killed with its process group or ran out
// of time. The next start of any Orvane of the same install claims each such record by
// renaming it (so two Orvanes starting at once never report one crash twice), reports it as
// the reporter would (the crash report unless it was posted already, then the dump within the
// day's quota) and deletes it. A claim whose claimant is gone is taken over the same way.
//
// What is read is bounded: at most kMaxPendingRecords records a start, each at most
// kMaxPendingRecordBytes, only regular files (never through a link) of a directory that passes
// the private-directory check; a record that is not one is deleted.
#ifndef ORVANE_SRC_CRASH_PENDING_CRASHES_H_
#define ORVANE_SRC_CRASH_PENDING_CRASHES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "crash_handler.h"

namespace orvane {

inline constexpr size_t kMaxPendingRecords = 16;

struct PendingCrashOptions {
  // The directory to scan; "" = CrashDumpDirectory().
  std::string dump_dir;
  // A record (or a claim) older than this is left over whatever the process ids say.
  uint32_t reporter_bound_ms = kCrashReporterWaitMs + kCrashReporterMarginMs;
  // Whether process `pid` runs; empty = zvt::GetProcessUtil()->IsProcessRunning.
  std::function<bool(uint32_t pid)> is_running;
};

// Reports the crashes left pending in the dump directory, one after the other, on the calling
// thread. Returns how many were reported.
size_t ReportPendingCrashes(const PendingCrashOptions& options = PendingCrashOptions());

// Runs ReportPendingCrashes on a thread of its own ("pending_crash"), off the start's path:
// the posts may wait on the network.
void StartPendingCrashReports();

}  // namespace orvane

#endif  // ORVANE_SRC_CRASH_PENDING_CRASHES_H_
