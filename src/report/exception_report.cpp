#include "exception_report.h"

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

namespace {

constexpr const char* kSourceTag = source_tag::kExceptionReport;
constexpr const char kReportPath[] = "/update";
constexpr const char kDumpCounterDir[] = "/sdate";
constexpr const char kSpoolFolder[] = "/report_spool";
constexpr const char kSpoolSuffix[] = ".report";
constexpr size_t kSpoolSequenceDigits = 10;
// The largest sequence number that still has 10 digits.
constexpr uint64_t kMaxSpoolSequence = 9999999999ULL;
// Attempts at a free name when another writer took the one chosen.
constexpr int kSpoolNameAttempts = 16;
// Every body this program posts starts and ends so (BuildDumpUploadBody writes the same).
constexpr char kEnvelopeHead[] = "{\"version\":1,\"data\":\"";
constexpr char kEnvelopeEnd[] = "\"}";
// The sealed bytes hold at least a 12-byte nonce and a 16-byte tag.
constexpr size_t kMinSealedBytes = 12 + 16;
constexpr const char* kUnknownPluginVersion = orvane::kUnknownPluginVersionText;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The process-wide report state. Never destroyed: reports run from exit handlers and crashing
// threads too.
struct ReportState {
  zvt::CMutexUtil mutex;
  std::string app_name ZVT_GUARDED_BY(mutex) = "Orvane";
  std::string uuid ZVT_GUARDED_BY(mutex);
  std::shared_ptr<const ExceptionReportOptions> options ZVT_GUARDED_BY(mutex) =
      std::make_shared<const ExceptionReportOptions>();
};

ReportState& State() {
  static auto* state = new ReportState();
  return *state;
}

std::atomic<IExtraInfoProvider*> g_provider{nullptr};
// Set while a flush runs: a second flush (another thread's, or one started by a post inside
// the flush) returns at once.
std::atomic<bool> g_flushing{false};
// Serialises changes of the spool directory's file set (adding, dropping, deleting).
zvt::CMutexUtil& SpoolMutex() {
  static auto* mutex = new zvt::CMutexUtil();
  return *mutex;
}

// The process's delivery thread, when this process runs one (the worker does; check mode and
// the crash reporter do not, so they never deliver the spool). Never destroyed.
struct DeliveryState {
  zvt::CMutexUtil mutex;
  CSpoolDelivery* delivery ZVT_GUARDED_BY(mutex) = nullptr;
};

DeliveryState& Delivery() {
  static auto* state = new DeliveryState();
  return *state;
}

std::shared_ptr<const ExceptionReportOptions> Options() {
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  return state.options;
}

std::string ReportUuid() {
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  return state.uuid;
}

std::string ReportKey(const ExceptionReportOptions& options) {
  return orvane::ChooseReportKey(options.report_key);
}

std::string Seal(const ExceptionReportOptions& options, const std::string& text) {
  std::string sealed;
  zvt::CAlgorithmUtil::xxAesEncrypt(ReportKey(options), text, sealed);
  return zvt::CAlgorithmUtil::toHex(sealed);
}

bool Serialise(const rapidjson::Value& value, std::string& out) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  if (!value.Accept(writer)) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

// The envelope around the sealed inner text; false when it cannot be serialised.
bool Envelope(const ExceptionReportOptions& options, const std::string& inner, std::string& body) {
  rapidjson::Document envelope(rapidjson::kObjectType);
  rapidjson::Document::AllocatorType& allocator = envelope.GetAllocator();
  const std::string data = Seal(options, inner);
  envelope.AddMember("version", 1, allocator);
  envelope.AddMember("data", rapidjson::Value(data.data(), data.size(), allocator), allocator);
  return Serialise(envelope, body);
}

// `text` with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& text) {
  if (zvt::IsValidUtf8(text.data(), text.size())) return text;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 16);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    size_t length = 0;
    for (size_t candidate = 1; candidate <= 4 && length == 0; ++candidate) {
      if (static_cast<size_t>(end - p) >= candidate && zvt::IsValidUtf8(p, candidate)) {
        length = candidate;
      }
    }
    if (length == 0) {
      out.append(kReplacement);
      ++p;
    } else {
      out.append(p, length);
      p += length;
    }
  }
  return out;
}

