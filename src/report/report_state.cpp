// The process-wide report state, the sealing of report texts and the single post.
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

ReportState& State() {
  // Allocated once and never freed, so the state outlives static destructors; the function-local
  // static makes the first call's initialisation thread-safe.
  static auto* state = new ReportState();
  return *state;
}

std::atomic<IExtraInfoProvider*> g_provider{nullptr};

zvt::CMutexUtil& SpoolMutex() {
  static auto* mutex = new zvt::CMutexUtil();
  return *mutex;
}

DeliveryState& Delivery() {
  static auto* state = new DeliveryState();
  return *state;
}

std::shared_ptr<const ExceptionReportOptions> Options() {
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  // Returning the shared pointer lets a caller keep its options alive even when
  // SetExceptionReportOptions replaces them meanwhile.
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
  // Hex-encoding doubles the length: the least sealed size, 28 bytes, gives 56 characters, the
  // least data IsSealedEnvelope accepts, and hex needs no JSON escaping.
  zvt::CAlgorithmUtil::xxAesEncrypt(ReportKey(options), text, sealed);
  return zvt::CAlgorithmUtil::toHex(sealed);
}

bool Serialise(const rapidjson::Value& value, std::string& out) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  // Accept fails when the writer rejects a value, such as a NaN or infinite number under the
  // default writer flags; `out` is then left as it was.
  if (!value.Accept(writer)) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

bool Envelope(const ExceptionReportOptions& options, const std::string& inner, std::string& body) {
  rapidjson::Document envelope(rapidjson::kObjectType);
  rapidjson::Document::AllocatorType& allocator = envelope.GetAllocator();
  const std::string data = Seal(options, inner);
  // Adding version before data gives exactly the kEnvelopeHead prefix and kEnvelopeEnd suffix that
  // IsSealedEnvelope checks.
  envelope.AddMember("version", 1, allocator);
  envelope.AddMember("data", rapidjson::Value(data.data(), data.size(), allocator), allocator);
  return Serialise(envelope, body);
}

