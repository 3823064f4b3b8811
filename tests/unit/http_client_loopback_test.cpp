// The HTTP client (and the domain configuration it loads) against a small HTTP/1.1 server of the
// test's own on 127.0.0.1, written on plain sockets so that it runs on every system the client runs
// on (Winsock on Windows, under Wine too). Each case scripts the server's raw answer, so malformed
// and slow answers are as easy to produce as good ones.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvex/domain_config.h"
#include "corvex/http_client.h"
#include "fixtures/file_helpers.h"
#include "fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
// The system error a refused connect leaves, as the client's `detail` reports it.
constexpr int32_t kConnectionRefused = WSAECONNREFUSED;
using SendSize = int;
constexpr int kSendFlags = 0;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
constexpr int32_t kConnectionRefused = ECONNREFUSED;
using SendSize = size_t;
// A peer that went away must fail the send, not raise SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Winsock wants a start-up call before the first socket; the client's libcurl makes its own.
struct SocketLibrary {
  SocketLibrary() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
  }
};

// What the server saw of one request.
struct Request {
  std::string method;
  std::string path;
  std::string headers;  // the header lines as sent, lower-cased
  std::string body;
};

// How the server answers one request: `delay_ms` of silence, then `bytes` as they are, then
// the connection is closed.
struct Answer {
  std::string bytes;
  int delay_ms = 0;
};

std::string Response(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A server on an ephemeral loopback port; every request is answered by `route` on the
// server's own thread, one connection at a time.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<Answer(const Request&)> route) : route_(std::move(route)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ == kNoSocket) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      CloseSocket(listener_);
      listener_ = kNoSocket;
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listener_ != kNoSocket) CloseSocket(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests served so far.
  std::vector<Request> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Waits for the listener (or `s`) to become readable, in short rounds so that stopping is
  // noticed. False when the server stops.
  bool WaitReadable(Socket s) {
    while (!Stopping()) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s, &readable);
      timeval round{0, 20000};
      const int ready = select(static_cast<int>(s) + 1, &readable, nullptr, nullptr, &round);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(listener_)) {
      Socket connection = accept(listener_, nullptr, nullptr);
      if (connection == kNoSocket) continue;
      Request request;
      if (ReadRequest(connection, request)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.push_back(request);
        }
        const Answer answer = route_(request);
        if (answer.delay_ms > 0) {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait_for(lock, std::chrono::milliseconds(answer.delay_ms),
                         [this] { return stopping_; });
        }
        SendAll(connection, answer.bytes);
      }
      CloseSocket(connection);
    }
  }

  bool ReadRequest(Socket connection, Request& request) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t wanted = 0;
    char buffer[16384];
    for (;;) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::istringstream head(data.substr(0, header_end));
          head >> request.method >> request.path;
          request.headers = Lower(data.substr(0, header_end));
          const size_t field = request.headers.find("\r\ncontent-length:");
          if (field != std::string::npos) {
            wanted = std::stoul(request.headers.substr(field + 17));
          }
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) {
        request.body = data.substr(header_end + 4, wanted);
        return true;
      }
      if (!WaitReadable(connection)) return false;
      const auto got = recv(connection, buffer, sizeof(buffer), 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<size_t>(got));
      // A TLS handshake record: there will be no request line; answer it at once.
      if (static_cast<unsigned char>(data[0]) == 0x16) {
        request.method = "<tls>";
        return true;
      }
    }
  }

  static void SendAll(Socket connection, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const auto step =
          send(connection, bytes.data() + sent,
               static_cast<SendSize>(std::min<size_t>(bytes.size() - sent, 65536)), kSendFlags);
      if (step <= 0) return;
      sent += static_cast<size_t>(step);
    }
  }

  SocketLibrary library_;
  std::function<Answer(const Request&)> route_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;      // guarded by mutex_
  std::vector<Request> seen_;  // guarded by mutex_
};