// Every text a report carries is UTF-8: text in the local character set (the ANSI code page
// on Windows) is converted, and whatever is still not UTF-8 has its stray bytes replaced by
// U+FFFD, so that a server reading the reports as UTF-8 JSON accepts every one.
std::string ReportText(const std::string& text) {
  return ReplaceInvalidUtf8(zvt::CStringUtil::s2s_utf8(text));
}

void AddString(rapidjson::Document& document, const char* key, const std::string& value) {
  rapidjson::Document::AllocatorType& allocator = document.GetAllocator();
  const std::string text = ReportText(value);
  document.AddMember(rapidjson::StringRef(key),
                     rapidjson::Value(text.data(), text.size(), allocator), allocator);
}

std::string PluginVersion(const ExceptionReportOptions& options) {
  RefPtr<ICommonService> common =
      orvane::GetServiceAs<ICommonService>(options.registry, orvane::kCommonServiceName);
  return common ? common->GetPluginVersion() : std::string(kUnknownPluginVersion);
}

// A common service of the report's own, asked once per report and dropped with it.
RefPtr<CCommonServiceImpl> TemporaryCommon(const ExceptionReportOptions& options) {
  return RefPtr<CCommonServiceImpl>(new CCommonServiceImpl(options.common));
}

std::string ClientIp(CCommonServiceImpl& common) {
  std::string ip = common.GetClientIp();
  return ip.empty() ? std::string("0.0.0.0") : ip;
}

std::string Uuid(CCommonServiceImpl& common) {
  std::string uuid = ReportUuid();
  return uuid.empty() ? common.GetUuid() : uuid;
}

std::string ExtraInfo(int code, const std::string& info) {
  std::string extra;
  IExtraInfoProvider* provider = g_provider.load(std::memory_order_acquire);
  if (provider != nullptr) provider->GetExtraInfo(code, info, &extra);
  return extra;
}

std::string UpdateUrl(const ExceptionReportOptions& options) {
  const std::string base = options.base_url
                               ? options.base_url()
                               : CGlobalDomainConfig::GetInstance()->GetUpdateBaseUrl();
  return base + kReportPath;
}

// One post of a finished body; never spools and never delivers the spool.
bool PostBody(const ExceptionReportOptions& options, const std::string& body, int32_t timeout_ms,
              HttpResult& result, std::string& response) {
  IHttpService* http = options.http != nullptr ? options.http : GetProcessHttpService();
  return http->HttpPost(UpdateUrl(options), body, response, result, timeout_ms, true);
}

// True when the server answered a failed post with a refusal that a later post of the same
// body would meet again (a 4xx: a key it does not know, text it will not take). 408 and 429
// say "not now" and are retried like transport failures and 5xx answers.
bool RefusedByServer(const HttpResult& result) {
  return result.http_code >= 400 && result.http_code < 500 && result.http_code != 408 &&
         result.http_code != 429;
}

// True when `body` has the shape of an envelope this program writes: exactly
// {"version":1,"data":"<hex>"}, the hex lower-case, of an even length and long enough to hold
// a sealed text.
bool IsSealedEnvelope(const std::string& body) {
  const size_t head = sizeof(kEnvelopeHead) - 1;
  const size_t tail = sizeof(kEnvelopeEnd) - 1;
  if (body.size() < head + tail + 2 * kMinSealedBytes) return false;
  if (body.compare(0, head, kEnvelopeHead) != 0 ||
      body.compare(body.size() - tail, tail, kEnvelopeEnd) != 0) {
    return false;
  }
  const size_t digits = body.size() - head - tail;
  if (digits % 2 != 0) return false;
  return std::all_of(body.begin() + static_cast<std::ptrdiff_t>(head),
                     body.end() - static_cast<std::ptrdiff_t>(tail),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- The spool

std::string SpoolDir(const ExceptionReportOptions& options) {
  if (!options.spool_dir.empty()) return options.spool_dir;
  RefPtr<IPathService> paths =
      orvane::GetServiceAs<IPathService>(options.registry, orvane::kPathServiceName);
  std::string data_path;
  if (!paths || !paths->GetPath("data_path", data_path) || data_path.empty()) return std::string();
  return data_path + kSpoolFolder;
}

// Whether `dir` may hold the spool: a directory that another user can write (or a link that
// another user can turn) would let them choose what this process posts or where it writes.
// False after a line naming the directory, the reason and `consequence`.
bool SpoolDirTrusted(const ExceptionReportOptions& options, const std::string& dir,
                     const char* consequence) {
  std::string why;
  const bool trusted = options.spool_dir_check ? options.spool_dir_check(dir, &why)
                                               : zvt::CDirUtil::CheckPrivateDir(dir, &why);
  if (!trusted) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__, "Report spool: %s refused (%s), %s",
               dir.c_str(), why.c_str(), consequence);
  }
  return trusted;
}