std::string ReplaceInvalidUtf8(const std::string& text) {
  if (zvt::IsValidUtf8(text.data(), text.size())) return text;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  // The extra 16 bytes leave room for a few replacements, each turning one byte into three, before
  // the string must grow.
  out.reserve(text.size() + 16);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    size_t length = 0;
    // At each position the shortest prefix of 1 to 4 bytes that is valid UTF-8 is taken; 0xC3 0xA9
    // fails at length 1 and passes at length 2.
    for (size_t candidate = 1; candidate <= 4 && length == 0; ++candidate) {
      if (static_cast<size_t>(end - p) >= candidate && zvt::IsValidUtf8(p, candidate)) {
        length = candidate;
      }
    }
    // A byte that starts no valid sequence becomes U+FFFD and only that one byte is skipped, so
    // "a\xFFb" becomes "a", U+FFFD, "b", and the bytes after it are judged afresh.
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

std::string ReportText(const std::string& text) {
  // The conversion runs first, and the clean-up then catches any bytes it left invalid.
  return ReplaceInvalidUtf8(zvt::CStringUtil::s2s_utf8(text));
}

void AddString(rapidjson::Document& document, const char* key, const std::string& value) {
  rapidjson::Document::AllocatorType& allocator = document.GetAllocator();
  const std::string text = ReportText(value);
  // StringRef does not copy the key, so `key` must outlive the document, as a string literal does;
  // the value is copied into the document's allocator because `text` is a local.
  document.AddMember(rapidjson::StringRef(key),
                     rapidjson::Value(text.data(), text.size(), allocator), allocator);
}

std::string PluginVersion(const ExceptionReportOptions& options) {
  RefPtr<ICommonService> common =
      orvane::GetServiceAs<ICommonService>(options.registry, orvane::kCommonServiceName);
  // Without a common service in the registry the version is the fixed unknown-version text.
  return common ? common->GetPluginVersion() : std::string(kUnknownPluginVersion);
}

RefPtr<CCommonServiceImpl> TemporaryCommon(const ExceptionReportOptions& options) {
  // Each call builds a new service from options.common rather than using the one registered.
  return RefPtr<CCommonServiceImpl>(new CCommonServiceImpl(options.common));
}

std::string ClientIp(CCommonServiceImpl& common) {
  std::string ip = common.GetClientIp();
  return ip.empty() ? std::string("0.0.0.0") : ip;
}

std::string Uuid(CCommonServiceImpl& common) {
  std::string uuid = ReportUuid();
  // A uuid set with SetReportUuid takes precedence over the common service's.
  return uuid.empty() ? common.GetUuid() : uuid;
}

std::string ExtraInfo(int code, const std::string& info) {
  std::string extra;
  // The acquire load pairs with the release store in SetExtraInfoProvider, so the provider's setup
  // is visible before it is called; with no provider the extra info is empty.
  IExtraInfoProvider* provider = g_provider.load(std::memory_order_acquire);
  if (provider != nullptr) provider->GetExtraInfo(code, info, &extra);
  return extra;
}

std::string UpdateUrl(const ExceptionReportOptions& options) {
  // A base_url callback in the options overrides the global domain configuration; "/update" is
  // appended either way.
  const std::string base = options.base_url
                               ? options.base_url()
                               : CGlobalDomainConfig::GetInstance()->GetUpdateBaseUrl();
  return base + kReportPath;
}

bool PostBody(const ExceptionReportOptions& options, const std::string& body, int32_t timeout_ms,
              HttpResult& result, std::string& response) {
  // options.http, when set, takes the place of the process's HTTP service.
  IHttpService* http = options.http != nullptr ? options.http : GetProcessHttpService();
  return http->HttpPost(UpdateUrl(options), body, response, result, timeout_ms, true);
}

bool RefusedByServer(const HttpResult& result) {
  // 400 and 403 count as refusals; 408, 429, 3xx, 5xx and a code of 0 do not, so those bodies are
  // spooled and retried.
  return result.http_code >= 400 && result.http_code < 500 && result.http_code != 408 &&
         result.http_code != 429;
}

bool IsSealedEnvelope(const std::string& body) {
  const size_t head = sizeof(kEnvelopeHead) - 1;
  const size_t tail = sizeof(kEnvelopeEnd) - 1;
  // The shortest accepted body is 21 head characters, 2 tail characters and 56 hex digits, 79 in
  // all.
  if (body.size() < head + tail + 2 * kMinSealedBytes) return false;
  if (body.compare(0, head, kEnvelopeHead) != 0 ||
      body.compare(body.size() - tail, tail, kEnvelopeEnd) != 0) {
    return false;
  }
  const size_t digits = body.size() - head - tail;
  if (digits % 2 != 0) return false;
  // Upper-case hex or any escape inside the data is rejected.
  return std::all_of(body.begin() + static_cast<std::ptrdiff_t>(head),
                     body.end() - static_cast<std::ptrdiff_t>(tail),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace report_internal
using namespace report_internal;  // NOLINT(google-build-using-namespace)

// ---- Process-wide state

void SetExceptionReportOptions(ExceptionReportOptions options) {
  // The options are moved into a new shared object before the lock, so the lock covers only the
  // pointer swap; readers holding the old pointer keep the old options.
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
  // A shorter uuid is ignored and the one set before stays; 32 characters is the least accepted.
  if (uuid.size() < 32) return;
  ReportState& state = State();
  zvt::CMutexLockUtil lock(&state.mutex);
  state.uuid = uuid;
}

IExtraInfoProvider* GetExtraInfoProvider() { return g_provider.load(std::memory_order_acquire); }

bool SetExtraInfoProvider(IExtraInfoProvider* provider) {
  // A null provider is refused and the current one kept, so outside the testing reset a provider
  // can be replaced but not cleared.
  if (provider == nullptr) return false;
  g_provider.store(provider, std::memory_order_release);
  return true;
}

// Seals under the options in force at the time of the call.
std::string SealReportData(const std::string& text) { return Seal(*Options(), text); }

}  // namespace orvane
