// The spool's delivery: flush passes and the delivery thread.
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

using namespace report_internal;  // NOLINT(google-build-using-namespace)

std::string ReportSpoolDir() { return SpoolDir(*Options()); }

namespace {

// Set while a flush runs: a second flush (another thread's, or one started by a post inside
// the flush) returns at once.
std::atomic<bool> g_flushing{false};

struct FlushResult {
  size_t delivered = 0;
  bool stopped = false;  // a post failed; the rest waits
};

// Removes a spool entry that is no report this program wrote, saying why.
void DropSpoolEntry(const std::string& path, const char* why) {
  {
    zvt::CMutexLockUtil lock(&SpoolMutex());
    zvt::CFileUtil::RemoveFile(path);
  }
  ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__, "Report spool: %s %s, removed",
             path.c_str(), why);
}

// One delivery pass over the spool, oldest first. Only a regular file (never a link's target)
// holding an envelope shaped as this program writes them is posted; anything else under a
// report's name is removed. A report the server refuses is dropped and delivery goes on with
// the next; any other failure stops the pass.
FlushResult FlushSpool(const std::function<bool()>& stopping) {
  FlushResult outcome;
  bool expected = false;
  if (!g_flushing.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return outcome;
  }
  struct ClearFlag {
    ~ClearFlag() { g_flushing.store(false, std::memory_order_release); }
  } clear_flag;

  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  const std::string dir = SpoolDir(*options);
  if (dir.empty() || !zvt::CDirUtil::IsDir(dir)) return outcome;
  if (!SpoolDirTrusted(*options, dir, "nothing delivered")) return outcome;
  std::vector<SpoolEntry> entries;
  {
    zvt::CMutexLockUtil lock(&SpoolMutex());
    entries = ListSpool(dir);
  }
  for (const SpoolEntry& entry : entries) {
    if (stopping && stopping()) {
      outcome.stopped = true;
      break;
    }
    std::string body;
    switch (zvt::CFileUtil::ReadRegularFile(entry.path, body, orvane::kMaxSpoolBytes)) {
      case zvt::CFileUtil::ReadStatus::kOk:
        break;
      case zvt::CFileUtil::ReadStatus::kMissing:
        continue;  // dropped meanwhile to make room
      case zvt::CFileUtil::ReadStatus::kNotRegular:
        DropSpoolEntry(entry.path, "is not a regular file");
        continue;
      case zvt::CFileUtil::ReadStatus::kTooLarge:
        DropSpoolEntry(entry.path, "is larger than the spool");
        continue;
      case zvt::CFileUtil::ReadStatus::kFailed:
        DropSpoolEntry(entry.path, "cannot be read");
        continue;
    }
    if (!IsSealedEnvelope(body)) {
      DropSpoolEntry(entry.path, "is not a sealed report");
      continue;
    }
    HttpResult result;
    std::string response;
    if (!PostBody(*options, body, orvane::kReportTimeoutMs, result, response)) {
      if (RefusedByServer(result)) {
        DropSpoolEntry(
            entry.path,
            ("was refused by the server (http_code: " + std::to_string(result.http_code) + ")")
                .c_str());
        continue;
      }
      ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
                 "Report spool: delivery stopped, http_code: %d, curl_code: %d", result.http_code,
                 result.curl_code);
      outcome.stopped = true;
      break;
    }
    zvt::CMutexLockUtil lock(&SpoolMutex());
    zvt::CFileUtil::RemoveFile(entry.path);
    ++outcome.delivered;
  }
  if (outcome.delivered > 0) {
    ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__,
               "Report spool: %zu spooled report(s) delivered", outcome.delivered);
  }
  return outcome;
}

}  // namespace

size_t FlushReportSpool() { return FlushSpool(nullptr).delivered; }

bool StartReportSpoolDelivery(SpoolDeliveryOptions options) {
  DeliveryState& state = Delivery();
  zvt::CMutexLockUtil lock(&state.mutex);
  if (state.delivery != nullptr) return false;
  auto* delivery = new (std::nothrow) CSpoolDelivery(
      [](const std::function<bool()>& stopping) {
        return FlushSpool(stopping).stopped ? SpoolPass::kWaiting : SpoolPass::kDone;
      },
      options);
  if (delivery == nullptr) return false;
  if (!delivery->Start()) {
    delete delivery;
    return false;
  }
  state.delivery = delivery;
  return true;
}

void StopReportSpoolDeliveryForTesting() {
  CSpoolDelivery* delivery = nullptr;
  {
    DeliveryState& state = Delivery();
    zvt::CMutexLockUtil lock(&state.mutex);
    std::swap(delivery, state.delivery);
  }
  if (delivery == nullptr) return;
  delivery->Stop();
  delete delivery;
}

uint64_t ReportSpoolPassesForTesting() {
  DeliveryState& state = Delivery();
  zvt::CMutexLockUtil lock(&state.mutex);
  return state.delivery != nullptr ? state.delivery->PassesDone() : 0;
}

}  // namespace orvane