struct SpoolEntry {
  std::string path;
  uint64_t sequence;
  uint64_t size;
};

// The spooled reports, oldest first. Only names of the form <10 digits>.report count: files
// being written (temporary names) and anything else in the directory are ignored. Links and
// other entries that are not regular files are listed too (size 0), so that delivery removes
// them; directories are left alone.
std::vector<SpoolEntry> ListSpool(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<SpoolEntry> entries;
  std::error_code error;
  for (fs::directory_iterator it(zvt::ToFsPath(dir), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = zvt::FromFsPath(it->path().filename());
    const size_t suffix_length = sizeof(kSpoolSuffix) - 1;
    if (name.size() != kSpoolSequenceDigits + suffix_length ||
        name.compare(kSpoolSequenceDigits, suffix_length, kSpoolSuffix) != 0) {
      continue;
    }
    const std::string digits = name.substr(0, kSpoolSequenceDigits);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // symlink_status: a link is judged as itself, never by what it leads to.
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error || fs::is_directory(status)) continue;
    uint64_t size = 0;
    if (fs::is_regular_file(status)) {
      std::error_code size_error;
      const uintmax_t bytes = it->file_size(size_error);
      if (!size_error) size = static_cast<uint64_t>(bytes);
    }
    // Named with '/' as every path of this program, on Windows too.
    entries.push_back({dir + "/" + name, std::stoull(digits), size});
  }
  std::sort(entries.begin(), entries.end(),
            [](const SpoolEntry& a, const SpoolEntry& b) { return a.sequence < b.sequence; });
  return entries;
}

std::string SpoolName(const std::string& dir, uint64_t sequence) {
  char name[32];
  std::snprintf(name, sizeof(name), "/%010llu%s", static_cast<unsigned long long>(sequence),
                kSpoolSuffix);
  return dir + name;
}

// Gives the waiting reports the sequence numbers 1, 2, ... in their order, so that the
// numbers after them have 10 digits again. Renaming in ascending order never meets a taken
// name: every report's new number is at most its old one, and lower numbers are already
// moved. An entry that cannot be renamed (not a regular file) is removed.
void RenumberSpool(const std::string& dir, std::vector<SpoolEntry>& entries) {
  std::vector<SpoolEntry> renumbered;
  for (const SpoolEntry& entry : entries) {
    const uint64_t sequence = renumbered.size() + 1;
    const std::string path = SpoolName(dir, sequence);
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

// Keeps `body` in the spool, dropping the oldest reports to stay within the bounds. The file is
// created under a name nobody holds (never over a waiting report), owner-only.
void SpoolReport(const ExceptionReportOptions& options, const std::string& body) {
  const std::string dir = SpoolDir(options);
  if (dir.empty() || body.empty()) return;
  if (body.size() > orvane::kMaxSpoolBytes) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report spool: a report of %zu bytes is larger than the spool, not kept",
               body.size());
    return;
  }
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
  while (oldest < entries.size() && (entries.size() - oldest + 1 > orvane::kMaxSpoolReports ||
                                     total + body.size() > orvane::kMaxSpoolBytes)) {
    zvt::CFileUtil::RemoveFile(entries[oldest].path);
    total -= entries[oldest].size;
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report spool full, dropped the oldest report %s", entries[oldest].path.c_str());
    ++oldest;
  }
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(oldest));
  uint64_t next = entries.empty() ? 1 : entries.back().sequence + 1;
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
    if (!std::filesystem::exists(
            std::filesystem::symlink_status(zvt::ToFsPath(SpoolName(dir, next)), error))) {
      break;  // the name was free: the write itself failed
    }
  }
  ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
             "Report spool: cannot write %s, report not kept", SpoolName(dir, next).c_str());
}

