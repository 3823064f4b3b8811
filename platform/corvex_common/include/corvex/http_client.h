// The agent-common library's HTTP client: one process-wide client, reached through
// GetHttpInstance() after InitCorvexCommon() succeeded.
//
//   if (!InitCorvexCommon(agent_root)) ...;
//   HttpRequestInfo request(url, 10000, true, true, false, "");
//   request.transfer_limit = 300;
//   if (GetHttpInstance()->HttpGetToMemory(request)) use(request.response);
//   else log(request.http_code, request.curl_code);
//
// Every operation blocks until its request ended, bounded by `timeout_ms` (the whole
// request: connect, every redirect and every retry) and by `transfer_limit` (see
// HttpRequestInfo). `http://` and `https://` URLs are accepted; for https the server's
// certificate and host name are checked against the system's trusted roots. Redirects are
// followed (under `flag_a`) only as HttpRedirectAllowed says: never to another scheme than
// http or https, never from https to http, and a post never to another origin. A request goes
// through the proxy named in its own `proxy` field and no other: proxy variables of the
// process environment are not consulted. All operations may be called from any thread at
// once; each uses its own transfer.
//
// Bodies received into memory (`response`) are limited to kHttpMaxResponseBytes: a larger
// answer fails the request (curl_code CURLE_FILESIZE_EXCEEDED when the server announces the
// size, CURLE_WRITE_ERROR when it streams past the limit) and leaves `response` empty, so a
// hostile server cannot grow the process without bound. Downloads into files are limited to
// HttpMaxDownloadBytes() (the environment variable ORVANE_HTTP_MAX_DOWNLOAD_BYTES, 256 MiB
// when unset): a larger announced size is refused before anything is written, a body that
// grows past it is cut and discarded; both fail with CURLE_FILESIZE_EXCEEDED.
//
// Every download is written into a new file beside the destination (created exclusively, mode
// 0644 whatever the umask, never through a link) and renamed over the destination only when
// the transfer succeeded and the request's `verify` check (when set) accepted the file. A
// failed download removes only that temporary file: the destination stays as it was.
#ifndef CORVEX_HTTP_CLIENT_H_
#define CORVEX_HTTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct HttpRequestInfo;

// The largest body HttpGetToMemory and HttpPostData accept (64 MiB).
constexpr uint64_t kHttpMaxResponseBytes = uint64_t{64} << 20;

// The largest file a download may write unless ORVANE_HTTP_MAX_DOWNLOAD_BYTES says otherwise
// (256 MiB).
constexpr uint64_t kHttpDefaultMaxDownloadBytes = uint64_t{256} << 20;
constexpr const char kHttpMaxDownloadBytesVariable[] = "ORVANE_HTTP_MAX_DOWNLOAD_BYTES";

// The file size limit of downloads: the value of ORVANE_HTTP_MAX_DOWNLOAD_BYTES (read with
// secure_getenv where there is one) when it is a positive decimal number of bytes, otherwise
// kHttpDefaultMaxDownloadBytes. Read again on every call.
uint64_t HttpMaxDownloadBytes();

// Whether the client follows a redirect from `from` to `to` (both absolute URLs): only when
// `to` is an http or https URL, never from https to http, and for a post (`post`) only to the
// same origin (scheme, host and port). A refused redirect fails the request with curl_code
// CURLE_UNSUPPORTED_PROTOCOL and the redirect's status in http_code.
bool HttpRedirectAllowed(const std::string& from, const std::string& to, bool post);

// Called by the client when a request that carries it has ended (successfully or not), on the
// requesting thread, with the request's URL as key and the finished request (its second group
// filled). `holder` is the request's `callback_holder`, handed back unchanged. An exception
// thrown by the callback is caught and reported on standard error.
using HttpCompletionCallback = void (*)(const std::string& key, const HttpRequestInfo& request,
                                        void* holder);

