// CHttpServiceImpl: the "http_service". Every operation builds one HttpRequestInfo, hands it to
// the agent-common library's HTTP client and turns the outcome into a boolean and an
// HttpResult; the object itself holds only constant options.
//
//   RefPtr<IHttpService> http = orvane::GetServiceAs<IHttpService>(registry,
//                                                                 orvane::kHttpServiceName);
//   HttpResult result;
//   http->DownloadIfChanged(local, http->GetDownloadUrl(true) + "/rules.bin", result, 0,
//                           60000, false);
//
// The update server's base URL comes from the domain configuration (CGlobalDomainConfig); when
// none is configured the URLs built here are relative paths, which the client refuses, so
// requests fail cleanly with the client's error codes in the HttpResult.
//
// Besides the registered service there is one process-wide instance, created during static
// initialisation (GetProcessHttpService), through which the exception report service posts
// without consulting the registry.
//
// The only shared state is the process-wide download-record table (download outcomes per
// request key), guarded by one mutex. Every operation may be called from any thread at once;
// each blocks until its request ended.
#ifndef ORVANE_SRC_HTTP_HTTP_SERVICE_IMPL_H_
#define ORVANE_SRC_HTTP_HTTP_SERVICE_IMPL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "orvane/http_service.h"
#include "zvt/service_registry.h"

class IHttpInterface;
struct HttpRequestInfo;

namespace orvane {

// What the service reaches outside itself. Members left empty mean the real thing; tests fill
// them to build their own world.
struct HttpServiceOptions {
  // The HTTP client; null = GetHttpInstance() at the time of each request.
  IHttpInterface* client = nullptr;
  // The update server's base URL; empty = CGlobalDomainConfig's GetUpdateBaseUrl().
  std::function<std::string()> base_url;
  // The SOCKS5 proxy host of DownloadRedirectFile; empty = CGlobalDomainConfig's
  // GetSock5ProxyHost().
  std::function<std::string()> proxy_host;
  // The pause NeedDownload makes after fetching a digest; empty = CToolUtil::msleep.
  std::function<void(uint32_t milliseconds)> sleep_ms;
  // A monotonic clock in milliseconds, which the time limits of whole calls are measured on;
  // empty = std::chrono::steady_clock.
  std::function<int64_t()> now_ms;
  // Where the redirect lookup finds "common_service" (the host UUID) and where
  // RegisterHttpService finds it (the agent root) and registers the service.
  ServiceProvider* registry = GetServiceProvider();
  // Only RegisterHttpService uses it: initialises the agent-common library for the agent root;
  // empty = InitCorvexCommon.
  std::function<bool(const std::string& agent_root)> init_common;
};

class CHttpServiceImpl final : public IHttpService {
 public:
  explicit CHttpServiceImpl(HttpServiceOptions options = HttpServiceOptions());

  const char* GetName() override { return orvane::kHttpServiceName; }

  bool DownloadIfChanged(const std::string& local_path, const std::string& url, HttpResult& result,
                         uint8_t option, int32_t timeout_ms, bool flag_c) override;
  bool DownloadFile(const std::string& local_path, const std::string& url, HttpResult& result,
                    uint8_t option, int32_t timeout_ms, bool flag_c, bool flag_a,
                    bool flag_b) override;
  bool DownloadFileDirect(const std::string& local_path, const std::string& url, HttpResult& result,
                          uint8_t option, int32_t timeout_ms, bool flag_c, bool flag_a,
                          bool flag_b) override;
  bool HttpGet(const std::string& url, std::string& response, HttpResult& result, uint8_t reserved,
               int32_t timeout_ms, bool flag_c, bool flag_a, bool flag_b) override;
  bool HttpPost(const std::string& url, const std::string& body, std::string& response,
                HttpResult& result, int32_t timeout_ms, bool flag_b) override;
  bool NakedDownLoad(const std::string& local_path, const std::string& url, HttpResult& result,
                     int32_t port, const std::string& md5, int32_t timeout_ms) override;
  bool RequestMultiFileRedirectInfo(RedirectInfoRequest& request, HttpResult& result) override;
  bool DownloadRedirectFile(const std::string& local_path, const RedirectFileInfo& info,
                            HttpResult& result, bool check_local) override;
  std::string GetDownloadUrl(bool with_plugin) override;
  bool GetDownloadRecords(std::map<std::string, DownloadRecord>& out) override;

