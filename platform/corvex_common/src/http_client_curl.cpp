// The HTTP client on libcurl: one easy handle per request (handles are cheap next to a
// request to a remote server, and nothing has to be shared or locked between threads).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "corvex/domain_config.h"
#include "corvex/http_client.h"
#include "output_file.h"
#include "zvt/env_util.h"
#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

HttpRequestInfo::HttpRequestInfo() = default;

HttpRequestInfo::HttpRequestInfo(const std::string& url_in, int32_t timeout_ms_in, bool flag_a_in,
                                 bool flag_b_in, bool flag_c_in, const std::string& destination_in)
    : url(url_in),
      destination(destination_in),
      timeout_ms(timeout_ms_in),
      flag_a(flag_a_in),
      flag_b(flag_b_in),
      flag_c(flag_c_in) {}

HttpRequestInfo::~HttpRequestInfo() = default;

namespace {

constexpr long kMaxRedirects = 5;
constexpr int kMaxRetries = 3;

// Where a request's body goes.
enum class Target {
  kMemory,  // request.response
  kFile,    // a new file beside the destination, renamed over it on success
};

// The receiving side of one request, across all of its tries and redirects. The file is
// created on the first body byte (or at the end of a successful transfer with an empty body),
// so a transfer that fails early or an unchanged conditional download never touches the file
// system. Only that file is ever removed; the destination is only ever replaced, whole.
class BodyOutput {
 public:
  BodyOutput(Target target, HttpRequestInfo& request, uint64_t file_limit)
      : target_(target), request_(request), file_limit_(file_limit) {}
  ~BodyOutput() {
    if (file_ != nullptr) corvex_internal::CloseFile(file_);
    if (!open_path_.empty()) corvex_internal::RemoveFile(open_path_);
  }
  BodyOutput(const BodyOutput&) = delete;
  BodyOutput& operator=(const BodyOutput&) = delete;

  static size_t WriteCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<BodyOutput*>(self)->Write(data, size * count);
  }

  // Drops what a failed try (or a redirect's own body) delivered.
  void Discard() {
    written_ = 0;
    if (target_ == Target::kMemory) {
      request_.response.clear();
      request_.response.shrink_to_fit();
      return;
    }
    if (file_ != nullptr) corvex_internal::CloseFile(file_);
    file_ = nullptr;
    if (!open_path_.empty()) corvex_internal::RemoveFile(open_path_);
    open_path_.clear();
  }

  // Whether a file body was cut because it grew past the limit.
  bool TooLarge() const { return too_large_; }

  // Makes a successful transfer's body final. `unchanged`: the server answered that the
  // destination is current, so it stays as it is. CURLE_OK, CURLE_WRITE_ERROR when the file
  // could not be written, CURLE_BAD_CONTENT_ENCODING when `verify` refused it.
  CURLcode Commit(bool unchanged) {
    if (target_ == Target::kMemory) return CURLE_OK;
    if (unchanged) {
      Discard();
      return CURLE_OK;
    }
    if (!Open()) return CURLE_WRITE_ERROR;
    const bool written = corvex_internal::CloseFile(file_);
    file_ = nullptr;
    if (!written) {
      Discard();
      return CURLE_WRITE_ERROR;
    }
    if (request_.verify && !request_.verify(open_path_)) {
      Discard();
      return CURLE_BAD_CONTENT_ENCODING;
    }
    if (!corvex_internal::ReplaceFile(open_path_, request_.destination)) {
      Discard();
      return CURLE_WRITE_ERROR;
    }
    open_path_.clear();
    return CURLE_OK;
  }

 private:
  size_t Write(const char* data, size_t length) {
    if (target_ == Target::kMemory) {
      if (request_.response.size() + length > kHttpMaxResponseBytes) {
        request_.response.clear();
        request_.response.shrink_to_fit();
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
      }
      request_.response.append(data, length);
      return length;
    }
    if (length > file_limit_ - std::min(written_, file_limit_)) {
      too_large_ = true;
      return 0;  // libcurl ends the transfer; Perform reports CURLE_FILESIZE_EXCEEDED
    }
    if (!Open()) return 0;
    const size_t done = std::fwrite(data, 1, length, file_);
    written_ += done;
    return done;
  }