// Binary content with every byte value, so a text-mode write or a cut at a zero shows.
std::string BinaryContent(size_t size) {
  std::string content(size, '\0');
  std::mt19937 generator(7);
  for (char& c : content) c = static_cast<char>(generator() & 0xff);
  return content;
}

const std::string kBody = BinaryContent(200 * 1024);
constexpr char kOldContent[] = "old content";

using orvane_test::EntryNames;
using orvane_test::ReadFile;
using orvane_test::WriteFile;

// The routes every case shares.
Answer Route(const Request& request) {
  if (request.method == "<tls>") return {Response(400, "Bad Request", "plain HTTP here")};
  if (request.path == "/body") return {Response(200, "OK", kBody)};
  if (request.path == "/echo") return {Response(200, "OK", "echo:" + request.body)};
  if (request.path == "/missing") return {Response(404, "Not Found", "no such thing")};
  // The answer announces 1000 bytes and ends after 100.
  if (request.path == "/cut") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
            std::string(100, 'c')};
  }
  if (request.path == "/slow") return {Response(200, "OK", "late"), 5000};
  if (request.path == "/conditional") {
    if (request.headers.find("\r\nif-modified-since:") != std::string::npos) {
      return {"HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"};
    }
    return {Response(200, "OK", "fresh")};
  }
  return {Response(500, "Internal Server Error", "unrouted")};
}

class HttpClientLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0) << "the loopback server could not listen";
    ASSERT_TRUE(InitCorvexCommon(agent_root_.path()));
    client_ = GetHttpInstance();
    ASSERT_NE(client_, nullptr);
  }

  TempDir agent_root_{"orvane_http_loopback_root"};
  TempDir dir_{"orvane_http_loopback"};
  LoopbackServer server_{Route};
  IHttpInterface* client_ = nullptr;
};

TEST_F(HttpClientLoopbackTest, GetAndDownloadsReceiveTheWholeBody) {
  HttpRequestInfo request(server_.Url("/body"), 10000, false, true, false, "");
  ASSERT_TRUE(client_->HttpGetToMemory(request)) << request.curl_code;
  EXPECT_EQ(request.response, kBody);
  EXPECT_EQ(request.http_code, 200);
  EXPECT_EQ(request.curl_code, CURLE_OK);
  EXPECT_EQ(request.received, kBody.size());

  // Both kinds of download replace an older file and leave nothing else behind.
  const std::string destination = dir_ / "file.bin";
  for (bool direct : {false, true}) {
    WriteFile(destination, kOldContent);
    HttpRequestInfo download(server_.Url("/body"), 10000, false, true, false, destination);
    ASSERT_TRUE(direct ? client_->DownloadToFileDirect(download)
                       : client_->DownloadToFile(download))
        << "direct " << direct << " curl " << download.curl_code;
    EXPECT_EQ(ReadFile(destination), kBody) << "direct " << direct;
    EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"file.bin"}) << "direct " << direct;
  }
}

// flag_c asks only when the destination exists (its modification time read from the file
// system), and an unchanged answer leaves the file alone.
TEST_F(HttpClientLoopbackTest, ConditionalDownloadKeepsACurrentFile) {
  const std::string destination = dir_ / "current.bin";
  HttpRequestInfo first(server_.Url("/conditional"), 10000, false, true, true, destination);
  ASSERT_TRUE(client_->DownloadToFile(first)) << first.curl_code;
  EXPECT_EQ(ReadFile(destination), "fresh");

  WriteFile(destination, kOldContent);
  HttpRequestInfo second(server_.Url("/conditional"), 10000, false, true, true, destination);
  ASSERT_TRUE(client_->DownloadToFile(second)) << second.curl_code;
  EXPECT_EQ(second.http_code, 304);
  EXPECT_EQ(second.received, 0u);
  EXPECT_EQ(ReadFile(destination), kOldContent);
  EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"current.bin"});

  const std::vector<Request> seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.find("if-modified-since:"), std::string::npos);
  EXPECT_NE(seen[1].headers.find("\r\nif-modified-since:"), std::string::npos);
}