void NotifyDelivery(bool posted) {
  DeliveryState& state = Delivery();
  zvt::CMutexLockUtil lock(&state.mutex);
  if (state.delivery == nullptr) return;
  if (posted) {
    state.delivery->ReportPosted();
  } else {
    state.delivery->ReportSpooled();
  }
}

// What every report kind but the dump upload does after its post: a success tells the
// delivery thread that the server answers; a refusal drops the report (it would be refused
// again); any other failure keeps it in the spool for the delivery thread. The reporting call
// itself never posts another report.
void AfterPost(const ExceptionReportOptions& options, bool posted, const HttpResult& result,
               const std::string& body) {
  if (posted) {
    NotifyDelivery(true);
    return;
  }
  if (RefusedByServer(result)) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report refused by the server (http_code: %d), not kept", result.http_code);
    return;
  }
  SpoolReport(options, body);
  NotifyDelivery(false);
}

// ---- Bodies

void AddMemoryMembers(const ExceptionReportOptions& options, rapidjson::Value& extra,
                      rapidjson::Document::AllocatorType& allocator) {
  MemoryFigures m;
  if (options.memory) {
    options.memory(m);
  } else {
    m = CurrentMemoryFigures();
  }
  extra.AddMember("mem_enough", MemoryEnough(m) ? 1 : 0, allocator);
  std::string text;
  zvt::CStringUtil::strprintf(
      text,
      "nPhyTotal: %d, nPhyAva: %d, nVirTotal: %d, nVirAva:%d , nPageAva: %d, nValidCommit: %d",
      m.phys_total, m.phys_avail, m.virt_total, m.virt_avail, m.page_avail, m.commit_valid);
  extra.AddMember("mem_info", rapidjson::Value(text.data(), text.size(), allocator), allocator);
}

std::string BuildKillReport(const ExceptionReportOptions& options, const std::string& kill_info,
                            int kill_reason, const std::string& trace_back) {
  const std::string extra = ExtraInfo(kill_reason, kill_info);
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(options);
  rapidjson::Document inner(rapidjson::kObjectType);
  AddString(inner, "client_name", GetReportAppName());
  AddString(inner, "client_ip", ClientIp(*common));
  AddString(inner, "client_version", orvane::kVersionTag);
  AddString(inner, "plugin_version", PluginVersion(options));
  inner.AddMember("kill_reason", kill_reason, inner.GetAllocator());
  AddString(inner, "kill_info", kill_info);
  AddString(inner, "type", "killself");
  AddString(inner, "trace_back", trace_back);
  AddString(inner, "extra_info", extra);
  AddString(inner, "uuid", Uuid(*common));
  std::string text, body;
  if (!Serialise(inner, text) || !Envelope(options, text, body)) return std::string();
  return body;
}

}  // namespace

// ---- The service object

bool CExceptionReport::ReportErrorLog(const std::string& logdata, bool with_mem_info,
                                      const std::string& extra_json) {
  return orvane::ReportErrorLog(logdata, with_mem_info, extra_json);
}

bool CExceptionReport::ReportKillInfo(const std::string& kill_info, int kill_reason,
                                      const std::string& trace_back) {
  return orvane::ReportKillInfo(kill_info, kill_reason, trace_back);
}

bool CExceptionReport::SetExtraInfoProvider(IExtraInfoProvider* provider) {
  return orvane::SetExtraInfoProvider(provider);
}

bool RegisterExceptionReportService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kExceptionReportServiceName)) return true;
  RefPtr<IService> service(new (std::nothrow) CExceptionReport());
  if (!service) return false;
  return registry->RegisterService(service) == 0;
}

// ---- Process-wide state

void SetExceptionReportOptions(ExceptionReportOptions options) {
  auto shared = std::make_shared<const ExceptionReportOptions>(std::move(options));
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  state.options = std::move(shared);
}

void ResetExceptionReportForTesting() {
  SetExceptionReportOptions(ExceptionReportOptions());
  ReportState& state = State();
  {
    zvt::CMutexLockUtil lock(&state.mutex);
    state.app_name = "Orvane";
    state.uuid.clear();
  }
  g_provider.store(nullptr, std::memory_order_release);
}

void SetReportAppName(const std::string& name) {
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  state.app_name = name;
}