  bool Open() {
    if (file_ != nullptr) return true;
    file_ = corvex_internal::CreateFileBeside(request_.destination, open_path_);
    return file_ != nullptr;
  }

  const Target target_;
  HttpRequestInfo& request_;
  const uint64_t file_limit_;
  uint64_t written_ = 0;  // bytes of the current try in the file
  bool too_large_ = false;
  std::FILE* file_ = nullptr;
  std::string open_path_;  // the temporary file this request created, until it is final
};

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool Append(HeaderList& list, const std::string& header) {
  curl_slist* longer = curl_slist_append(list.get(), header.c_str());
  if (longer == nullptr) return false;
  static_cast<void>(list.release());
  list.reset(longer);
  return true;
}

bool HasHeader(const std::vector<std::string>& headers, const char* name) {
  const size_t length = std::char_traits<char>::length(name);
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& header) {
    if (header.size() <= length || header[length] != ':') return false;
    return std::equal(name, name + length, header.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  });
}

// What one try needs besides the request.
struct TryOptions {
  bool post = false;
  bool use_port = false;
  bool into_memory = false;
  uint64_t file_limit = 0;         // files: the largest body accepted
  int64_t if_modified_since = -1;  // seconds since the epoch; -1 = an unconditional request
  long timeout_ms = 0;             // 0 = none
};

zvt::Mutex g_init_mutex;
bool g_transport_ready ZVT_GUARDED_BY(g_init_mutex) = false;

// libcurl's global state, and with it the TLS library's, is set up before the first exchange
// rather than at start: OpenSSL's initialisation (its configuration, engines and tables) costs
// milliseconds and over a megabyte of resident pages that a process making no request would
// carry for nothing. Once set up it lives until the end of the process; a failed attempt is
// tried again by the next exchange.
bool TransportReady() {
  zvt::MutexLock lock(&g_init_mutex);
  if (!g_transport_ready) g_transport_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return g_transport_ready;
}

// Runs one exchange with `url` (redirects are not followed here) and fills the request's
// result fields from it. `unchanged` is set when a conditional request found the destination
// current; `redirect` receives the absolute URL a 3xx answer points to, "" when none.
CURLcode RunExchange(HttpRequestInfo& request, const std::string& url, BodyOutput& output,
                     const TryOptions& options, bool& unchanged, std::string& redirect) {
  if (!TransportReady()) return CURLE_FAILED_INIT;
  EasyHandle easy(curl_easy_init());
  if (!easy) return CURLE_OUT_OF_MEMORY;
  CURL* handle = easy.get();

  HeaderList headers;
  for (const std::string& header : request.headers) {
    if (!Append(headers, header)) return CURLE_OUT_OF_MEMORY;
  }
  if (options.post) {
    if (!HasHeader(request.headers, "Content-Type") &&
        !Append(headers, "Content-Type: application/json")) {
      return CURLE_OUT_OF_MEMORY;
    }
    // No "Expect: 100-continue" round trip: servers that do not answer it would stall every
    // larger post for a second.
    if (!HasHeader(request.headers, "Expect") && !Append(headers, "Expect:")) {
      return CURLE_OUT_OF_MEMORY;
    }
  }

  // Options whose setting cannot fail in a libcurl built with HTTP and TLS; their results are
  // not checked one by one, the transfer reports what is wrong.
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &BodyOutput::WriteCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &output);
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // An empty text turns off the environment's proxy variables: the request's own field is
  // the only proxy a request uses.
  curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.interface_address.empty()) {
    curl_easy_setopt(handle, CURLOPT_INTERFACE, request.interface_address.c_str());
  }
  if (options.timeout_ms > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  if (request.transfer_limit > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.transfer_limit));
  }
  // Redirects are followed by RunTry, one exchange at a time, so that each is checked first.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.flag_b) curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  if (options.if_modified_since >= 0) {
    curl_easy_setopt(handle, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
    curl_easy_setopt(handle, CURLOPT_TIMEVALUE_LARGE,
                     static_cast<curl_off_t>(options.if_modified_since));
  }
  if (options.use_port && request.port != 0) {
    curl_easy_setopt(handle, CURLOPT_PORT, static_cast<long>(request.port));
  }
  if (options.post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  }
  // libcurl refuses a body whose announced size is above this before receiving it.
  curl_easy_setopt(
      handle, CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(options.into_memory ? kHttpMaxResponseBytes : options.file_limit));

  const CURLcode code = curl_easy_perform(handle);

  long http_code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &http_code);
  request.http_code = static_cast<int32_t>(http_code);
  curl_off_t received = 0;
  curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
  request.received = received > 0 ? static_cast<uint64_t>(received) : 0;
  long os_error = 0;
  if (code != CURLE_OK) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
  request.detail = static_cast<int32_t>(os_error);
  long condition_unmet = 0;
  curl_easy_getinfo(handle, CURLINFO_CONDITION_UNMET, &condition_unmet);
  unchanged = options.if_modified_since >= 0 && condition_unmet != 0;
  redirect.clear();
  char* location = nullptr;
  if (code == CURLE_OK && http_code >= 300 && http_code < 400 &&
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    redirect = location;
  }
  return code;
}

