/*
 * Finds the crash records and claims that earlier reporters left in the dump directory, and
 * reports each one that nobody handles any more. ListCandidates lists the record and claim files
 * in name order. LeftOver decides from age, the recorded pids and the running check whether one is
 * abandoned. ReportPendingCrashes then claims it by renaming it to a name carrying its own pid,
 * and only after that reads and delivers it. The rename is the only coordination between starts
 * running at once.
 */
#include "pending_crashes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "crash_record.h"
#include "crash_reporter.h"
#include "host_facts.h"
#include "orvane/log_service.h"
#include "service_log.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/process_util.h"
#include "zvt/string_util.h"
#include "zvt/thread_util.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSourceTag = source_tag::kCrashHandler;
constexpr char kThreadName[] = "pending_crash";

// One directory entry that may be reported: its file name, full path, whether it is a claim, and
// how long ago it was last written.
struct Candidate {
  std::string name;
  std::string path;
  bool claimed = false;  // a claim of an earlier start, rather than a record
  std::chrono::milliseconds age{0};
};

// The text must be strictly longer than the suffix, so a name that is only the suffix does not
// count.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// 0 stands for "no pid": unparsable text, "0", negative values and anything above INT32_MAX all
// give 0, e.g. "-7" -> 0 and "4242" -> 4242.
uint32_t ToPid(const std::string& text) {
  bool ok = false;
  const int64_t value = zvt::CStringUtil::StringToInt(text, &ok, 10);
  return ok && value > 0 && value <= INT32_MAX ? static_cast<uint32_t>(value) : 0;
}

// The records and claims of the directory, by name, at most kMaxPendingRecords. Links and
// other entries that are no regular files are left out.
std::vector<Candidate> ListCandidates(const std::string& dir) {
  std::vector<Candidate> found;
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  // A listing error ends the loop quietly and keeps whatever was found so far; an unopenable
  // directory yields nothing.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    Candidate c;
    c.name = it->path().filename().string();
    if (!StartsWith(c.name, kPendingRecordPrefix)) continue;
    c.claimed = EndsWith(c.name, kClaimedRecordSuffix);
    if (!c.claimed && !EndsWith(c.name, kPendingRecordSuffix)) continue;
    std::error_code status_error;
    // symlink_status does not follow links, so a link named like a record is skipped rather than
    // read through.
    if (!fs::is_regular_file(it->symlink_status(status_error)) || status_error) continue;
    const auto written = it->last_write_time(status_error);
    if (status_error) continue;
    c.age = std::chrono::duration_cast<std::chrono::milliseconds>(now - written);
    c.path = dir + "/" + c.name;
    found.push_back(c);
  }
  // Sorting before the cut makes the kept set the same on every start: the first
  // kMaxPendingRecords names in order, the rest waiting for a later start.
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  if (found.size() > kMaxPendingRecords) found.resize(kMaxPendingRecords);
  return found;
}

bool ReadRecord(const std::string& path, CrashRecord& record) {
  std::string text;
  return zvt::CFileUtil::ReadRegularFile(path, text, kMaxPendingRecordBytes) ==
             zvt::CFileUtil::ReadStatus::kOk &&
         ParseCrashRecord(text, record);
}

// The claim name of a record ("crash_12.pending" -> "crash_12.pending.<own pid>.claim").
std::string ClaimName(const Candidate& c, uint32_t own_pid) {
  std::string base = c.name;
  // Taking over a claim, "crash_12.pending.345.claim" becomes "crash_12.pending.<own pid>.claim",
  // so pids never pile up in the name.
  if (c.claimed) {
    // "<record>.<pid>.claim": the record's name is what precedes the claimant's pid.
    base.resize(base.size() - (sizeof(kClaimedRecordSuffix) - 1));
    base.resize(base.rfind('.'));
  }
  return base + "." + std::to_string(own_pid) + kClaimedRecordSuffix;
}

// The claimant's pid of "<record>.<pid>.claim".
uint32_t Claimant(const std::string& name) {
  // For example, "crash_12.pending.345.claim" -> "crash_12.pending.345" -> "345" -> 345; a
  // non-numeric pid part gives 0, which LeftOver treats as a gone claimant.
  std::string rest = name.substr(0, name.size() - (sizeof(kClaimedRecordSuffix) - 1));
  const size_t dot = rest.rfind('.');
  return dot == std::string::npos ? 0 : ToPid(rest.substr(dot + 1));
}