std::string GetReportAppName() {
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  return state.app_name;
}

void SetReportUuid(const std::string& uuid) {
  if (uuid.size() < 32) return;
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  state.uuid = uuid;
}

IExtraInfoProvider* GetExtraInfoProvider() { return g_provider.load(std::memory_order_acquire); }

bool SetExtraInfoProvider(IExtraInfoProvider* provider) {
  if (provider == nullptr) return false;
  g_provider.store(provider, std::memory_order_release);
  return true;
}

std::string SealReportData(const std::string& text) { return Seal(*Options(), text); }

// ---- Reports

bool SendReport(const std::string& logdata, bool with_mem_info, const std::string& extra_json,
                std::string type) {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(*options);
  std::string identity_ip = common->GetIdentityIp();
  if (identity_ip.empty()) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__, "get ip fail, set it as 127.0.0.1");
    identity_ip = "127.0.0.1";
  }

  rapidjson::Document inner(rapidjson::kObjectType);
  rapidjson::Document::AllocatorType& allocator = inner.GetAllocator();
  AddString(inner, "type", type);
  AddString(inner, "app_name", GetReportAppName());
  AddString(inner, "app_version", orvane::kVersionTag);
  AddString(inner, "plugin_version", PluginVersion(*options));
  AddString(inner, "identity_ip", identity_ip);
  AddString(inner, "uuid", Uuid(*common));
  AddString(inner, "logdata", logdata);

  rapidjson::Value extra(rapidjson::kObjectType);
  if (!extra_json.empty()) {
    const std::string text = zvt::WithoutUtf8Bom(ReportText(extra_json));
    rapidjson::Document parsed;
    if (zvt::ParseCheckedJson(text.data(), text.size(), parsed) == zvt::JsonCheck::kOk &&
        parsed.IsObject()) {
      extra.CopyFrom(parsed, allocator);
    }
  }
  if (with_mem_info) AddMemoryMembers(*options, extra, allocator);
  inner.AddMember("extra_info", extra, allocator);

  std::string text;
  if (!Serialise(inner, text)) return false;
  std::string body;
  if (!Envelope(*options, text, body)) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__, "decode json to string fail");
    return false;
  }
  HttpResult result;
  std::string response;
  const bool posted = PostBody(*options, body, orvane::kReportTimeoutMs, result, response);
  if (!posted) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report fail, http_code: %d, curl_code: %d", result.http_code, result.curl_code);
  }
  AfterPost(*options, posted, result, body);
  return posted;
}

bool ReportErrorLog(const std::string& logdata, bool with_mem_info, const std::string& extra_json) {
  return SendReport(logdata, with_mem_info, extra_json, "err_log");
}

bool ReportKillInfo(const std::string& kill_info, int kill_reason, const std::string& trace_back) {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  const std::string body = BuildKillReport(*options, kill_info, kill_reason, trace_back);
  if (body.empty()) return false;
  HttpResult result;
  std::string response;
  const bool posted = PostBody(*options, body, orvane::kReportTimeoutMs, result, response);
  if (!posted) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "send kill info fail, http_code: %d, curl_code: %d", result.http_code,
               result.curl_code);
  }
  AfterPost(*options, posted, result, body);
  return posted;
}

std::string BuildCrashReport(const std::string& crash_info, const std::string& backtrace,
                             const std::string& client_name, const std::string& client_version,
                             const CrashedProcessFacts* facts) {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  const std::string extra =
      facts != nullptr ? facts->extra_info : ExtraInfo(orvane::kExtraInfoCrashCode, crash_info);
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(*options);
  zvt::IProcessUtil* process = zvt::GetProcessUtil();
  uint32_t pid = process != nullptr ? process->GetCurrentProcessId() : 0;
  if (facts != nullptr) pid = facts->pid;

  rapidjson::Document inner(rapidjson::kObjectType);
  AddString(inner, "client_name", client_name);
  AddString(inner, "client_ip", ClientIp(*common));
  AddString(inner, "client_version", client_version);
  inner.AddMember("crash_pid", pid, inner.GetAllocator());
  AddString(inner, "type", "clientcrash");
  AddString(inner, "crash_info", crash_info);
  AddString(inner, "backtrace_info", backtrace);
  AddString(inner, "extra_info", extra);
  AddString(inner, "plugin_version",
            facts != nullptr ? facts->plugin_version : PluginVersion(*options));
  AddString(inner, "uuid", Uuid(*common));
  std::string text, body;
  if (!Serialise(inner, text) || !Envelope(*options, text, body)) return std::string();
  return body;
}