using Clock = std::chrono::steady_clock;

// What is left of the request's time limit, for the next exchange (at least 1 ms); 0 when the
// request has none.
long TimeLeft(const HttpRequestInfo& request, Clock::time_point deadline) {
  if (request.timeout_ms <= 0) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

// One try: the exchange with the request's URL and, under `flag_a`, with each redirect that
// HttpRedirectAllowed allows, all within the request's deadline.
CURLcode RunTry(HttpRequestInfo& request, BodyOutput& output, TryOptions options,
                Clock::time_point deadline, bool& unchanged) {
  std::string url = request.url;
  for (long followed = 0;; ++followed) {
    options.timeout_ms = TimeLeft(request, deadline);
    std::string redirect;
    const CURLcode code = RunExchange(request, url, output, options, unchanged, redirect);
    if (code != CURLE_OK || !request.flag_a || redirect.empty()) return code;
    if (followed == kMaxRedirects) return CURLE_TOO_MANY_REDIRECTS;
    if (!HttpRedirectAllowed(url, redirect, options.post)) return CURLE_UNSUPPORTED_PROTOCOL;
    if (request.timeout_ms > 0 && Clock::now() >= deadline) return CURLE_OPERATION_TIMEDOUT;
    // A post is sent again only where the status says so; other redirects of it are fetched.
    if (options.post && request.http_code != 307 && request.http_code != 308) {
      options.post = false;
    }
    output.Discard();  // the redirect's own body
    url = redirect;
  }
}

// Failures where the server gave no answer at all, which a new try may cure.
bool IsRetryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

void NotifyCompletion(const HttpRequestInfo& request) {
  if (request.on_complete == nullptr) return;
  try {
    request.on_complete(request.url, request, request.callback_holder);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvex http: completion callback of %s threw: %s\n", request.url.c_str(),
                 error.what());
  } catch (...) {
    std::fprintf(stderr, "corvex http: completion callback of %s threw\n", request.url.c_str());
  }
}

