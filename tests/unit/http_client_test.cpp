// The agent-common HTTP client against local servers: cpp-httplib servers on 127.0.0.1 that
// misbehave on purpose, a raw socket server that drops connections, and a real nginx.
#include "corvex/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/file_helpers.h"
#include "fixtures/nginx_server.h"
#include "fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

using orvane_test::ReadFile;
using orvane_test::WriteFile;

// Collects the file and directory names directly inside dir, without descending, so a test can
// check that a download left only its destination behind and no leftover temporary file.
std::set<std::string> DirectoryNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Binary content with every byte value, so a text-mode write or a cut at a zero shows.
std::string BinaryContent(size_t size) {
  // The fixed seed makes the content the same on every run, so the expected bytes can be rebuilt
  // and compared exactly.
  std::string content(size, '\0');
  std::mt19937 generator(7);
  for (char& c : content) c = static_cast<char>(generator() & 0xff);
  return content;
}

// The TempDir is static, so the common layer's root stays alive for the whole process and every
// test shares it. Returns nullptr when initialisation fails, and each caller asserts on that
// before issuing any request.
IHttpInterface* Client() {
  static TempDir root("orvane_http_root");
  if (!InitCorvexCommon(root.path())) return nullptr;
  return GetHttpInstance();
}

// Records what the completion callback was given.
struct Completion {
  int calls = 0;
  std::string key;
  int32_t http_code = -1;
  void* holder = nullptr;

  // The holder is the Completion the test put in callback_holder. It is cast back and also stored,
  // so the test can check that the callback received exactly that pointer.
  static void Record(const std::string& key, const HttpRequestInfo& request, void* holder) {
    auto* self = static_cast<Completion*>(holder);
    ++self->calls;
    self->key = key;
    self->http_code = request.http_code;
    self->holder = holder;
  }
};

// 200 KiB, which is 204800 bytes, so a download arrives in several writes rather than one.
const std::string kFileBody = BinaryContent(200 * 1024);
constexpr char kOldContent[] = "old content";

// A cpp-httplib server on 127.0.0.1 with one route per behaviour under test.
class HttpClientTest : public ::testing::Test {
 protected:
  // Each route runs on the server thread. Any state a route records for the test is therefore
  // written under mutex_ and read back under it.
  void SetUp() override {
    client_ = Client();
    ASSERT_NE(client_, nullptr);

    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello world", "text/plain");
    });
    // Echoes the body unchanged, so the client's response equals what it posted. It also counts
    // each post, which lets a test see whether a redirected post ever arrived.
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_content_type_ = req.get_header_value("Content-Type");
        seen_token_ = req.get_header_value("X-Token");
        ++echo_posts_;
      }
      res.set_content(req.body, "application/json");
    });
    server_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFileBody, "application/octet-stream");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // Answers 304 to any request that carries If-Modified-Since and "fresh" to one that does not.
    // The test therefore learns from the status alone whether the client sent a conditional
    // request.
    server_.Get("/conditional", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if_modified_since_ = req.get_header_value("If-Modified-Since");
      }
      if (req.has_header("If-Modified-Since")) {
        res.status = 304;
        return;
      }
      res.set_content("fresh", "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    server_.Get("/loop",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Redirects of a post: to the same origin or, through the name "localhost", to another
    // one (another host name is another origin, though the server is the same).
    server_.Post("/post-moved", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string host = req.get_param_value("host");
      const int status = std::stoi(req.get_param_value("status"));
      res.set_redirect("http://" + host + ":" + std::to_string(port_) + "/echo", status);
    });
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // Writes 64 KiB on every call and never calls done(). The body ends only when a write fails
      // because the client has gone.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         const std::string chunk(64 * 1024, 'x');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [this](size_t offset, httplib::DataSink& sink) {
            // The first call sends five bytes, so headers and some body are already out. Every
            // later call blocks until TearDown sets released_ (or 20 seconds pass), then returns
            // false and ends the response.
            if (offset == 0) return sink.write("begin", 5);
            std::unique_lock<std::mutex> lock(mutex_);
            release_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            return false;
          });
    });
    // Announces 1000 bytes, sends 100 and closes the connection.
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Content-Length says 1000, but only 100 bytes are written before the provider returns
      // false. The client sees the connection end short of the announced length.
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(kFileBody.data(), 100);
                                 return false;
                               });
    });
    server_.Get("/huge-announced", [](const httplib::Request&, httplib::Response& res) {
      // Announces one byte more than kHttpMaxResponseBytes, so the client can refuse from the
      // headers alone. Each call writes at most 1 MiB of the length it is asked for.
      res.set_content_provider(kHttpMaxResponseBytes + 1, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const std::string chunk(std::min<size_t>(length, 1 << 20), 'x');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    server_.Get("/huge-streamed", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         // Chunked, so no length is announced. 1 MiB chunks keep
                                         // coming until the offset passes kHttpMaxResponseBytes,
                                         // so the client has to stop by counting the bytes it
                                         // receives.
                                         if (offset > kHttpMaxResponseBytes) {
                                           sink.done();
                                           return true;
                                         }
                                         const std::string chunk(1 << 20, 'x');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });

    // Binding before starting the thread means port_ is known, and connections are queued, before
    // any test sends its first request.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  // Releasing the stalled handlers comes first. Otherwise stop() and join() could wait up to 20
  // seconds for a /stall handler still blocked in wait_for.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    // The thread is not joinable when SetUp failed before starting it. In that case there is no
    // server to stop.
    if (!thread_.joinable()) return;
    // stop() only takes effect once the listening loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::string IfModifiedSinceSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return if_modified_since_;
  }

  IHttpInterface* client_ = nullptr;
  TempDir dir_{"orvane_http"};
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;          // guarded by mutex_: lets stalled handlers end
  std::string if_modified_since_;  // guarded by mutex_: the last /conditional request's header
  std::string seen_content_type_;  // guarded by mutex_: the last /echo request's headers
  std::string seen_token_;
  int echo_posts_ = 0;  // guarded by mutex_: posts /echo received
};