  // True when the MD5 of the file at `path`, as lower-case hexadecimal, equals `md5` byte for
  // byte. False, after a warning in the log, when the file cannot be read.
  static bool CheckMd5(const std::string& path, const std::string& md5);
  // Whether `local_path` must be (re)downloaded: true when it is missing or differs from the
  // digest in `url`.md5. When the digest cannot be fetched the answer is false (the local copy
  // stays) and `result` holds why.
  bool NeedDownload(const std::string& local_path, const std::string& url, HttpResult& result,
                    uint8_t option);
  // The same within a deadline on the NowMs clock (the digest request and the pause after it
  // are cut to what is left; none left fails the fetch), with the server's digest in `digest`
  // ("" when none was fetched).
  bool NeedDownload(const std::string& local_path, const std::string& url, HttpResult& result,
                    uint8_t option, int64_t deadline_ms, std::string& digest);
  // `base` joined with `path`: base + path when the path starts with '/', base + "/" + path
  // otherwise, and "" when the path is empty.
  static std::string JoinUrl(const std::string& base, const std::string& path);

  // Empties the process-wide download-record table.
  static void ClearDownloadRecordsForTesting();

  // The time limit of a call whose caller gave none (0 or less): ten minutes.
  static constexpr int32_t kTimeLimitCeilingMs = 600000;
  // `timeout_ms`, or kTimeLimitCeilingMs when it is 0 or less.
  static int32_t CallTimeLimit(int32_t timeout_ms);

  static constexpr int32_t kTransferLimitSeconds = 300;
  static constexpr int32_t kDigestTimeoutMs = 10000;
  static constexpr uint32_t kDigestPauseMs = 150;
  static constexpr int32_t kRedirectTimeoutMs = 10000;
  static constexpr int32_t kRedirectDownloadTimeoutMs = 60000;
  // The digest check's read size, and a non-zero count: the hash is throttled to the
  // hashing throttle's share of one core (zvt::CAlgorithmUtil::kHashCoreShare).
  static constexpr int64_t kMd5Slice = 16384;
  static constexpr uint32_t kMd5SliceCount = 10;

  // The three switches of a request, by name.
  struct RequestFlags {
    bool follow_redirects;  // HTTP redirects are followed
    bool http_error_fails;  // an HTTP status of 400 or more fails the request
    bool conditional;       // an existing destination is fetched again only when changed
  };

 private:
  ~CHttpServiceImpl() override = default;

  enum class FileOp { kToFile, kDirect };

  // A file download; with `md5` not empty the file replaces `local_path` only when its digest
  // is `md5`. The download-record callback is attached for kToFile.
  bool Download(FileOp op, const std::string& local_path, const std::string& url,
                HttpResult& result, uint8_t option, int32_t timeout_ms, RequestFlags flags,
                const std::string& md5);
  // A request to `url` within `timeout_ms` with `flags`, into `destination` ("" = none).
  static HttpRequestInfo MakeRequest(const std::string& url, int32_t timeout_ms, RequestFlags flags,
                                     const std::string& destination);
  // Sends `request` with `call` through the client, after setting the stall limit every
  // request carries. False when there is no client or the request failed.
  using ClientCall = bool (IHttpInterface::*)(HttpRequestInfo&);
  bool Send(ClientCall call, HttpRequestInfo& request) const;
  int64_t NowMs() const;
  void Pause(uint32_t milliseconds) const;
  IHttpInterface* Client() const;
  std::string BaseUrl() const;
  std::string ProxyHost() const;
  std::string HostUuid() const;

  // Constant after construction.
  const HttpServiceOptions options_;
};

// The process-wide instance the exception report service posts through. It exists from static
// initialisation on, with the default options, and is never destroyed.
CHttpServiceImpl* GetProcessHttpService();

// Initialises the agent-common library for the agent root that "common_service" reports, and
// creates and registers the HTTP service in `registry` unless "http_service" is registered
// already. False, after an error line in the log, when the root is unknown, the library does
// not initialise or has no HTTP client; true when an HTTP service is registered afterwards.
bool RegisterHttpService(ServiceProvider* registry = GetServiceProvider());
// The same with every seam of HttpServiceOptions; the service is registered in
// `options.registry` and created with these options.
bool RegisterHttpService(const HttpServiceOptions& options);

}  // namespace orvane

#endif  // ORVANE_SRC_HTTP_HTTP_SERVICE_IMPL_H_