// True when nobody handles the candidate any more.
bool LeftOver(const Candidate& c, const PendingCrashOptions& options,
              const std::function<bool(uint32_t)>& running, bool& garbage) {
  garbage = false;
  // Past the bound the pids are not trusted, since they may have been reused; an old claim is
  // taken over even while its claimant's pid still runs.
  if (c.age >= std::chrono::milliseconds(options.reporter_bound_ms)) return true;
  if (c.claimed) {
    const uint32_t claimant = Claimant(c.name);
    return claimant == 0 || !running(claimant);
  }
  CrashRecord record;
  // An unreadable or unparsable record is flagged as garbage, so the caller deletes it instead of
  // claiming it.
  if (!ReadRecord(c.path, record)) {
    garbage = true;
    return true;
  }
  const uint32_t pid = ToPid(record.values["pid"]);
  const uint32_t reporter = ToPid(record.values["reporter"]);
  // A missing pid counts as not running; the record is left over only when both the crashed
  // process and its reporter are gone.
  return (pid == 0 || !running(pid)) && (reporter == 0 || !running(reporter));
}

}  // namespace

size_t ReportPendingCrashes(const PendingCrashOptions& options) {
  const std::string dir = options.dump_dir.empty() ? CrashDumpDirectory() : options.dump_dir;
  if (!zvt::CDirUtil::IsDir(dir)) return 0;
  std::string why;
  // What is in the directory decides what is read and deleted, so a directory that fails the
  // private check is skipped as a whole.
  if (!zvt::CDirUtil::CheckPrivateDir(dir, &why)) {
    ServiceLog(kLogWarning, kSourceTag, __LINE__, "Pending crashes not reported: %s refused (%s)",
               dir.c_str(), why.c_str());
    return 0;
  }
  zvt::IProcessUtil* process = zvt::GetProcessUtil();
  // Without a process utility every pid counts as running, so only the age bound can mark a record
  // left over.
  const std::function<bool(uint32_t)> running =
      options.is_running ? options.is_running : [process](uint32_t pid) {
        return process == nullptr || process->IsProcessRunning(pid);
      };
  // own_pid is 0 without a process utility; such a claim carries pid 0, which a later start reads
  // as a gone claimant.
  const uint32_t own_pid = process != nullptr ? process->GetCurrentProcessId() : 0;
  size_t reported = 0;
  for (const Candidate& c : ListCandidates(dir)) {
    bool garbage = false;
    if (!LeftOver(c, options, running, garbage)) continue;
    if (garbage) {
      ServiceLog(kLogWarning, kSourceTag, __LINE__,
                 "Pending crash record %s is no crash record: deleted", c.name.c_str());
      zvt::CFileUtil::RemoveFile(c.path);
      continue;
    }
    // Whoever renames it first reports it; another start finds it gone.
    const std::string claimed = dir + "/" + ClaimName(c, own_pid);
    // A failed rename means another start claimed the file first or it vanished, so it is skipped.
    if (!zvt::CFileUtil::RenameFile(c.path, claimed)) continue;
    CrashRecord record;
    // LeftOver never read records past the age bound, so a bad one is first caught here and
    // deleted, without a log line.
    if (!ReadRecord(claimed, record)) {
      zvt::CFileUtil::RemoveFile(claimed);
      continue;
    }
    ServiceLog(kLogWarning, kSourceTag, __LINE__,
               "Reporting the crash of process %s (%s), left pending by its reporter",
               record.values["pid"].c_str(), c.name.c_str());
    // The record names its dump in the directory it was written to: this one.
    DeliverCrashRecord(record, claimed, dir, false);
    ++reported;
  }
  return reported;
}

void StartPendingCrashReports() {
  // The thread is detached, so nothing waits for it; it uses the default options and therefore
  // scans CrashDumpDirectory().
  std::thread([] {
    zvt::CThreadUtil::SetThreadName(kThreadName);
    ReportPendingCrashes();
  }).detach();
}

}  // namespace orvane
