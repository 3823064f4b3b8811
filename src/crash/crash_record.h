// The crash record: what the crashed process hands its reporter process on standard input.
// A text of "key=value" lines (values with '%', CR and LF written as %25, %0D and %0A); "frame"
// comes once per frame of the crashed thread, innermost first, as "<pc> <module base> <module
// path>" (hexadecimal numbers), so that the reporter can look the function names up:
//
//   orvane-crash-record 1
//   pid=1234
//   signal=11
//   code=c0000005
//   dump=/opt/agent/bin/bp_dump/5c1d...dmp
//   pending=/opt/agent/bin/bp_dump/crash_1234.pending
//   crash_text=exception code: c0000005, mem enough : 1     (when the provider was asked)
//   extra_info=<the provider's text>                           (likewise)
//   log_dir=/opt/agent/data/probe/log
//   ...
//   frame=7f3a12345678 7f3a12300000 /opt/agent/plugin/probe/probe.so
#ifndef ORVANE_SRC_CRASH_CRASH_RECORD_H_
#define ORVANE_SRC_CRASH_CRASH_RECORD_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace orvane {

inline constexpr char kCrashRecordHeader[] = "orvane-crash-record 1\n";
// The pending record: the crashed process writes its record into the dump directory as
// crash_<pid>.pending (crash_<pid>_<n>.pending when that name is taken) before it writes the
// dump, and appends "dump=", "crash_text=", "extra_info=" and "reporter=" lines as it goes
// (a later line of a key replaces an earlier one). The reporter appends "reported=1" once the
// crash report is posted and deletes the record when it is done. Whatever is left is reported
// by the next start (pending_crashes.h), which claims a record by renaming it to
// <name>.<its pid>.claim first.
inline constexpr char kPendingRecordPrefix[] = "crash_";
inline constexpr char kPendingRecordSuffix[] = ".pending";
inline constexpr char kClaimedRecordSuffix[] = ".claim";
// The most a record may hold (the pipe's capacity).
inline constexpr size_t kMaxCrashRecordBytes = size_t{64} * 1024;
// The most a pending record may hold: the record and the lines appended to it.
inline constexpr size_t kMaxPendingRecordBytes = 2 * kMaxCrashRecordBytes;

struct CrashRecord {
  std::map<std::string, std::string> values;
  // The "frame" values, in order.
  std::vector<std::string> frames;
};

// Appends "key=value\n" with the value escaped to `buf` (capacity `cap`, `len` used); cut at
// the end of the buffer. Returns the new length. Async-signal-safe.
size_t AppendRecordLine(char* buf, size_t cap, size_t len, const char* key, const char* value);

// Parses a record. False when the header is missing.
bool ParseCrashRecord(const std::string& text, CrashRecord& record);

}  // namespace orvane

#endif  // ORVANE_SRC_CRASH_CRASH_RECORD_H_
