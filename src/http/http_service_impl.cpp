/*
 * Wraps the process HTTP client for the plugin host. Each call builds an HttpRequestInfo with
 * MakeRequest and sends it through Send, which caps the transfer time and picks the injected
 * client or the process one. On failure, the client's codes are copied into the caller's
 * HttpResult. Downloads can be gated on an MD5 digest: NeedDownload fetches "<url>.md5" and
 * compares it with the local file, and DownloadIfChanged and DownloadRedirectFile spread one
 * deadline over every leg. RequestMultiFileRedirectInfo posts a JSON list of paths and fills each
 * requested entry from the answer. Requests carrying the record callback leave their final codes
 * in one process-wide table, which GetDownloadRecords copies out.
 */
#include "http_service_impl.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "corvex/domain_config.h"
#include "corvex/http_client.h"
#include "host_facts.h"
#include "log_quote.h"
#include "orvane/common_service.h"
#include "orvane/log_service.h"
#include "orvane/service_provider.h"
#include "service_log.h"
#include "zvt/algorithm_util.h"
#include "zvt/file_util.h"
#include "zvt/json_check.h"
#include "zvt/lock_util.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

constexpr const char* kSourceTag = source_tag::kHttpService;

// Pieces of every download path. GetDownloadUrl puts the base URL in front; the redirect lookup
// sends them without it, e.g. main file "a.dll" becomes
// "download/Quellon/Rera/win32/plugin/a.dll".
constexpr const char kDownloadPath[] = "download/Quellon/Rera";
constexpr const char kPlatformFolder[] = "/win32";
constexpr const char kPluginFolder[] = "/plugin";
constexpr const char kSupportFolder[] = "/third_party/";
constexpr const char kDigestSuffix[] = ".md5";
// Starts with '/', so JoinUrl adds no second slash in front of it.
constexpr const char kRedirectLookupPath[] = "/file_policy/zazo_files";

// The three switches of a request, by name (HttpRequestInfo's flag_a, flag_b, flag_c).
constexpr bool kFollowRedirects = true;
constexpr bool kHttpErrorFails = true;
// Passed as flag_c. A request without it can never get the "unchanged" mark from
// FillResultWithUnchanged or MarkUnchangedOnSuccess.
constexpr bool kUnconditional = false;
// The digest fetch and the redirect lookup: redirects followed, an HTTP error is a failure.
constexpr CHttpServiceImpl::RequestFlags kCheckedRequest{kFollowRedirects, kHttpErrorFails,
                                                         kUnconditional};

// libcurl's code for a request given up when its time was over.
constexpr int32_t kTimedOut = 28;

// The download records: one table for the whole process, filled by the client's completion
// callback and copied out by GetDownloadRecords. Never destroyed, so a download that ends
// while the process exits still finds it.
struct DownloadRecordTable {
  zvt::CMutexUtil mutex;
  // Keyed by the key the client hands to the callback. A later completion under the same key
  // overwrites the earlier record.
  std::map<std::string, DownloadRecord> records ZVT_GUARDED_BY(mutex);
};

DownloadRecordTable& Records() {
  // A function-local static pointer: its first initialisation is thread-safe, and since it is
  // never deleted no destructor runs at exit.
  static auto* table = new DownloadRecordTable();
  return *table;
}

// The completion callback of recorded requests. The client hands back the holder the request
// carried; only requests that carry the table as holder are recorded.
void RecordDownload(const std::string& key, const HttpRequestInfo& request, void* holder) {
  DownloadRecordTable& table = Records();
  // Both the holder argument and the request's own holder must be this table. A request whose
  // callback_holder points anywhere else is ignored.
  if (holder != &table || request.callback_holder != &table) return;
  DownloadRecord record;
  record.http_code = request.http_code;
  record.curl_code = request.curl_code;
  // Keeps only the low 32 bits, zero-extended: a detail of -1 is stored as 4294967295, not
  // sign-extended.
  record.detail = static_cast<uint64_t>(static_cast<uint32_t>(request.detail));
  // The lock covers only the insert, so records from concurrent completions never interleave.
  zvt::CMutexLockUtil lock(&table.mutex);
  table.records[key] = record;
}