TEST_F(HttpClientTest, GetIntoMemoryFillsResponseAndResults) {
  // The second argument is the overall time limit. The third and fourth are the flags that the
  // redirect and status tests vary, and the fifth asks for a conditional request. The last is the
  // destination path, left empty for a download into memory.
  HttpRequestInfo request(Url("/hello"), 5000, false, true, false, "");
  request.transfer_limit = 300;
  ASSERT_TRUE(client_->HttpGetToMemory(request)) << request.curl_code;
  EXPECT_EQ(request.response, "hello world");
  EXPECT_EQ(request.http_code, 200);
  EXPECT_EQ(request.curl_code, CURLE_OK);
  EXPECT_EQ(request.detail, 0);
  // "hello world" is 11 bytes, and received counts body bytes.
  EXPECT_EQ(request.received, 11u);
}

TEST_F(HttpClientTest, PostSendsBodyAsJsonUnlessTheCallerSetsAType) {
  struct Case {
    std::vector<std::string> headers;
    std::string expect_type;
  };
  const Case cases[] = {
      {{"X-Token: 42"}, "application/json"},
      {{"X-Token: 42", "content-type: text/plain"}, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect_type);
    HttpRequestInfo request(Url("/echo"), 5000, true, true, false, "");
    // Large enough for a client that waits for "100 Continue" to do so.
    request.body = R"({"uuid":"a","filePaths":["x"]})" + std::string(4000, ' ');
    // Header names are matched without regard to case. The lowercase "content-type" in the second
    // case still replaces the default application/json.
    request.headers = c.headers;
    ASSERT_TRUE(client_->HttpPostData(request)) << request.curl_code;
    EXPECT_EQ(request.response, request.body);
    EXPECT_EQ(request.http_code, 200);
    // The lock lives until the end of the loop body. It is released before the next iteration's
    // post reaches the /echo handler, which needs the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(seen_content_type_, c.expect_type);
    EXPECT_EQ(seen_token_, "42");
  }
}

