// The report service's internals, shared by the files that implement exception_report.h:
// the process-wide state and sealing (report_state.cpp), the spool (report_spool.cpp), the
// report bodies (report_bodies.cpp), the dump quota and upload (dump_upload.cpp) and the
// spool's delivery (report_flush.cpp). Nothing outside src/report includes it.
#ifndef ORVANE_SRC_REPORT_REPORT_INTERNAL_H_
#define ORVANE_SRC_REPORT_REPORT_INTERNAL_H_

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common_service_impl.h"
#include "exception_report.h"
#include "host_facts.h"
#include "spool_delivery.h"
#include "zvt/lock_util.h"

namespace orvane {
namespace report_internal {

inline constexpr const char* kSourceTag = source_tag::kExceptionReport;
inline constexpr const char kReportPath[] = "/update";
inline constexpr const char kDumpCounterDir[] = "/sdate";
inline constexpr const char kSpoolFolder[] = "/report_spool";
inline constexpr const char kSpoolSuffix[] = ".report";
inline constexpr size_t kSpoolSequenceDigits = 10;
// The largest sequence number that still has 10 digits.
inline constexpr uint64_t kMaxSpoolSequence = 9999999999ULL;
// Attempts at a free name when another writer took the one chosen.
inline constexpr int kSpoolNameAttempts = 16;
// Every body this program posts starts and ends so (BuildDumpUploadBody writes the same).
inline constexpr char kEnvelopeHead[] = "{\"version\":1,\"data\":\"";
inline constexpr char kEnvelopeEnd[] = "\"}";
// The sealed bytes hold at least a 12-byte nonce and a 16-byte tag.
inline constexpr size_t kMinSealedBytes = 12 + 16;
inline constexpr const char* kUnknownPluginVersion = orvane::kUnknownPluginVersionText;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// ---- Process-wide state (report_state.cpp)

// The process-wide report state. Never destroyed: reports run from exit handlers and crashing
// threads too.
struct ReportState {
  zvt::CMutexUtil mutex;
  std::string app_name ZVT_GUARDED_BY(mutex) = "Orvane";
  std::string uuid ZVT_GUARDED_BY(mutex);
  std::shared_ptr<const ExceptionReportOptions> options ZVT_GUARDED_BY(mutex) =
      std::make_shared<const ExceptionReportOptions>();
};

// The process's delivery thread, when this process runs one (the worker does; check mode and
// the crash reporter do not, so they never deliver the spool). Never destroyed.
struct DeliveryState {
  zvt::CMutexUtil mutex;
  CSpoolDelivery* delivery ZVT_GUARDED_BY(mutex) = nullptr;
};

ReportState& State();

// The provider of crash reports' "extra_info" (SetExtraInfoProvider).
extern std::atomic<IExtraInfoProvider*> g_provider;

// Serialises changes of the spool directory's file set (adding, dropping, deleting).
zvt::CMutexUtil& SpoolMutex();

DeliveryState& Delivery();

// ---- Sealing, texts and posts (report_state.cpp)

std::shared_ptr<const ExceptionReportOptions> Options();

std::string ReportUuid();

std::string ReportKey(const ExceptionReportOptions& options);

std::string Seal(const ExceptionReportOptions& options, const std::string& text);

bool Serialise(const rapidjson::Value& value, std::string& out);

// The envelope around the sealed inner text; false when it cannot be serialised.
bool Envelope(const ExceptionReportOptions& options, const std::string& inner, std::string& body);

// `text` with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& text);

// Every text a report carries is UTF-8: text in the local character set (the ANSI code page
// on Windows) is converted, and whatever is still not UTF-8 has its stray bytes replaced by
// U+FFFD, so that a server reading the reports as UTF-8 JSON accepts every one.
std::string ReportText(const std::string& text);

void AddString(rapidjson::Document& document, const char* key, const std::string& value);

std::string PluginVersion(const ExceptionReportOptions& options);

// A common service of the report's own, asked once per report and dropped with it.
RefPtr<CCommonServiceImpl> TemporaryCommon(const ExceptionReportOptions& options);

std::string ClientIp(CCommonServiceImpl& common);

std::string Uuid(CCommonServiceImpl& common);

std::string ExtraInfo(int code, const std::string& info);

std::string UpdateUrl(const ExceptionReportOptions& options);

// One post of a finished body; never spools and never delivers the spool.
bool PostBody(const ExceptionReportOptions& options, const std::string& body, int32_t timeout_ms,
              HttpResult& result, std::string& response);

// True when the server answered a failed post with a refusal that a later post of the same
// body would meet again (a 4xx: a key it does not know, text it will not take). 408 and 429
// say "not now" and are retried like transport failures and 5xx answers.
bool RefusedByServer(const HttpResult& result);

// True when `body` has the shape of an envelope this program writes: exactly
// {"version":1,"data":"<hex>"}, the hex lower-case, of an even length and long enough to hold
// a sealed text.
bool IsSealedEnvelope(const std::string& body);

// ---- The spool (report_spool.cpp) and its delivery (report_flush.cpp)

struct SpoolEntry {
  std::string path;
  uint64_t sequence;
  uint64_t size;
};

std::string SpoolDir(const ExceptionReportOptions& options);

// Whether `dir` may hold the spool: a directory that another user can write (or a link that
// another user can turn) would let them choose what this process posts or where it writes.
// False after a line naming the directory, the reason and `consequence`.
bool SpoolDirTrusted(const ExceptionReportOptions& options, const std::string& dir,
                     const char* consequence);

// The spooled reports, oldest first. Only names of the form <10 digits>.report count: files
// being written (temporary names) and anything else in the directory are ignored. Links and
// other entries that are not regular files are listed too (size 0), so that delivery removes
// them; directories are left alone.
std::vector<SpoolEntry> ListSpool(const std::string& dir);

std::string SpoolName(const std::string& dir, uint64_t sequence);

// Gives the waiting reports the sequence numbers 1, 2, ... in their order, so that the
// numbers after them have 10 digits again. Renaming in ascending order never meets a taken
// name: every report's new number is at most its old one, and lower numbers are already
// moved. An entry that cannot be renamed (not a regular file) is removed.
void RenumberSpool(const std::string& dir, std::vector<SpoolEntry>& entries);

// Keeps `body` in the spool, dropping the oldest reports to stay within the bounds. The file is
// created under a name nobody holds (never over a waiting report), owner-only.
void SpoolReport(const ExceptionReportOptions& options, const std::string& body);

void NotifyDelivery(bool posted);

// What every report kind but the dump upload does after its post: a success tells the
// delivery thread that the server answers; a refusal drops the report (it would be refused
// again); any other failure keeps it in the spool for the delivery thread. The reporting call
// itself never posts another report.
void AfterPost(const ExceptionReportOptions& options, bool posted, const HttpResult& result,
               const std::string& body);

// ---- Bodies (report_bodies.cpp)

void AddMemoryMembers(const ExceptionReportOptions& options, rapidjson::Value& extra,
                      rapidjson::Document::AllocatorType& allocator);

std::string BuildKillReport(const ExceptionReportOptions& options, const std::string& kill_info,
                            int kill_reason, const std::string& trace_back);

}  // namespace report_internal
}  // namespace orvane

#endif  // ORVANE_SRC_REPORT_REPORT_INTERNAL_H_