void AttachRecordCallback(HttpRequestInfo& request) {
  // Both fields are needed: RecordDownload records nothing unless callback_holder is the table.
  request.on_complete = &RecordDownload;
  request.callback_holder = &Records();
}

// Copies the three codes only and leaves result.unchanged as the caller had it.
void FillResult(const HttpRequestInfo& request, HttpResult& result) {
  result.http_code = request.http_code;
  result.curl_code = request.curl_code;
  result.detail = request.detail;
}

// FillResult, and the "unchanged" mark of a conditional request that received nothing.
void FillResultWithUnchanged(const HttpRequestInfo& request, HttpResult& result) {
  FillResult(request, result);
  // Example: a conditional request with curl_code 0 and received 0 sets unchanged to 1 even on
  // this failure path. Any nonzero curl code or any received byte leaves it alone.
  if (request.flag_c && request.curl_code == 0 && request.received == 0) result.unchanged = 1;
}

// A conditional download that the server answered "not modified" succeeds with nothing
// received: the local file is current. The result is otherwise left alone on success, but the
// mark tells the caller that nothing was downloaded.
void MarkUnchangedOnSuccess(const HttpRequestInfo& request, HttpResult& result) {
  // Used on success, where the codes in `result` are deliberately not overwritten; only the mark
  // may change.
  if (request.flag_c && request.curl_code == 0 && request.received == 0) result.unchanged = 1;
}

// Null for a non-object as well as for a missing name, so an element of "data" that is not an
// object falls into the "missing field" branches.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

void FillEntry(RedirectFileInfo& entry, const std::string& md5, const std::string& redirect_path,
               const std::string& proxy_path, int32_t proxy_port) {
  // Overwrites all four fields, so a second match for the same entry replaces the first.
  entry.md5 = md5;
  entry.redirectPath = redirect_path;
  entry.proxyPath = proxy_path;
  entry.proxyPort = proxy_port;
}

bool SameName(const std::string& a, const std::string& b) {
  return zvt::CStringUtil::stringEqual(a, b, false);
}

// The options with every empty seam filled with the real thing.
HttpServiceOptions WithDefaults(HttpServiceOptions options) {
  // Each seam is filled only when empty, so a test can set just the ones it needs.
  if (!options.base_url) {
    options.base_url = [] { return CGlobalDomainConfig::GetInstance()->GetUpdateBaseUrl(); };
  }
  if (!options.proxy_host) {
    options.proxy_host = [] { return CGlobalDomainConfig::GetInstance()->GetSock5ProxyHost(); };
  }
  if (!options.sleep_ms) {
    options.sleep_ms = [](uint32_t milliseconds) { zvt::CToolUtil::msleep(milliseconds); };
  }
  if (!options.now_ms) {
    // The steady clock makes deadlines immune to wall-clock changes; only differences between two
    // readings are ever used.
    options.now_ms = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    };
  }
  if (!options.init_common) options.init_common = &InitCorvexCommon;
  return options;
}

// Outside text as a log line may show it (orvane::QuoteForLog).
std::string Quoted(const std::string& text) { return orvane::QuoteForLog(text); }

// The result of a call whose time was over before its next request.
void FillTimedOut(HttpResult& result) {
  // Looks to callers exactly like a client-side timeout, so they need no separate case for a
  // deadline spent before sending.
  result.http_code = 0;
  result.curl_code = kTimedOut;
  result.detail = 0;
}

}  // namespace

// The defaults are applied once here; every later call uses the filled options.
CHttpServiceImpl::CHttpServiceImpl(HttpServiceOptions options)
    : options_(WithDefaults(std::move(options))) {}

IHttpInterface* CHttpServiceImpl::Client() const {
  // Checked on every call, so without an injected client each request goes to whatever
  // GetHttpInstance returns at that moment.
  return options_.client != nullptr ? options_.client : GetHttpInstance();
}

