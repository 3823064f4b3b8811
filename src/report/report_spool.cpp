// The spool: reports that could not be posted wait here for the delivery thread.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "corvex/domain_config.h"
#include "host_facts.h"
#include "http_service_impl.h"
#include "log_quote.h"
#include "orvane/common_service.h"
#include "orvane/log_service.h"
#include "orvane/path_service.h"
#include "orvane/service_provider.h"
#include "report_internal.h"
#include "service_log.h"
#include "spool_delivery.h"
#include "zvt/algorithm_util.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/fs_path.h"
#include "zvt/json_check.h"
#include "zvt/lock_util.h"
#include "zvt/process_util.h"
#include "zvt/string_util.h"
#include "zvt/time_util.h"
#include "zvt/tool_util.h"
#include "zvt/zip_util.h"

namespace orvane {

namespace report_internal {

// An explicit spool_dir wins; otherwise the spool sits under the path service's data_path, so
// data_path "/d" gives "/d/report_spool". An empty result (no path service, no data_path, or an
// empty one) means no spool, and SpoolReport then keeps nothing.
std::string SpoolDir(const ExceptionReportOptions& options) {
  if (!options.spool_dir.empty()) return options.spool_dir;
  RefPtr<IPathService> paths =
      orvane::GetServiceAs<IPathService>(options.registry, orvane::kPathServiceName);
  std::string data_path;
  if (!paths || !paths->GetPath("data_path", data_path) || data_path.empty()) return std::string();
  return data_path + kSpoolFolder;
}

bool SpoolDirTrusted(const ExceptionReportOptions& options, const std::string& dir,
                     const char* consequence) {
  std::string why;
  // A spool_dir_check in the options takes the place of CheckPrivateDir; either one fills `why`
  // for the warning below.
  const bool trusted = options.spool_dir_check ? options.spool_dir_check(dir, &why)
                                               : zvt::CDirUtil::CheckPrivateDir(dir, &why);
  if (!trusted) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__, "Report spool: %s refused (%s), %s",
               dir.c_str(), why.c_str(), consequence);
  }
  return trusted;
}

std::vector<SpoolEntry> ListSpool(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<SpoolEntry> entries;
  std::error_code error;
  // A failure to open or to advance the iterator ends the listing with what was gathered so far,
  // so a missing or unreadable directory gives an empty list.
  for (fs::directory_iterator it(zvt::ToFsPath(dir), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = zvt::FromFsPath(it->path().filename());
    const size_t suffix_length = sizeof(kSpoolSuffix) - 1;
    // Example: "0000000042.report" has 10 + 7 = 17 characters with the suffix at offset 10;
    // "42.report" or a longer temporary name fails this test.
    if (name.size() != kSpoolSequenceDigits + suffix_length ||
        name.compare(kSpoolSequenceDigits, suffix_length, kSpoolSuffix) != 0) {
      continue;
    }
    const std::string digits = name.substr(0, kSpoolSequenceDigits);
    // Only ASCII digits pass, so std::stoull below cannot throw on them, and ten digits stay far
    // below the uint64_t limit.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // symlink_status: a link is judged as itself, never by what it leads to.
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    // An entry whose status cannot be read is skipped, like a directory.
    if (status_error || fs::is_directory(status)) continue;
    uint64_t size = 0;
    // Only regular files carry a size; links, other entries and files whose size cannot be read
    // count as 0 bytes toward the byte bound.
    if (fs::is_regular_file(status)) {
      std::error_code size_error;
      const uintmax_t bytes = it->file_size(size_error);
      if (!size_error) size = static_cast<uint64_t>(bytes);
    }
    // Named with '/' as every path of this program, on Windows too.
    entries.push_back({dir + "/" + name, std::stoull(digits), size});
  }
  // Directory order is unspecified; sorting by the number puts the oldest first, since SpoolReport
  // hands out numbers upward from the newest.
  std::sort(entries.begin(), entries.end(),
            [](const SpoolEntry& a, const SpoolEntry& b) { return a.sequence < b.sequence; });
  return entries;
}

std::string SpoolName(const std::string& dir, uint64_t sequence) {
  // 32 bytes hold the '/', up to 20 digits, the 7-character suffix and the terminator. %010llu
  // pads to ten digits, so 42 gives "/0000000042.report"; a number above kMaxSpoolSequence would
  // give more digits, a name ListSpool ignores.
  char name[32];
  std::snprintf(name, sizeof(name), "/%010llu%s", static_cast<unsigned long long>(sequence),
                kSpoolSuffix);
  return dir + name;
}

void RenumberSpool(const std::string& dir, std::vector<SpoolEntry>& entries) {
  std::vector<SpoolEntry> renumbered;
  for (const SpoolEntry& entry : entries) {
    // The new number is the count already kept plus one, so a removed entry leaves no gap: entries
    // 5, 9 and 12 become 1, 2 and 3.
    const uint64_t sequence = renumbered.size() + 1;
    const std::string path = SpoolName(dir, sequence);
    // An entry already at its number needs no rename; when a rename fails the file is removed and
    // its number goes to the next entry.
    if (sequence == entry.sequence || zvt::CFileUtil::RenameFile(entry.path, path)) {
      renumbered.push_back({path, sequence, entry.size});
    } else {
      zvt::CFileUtil::RemoveFile(entry.path);
    }
  }
  ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__,
             "Report spool: sequence numbers used up, %zu waiting report(s) renumbered",
             renumbered.size());
  entries.swap(renumbered);
}