TEST_F(HttpClientTest, StatusFailsOnlyUnderFlagB) {
  struct Case {
    bool flag_b;
    bool expect_ok;
    int32_t expect_curl_code;
  };
  // With the fourth flag set, a 404 makes the call fail with CURLE_HTTP_RETURNED_ERROR. Without it
  // the call succeeds and only http_code reports the 404.
  const Case cases[] = {{true, false, CURLE_HTTP_RETURNED_ERROR}, {false, true, CURLE_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag_b);
    HttpRequestInfo request(Url("/missing"), 5000, false, c.flag_b, false, "");
    EXPECT_EQ(client_->HttpGetToMemory(request), c.expect_ok);
    EXPECT_EQ(request.http_code, 404);
    EXPECT_EQ(request.curl_code, c.expect_curl_code);
  }
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyUnderFlagA) {
  struct Case {
    const char* path;
    bool flag_a;
    bool expect_ok;
    int32_t expect_http_code;
    int32_t expect_curl_code;
    const char* expect_body;
  };
  // Without following, the 302 itself is the result and counts as success. /loop redirects to
  // itself until the client's redirect limit ends it with CURLE_TOO_MANY_REDIRECTS, keeping the
  // last status, 302.
  const Case cases[] = {
      {"/redirect", true, true, 200, CURLE_OK, "hello world"},
      {"/redirect", false, true, 302, CURLE_OK, ""},
      {"/loop", true, false, 302, CURLE_TOO_MANY_REDIRECTS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.flag_a ? " following" : " not following"));
    HttpRequestInfo request(Url(c.path), 5000, c.flag_a, true, false, "");
    EXPECT_EQ(client_->HttpGetToMemory(request), c.expect_ok);
    EXPECT_EQ(request.http_code, c.expect_http_code);
    EXPECT_EQ(request.curl_code, c.expect_curl_code);
    if (c.expect_ok) {
      EXPECT_EQ(request.response, c.expect_body);
    }
  }
}

TEST_F(HttpClientTest, DownloadToFileReplacesOnlyOnSuccess) {
  struct Case {
    const char* path;
    bool expect_ok;
    std::string expect_content;
  };
  // /empty shows that a successful empty body still replaces the old file. /cut (short body) and
  // /missing (404 under the fourth flag) both leave the old content in place.
  const Case cases[] = {
      {"/file", true, kFileBody},
      {"/empty", true, ""},
      {"/cut", false, kOldContent},
      {"/missing", false, kOldContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The same destination is reused in every case, and each case first rewrites the old content
    // so its result can be told apart.
    const std::string destination = dir_ / "plugin.bin";
    WriteFile(destination, kOldContent);
    HttpRequestInfo request(Url(c.path), 5000, true, true, false, destination);
    EXPECT_EQ(client_->DownloadToFile(request), c.expect_ok) << request.curl_code;
    EXPECT_EQ(ReadFile(destination), c.expect_content);
    // No temporary file stays behind, whatever the outcome.
    EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"plugin.bin"});
  }
}

TEST_F(HttpClientTest, DirectDownloadNeverLeavesAPartialFile) {
  struct Case {
    const char* path;
    bool expect_ok;
    std::optional<std::string> expect_content;  // nullopt: the file is gone
  };
  const Case cases[] = {
      {"/file", true, kFileBody},
      // Failed after writing began: what arrived is removed, the old file stays.
      {"/cut", false, std::string(kOldContent)},
      // Refused before the first byte: the old file was never opened.
      {"/missing", false, std::string(kOldContent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string destination = dir_ / "direct.bin";
    WriteFile(destination, kOldContent);
    HttpRequestInfo request(Url(c.path), 5000, true, true, false, destination);
    // Unlike DownloadToFile, this call writes straight into the destination. The cases check that
    // a failure still leaves the old content rather than a mix of old and new bytes.
    EXPECT_EQ(client_->DownloadToFileDirect(request), c.expect_ok) << request.curl_code;
    if (c.expect_content) {
      EXPECT_EQ(ReadFile(destination), *c.expect_content);
    } else {
      EXPECT_FALSE(fs::exists(destination));
    }
  }
}

TEST_F(HttpClientTest, ConditionalDownloadKeepsACurrentFile) {
  // With a local copy the server is asked "if modified since" and answers 304: success,
  // nothing received, the file untouched. Without one the request is unconditional.
  const std::string destination = dir_ / "conditional.txt";
  // Both download methods run through the same steps by calling them through member-function
  // pointers.
  for (auto download : {&IHttpInterface::DownloadToFile, &IHttpInterface::DownloadToFileDirect}) {
    // Removing the file first makes the first request of each pass unconditional, which the empty
    // If-Modified-Since check then confirms.
    fs::remove(destination);
    HttpRequestInfo first(Url("/conditional"), 5000, true, true, true, destination);
    ASSERT_TRUE((client_->*download)(first)) << first.curl_code;
    EXPECT_EQ(IfModifiedSinceSeen(), "");
    EXPECT_EQ(ReadFile(destination), "fresh");
    // "fresh" is 5 bytes.
    EXPECT_EQ(first.received, 5u);

    // The destination now exists, so the second request is conditional. The 304 reply must leave
    // these bytes untouched even though they differ from what the server would send.
    WriteFile(destination, kOldContent);
    HttpRequestInfo second(Url("/conditional"), 5000, true, true, true, destination);
    ASSERT_TRUE((client_->*download)(second)) << second.curl_code;
    EXPECT_NE(IfModifiedSinceSeen(), "");
    EXPECT_EQ(second.http_code, 304);
    EXPECT_EQ(second.curl_code, CURLE_OK);
    EXPECT_EQ(second.received, 0u);
    EXPECT_EQ(ReadFile(destination), kOldContent);
  }
  EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"conditional.txt"});
}