std::string CHttpServiceImpl::BaseUrl() const { return options_.base_url(); }

std::string CHttpServiceImpl::ProxyHost() const { return options_.proxy_host(); }

std::string CHttpServiceImpl::HostUuid() const {
  RefPtr<ICommonService> common =
      orvane::GetServiceAs<ICommonService>(options_.registry, orvane::kCommonServiceName);
  // Empty when the registry has no common service, in which case the lookup body carries an empty
  // "uuid".
  return common ? common->GetUuid() : std::string();
}

int64_t CHttpServiceImpl::NowMs() const { return options_.now_ms(); }

void CHttpServiceImpl::Pause(uint32_t milliseconds) const { options_.sleep_ms(milliseconds); }

HttpRequestInfo CHttpServiceImpl::MakeRequest(const std::string& url, int32_t timeout_ms,
                                              RequestFlags flags, const std::string& destination) {
  // RequestFlags order is a, b, c; HttpRequestInfo takes them positionally in that same order.
  return HttpRequestInfo(url, timeout_ms, flags.follow_redirects, flags.http_error_fails,
                         flags.conditional, destination);
}

bool CHttpServiceImpl::Send(ClientCall call, HttpRequestInfo& request) const {
  // Set on every request, overriding whatever the caller's request held.
  request.transfer_limit = kTransferLimitSeconds;
  IHttpInterface* client = Client();
  // With no client this returns false without sending, leaving the request's codes as constructed.
  return client != nullptr && (client->*call)(request);
}

int32_t CHttpServiceImpl::CallTimeLimit(int32_t timeout_ms) {
  // Zero or negative means "no limit given": CallTimeLimit(0) yields kTimeLimitCeilingMs, while
  // CallTimeLimit(3000) stays 3000.
  return timeout_ms > 0 ? timeout_ms : kTimeLimitCeilingMs;
}

std::string CHttpServiceImpl::JoinUrl(const std::string& base, const std::string& path) {
  if (path.empty()) return std::string();
  if (path[0] == '/') return base + path;
  return base + "/" + path;
}

bool CHttpServiceImpl::CheckMd5(const std::string& path, const std::string& md5) {
  const std::string digest =
      zvt::CAlgorithmUtil::GetFileMD5BySlice_s(path, kMd5Slice, kMd5SliceCount);
  // An empty digest means the file could not be read; that counts as a mismatch, so callers treat
  // it like a changed file.
  if (digest.empty()) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "CPreDownLoad::CheckMd5 verify md5 fail, get md5 fail: %s", Quoted(path).c_str());
    return false;
  }
  // The file digest is hex-encoded before comparing with the text form the server sends.
  return zvt::CStringUtil::stringEqual(md5, zvt::CAlgorithmUtil::toHex(digest), false);
}

bool CHttpServiceImpl::NeedDownload(const std::string& local_path, const std::string& url,
                                    HttpResult& result, uint8_t option) {
  std::string digest;
  // The default deadline allows exactly one digest fetch plus its pause.
  return NeedDownload(local_path, url, result, option, NowMs() + kDigestTimeoutMs + kDigestPauseMs,
                      digest);
}