// Every download operation writes beside the destination: a transfer that fails, a body past
// the size limit and a file the verify check refuses all leave the installed file byte for
// byte and nothing beside it; a "not modified" answer cannot keep a file the check refuses.
TEST_F(HttpClientLoopbackTest, FailedOrRefusedDownloadsLeaveTheInstalledFile) {
  using Operation = bool (IHttpInterface::*)(HttpRequestInfo&);
  const std::pair<const char*, Operation> operations[] = {
      {"to file", &IHttpInterface::DownloadToFile},
      {"direct", &IHttpInterface::DownloadToFileDirect},
      {"from address", &IHttpInterface::DownloadFromAddress},
  };
  struct Case {
    const char* name;
    const char* path;
    bool conditional;
    uint64_t max_file_bytes;
    bool accept;  // what the verify check answers
    bool expect_ok;
    CURLcode expect_curl_code;
    std::string expect_content;
  };
  const Case cases[] = {
      {"cut short", "/cut", false, 0, true, false, CURLE_PARTIAL_FILE, kOldContent},
      {"error status", "/missing", false, 0, true, false, CURLE_HTTP_RETURNED_ERROR, kOldContent},
      {"past the size limit", "/body", false, kBody.size() - 1, true, false,
       CURLE_FILESIZE_EXCEEDED, kOldContent},
      {"refused by the check", "/body", false, 0, false, false, CURLE_BAD_CONTENT_ENCODING,
       kOldContent},
      {"accepted by the check", "/body", false, kBody.size(), true, true, CURLE_OK, kBody},
      {"not modified, but refused", "/conditional", true, 0, false, false,
       CURLE_BAD_CONTENT_ENCODING, kOldContent},
  };
  const std::string destination = dir_ / "installed.bin";
  for (const auto& [operation_name, operation] : operations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(operation_name) + ": " + c.name);
      WriteFile(destination, kOldContent);
      HttpRequestInfo request(server_.Url(c.path), 10000, false, true, c.conditional, destination);
      request.port = server_.port();
      request.max_file_bytes = c.max_file_bytes;
      request.verify = [&c](const std::string&) { return c.accept; };
      EXPECT_EQ((client_->*operation)(request), c.expect_ok);
      EXPECT_EQ(request.curl_code, c.expect_curl_code);
      EXPECT_EQ(ReadFile(destination), c.expect_content);
      EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"installed.bin"});
    }
  }
}

TEST_F(HttpClientLoopbackTest, PostSendsTheBodyAsJson) {
  HttpRequestInfo request(server_.Url("/echo"), 10000, false, true, false, "");
  request.body = "{\"a\":1}";
  ASSERT_TRUE(client_->HttpPostData(request)) << request.curl_code;
  EXPECT_EQ(request.response, "echo:{\"a\":1}");
  const std::vector<Request> seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_NE(seen[0].headers.find("\r\ncontent-type: application/json"), std::string::npos)
      << seen[0].headers;
}

// Each failure with the CURLcode it must report; none leaves a body behind.
TEST_F(HttpClientLoopbackTest, FailuresReportTheirCode) {
  struct Case {
    const char* path;
    bool flag_b;
    int32_t timeout_ms;
    bool ok;
    int32_t http_code;
    CURLcode curl_code;
  };
  const Case kCases[] = {
      // A 404 is an answer: a success unless flag_b makes it a failure.
      {"/missing", false, 10000, true, 404, CURLE_OK},
      {"/missing", true, 10000, false, 404, CURLE_HTTP_RETURNED_ERROR},
      {"/cut", true, 10000, false, 200, CURLE_PARTIAL_FILE},
      // The server stays silent past the request's time limit.
      {"/slow", true, 300, false, 0, CURLE_OPERATION_TIMEDOUT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + std::string(c.flag_b ? " flag_b" : ""));
    HttpRequestInfo request(server_.Url(c.path), c.timeout_ms, false, c.flag_b, false, "");
    EXPECT_EQ(client_->HttpGetToMemory(request), c.ok);
    EXPECT_EQ(request.http_code, c.http_code);
    EXPECT_EQ(request.curl_code, c.curl_code);
    if (c.ok) {
      EXPECT_EQ(request.response, "no such thing");
    } else {
      EXPECT_EQ(request.response, "");
    }

    // The same failure into a file: an older file stays as it was, nothing is left beside it.
    const std::string destination = dir_ / "kept.bin";
    WriteFile(destination, kOldContent);
    HttpRequestInfo download(server_.Url(c.path), c.timeout_ms, false, c.flag_b, false,
                             destination);
    EXPECT_EQ(client_->DownloadToFile(download), c.ok);
    EXPECT_EQ(download.curl_code, c.curl_code);
    EXPECT_EQ(ReadFile(destination), c.ok ? "no such thing" : kOldContent);
    EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"kept.bin"});
  }
}