void SpoolReport(const ExceptionReportOptions& options, const std::string& body) {
  const std::string dir = SpoolDir(options);
  // Nothing is kept without a spool directory or for an empty body.
  if (dir.empty() || body.empty()) return;
  // A body larger than the whole byte bound could not fit even with every waiting report dropped,
  // so it is refused before taking the lock.
  if (body.size() > orvane::kMaxSpoolBytes) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report spool: a report of %zu bytes is larger than the spool, not kept",
               body.size());
    return;
  }
  // The lock spans the check, listing, dropping and creating, so two threads of this process
  // cannot pick the same number or drop reports twice; other processes are met by the free-name
  // rule below.
  zvt::CMutexLockUtil lock(&SpoolMutex());
  if (!zvt::CDirUtil::IsDir(dir) && !zvt::CDirUtil::MakeDirPath(dir)) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report spool: cannot create %s, report not kept", dir.c_str());
    return;
  }
  if (!SpoolDirTrusted(options, dir, "report not kept")) return;
  std::vector<SpoolEntry> entries = ListSpool(dir);
  uint64_t total = 0;
  for (const SpoolEntry& entry : entries) total += entry.size;
  size_t oldest = 0;
  // The new report counts as one more: with N waiting and a bound of N, the oldest is dropped once
  // so that N - 1 + 1 fit; dropping also goes on until the waiting bytes plus the new body fit the
  // byte bound.
  while (oldest < entries.size() && (entries.size() - oldest + 1 > orvane::kMaxSpoolReports ||
                                     total + body.size() > orvane::kMaxSpoolBytes)) {
    zvt::CFileUtil::RemoveFile(entries[oldest].path);
    total -= entries[oldest].size;
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report spool full, dropped the oldest report %s", entries[oldest].path.c_str());
    ++oldest;
  }
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(oldest));
  // Numbering continues after the newest waiting report; an empty spool restarts at 1.
  uint64_t next = entries.empty() ? 1 : entries.back().sequence + 1;
  // Renumbering happens when the attempts could run past ten digits: with next at 9999999990,
  // adding 16 exceeds 9999999999, so the waiting reports move to 1, 2, ... and the new one follows
  // them.
  if (next + kSpoolNameAttempts > kMaxSpoolSequence) {
    RenumberSpool(dir, entries);
    next = entries.size() + 1;
  }
  // CreateNewFile writes under a temporary name and then takes the name only when it is free,
  // so a crash never leaves a half-written report and a report never replaces another (a
  // name taken meanwhile, by another process on the same spool, moves on to the next one).
  for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt, ++next) {
    if (zvt::CFileUtil::CreateNewFile(SpoolName(dir, next), body)) return;
    std::error_code error;
    // After a failed create, a name that exists (looked at without following a link) was taken by
    // another writer, so the next number is tried; a free name means the write itself failed, and
    // further numbers would fail alike.
    if (!std::filesystem::exists(
            std::filesystem::symlink_status(zvt::ToFsPath(SpoolName(dir, next)), error))) {
      break;  // the name was free: the write itself failed
    }
  }
  // Reached after a write failure (then `next` is the failed number) or after every attempt met a
  // taken name (then `next` is one past the last tried).
  ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
             "Report spool: cannot write %s, report not kept", SpoolName(dir, next).c_str());
}

void NotifyDelivery(bool posted) {
  DeliveryState& state = Delivery();
  zvt::CMutexLockUtil lock(&state.mutex);
  // Without a delivery thread (check mode, the crash reporter) the notice is dropped; holding the
  // mutex keeps the pointer from changing during the call.
  if (state.delivery == nullptr) return;
  if (posted) {
    state.delivery->ReportPosted();
  } else {
    state.delivery->ReportSpooled();
  }
}

void AfterPost(const ExceptionReportOptions& options, bool posted, const HttpResult& result,
               const std::string& body) {
  if (posted) {
    NotifyDelivery(true);
    return;
  }
  // A refused body is neither spooled nor announced to the delivery thread.
  if (RefusedByServer(result)) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report refused by the server (http_code: %d), not kept", result.http_code);
    return;
  }
  // Spooling comes before the notice, so the pass the notice brings on can find the file; the
  // thread is woken even when nothing could be kept.
  SpoolReport(options, body);
  NotifyDelivery(false);
}

}  // namespace report_internal
}  // namespace orvane