bool CHttpServiceImpl::NeedDownload(const std::string& local_path, const std::string& url,
                                    HttpResult& result, uint8_t option, int64_t deadline_ms,
                                    std::string& digest) {
  // Cleared first, so a caller never sees a stale digest when none was fetched.
  digest.clear();
  // No local file means a download is needed; no request is made and `digest` stays empty.
  if (!zvt::CFileUtil::IsFile(local_path)) return true;

  // Time left for the whole call. The digest request gets the smaller of kDigestTimeoutMs and this
  // remainder.
  const int64_t left = deadline_ms - NowMs();
  HttpRequestInfo request = MakeRequest(
      url + kDigestSuffix, static_cast<int32_t>(std::min<int64_t>(kDigestTimeoutMs, left)),
      kCheckedRequest, "");
  request.option = option;
  AttachRecordCallback(request);
  // A spent deadline skips the send entirely; that path also returns false, keeping the local
  // file.
  if (left <= 0 || !Send(&IHttpInterface::HttpGetToMemory, request)) {
    // Without the digest the local copy is the best there is: keep it.
    FillResult(request, result);
    return false;
  }
  // The pause belongs to the call's time too.
  const int64_t pause = std::min<int64_t>(kDigestPauseMs, deadline_ms - NowMs());
  // Clipped to the remaining time, and skipped once the deadline has passed.
  if (pause > 0) Pause(static_cast<uint32_t>(pause));
  // Kept for the caller, which hands it to Download as the digest the new file must match.
  digest = zvt::CStringUtil::stringTrimmed(request.response);
  // A download is needed when the local file does not match, including when its digest could not
  // be computed.
  return !CheckMd5(local_path, digest);
}

bool CHttpServiceImpl::DownloadIfChanged(const std::string& local_path, const std::string& url,
                                         HttpResult& result, uint8_t option, int32_t timeout_ms,
                                         bool flag_c) {
  // The digest fetch, the pause and the download all fit in the one time limit.
  const int64_t deadline = NowMs() + CallTimeLimit(timeout_ms);
  std::string digest;
  // False covers two cases, a matching local file or a digest that could not be fetched. Both
  // count as success, and `result` is filled only in the second.
  if (!NeedDownload(local_path, url, result, option, deadline, digest)) return true;
  const int64_t left = deadline - NowMs();
  // NeedDownload may have spent the whole limit on the digest fetch and pause.
  if (left <= 0) {
    FillTimedOut(result);
    return false;
  }
  // With a digest from the server the new file replaces the local one only when it matches;
  // and a "not modified" answer cannot keep a local copy that is known to differ.
  return Download(FileOp::kToFile, local_path, url, result, option, static_cast<int32_t>(left),
                  RequestFlags{kFollowRedirects, kHttpErrorFails, flag_c}, digest);
}

bool CHttpServiceImpl::Download(FileOp op, const std::string& local_path, const std::string& url,
                                HttpResult& result, uint8_t option, int32_t timeout_ms,
                                RequestFlags flags, const std::string& md5) {
  // destination is the local path, so the client writes straight to it.
  HttpRequestInfo request = MakeRequest(url, CallTimeLimit(timeout_ms), flags, local_path);
  request.option = option;
  if (!md5.empty()) {
    // Captures md5 by value, so the check does not depend on the caller's string staying alive.
    request.verify = [md5](const std::string& path) { return CheckMd5(path, md5); };
  }
  // Only file downloads through DownloadToFile are recorded; direct downloads never reach the
  // table.
  if (op == FileOp::kToFile) AttachRecordCallback(request);
  if (Send(op == FileOp::kToFile ? &IHttpInterface::DownloadToFile
                                 : &IHttpInterface::DownloadToFileDirect,
           request)) {
    // On success the codes in `result` are not touched; only the unchanged mark may be set.
    MarkUnchangedOnSuccess(request, result);
    return true;
  }
  FillResultWithUnchanged(request, result);
  return false;
}

bool CHttpServiceImpl::DownloadFile(const std::string& local_path, const std::string& url,
                                    HttpResult& result, uint8_t option, int32_t timeout_ms,
                                    bool flag_c, bool flag_a, bool flag_b) {
  // Parameters arrive as c, a, b and are reordered into RequestFlags{a, b, c}.
  return Download(FileOp::kToFile, local_path, url, result, option, timeout_ms,
                  RequestFlags{flag_a, flag_b, flag_c}, std::string());
}

bool CHttpServiceImpl::DownloadFileDirect(const std::string& local_path, const std::string& url,
                                          HttpResult& result, uint8_t option, int32_t timeout_ms,
                                          bool flag_c, bool flag_a, bool flag_b) {
  return Download(FileOp::kDirect, local_path, url, result, option, timeout_ms,
                  RequestFlags{flag_a, flag_b, flag_c}, std::string());
}