TEST_F(HttpClientTest, DownloadFromAddressConnectsToTheGivenPort) {
  // The URL names a port nothing listens on; only the request's port reaches the server.
  const int closed_port = orvane_test::FreeLoopbackPort();
  ASSERT_GT(closed_port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/file";
  const std::string destination = dir_ / "address.bin";

  HttpRequestInfo request(url, 5000, false, false, false, destination);
  // request.port redirects the connection to the test server. DownloadFromAddress follows it, and
  // DownloadToFileDirect, given the same request, connects to the URL's port and is refused.
  request.port = port_;
  ASSERT_TRUE(client_->DownloadFromAddress(request)) << request.curl_code;
  EXPECT_EQ(ReadFile(destination), kFileBody);

  HttpRequestInfo ignored_port(url, 5000, false, false, false, dir_ / "other.bin");
  ignored_port.port = port_;
  EXPECT_FALSE(client_->DownloadToFileDirect(ignored_port));
  EXPECT_EQ(ignored_port.curl_code, CURLE_COULDNT_CONNECT);
}

TEST_F(HttpClientTest, CompletionCallbackSeesEveryOutcome) {
  struct Case {
    const char* path;
    int32_t expect_http_code;
  };
  // The 404 is a failure under the fourth flag. The callback must fire once for the failing
  // request as well as for the successful one, with the URL as its key.
  for (const Case& c : {Case{"/hello", 200}, Case{"/missing", 404}}) {
    Completion completion;
    HttpRequestInfo request(Url(c.path), 5000, true, true, false, "");
    request.on_complete = &Completion::Record;
    request.callback_holder = &completion;
    // The result is deliberately ignored, because only the callback's record is checked.
    client_->HttpGetToMemory(request);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.key, Url(c.path));
    EXPECT_EQ(completion.http_code, c.expect_http_code);
    EXPECT_EQ(completion.holder, &completion);
  }
}