bool ReportCrashInfo(const std::string& crash_info, const std::string& backtrace,
                     const std::string& client_name, const std::string& client_version,
                     const CrashedProcessFacts* facts) {
  const std::string body =
      BuildCrashReport(crash_info, backtrace, client_name, client_version, facts);
  if (body.empty()) return false;
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  HttpResult result;
  std::string response;
  const bool posted = PostBody(*options, body, orvane::kCrashReportTimeoutMs, result, response);
  if (!posted) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "Post CrashInfo Fail: %s, http_code: %d, curl_code: %d",
               orvane::QuoteForLog(response).c_str(), result.http_code, result.curl_code);
  }
  AfterPost(*options, posted, result, body);
  return posted;
}

// ---- Dumps

// A dump body is by far the largest text a report builds (a 100 MiB dump may be read), so it
// is built with one live copy of the data at each step rather than the generic path's
// several: the compressed bytes go once they are Base64, the Base64 text is appended to the
// inner text as it stands (its alphabet needs no JSON escaping), and the sealed bytes are
// written as hex straight into the envelope. The result is byte for byte what the generic
// writer would produce.
std::string BuildDumpUploadBody(const std::string& content, const std::string& name) {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  std::string logdata;
  {
    const std::string compressed = zvt::CZipUtil::zlibCompress(content);
    if (compressed.empty()) return std::string();
    logdata = zvt::CAlgorithmUtil::toBase64(compressed);
  }
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(*options);

  // Every member but "logdata", which comes last.
  rapidjson::Document inner(rapidjson::kObjectType);
  AddString(inner, "app_name", GetReportAppName());
  AddString(inner, "client_ip", ClientIp(*common));
  AddString(inner, "cur_version", orvane::kVersionTag);
  AddString(inner, "type", "log");
  AddString(inner, "file_type", "dump");
  AddString(inner, "logfile", name);
  inner.AddMember("base64", 1, inner.GetAllocator());
  AddString(inner, "vm_id", "");
  AddString(inner, "uuid", Uuid(*common));
  AddString(inner, "compress", "zlib");
  std::string head;
  if (!Serialise(inner, head) || head.empty() || head.back() != '}') return std::string();
  head.pop_back();

  static constexpr char kLogdataKey[] = ",\"logdata\":\"";
  static constexpr char kInnerEnd[] = "\"}";
  std::string text;
  text.reserve(head.size() + sizeof(kLogdataKey) + logdata.size() + sizeof(kInnerEnd));
  text.append(head).append(kLogdataKey).append(logdata).append(kInnerEnd);
  std::string().swap(logdata);

  std::string sealed;
  zvt::CAlgorithmUtil::xxAesEncrypt(ReportKey(*options), text, sealed);
  std::string().swap(text);
  if (sealed.empty()) return std::string();

  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string body;
  body.reserve(sizeof(kEnvelopeHead) + sealed.size() * 2 + sizeof(kEnvelopeEnd));
  body.append(kEnvelopeHead);
  for (const char byte : sealed) {
    const auto value = static_cast<unsigned char>(byte);
    body.push_back(kHexDigits[value >> 4]);
    body.push_back(kHexDigits[value & 0x0f]);
  }
  body.append(kEnvelopeEnd);
  return body;
}

// Writes the day's dump-upload counter. A counter that cannot be written (a full disk) leaves
// the uploads uncounted; the first such failure of the process says so in the log.
void WriteDumpCounter(const std::string& counter, int64_t uploads) {
  if (zvt::CFileUtil::WriteNewFile(counter, zvt::CStringUtil::IntToString(uploads, nullptr, 10),
                                   false)) {
    return;
  }
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  const int error = zvt::CToolUtil::GetLastErrorCode();
  ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
             "dump upload counter %s not written (error %d); uploads are not counted until it "
             "can be",
             counter.c_str(), error);
}