bool Perform(HttpRequestInfo& request, Target target, bool post, bool use_port) {
  request.response.clear();
  request.http_code = 0;
  request.curl_code = 0;
  request.detail = 0;
  request.received = 0;

  TryOptions options;
  options.post = post;
  options.use_port = use_port;
  options.into_memory = target == Target::kMemory;
  options.file_limit = request.max_file_bytes > 0 ? request.max_file_bytes : HttpMaxDownloadBytes();
  BodyOutput output(target, request, options.file_limit);

  CURLcode code = CURLE_OK;
  bool unchanged = false;
  const bool misses_destination = target != Target::kMemory && request.destination.empty();
  const bool bad_port = use_port && (request.port < 0 || request.port > 65535);
  if (misses_destination || bad_port) {
    code = CURLE_BAD_FUNCTION_ARGUMENT;
  } else {
    int64_t modified = 0;
    if (target != Target::kMemory && request.flag_c &&
        corvex_internal::GetFileModificationTime(request.destination, modified)) {
      options.if_modified_since = modified;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms);
    int retries_left = std::min<int>(request.option, kMaxRetries);
    for (;;) {
      code = RunTry(request, output, options, deadline, unchanged);
      if (code == CURLE_OK && unchanged && request.verify && !request.verify(request.destination)) {
        // "Not modified", but the file we have is known to be wrong: fetch it again, whole.
        options.if_modified_since = -1;
        unchanged = false;
        if (request.timeout_ms > 0 && Clock::now() >= deadline) {
          code = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        continue;
      }
      if (code == CURLE_OK || retries_left == 0 || request.http_code != 0 || !IsRetryable(code)) {
        break;
      }
      if (request.timeout_ms > 0 && Clock::now() >= deadline) break;
      --retries_left;
      output.Discard();
    }
  }

  bool succeeded = false;
  if (code == CURLE_OK) {
    code = output.Commit(unchanged);
    succeeded = code == CURLE_OK;
  } else {
    if (output.TooLarge()) code = CURLE_FILESIZE_EXCEEDED;
    output.Discard();
  }
  request.curl_code = static_cast<int32_t>(code);
  NotifyCompletion(request);
  return succeeded;
}

class CurlHttpClient final : public IHttpInterface {
 public:
  bool HttpGetToMemory(HttpRequestInfo& request) override {
    return Perform(request, Target::kMemory, false, false);
  }
  bool HttpPostData(HttpRequestInfo& request) override {
    return Perform(request, Target::kMemory, true, false);
  }
  bool DownloadToFile(HttpRequestInfo& request) override {
    return Perform(request, Target::kFile, false, false);
  }
  // Written through a temporary file too: a failed transfer must never cost the caller the
  // file it already had.
  bool DownloadToFileDirect(HttpRequestInfo& request) override {
    return Perform(request, Target::kFile, false, false);
  }
  bool DownloadFromAddress(HttpRequestInfo& request) override {
    return Perform(request, Target::kFile, false, true);
  }
};

std::atomic<bool> g_client_published{false};

CurlHttpClient& Client() {
  // Stateless and trivially destructible in effect: safe to use until the process ends.
  static CurlHttpClient client;
  return client;
}

}  // namespace

uint64_t HttpMaxDownloadBytes() {
  const std::string text = zvt::CEnvUtil::GetSetting(kHttpMaxDownloadBytesVariable);
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kHttpDefaultMaxDownloadBytes;
  }
  const uint64_t value = std::stoull(text);
  return value > 0 ? value : kHttpDefaultMaxDownloadBytes;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The lower-case scheme, host and port (the scheme's default when none is written) of an
// absolute URL; false when it is none.
bool ParseOrigin(const std::string& text, std::string& scheme, std::string& host,
                 std::string& port) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
      return false;
    }
    out = value;
    curl_free(value);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return true;
  };
  return part(CURLUPART_SCHEME, 0, scheme) && part(CURLUPART_HOST, 0, host) &&
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
}

}  // namespace

bool HttpRedirectAllowed(const std::string& from, const std::string& to, bool post) {
  std::string from_scheme, from_host, from_port, to_scheme, to_host, to_port;
  if (!ParseOrigin(from, from_scheme, from_host, from_port) ||
      !ParseOrigin(to, to_scheme, to_host, to_port)) {
    return false;
  }
  if (to_scheme != "http" && to_scheme != "https") return false;
  if (from_scheme == "https" && to_scheme != "https") return false;
  if (post) return from_scheme == to_scheme && from_host == to_host && from_port == to_port;
  return true;
}

bool InitCorvexCommon(const std::string& agent_root) {
  zvt::MutexLock lock(&g_init_mutex);
  // The transport itself is set up by the first exchange (TransportReady).
  // A domain file that cannot be read is reported by Load; the client works without it.
  static_cast<void>(CGlobalDomainConfig::GetInstance()->Load(agent_root));
  g_client_published.store(true, std::memory_order_release);
  return true;
}

IHttpInterface* GetHttpInstance() {
  if (!g_client_published.load(std::memory_order_acquire)) return nullptr;
  return &Client();
}