TEST_F(HttpClientLoopbackTest, RefusedConnectionReportsTheSystemError) {
  // A port that was just free and has no listener.
  int port = 0;
  {
    SocketLibrary library;
    Socket probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(probe, kNoSocket);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    CloseSocket(probe);
  }
  HttpRequestInfo request("http://127.0.0.1:" + std::to_string(port) + "/", 10000, false, true,
                          false, "");
  EXPECT_FALSE(client_->HttpGetToMemory(request));
  EXPECT_EQ(request.curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(request.detail, kConnectionRefused);
  EXPECT_EQ(request.http_code, 0);
}

// https to a server that answers in plain HTTP: the TLS handshake fails, which shows that the
// client has a TLS backend (Schannel on Windows) and that it does not fall back to plain text.
TEST_F(HttpClientLoopbackTest, TlsHandshakeWithAPlainServerFails) {
  HttpRequestInfo request("https://127.0.0.1:" + std::to_string(server_.port()) + "/body", 10000,
                          false, true, false, "");
  EXPECT_FALSE(client_->HttpGetToMemory(request));
  EXPECT_EQ(request.curl_code, CURLE_SSL_CONNECT_ERROR);
  EXPECT_EQ(request.response, "");
}

// https to an HTTPS server of the host (tests/unit/fixtures/tls_test_server.py, which passes
// its URL in ORVANE_TLS_TEST_URL) whose self-signed certificate no system trusts: the client
// must refuse it. Wine's Schannel accepts a certificate that no store trusts (the transfer
// succeeds there), so under Wine the case checks what Wine can show: the TLS transport working
// end to end.
TEST(HttpClientTlsTest, UntrustedServerCertificate) {
  const char* url = std::getenv("ORVANE_TLS_TEST_URL");
  if (url == nullptr) {
    GTEST_SKIP() << "no HTTPS server: run through tests/unit/fixtures/tls_test_server.py";
  }
  TempDir root("orvane_http_tls_root");
  ASSERT_TRUE(InitCorvexCommon(root.path()));
  HttpRequestInfo request(url, 20000, false, true, false, "");
  const bool ok = GetHttpInstance()->HttpGetToMemory(request);
  if (std::getenv("ORVANE_UNDER_WINE") != nullptr) {
    EXPECT_TRUE(ok) << "curl code " << request.curl_code
                    << ": did this Wine start to check certificates?";
    EXPECT_EQ(request.response, "secret over tls");
    return;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(request.response, "");
#ifdef _WIN32
  // Schannel rejects the chain inside the handshake; libcurl reports that as one of the two.
  EXPECT_TRUE(request.curl_code == CURLE_PEER_FAILED_VERIFICATION ||
              request.curl_code == CURLE_SSL_CONNECT_ERROR)
      << request.curl_code;
#else
  EXPECT_EQ(request.curl_code, CURLE_PEER_FAILED_VERIFICATION);
#endif
}

// ---- CGlobalDomainConfig

// Sets (or, with null, removes) an environment variable for one scope. The Windows C runtime
// cannot hold an empty variable: setting "" removes it there, so the cases with an empty value
// check on Windows what an absent one gives (the same expectation).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
#endif
  }
  ~ScopedEnvironment() {
#ifdef _WIN32
    _putenv_s(name_, "");
#else
    ::unsetenv(name_);
#endif
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

// Runs `work` on a thread whose stack is `bytes` large, and waits for it (POSIX threads; the
// mingw posix toolchain has them on Windows too).
void RunOnStackOf(size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
}

// Half of the 1 MiB a Windows program's main thread gets.
constexpr size_t kSmallStack = size_t{512} * 1024;

TEST(DomainConfigTest, FileAndEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no domain file
    const char* url_variable;         // nullptr: unset
    const char* proxy_variable;
    bool expect_loaded;
    const char* expect_url;
    const char* expect_proxy;
  };
  const Case cases[] = {
      {"no file", std::nullopt, nullptr, nullptr, true, "", ""},
      {"both values",
       R"({"update_url": "http://127.0.0.1:8080", "socks5_proxy_host": "127.0.0.1:1080",
           "other": 3})",
       nullptr, nullptr, true, "http://127.0.0.1:8080", "127.0.0.1:1080"},
      {"trailing slashes", R"({"update_url": "https://127.0.0.1/base//"})", nullptr, nullptr, true,
       "https://127.0.0.1/base", ""},
      {"empty object", "{}", nullptr, nullptr, true, "", ""},
      {"invalid json", R"({"update_url": "http://127.0.0.1)", nullptr, nullptr, false, "", ""},
      {"not an object", R"(["http://127.0.0.1"])", nullptr, nullptr, false, "", ""},
      {"member not a string", R"({"update_url": "http://127.0.0.1", "socks5_proxy_host": 1080})",
       nullptr, nullptr, false, "", ""},
      {"environment overrides",
       R"({"update_url": "http://127.0.0.1:1", "socks5_proxy_host": "127.0.0.1:2"})",
       "http://127.0.0.1:9/", "127.0.0.1:3", true, "http://127.0.0.1:9", "127.0.0.1:3"},
      {"empty environment does not", R"({"update_url": "http://127.0.0.1:1"})", "", "", true,
       "http://127.0.0.1:1", ""},
      {"environment without file", std::nullopt, "http://127.0.0.1:7", nullptr, true,
       "http://127.0.0.1:7", ""},
      {"environment over an invalid file", "{", "http://127.0.0.1:7", "127.0.0.1:8", false,
       "http://127.0.0.1:7", "127.0.0.1:8"},
      // Nesting as deep as the size limit allows is refused without running out of stack.
      {"opening brackets only", std::string(65000, '['), nullptr, nullptr, false, "", ""},
      {"deep array", std::string(32000, '[') + std::string(32000, ']'), nullptr, nullptr, false, "",
       ""},
      {"deep member",
       R"({"update_url": "http://127.0.0.1", "x": )" + std::string(32000, '[') +
           std::string(32000, ']') + "}",
       nullptr, nullptr, true, "http://127.0.0.1", ""},
  };
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("orvane_domain");
    if (c.file) {
      fs::create_directories(root / "globalcfg");
      WriteFile(root / "globalcfg/domain.json", *c.file);
    }
    ScopedEnvironment url(CGlobalDomainConfig::kUpdateUrlVariable, c.url_variable);
    ScopedEnvironment proxy(CGlobalDomainConfig::kProxyHostVariable, c.proxy_variable);
    // On a small stack, as a program thread may have, so that a parse whose stack use grows
    // with the nesting fails here rather than only on a smaller stack elsewhere.
    bool loaded = false;
    RunOnStackOf(kSmallStack, [&] { loaded = config->Load(root.path() + "/"); });
    EXPECT_EQ(loaded, c.expect_loaded);
    EXPECT_EQ(config->GetUpdateBaseUrl(), c.expect_url);
    EXPECT_EQ(config->GetSock5ProxyHost(), c.expect_proxy);
  }
}

}  // namespace