bool CHttpServiceImpl::HttpGet(const std::string& url, std::string& response, HttpResult& result,
                               uint8_t /*reserved*/, int32_t timeout_ms, bool flag_c, bool flag_a,
                               bool flag_b) {
  HttpRequestInfo request =
      MakeRequest(url, CallTimeLimit(timeout_ms), RequestFlags{flag_a, flag_b, flag_c}, "");
  // Always 1 for memory GETs; the caller's option argument is ignored.
  request.option = 1;
  if (Send(&IHttpInterface::HttpGetToMemory, request)) {
    // Moved out only on success; a failure leaves `response` as the caller had it.
    response = std::move(request.response);
    return true;
  }
  FillResultWithUnchanged(request, result);
  return false;
}

bool CHttpServiceImpl::HttpPost(const std::string& url, const std::string& body,
                                std::string& response, HttpResult& result, int32_t timeout_ms,
                                bool flag_b) {
  HttpRequestInfo request = MakeRequest(url, CallTimeLimit(timeout_ms),
                                        RequestFlags{kFollowRedirects, flag_b, kUnconditional}, "");
  request.body = body;
  // Headers are cleared for every post, and it is never conditional, so plain FillResult is enough
  // on failure.
  request.headers.clear();
  if (Send(&IHttpInterface::HttpPostData, request)) {
    response = std::move(request.response);
    return true;
  }
  FillResult(request, result);
  return false;
}

bool CHttpServiceImpl::NakedDownLoad(const std::string& local_path, const std::string& url,
                                     HttpResult& result, int32_t port, const std::string& md5,
                                     int32_t timeout_ms) {
  // Built field by field rather than with MakeRequest, so the three flags keep HttpRequestInfo's
  // defaults, and proxy and interface address are explicitly emptied.
  HttpRequestInfo request;
  request.destination = local_path;
  request.url = url;
  request.port = port;
  request.timeout_ms = CallTimeLimit(timeout_ms);
  // The file replaces `local_path` only with the digest asked for; anything else is removed
  // by the client before it could take the place of a file that was there.
  request.verify = [md5](const std::string& path) { return CheckMd5(path, md5); };
  request.proxy.clear();
  request.interface_address.clear();
  request.option = 0;
  request.option_reserved = 0;

  // Success needs both the send and a file at `local_path` whose digest matches again. A failed
  // send fills `result` and falls through to the failure log.
  if (!Send(&IHttpInterface::DownloadFromAddress, request)) {
    FillResult(request, result);
  } else if (zvt::CFileUtil::IsFile(local_path) && CheckMd5(local_path, md5)) {
    ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__, "NakedDownLoad file success: %s, port: %d",
               Quoted(url).c_str(), port);
    return true;
  }
  // Nothing is deleted here: the client removed what it received, and a file at `local_path`
  // is one this call did not write.
  ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__, "NakedDownLoad file failed: %s, port: %d",
             Quoted(url).c_str(), port);
  return false;
}