bool CheckDumpUploadQuota() {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  const std::string app_dir =
      options->app_dir.empty() ? zvt::CToolUtil::GetApplicationDirPath() : options->app_dir;
  const std::string dir = app_dir + kDumpCounterDir;
  if (!zvt::CDirUtil::IsDir(dir)) zvt::CDirUtil::MakeDirPath(dir);
  // The counters decide what root uploads and which files it deletes: a directory another user
  // could plant names in stops the uploads instead.
  std::string why;
  if (!zvt::CDirUtil::CheckPrivateDir(dir, &why)) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "dump upload counters refused: %s; no dump is uploaded", why.c_str());
    return false;
  }

  ReportDate today;
  if (options->today) {
    today = options->today();
  } else {
    const int64_t now = zvt::CTimeUtil::GetCurrentDataTime();
    today = {zvt::CTimeUtil::GetYear(now), zvt::CTimeUtil::GetMonth(now),
             zvt::CTimeUtil::GetDayOfMonth(now)};
  }
  // No leading zeros: 11 January and 1 November share a name, as earlier versions wrote them.
  std::string name;
  zvt::CStringUtil::strprintf(name, "%s_%d%d%d", GetReportAppName().c_str(), today.year,
                              today.month, today.day);
  const std::string counter = dir + "/" + name;

  if (!zvt::CFileUtil::IsFile(counter)) {
    // A new day: earlier days' counters go.
    zvt::CDirUtil::RemoveAllDirFile(dir);
    WriteDumpCounter(counter, 1);
    return true;
  }
  // A counter that is not a regular file of its own (a link) reads as empty, as an unreadable
  // one does: the upload goes on and nothing is written through the link.
  std::string content;
  if (zvt::CFileUtil::ReadRegularFile(counter, content, orvane::kMaxDumpFileBytes) !=
      zvt::CFileUtil::ReadStatus::kOk) {
    return true;
  }
  if (content.empty()) return true;
  const int64_t uploads = zvt::CStringUtil::StringToInt(content, nullptr, 10);
  if (uploads >= orvane::kMaxDumpsPerDay) return false;
  WriteDumpCounter(counter, uploads + 1);
  return true;
}

bool UploadDumpFile(const std::string& path, const std::string& name) {
  if (path.empty()) return false;
  if (!CheckDumpUploadQuota()) {
    zvt::CFileUtil::RemoveFile(path);
    return true;
  }
  // Only the dump itself is read: a link planted under a dump's name is never followed.
  std::string content;
  if (zvt::CFileUtil::ReadRegularFile(path, content, orvane::kMaxDumpFileBytes) !=
      zvt::CFileUtil::ReadStatus::kOk) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "ReadFile Fail:%s", path.c_str());
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  if (content.empty()) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "Dump File Empty:%s", path.c_str());
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  const std::string upload_name = name.empty() ? zvt::CFileInfo(path).fileName() : name;
  std::string body = BuildDumpUploadBody(content, upload_name);
  content = std::string();  // the dump's memory is not needed while the body is posted
  if (body.empty()) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "Get Dump Send Buffer Fail");
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  if (body.size() > orvane::kMaxDumpUploadBody) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "Dump file too large.");
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  HttpResult result;
  std::string response;
  if (!PostBody(*options, body, orvane::kCrashReportTimeoutMs, result, response)) {
    // Dumps are never spooled: they are large, and the next crash brings a fresh one.
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "PostData2Svr Fail:%s, http_code: %d, curl_code: %d", path.c_str(), result.http_code,
               result.curl_code);
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  zvt::CFileUtil::RemoveFile(path);
  NotifyDelivery(true);
  return true;
}

// ---- Spool delivery

std::string ReportSpoolDir() { return SpoolDir(*Options()); }

namespace {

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

bool MemoryEnough(const MemoryFigures& m) {
  if (m.phys_total <= 0 || m.phys_avail < 0 || m.page_avail < 0) return true;
  // 64-bit products: KiB figures of a large machine times 100 pass the int range.
  const int64_t total = m.phys_total;
  return !(int64_t{m.phys_avail} * 100 / total < 5 || int64_t{m.page_avail} * 100 / total < 5);
}

MemoryFigures CurrentMemoryFigures() {
  MemoryFigures m;
  zvt::CToolUtil::IsMemEnough(m.phys_total, m.phys_avail, m.virt_total, m.virt_avail, m.page_avail,
                              m.commit_valid);
  return m;
}

}  // namespace orvane