TEST_F(HttpClientTest, StalledServerIsGivenUpAfterTimeout) {
  const std::string destination = dir_ / "stalled.bin";
  // The overall limit is small and the transfer limit large, so the overall limit is what ends the
  // stalled transfer. The five bytes already written must then be removed, leaving no destination
  // file at all.
  HttpRequestInfo request(Url("/stall"), 300, true, true, false, destination);
  request.transfer_limit = 300;
  EXPECT_FALSE(client_->DownloadToFileDirect(request));
  EXPECT_EQ(request.curl_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(HttpClientTest, StalledServerIsGivenUpAfterTransferLimit) {
  // No overall limit: the "less than one byte per second" rule ends it.
  HttpRequestInfo request(Url("/stall"), 0, true, true, false, "");
  // With the overall limit at 0, only transfer_limit can end this request while /stall holds the
  // connection open.
  request.transfer_limit = 1;
  EXPECT_FALSE(client_->HttpGetToMemory(request));
  EXPECT_EQ(request.curl_code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(HttpClientTest, ServerClosingMidBodyFails) {
  HttpRequestInfo request(Url("/cut"), 5000, true, true, false, "");
  EXPECT_FALSE(client_->HttpGetToMemory(request));
  // http_code stays 200 because the status line arrived before the body was cut short.
  EXPECT_EQ(request.curl_code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(request.http_code, 200);
}

TEST_F(HttpClientTest, OversizedAnswerIsRefused) {
  struct Case {
    const char* path;
    int32_t expect_curl_code;
  };
  // An announced length over the limit is refused as CURLE_FILESIZE_EXCEEDED before the body is
  // read. A streamed body is cut while it is being written, which shows up as CURLE_WRITE_ERROR.
  const Case cases[] = {{"/huge-announced", CURLE_FILESIZE_EXCEEDED},
                        {"/huge-streamed", CURLE_WRITE_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The overall limit is long enough that the size check, not the timeout, ends the transfer of
    // roughly kHttpMaxResponseBytes.
    HttpRequestInfo request(Url(c.path), 60000, true, true, false, "");
    EXPECT_FALSE(client_->HttpGetToMemory(request));
    EXPECT_EQ(request.curl_code, c.expect_curl_code);
    EXPECT_TRUE(request.response.empty());
  }
}

TEST(HttpRedirectPolicyTest, NeverDowngradesNorCarriesAPostElsewhere) {
  struct Case {
    const char* from;
    const char* to;
    bool post;
    bool expect_allowed;
  };
  // A redirect may change host and may go from http to https, but never from https to http. The
  // scheme is compared without regard to case, and an explicit port 443 does not make plain http
  // acceptable. Non-http schemes are refused. A post may only stay within its origin: host case
  // and an explicit default port 80 do not matter, but another host, port or scheme does.
  const Case cases[] = {
      {"http://a.example/x", "http://b.example/y", false, true},
      {"http://a.example/x", "https://a.example/y", false, true},
      {"https://a.example/x", "https://b.example/y", false, true},
      {"https://a.example/x", "http://a.example/y", false, false},
      {"https://a.example/x", "HTTP://a.example/y", false, false},
      {"https://a.example/x", "http://a.example:443/y", false, false},
      {"http://a.example/x", "ftp://a.example/y", false, false},
      {"http://a.example/x", "file:///etc/passwd", false, false},
      {"http://a.example/update", "http://a.example/other", true, true},
      {"http://a.example/update", "http://A.EXAMPLE:80/other", true, true},
      {"http://a.example/update", "http://b.example/update", true, false},
      {"http://a.example/update", "http://a.example:8080/update", true, false},
      {"http://a.example/update", "https://a.example/update", true, false},
      {"https://a.example/update", "http://a.example/update", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + (c.post ? " (post)" : ""));
    EXPECT_EQ(HttpRedirectAllowed(c.from, c.to, c.post), c.expect_allowed);
  }
}

TEST_F(HttpClientTest, PostIsNeverSentToAnotherOrigin) {
  struct Case {
    const char* host;
    int status;
    bool expect_ok;
    int expect_echo_posts;  // the post's body reached /echo
  };
  const Case cases[] = {
      {"127.0.0.1", 307, true, 1},  {"127.0.0.1", 308, true, 1},  {"localhost", 307, false, 0},
      {"localhost", 308, false, 0}, {"localhost", 302, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.status));
    {
      // The count is reset for each case so that it shows only that case's post.
      std::lock_guard<std::mutex> lock(mutex_);
      echo_posts_ = 0;
    }
    HttpRequestInfo request(
        Url("/post-moved?host=" + std::string(c.host) + "&status=" + std::to_string(c.status)),
        5000, true, true, false, "");
    request.body = R"({"report":"crash"})";
    EXPECT_EQ(client_->HttpPostData(request), c.expect_ok) << request.curl_code;
    if (c.expect_ok) {
      EXPECT_EQ(request.response, request.body);
    } else {
      // A refused redirect reports CURLE_UNSUPPORTED_PROTOCOL and keeps the redirect's own status
      // as http_code.
      EXPECT_EQ(request.curl_code, CURLE_UNSUPPORTED_PROTOCOL);
      EXPECT_EQ(request.http_code, c.status);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(echo_posts_, c.expect_echo_posts);
  }
}

TEST_F(HttpClientTest, DownloadsAreBoundedInSize) {
  struct Case {
    const char* name;
    const char* path;
    uint64_t limit;
    bool expect_ok;
  };
  // A limit equal to the body's size, 204800 bytes, passes, while a limit of 204799 is refused
  // from the announced length. /endless has no length and is stopped after 1 MiB. Every refusal
  // reports CURLE_FILESIZE_EXCEEDED.
  const Case cases[] = {
      {"announced size within the limit", "/file", kFileBody.size(), true},
      {"announced size over the limit", "/file", kFileBody.size() - 1, false},
      {"endless body", "/endless", 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = dir_ / "plugin.bin";
    WriteFile(destination, kOldContent);
    // The overall limit is generous, so /endless is ended by the size limit rather than by the
    // timeout.
    HttpRequestInfo request(Url(c.path), 30000, true, true, false, destination);
    request.max_file_bytes = c.limit;
    EXPECT_EQ(client_->DownloadToFile(request), c.expect_ok) << request.curl_code;
    if (c.expect_ok) {
      // Comparing with == inside EXPECT_TRUE means a mismatch does not print 200 KiB of binary
      // data.
      EXPECT_TRUE(ReadFile(destination) == kFileBody);
    } else {
      EXPECT_EQ(request.curl_code, CURLE_FILESIZE_EXCEEDED);
      EXPECT_EQ(ReadFile(destination), kOldContent);
    }
    EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"plugin.bin"});
  }
}

TEST(HttpClientSettingTest, DownloadLimitComesFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    uint64_t expect;
  };
  // Only a plain, positive decimal number that fits is taken. Empty, zero, a suffix, a sign or an
  // overflowing value all fall back to kHttpDefaultMaxDownloadBytes.
  const Case cases[] = {
      {nullptr, kHttpDefaultMaxDownloadBytes},
      {"4096", 4096},
      {"", kHttpDefaultMaxDownloadBytes},
      {"0", kHttpDefaultMaxDownloadBytes},
      {"12k", kHttpDefaultMaxDownloadBytes},
      {"-5", kHttpDefaultMaxDownloadBytes},
      {"99999999999999999999999", kHttpDefaultMaxDownloadBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv(kHttpMaxDownloadBytesVariable);
    } else {
      setenv(kHttpMaxDownloadBytesVariable, c.value, 1);
    }
    EXPECT_EQ(HttpMaxDownloadBytes(), c.expect);
  }
  // Unsetting the variable afterwards keeps the value from the last case out of later tests in the
  // same process.
  unsetenv(kHttpMaxDownloadBytesVariable);
}

TEST_F(HttpClientTest, DownloadedFilesHaveMode0644WhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string destination = dir_ / "mode.so";
    fs::remove(destination);
    // umask is process-wide. It is restored before the ASSERT, so a failed download cannot leave
    // the changed mask in place for later tests.
    const mode_t previous = umask(mask);
    HttpRequestInfo request(Url("/file"), 5000, true, true, false, destination);
    const bool ok = client_->DownloadToFile(request);
    umask(previous);
    ASSERT_TRUE(ok) << request.curl_code;
    struct stat info {};
    ASSERT_EQ(stat(destination.c_str(), &info), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits, so any extra bit would also fail
    // the check.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
}

TEST_F(HttpClientTest, VerifyDecidesWhetherAFileReplacesTheDestination) {
  struct Case {
    const char* name;
    const char* path;
    bool conditional;
    bool accept_body;
    bool accept_destination;
    bool expect_ok;
    std::string expect_content;
  };
  const Case cases[] = {
      {"accepted body", "/file", false, true, true, true, kFileBody},
      {"refused body", "/file", false, false, true, false, kOldContent},
      {"not modified, destination accepted", "/conditional", true, true, true, true, kOldContent},
      // "Not modified" cannot keep a file known to be wrong: it is fetched again, whole.
      {"not modified, destination refused", "/conditional", true, true, false, true, "fresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = dir_ / "checked.bin";
    WriteFile(destination, kOldContent);
    HttpRequestInfo request(Url(c.path), 5000, true, true, c.conditional, destination);
    // verify is called with a path. It answers accept_destination for the existing destination and
    // accept_body for any other path, meaning the newly downloaded file.
    request.verify = [&](const std::string& path) {
      return path == destination ? c.accept_destination : c.accept_body;
    };
    EXPECT_EQ(client_->DownloadToFile(request), c.expect_ok) << request.curl_code;
    if (!c.expect_ok) {
      // A refused body reports CURLE_BAD_CONTENT_ENCODING, and the old destination stays in place.
      EXPECT_EQ(request.curl_code, CURLE_BAD_CONTENT_ENCODING);
    }
    EXPECT_TRUE(ReadFile(destination) == c.expect_content);
    // Whichever branch verify takes, no downloaded copy remains beside the destination.
    EXPECT_EQ(DirectoryNames(dir_.path()), std::set<std::string>{"checked.bin"});
  }
}

TEST(HttpClientFailureTest, RefusedConnectionReportsErrno) {
  IHttpInterface* client = Client();
  ASSERT_NE(client, nullptr);
  const int port = orvane_test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  Completion completion;
  // option 2 allows retries, but the completion callback is still expected exactly once.
  HttpRequestInfo request("http://127.0.0.1:" + std::to_string(port) + "/x", 5000, true, true,
                          false, "");
  request.option = 2;
  request.on_complete = &Completion::Record;
  request.callback_holder = &completion;
  EXPECT_FALSE(client->HttpGetToMemory(request));
  EXPECT_EQ(request.curl_code, CURLE_COULDNT_CONNECT);
  // detail carries the system error number of the failed connect, here ECONNREFUSED.
  EXPECT_EQ(request.detail, ECONNREFUSED);
  // No HTTP answer came back, so http_code is 0.
  EXPECT_EQ(request.http_code, 0);
  // One notification for the request, not one per try.
  EXPECT_EQ(completion.calls, 1);
}

TEST(HttpClientFailureTest, RejectsWhatCannotBeFetched) {
  IHttpInterface* client = Client();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* url;
    int32_t expect_curl_code;
  };
  // An empty URL is malformed. Non-HTTP schemes are refused before any transfer, and no response
  // bytes appear in any of these cases.
  const Case cases[] = {
      {"", CURLE_URL_MALFORMAT},
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
      {"ftp://127.0.0.1/x", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequestInfo request(c.url, 5000, true, true, false, "");
    EXPECT_FALSE(client->HttpGetToMemory(request));
    EXPECT_EQ(request.curl_code, c.expect_curl_code);
    EXPECT_TRUE(request.response.empty());
  }
  // The destination path is empty, and DownloadToFile must fail. The test asks only for some
  // non-OK code, not a particular one.
  HttpRequestInfo no_destination("http://127.0.0.1:1/x", 5000, true, true, false, "");
  EXPECT_FALSE(client->DownloadToFile(no_destination));
  EXPECT_NE(no_destination.curl_code, CURLE_OK);
}

// A raw TCP server that closes the first `drops` connections without a word and answers
// "ok" on the later ones: a failure with no HTTP answer, which the option byte retries.
class DroppingServer {
 public:
  // sin_port is left at zero, so the kernel picks a free port, which getsockname then reads back.
  // If any step fails, port_ stays 0 and no thread starts, and the tests assert on port() before
  // using the server.
  explicit DroppingServer(int drops) : drops_(drops) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the accept4 blocked in Serve fail. That ends its loop so join can return before
  // the listener is closed.
  ~DroppingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  int port() const { return port_; }
  // connections_ is atomic because Serve increments it on the server thread while the test reads
  // it.
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    for (;;) {
      // Accepts one connection at a time and returns when accept4 fails, which is how the
      // destructor ends the loop.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The request is read either way: closing with unread data would reset the connection
      // instead of ending it.
      char buffer[4096];
      static_cast<void>(::recv(fd, buffer, sizeof buffer, 0));
      // fetch_add returns the count before this connection. With drops_ at 2, connections 0 and 1
      // are closed silently and connection 2 gets the answer.
      if (connections_.fetch_add(1) >= drops_) {
        // The answer's length, sizeof answer - 1, leaves out the terminating null. MSG_NOSIGNAL
        // keeps a client that is already gone from raising SIGPIPE.
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        static_cast<void>(::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL));
      }
      ::close(fd);
    }
  }

  const int drops_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(HttpClientRetryTest, OptionByteRetriesFailuresWithoutAnswer) {
  IHttpInterface* client = Client();
  ASSERT_NE(client, nullptr);
  struct Case {
    int drops;
    uint8_t option;
    bool expect_ok;
    int expect_connections;
  };
  // Option 0 makes one attempt. Option 2 with two drops succeeds on the third connection. Option 9
  // is capped at three retries, so it makes four attempts, all of them dropped. Each failure
  // reports CURLE_GOT_NOTHING because the connection closed without any HTTP answer.
  const Case cases[] = {
      {1, 0, false, 1},
      {2, 2, true, 3},
      {5, 9, false, 4},  // at most 3 retries, whatever the byte says
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("drops " + std::to_string(c.drops) + ", option " + std::to_string(c.option));
    DroppingServer server(c.drops);
    ASSERT_GT(server.port(), 0);
    HttpRequestInfo request("http://127.0.0.1:" + std::to_string(server.port()) + "/", 5000, true,
                            true, false, "");
    request.option = c.option;
    EXPECT_EQ(client->HttpGetToMemory(request), c.expect_ok);
    EXPECT_EQ(request.curl_code, c.expect_ok ? CURLE_OK : CURLE_GOT_NOTHING);
    if (c.expect_ok) {
      EXPECT_EQ(request.response, "ok");
    }
    EXPECT_EQ(server.connections(), c.expect_connections);
  }
}

// Writes a fresh self-signed certificate for 127.0.0.1 and its key.
bool WriteSelfSignedCertificate(const std::string& cert_path, const std::string& key_path) {
  // A P-256 key together with a version-3 certificate (set as 2, since the field counts from
  // zero), valid from an hour ago to an hour from now. The subject is also set as the issuer, so
  // the certificate signs itself.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    std::FILE* cert_file = std::fopen(cert_path.c_str(), "wb");
    std::FILE* key_file = std::fopen(key_path.c_str(), "wb");
    // The key is written as plain PEM without a passphrase so the TLS server can load it directly.
    ok = cert_file != nullptr && key_file != nullptr && PEM_write_X509(cert_file, cert) == 1 &&
         PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (cert_file != nullptr) std::fclose(cert_file);
    if (key_file != nullptr) std::fclose(key_file);
  }
  // Both free calls accept null, so the cleanup is the same whichever earlier step failed.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

TEST(HttpClientTlsTest, UntrustedCertificateIsRefused) {
  IHttpInterface* client = Client();
  ASSERT_NE(client, nullptr);
  TempDir dir("orvane_tls");
  ASSERT_TRUE(WriteSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
  // The certificate is self-signed and absent from the client's trust store, so verification must
  // reject it.
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  bool answered = false;
  server.Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    answered = true;
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });

  HttpRequestInfo request("https://127.0.0.1:" + std::to_string(port) + "/secret", 5000, true, true,
                          false, "");
  EXPECT_FALSE(client->HttpGetToMemory(request));
  // The handshake took place and the certificate check refused the server.
  EXPECT_EQ(request.curl_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(request.response.empty());

  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  thread.join();
  // The handler never ran, which shows the request itself was never sent over the refused
  // connection.
  EXPECT_FALSE(answered);
}

TEST(HttpClientNginxTest, DownloadsAndRevalidatesAgainstARealServer) {
  if (!orvane_test::NginxServer::Available()) {
    GTEST_SKIP() << orvane_test::NginxServer::kBinary << " is not installed";
  }
  IHttpInterface* client = Client();
  ASSERT_NE(client, nullptr);
  TempDir docroot("orvane_docroot");
  fs::create_directories(docroot / "download/win32");
  // 3 MiB plus 17 bytes, 3145745 in all, so the transfer spans many writes and ends on an uneven
  // size.
  const std::string content = BinaryContent(3 * 1024 * 1024 + 17);
  WriteFile(docroot / "download/win32/plugin.bin", content);
  // The served file is older than any download of it.
  fs::last_write_time(docroot / "download/win32/plugin.bin",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));

  orvane_test::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(docroot.path(), error)) << error;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(nginx.port()) + "/download/win32/plugin.bin";

  TempDir target("orvane_target");
  const std::string destination = target / "plugin.bin";
  // The first download is conditional, but there is no local copy yet, so nginx sends the full
  // file with 200.
  HttpRequestInfo first(url, 30000, true, true, true, destination);
  first.transfer_limit = 300;
  ASSERT_TRUE(client->DownloadToFile(first)) << first.curl_code << " " << nginx.ErrorLog();
  EXPECT_EQ(first.http_code, 200);
  EXPECT_EQ(first.received, content.size());
  EXPECT_TRUE(ReadFile(destination) == content);

  // The local copy now exists and is newer than the served file's modification time, so nginx
  // answers 304 and nothing is received.
  HttpRequestInfo again(url, 30000, true, true, true, destination);
  ASSERT_TRUE(client->DownloadToFile(again)) << again.curl_code;
  EXPECT_EQ(again.http_code, 304);
  EXPECT_EQ(again.received, 0u);
  EXPECT_TRUE(ReadFile(destination) == content);

  // A 404 under the fourth flag fails. The directory check shows that no absent.bin and no
  // temporary file were left behind.
  HttpRequestInfo missing(url + ".absent", 30000, true, true, false, target / "absent.bin");
  EXPECT_FALSE(client->DownloadToFile(missing));
  EXPECT_EQ(missing.http_code, 404);
  EXPECT_EQ(DirectoryNames(target.path()), std::set<std::string>{"plugin.bin"});
}

}  // namespace