bool CHttpServiceImpl::RequestMultiFileRedirectInfo(RedirectInfoRequest& request,
                                                    HttpResult& result) {
  RedirectFileInfo& main_file = request.mainFile;
  // Returns false before any request, leaving `result` untouched.
  if (main_file.name.empty()) return false;
  // main_name points into quoted_main_name, which lives for the whole function.
  const std::string quoted_main_name = Quoted(main_file.name);
  const char* main_name = quoted_main_name.c_str();

  const std::string plugin_prefix =
      std::string(kDownloadPath) + kPlatformFolder + kPluginFolder + "/";
  const std::string support_prefix = std::string(kDownloadPath) + kPlatformFolder + kSupportFolder;
  std::vector<std::string> file_paths;
  // Paths go in the order main file, plugin files, then support files.
  file_paths.push_back(plugin_prefix + main_file.name);
  for (const RedirectFileInfo& entry : request.pluginFiles) {
    file_paths.push_back(plugin_prefix + entry.name);
  }
  for (const RedirectFileInfo& entry : request.supportFiles) {
    file_paths.push_back(support_prefix + entry.name);
  }

  rapidjson::Document body(rapidjson::kObjectType);
  rapidjson::Document::AllocatorType& allocator = body.GetAllocator();
  const std::string uuid = HostUuid();
  body.AddMember("uuid", rapidjson::Value(uuid.c_str(), allocator), allocator);
  rapidjson::Value paths(rapidjson::kArrayType);
  for (const std::string& path : file_paths) {
    paths.PushBack(rapidjson::Value(path.c_str(), allocator), allocator);
  }
  body.AddMember("filePaths", paths, allocator);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  body.Accept(writer);
  ServiceLog(orvane::kLogDebug, kSourceTag, __LINE__, "zazo_files request info: %s",
             buffer.GetString());

  HttpRequestInfo post =
      MakeRequest(JoinUrl(BaseUrl(), kRedirectLookupPath), kRedirectTimeoutMs, kCheckedRequest, "");
  post.body.assign(buffer.GetString(), buffer.GetSize());
  AttachRecordCallback(post);
  // An empty answer counts as a failure. `result` is filled only here, not on the parse and
  // content failures below.
  if (!Send(&IHttpInterface::HttpPostData, post) || post.response.empty()) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "RequestMultiFileRedirectInfo request zazo_files error, httpcode: %d, curlcode: %d",
               post.http_code, post.curl_code);
    FillResult(post, result);
    return false;
  }
  ServiceLog(orvane::kLogDebug, kSourceTag, __LINE__, "zazo_files return info: %s",
             Quoted(post.response).c_str());

  // A leading UTF-8 BOM is stripped so the parser accepts the text.
  const std::string answer_text = zvt::WithoutUtf8Bom(post.response);
  rapidjson::Document answer;
  if (zvt::ParseCheckedJson(answer_text.data(), answer_text.size(), answer) !=
      zvt::JsonCheck::kOk) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__,
                   "RequestMultiFileRedirectInfo Parse zazo_files return json string error!");
    return false;
  }
  const rapidjson::Value* code = Member(answer, "code");
  if (code == nullptr || !code->IsInt()) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__,
                   "RequestMultiFileRedirectInfo no code or code type is not Int");
    return false;
  }
  // Only an integer code of exactly 1 means success.
  if (code->GetInt() != 1) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "RequestMultiFileRedirectInfo request multiple file redirect info fail for %s, "
               "code is %d",
               main_name, code->GetInt());
    return false;
  }
  const rapidjson::Value* data = Member(answer, "data");
  if (data == nullptr || !data->IsArray()) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__,
                   "RequestMultiFileRedirectInfo no data or data type is not Array");
    return false;
  }

  size_t plugin_matches = 0;
  size_t support_matches = 0;
  int index = 0;
  // Any malformed or unknown element stops the loop with break. Entries not yet filled are then
  // caught by the completeness check after the loop.
  for (const rapidjson::Value& element : data->GetArray()) {
    const rapidjson::Value* redirect_value = Member(element, "redirectPath");
    if (redirect_value == nullptr || !redirect_value->IsString()) {
      ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
                 "RequestMultiFileRedirectInfo (%s) file redirectpath is empty: %d", main_name,
                 index);
      break;
    }
    const rapidjson::Value* md5_value = Member(element, "md5");
    if (md5_value == nullptr || !md5_value->IsString()) {
      ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
                 "RequestMultiFileRedirectInfo (%s) file md5 is empty: %d", main_name, index);
      break;
    }
    // Built with the stored length, so the string is taken exactly as parsed.
    const std::string redirect_path(redirect_value->GetString(), redirect_value->GetStringLength());
    const std::string md5(md5_value->GetString(), md5_value->GetStringLength());
    std::string proxy_path;
    int32_t proxy_port = 0;
    // proxyPath and proxyPort are optional; missing or mistyped values leave an empty path and
    // port 0.
    const rapidjson::Value* proxy_path_value = Member(element, "proxyPath");
    if (proxy_path_value != nullptr && proxy_path_value->IsString()) {
      proxy_path.assign(proxy_path_value->GetString(), proxy_path_value->GetStringLength());
    }
    const rapidjson::Value* proxy_port_value = Member(element, "proxyPort");
    if (proxy_port_value != nullptr && proxy_port_value->IsInt()) {
      proxy_port = proxy_port_value->GetInt();
    }

    const size_t slash = redirect_path.rfind('/');
    if (slash == std::string::npos) {
      ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
                 "RequestMultiFileRedirectInfo get unknown file info: %s",
                 Quoted(redirect_path).c_str());
      break;
    }
    // The file name is the text after the last slash, e.g. "x/y/a.dll" gives "a.dll".
    const std::string name = redirect_path.substr(slash + 1);

    bool matched = false;
    // A main-file match does not end the search, so a name equal to the main file and to a plugin
    // entry fills both.
    if (SameName(name, main_file.name)) {
      FillEntry(main_file, md5, redirect_path, proxy_path, proxy_port);
      matched = true;
    }
    bool plugin_matched = false;
    // Only the first plugin entry with this name is filled and counted.
    for (RedirectFileInfo& entry : request.pluginFiles) {
      if (!SameName(name, entry.name)) continue;
      FillEntry(entry, md5, redirect_path, proxy_path, proxy_port);
      ++plugin_matches;
      plugin_matched = true;
      break;
    }
    // Support entries are searched only when no plugin entry took the name.
    if (!plugin_matched) {
      // A support file may be listed more than once (several plugins need it); every listing
      // is filled and counted, so the counts still balance.
      for (RedirectFileInfo& entry : request.supportFiles) {
        if (!SameName(name, entry.name)) continue;
        FillEntry(entry, md5, redirect_path, proxy_path, proxy_port);
        ++support_matches;
        matched = true;
      }
    }
    // A name matching no requested entry aborts the whole answer.
    if (!matched && !plugin_matched) {
      ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
                 "RequestMultiFileRedirectInfo get unknown file info: %s",
                 Quoted(redirect_path).c_str());
      break;
    }
    ++index;
  }

  // The counts alone can balance while an entry stays empty (an answer naming one plugin twice
  // and another not at all), so every entry must also have been filled.
  auto filled = [](const RedirectFileInfo& file) {
    return !file.md5.empty() && !file.redirectPath.empty();
  };
  const bool all_filled =
      filled(main_file) &&
      std::all_of(request.pluginFiles.begin(), request.pluginFiles.end(), filled) &&
      std::all_of(request.supportFiles.begin(), request.supportFiles.end(), filled);
  // Example: a request listing support file "s.dll" twice, answered with it once, fills and counts
  // both entries, so support_matches is 2 and equals the size.
  if (!all_filled || plugin_matches != request.pluginFiles.size() ||
      support_matches != request.supportFiles.size()) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__,
                   "RequestMultiFileRedirectInfo get incomplete file info");
    return false;
  }
  return true;
}

