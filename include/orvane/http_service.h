// IHttpService: downloads with MD5 verification, small GET and POST requests to the update
// server, and the redirect lookup for a plugin file set.
//
//   RefPtr<IHttpService> http = orvane::GetServiceAs<IHttpService>(provider,
//                                                                 orvane::kHttpServiceName);
//   HttpResult result;
//   if (!http->DownloadIfChanged(local, http->GetDownloadUrl(true) + "/rules.bin", result, 0,
//                                60000, false)) { ...result.http_code, result.curl_code... }
//
// Every operation blocks until its request ends (bounded by its time limit) and may be called
// from any thread. `flag_a`, `flag_b`, `flag_c` and `option` are transfer options handed to
// the HTTP client unchanged.
#ifndef ORVANE_HTTP_SERVICE_H_
#define ORVANE_HTTP_SERVICE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvane/service.h"

// Why a request failed. Filled only on failure; a success leaves it as it was, except for
// `unchanged`, which a successful conditional download (flag_c) that received nothing sets too.
struct HttpResult {
  int32_t http_code = 0;
  int32_t curl_code = 0;  // transfer error code, 0 = none
  int32_t detail = 0;
  // 1 when a download with flag_c received nothing because the server's copy is unchanged.
  int32_t unchanged = 0;
};

// One file of a redirect lookup: the caller sets `name`, the lookup fills the rest.
struct RedirectFileInfo {
  std::string name;
  std::string md5;  // hexadecimal
  std::string proxyPath;
  int32_t proxyPort = 0;
  std::string redirectPath;  // below the update server's base URL
};

struct RedirectInfoRequest {
  RedirectFileInfo mainFile;  // `name` must be set
  std::vector<RedirectFileInfo> pluginFiles;
  std::vector<RedirectFileInfo> supportFiles;  // the "third_party" folder
};

// The outcome of one download, kept per request key for the life of the process.
struct DownloadRecord {
  int32_t http_code = 0;
  int32_t curl_code = 0;
  uint64_t detail = 0;
};

// Every download writes a temporary file beside `local_path` and renames it over
// `local_path` only when the transfer succeeded (and, where a digest is known, the file
// matches it): a failed download leaves the file that was there byte for byte. `timeout_ms`
// bounds the whole call, retries, redirects and digest fetches included; 0 (or less) means the
// ceiling of ten minutes, not "no limit". Downloaded files have mode 0644 on POSIX systems.
class IHttpService : public IService {
 public:
  // Downloads `url` to `local_path` unless the local file matches the digest in `url`.md5.
  // True when the file is current: downloaded and matching that digest, matching already, or
  // (keeping the local copy) when the digest could not be fetched.
  virtual bool DownloadIfChanged(const std::string& local_path, const std::string& url,
                                 HttpResult& result, uint8_t option, int32_t timeout_ms,
                                 bool flag_c) = 0;
  // True when the download succeeded; the outcome is also kept in the download records.
  virtual bool DownloadFile(const std::string& local_path, const std::string& url,
                            HttpResult& result, uint8_t option, int32_t timeout_ms, bool flag_c,
                            bool flag_a, bool flag_b) = 0;
  // As DownloadFile, through the client's second download path, without a download record.
  virtual bool DownloadFileDirect(const std::string& local_path, const std::string& url,
                                  HttpResult& result, uint8_t option, int32_t timeout_ms,
                                  bool flag_c, bool flag_a, bool flag_b) = 0;
  // The body in `response` on success. `reserved` is not used.
  virtual bool HttpGet(const std::string& url, std::string& response, HttpResult& result,
                       uint8_t reserved, int32_t timeout_ms, bool flag_c, bool flag_a,
                       bool flag_b) = 0;
  // The response body in `response` on success.
  virtual bool HttpPost(const std::string& url, const std::string& body, std::string& response,
                        HttpResult& result, int32_t timeout_ms, bool flag_b) = 0;
  // Downloads from `url` on `port`; true only when the file arrived and matches `md5` (hex).
  // A file that arrived but does not match is discarded; `local_path` stays as it was.
  virtual bool NakedDownLoad(const std::string& local_path, const std::string& url,
                             HttpResult& result, int32_t port, const std::string& md5,
                             int32_t timeout_ms) = 0;
  // Asks the server where each file of `request` is to be fetched from and fills the entries.
  // True only when every entry was filled.
  virtual bool RequestMultiFileRedirectInfo(RedirectInfoRequest& request, HttpResult& result) = 0;
  // Fetches one file of a lookup's answer: through the proxy path when one is configured,
  // else from the update server; either way the file replaces `local_path` only when it
  // matches `info.md5`, and both together take at most 60 s. With `check_local`, a local file
  // matching `info.md5` is kept and the answer is true without a download.
  virtual bool DownloadRedirectFile(const std::string& local_path, const RedirectFileInfo& info,
                                    HttpResult& result, bool check_local) = 0;
  // The update server's download base URL, with the plugin folder when `with_plugin`.
  virtual std::string GetDownloadUrl(bool with_plugin) = 0;
  // Replaces `out` with a copy of the download records; false (and `out` untouched) when
  // there are none.
  virtual bool GetDownloadRecords(std::map<std::string, DownloadRecord>& out) = 0;

 protected:
  ~IHttpService() override = default;
};

#endif  // ORVANE_HTTP_SERVICE_H_