// One request. The caller fills the first group, the client fills the second.
struct HttpRequestInfo {
  HttpRequestInfo();
  // `flag_a`: follow HTTP redirects (at most 5, as HttpRedirectAllowed allows; a post is sent
  // again only for 307 and 308, other redirects of a post are fetched with GET). `flag_b`: an HTTP
  // status of 400 or more is a failure (otherwise any complete answer succeeds). `flag_c`: a
  // conditional download: when `destination` exists, the server is asked for the file only if it
  // changed since the file's modification time; an unchanged answer (304) succeeds, leaves the file
  // alone and receives 0 bytes, unless `verify` refuses the destination: then the file is fetched
  // again without the condition. `flag_c` has no effect on requests without a destination.
  HttpRequestInfo(const std::string& url, int32_t timeout_ms, bool flag_a, bool flag_b, bool flag_c,
                  const std::string& destination);
  ~HttpRequestInfo();

  // ---- set by the caller
  std::string url;
  std::string destination;  // file to download into; never left holding a partial body
  // Downloads: called with the path of the received file before it replaces `destination`;
  // false refuses it (removed, the request fails with curl_code CURLE_BAD_CONTENT_ENCODING and
  // `destination` stays as it was). Empty = every complete body is accepted.
  std::function<bool(const std::string& path)> verify;
  // Downloads: the largest file accepted, in bytes; 0 = HttpMaxDownloadBytes().
  uint64_t max_file_bytes = 0;
  int32_t timeout_ms = 0;  // the whole request; 0 = no limit of its own
  // Seconds a transfer may go on while receiving and sending nothing at all (less than one
  // byte per second): a stalled server is given up after this long even when `timeout_ms`
  // is longer. Callers set 300.
  int32_t transfer_limit = 0;
  int32_t port = 0;                  // DownloadFromAddress: the port to connect to; 0 = the URL's
  std::string body;                  // HttpPostData: the request body, sent as application/json
  std::vector<std::string> headers;  // extra "Name: value" request headers
  // Option byte: how many times a request that failed in transfer (no HTTP answer at all:
  // no connection, connection lost or nothing received before the answer's status line) is
  // tried again, at once, at most 3. All tries together stay within `timeout_ms`. Second
  // option byte: reserved, must be 0.
  uint8_t option = 0;
  uint8_t option_reserved = 0;
  // Two text options: a proxy URL ("socks5h://host:port", "http://host:port") for this
  // request, and a source address (interface or IP) to send from. Empty = none.
  std::string proxy;
  std::string interface_address;
  bool flag_a = false;
  bool flag_b = false;
  bool flag_c = false;
  HttpCompletionCallback on_complete = nullptr;
  void* callback_holder = nullptr;

  // ---- filled by the client
  std::string response;   // the body of HttpGetToMemory and HttpPostData
  int32_t http_code = 0;  // the last HTTP status received, 0 when none
  int32_t curl_code = 0;  // the transfer's error code (libcurl's CURLcode), 0 = no error
  int32_t detail = 0;     // the system error of a failed connect (errno; Winsock's on Windows)
  uint64_t received = 0;  // body bytes received (0 for an unchanged conditional download)
};

class IHttpInterface {
 public:
  // Each answers true when the request succeeded (see the flags) and fills the second group of
  // `request` either way.
  // Fetches `url` into `response`.
  virtual bool HttpGetToMemory(HttpRequestInfo& request) = 0;
  // Posts `body` to `url`; the answer's body goes into `response`.
  virtual bool HttpPostData(HttpRequestInfo& request) = 0;
  // Downloads `url` into `destination`, through a temporary file beside it that is renamed
  // over it only when the transfer succeeded (and `verify` accepted it); a failed download
  // leaves `destination` as it was.
  virtual bool DownloadToFile(HttpRequestInfo& request) = 0;
  // The same as DownloadToFile (kept as an operation of its own for its callers).
  virtual bool DownloadToFileDirect(HttpRequestInfo& request) = 0;
  // As DownloadToFile, connecting to `port` (when not 0) instead of the URL's.
  virtual bool DownloadFromAddress(HttpRequestInfo& request) = 0;

 protected:
  ~IHttpInterface() = default;
};

// Initialises the library for the agent installed at `agent_root`: the domain configuration
// (corvex/domain_config.h). The HTTP transport (libcurl and its TLS library) is set up by the
// first request, so that a process that makes none never loads their state; a request whose
// transport cannot be set up fails with CURLE_FAILED_INIT. Idempotent; always true. Call
// before any other thread uses the client.
bool InitCorvexCommon(const std::string& agent_root);

// The process-wide client; null before InitCorvexCommon succeeded.
IHttpInterface* GetHttpInstance();

#endif  // CORVEX_HTTP_CLIENT_H_