bool CHttpServiceImpl::DownloadRedirectFile(const std::string& local_path,
                                            const RedirectFileInfo& info, HttpResult& result,
                                            bool check_local) {
  // A local file already matching the lookup digest needs no network at all.
  if (check_local && zvt::CFileUtil::IsFile(local_path) && CheckMd5(local_path, info.md5)) {
    // The log shows the proxy path when there is one, otherwise the redirect path.
    const std::string& shown = info.proxyPath.empty() ? info.redirectPath : info.proxyPath;
    ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__,
               "Download redirect file, local file md5 check ok: %s", Quoted(shown).c_str());
    return true;
  }
  // Both legs together stay within the one time limit.
  const int64_t deadline = NowMs() + kRedirectDownloadTimeoutMs;
  const std::string proxy_host = ProxyHost();
  // The proxy leg runs only when the answer gave a proxy path and a proxy host is configured.
  if (!info.proxyPath.empty() && !proxy_host.empty()) {
    const std::string proxy_url = JoinUrl("http://" + proxy_host, info.proxyPath);
    // The proxy leg gets the full kRedirectDownloadTimeoutMs. If it uses all of it, the check
    // below reports a timeout instead of trying the base URL.
    if (NakedDownLoad(local_path, proxy_url, result, info.proxyPort, info.md5,
                      kRedirectDownloadTimeoutMs)) {
      return true;
    }
  }
  const int64_t left = deadline - NowMs();
  if (left <= 0) {
    FillTimedOut(result);
    return false;
  }
  // The digest of the lookup decides, whichever server (or redirect) the file came from.
  return Download(FileOp::kToFile, local_path, JoinUrl(BaseUrl(), info.redirectPath), result, 0,
                  static_cast<int32_t>(left),
                  RequestFlags{kFollowRedirects, kHttpErrorFails, /*conditional=*/true}, info.md5);
}

std::string CHttpServiceImpl::GetDownloadUrl(bool with_plugin) {
  std::string url = BaseUrl() + "/" + kDownloadPath + kPlatformFolder;
  if (with_plugin) url += kPluginFolder;
  return url;
}

bool CHttpServiceImpl::GetDownloadRecords(std::map<std::string, DownloadRecord>& out) {
  DownloadRecordTable& table = Records();
  zvt::CMutexLockUtil lock(&table.mutex);
  // False on an empty table, leaving `out` untouched; otherwise the whole map is copied under the
  // lock.
  if (table.records.empty()) return false;
  out = table.records;
  return true;
}

void CHttpServiceImpl::ClearDownloadRecordsForTesting() {
  // Clears the process-wide table, which every instance shares.
  DownloadRecordTable& table = Records();
  zvt::CMutexLockUtil lock(&table.mutex);
  table.records.clear();
}

CHttpServiceImpl* GetProcessHttpService() {
  // Held by one reference that is never dropped: the instance outlives every caller, also the
  // crash path and exit handlers.
  static CHttpServiceImpl* const instance = [] {
    auto* service = new CHttpServiceImpl();
    // This AddRef is never released, so no Release can bring the count to zero.
    service->AddRef();
    return service;
  }();
  return instance;
}

namespace {
// Creates the process-wide instance during static initialisation, before main.
[[maybe_unused]] CHttpServiceImpl* const g_process_http_service = GetProcessHttpService();
}  // namespace

bool RegisterHttpService(ServiceProvider* registry) {
  HttpServiceOptions options;
  // Only the registry comes from the caller; every other seam gets its real default.
  options.registry = registry;
  return RegisterHttpService(options);
}

bool RegisterHttpService(const HttpServiceOptions& given) {
  const HttpServiceOptions options = WithDefaults(given);
  ServiceProvider* registry = options.registry;
  RefPtr<ICommonService> common =
      orvane::GetServiceAs<ICommonService>(registry, orvane::kCommonServiceName);
  // No common service, or an empty root, makes registration fail before init_common is called.
  const std::string root = common ? common->GetAgentRootDir() : std::string();
  ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__, "Corvex root path is %s", root.c_str());
  const bool initialised = !root.empty() && options.init_common(root);
  if (!initialised) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "InitCorvexCommon failed.");
    return false;
  }
  // An injected client is checked in place of GetHttpInstance, matching what Client() will use
  // later.
  if ((options.client != nullptr ? options.client : GetHttpInstance()) == nullptr) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "GetHttpInstance NULL.");
    return false;
  }
  // Already registered counts as success without a new instance, but init_common has still run
  // again on this call.
  if (registry->GetService(orvane::kHttpServiceName)) return true;
  // nothrow new: an allocation failure gives null and a false return instead of an exception.
  RefPtr<IService> service(new (std::nothrow) CHttpServiceImpl(options));
  if (!service) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "HttpService NULL.");
    return false;
  }
  // Success only when RegisterService returns 0.
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
