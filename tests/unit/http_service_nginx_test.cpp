// CHttpServiceImpl with the real agent-common client against real web servers: one nginx
// stands for the update server (the base URL), a second one on another port for the proxy of
// DownloadRedirectFile. Every file a case needs is written into the servers' document roots,
// each with its lower-case hexadecimal digest beside it where the case serves one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "corvex/http_client.h"
#include "fixtures/file_helpers.h"
#include "fixtures/nginx_server.h"
#include "fixtures/recording_log_service.h"
#include "fixtures/temp_dir.h"
#include "http_service_impl.h"
#include "orvane/log_service.h"
#include "zvt/algorithm_util.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace {

namespace fs = std::filesystem;
using orvane_test::NginxServer;
using orvane_test::TempDir;

std::string Md5Hex(const std::string& content) {
  return zvt::CAlgorithmUtil::toHex(zvt::CAlgorithmUtil::GetBufferHash(content, zvt::HASH_MD5));
}

using orvane_test::ReadFile;
using orvane_test::WriteFileCreatingDirs;

// Bytes of every value, longer than the 16 KiB slices CheckMd5 reads, so a digest over part
// of the file or a text-mode write shows.
std::string BinaryContent(size_t size, uint32_t seed) {
  std::string content(size, '\0');
  std::mt19937 generator(seed);
  for (char& c : content) c = static_cast<char>(generator() & 0xff);
  return content;
}

// Identity of a file's storage: a download writes a new file and renames it over the old one,
// so a file that was not downloaded again keeps its inode and modification time.
struct FileIdentity {
  ino_t inode = 0;
  int64_t mtime_ns = -1;
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && mtime_ns == other.mtime_ns;
  }
};

FileIdentity IdentityOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return FileIdentity();
  return {status.st_ino, int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
}

IHttpInterface* RealClient() {
  static TempDir root("orvane_http_service_root");
  if (!InitCorvexCommon(root.path())) return nullptr;
  return GetHttpInstance();
}

// Two nginx servers with a document root each, the real client, and a service whose base URL
// is the first server and whose proxy host is set per case.
class HttpServiceNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::Available()) {
      GTEST_SKIP() << NginxServer::kBinary << " is not installed";
    }
    ASSERT_TRUE(log_.installed());
    client_ = RealClient();
    ASSERT_NE(client_, nullptr);
    std::string error;
    ASSERT_TRUE(server_.Start(server_root_.path(), error)) << error;
    ASSERT_TRUE(proxy_.Start(proxy_root_.path(), error)) << error;
  }

  RefPtr<CHttpServiceImpl> Service() {
    HttpServiceOptions options;
    options.client = client_;
    options.base_url = [this] { return BaseUrl(); };
    options.proxy_host = [this] { return proxy_host_; };
    options.sleep_ms = [this](uint32_t milliseconds) { pauses_.push_back(milliseconds); };
    options.registry = &registry_;
    return RefPtr<CHttpServiceImpl>(new CHttpServiceImpl(options));
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string Local(const std::string& name) const { return local_ / name; }
  // Serves `content` at `path` on the update server, with `path`.md5 holding `digest` unless
  // `digest` is null.
  void Serve(const std::string& path, const std::string& content, const char* digest) {
    WriteFileCreatingDirs(server_root_ / path, content);
    if (digest != nullptr) WriteFileCreatingDirs(server_root_ / (path + ".md5"), digest);
  }

  orvane_test::ScopedRecordingLog log_;
  zvt::ServiceRegistry registry_;
  TempDir server_root_{"orvane_nginx_root"};
  TempDir proxy_root_{"orvane_proxy_root"};
  TempDir local_{"orvane_local"};
  NginxServer server_;
  NginxServer proxy_;
  IHttpInterface* client_ = nullptr;
  std::string proxy_host_;
  std::vector<uint32_t> pauses_;
};

// ---- DownloadIfChanged

enum class LocalCopy { kMissing, kSameAsServer, kSameAsDigest, kDiffers };
enum class Digest { kOfServerFile, kOfLocalFile, kAbsent, kServerDown };

struct IfChangedCase {
  const char* name;
  LocalCopy local;
  Digest digest;
  bool expect_download;
  int32_t expect_http_code;  // of the failed digest request; 0 when it did not fail
  bool expect_curl_error;
};

TEST_F(HttpServiceNginxTest, DownloadIfChangedFetchesOnlyWhatTheDigestSaysChanged) {
  const IfChangedCase cases[] = {
      // No digest request at all: the file is fetched.
      {"missing local file", LocalCopy::kMissing, Digest::kOfServerFile, true, 0, false},
      {"local copy matches the digest", LocalCopy::kSameAsServer, Digest::kOfServerFile, false, 0,
       false},
      // The served file moved on but its digest still names the local copy: the digest
      // decides, so a download would show as changed content.
      {"digest names the local copy", LocalCopy::kSameAsDigest, Digest::kOfLocalFile, false, 0,
       false},
      {"local copy differs", LocalCopy::kDiffers, Digest::kOfServerFile, true, 0, false},
      {"digest not on the server", LocalCopy::kDiffers, Digest::kAbsent, false, 404, true},
      {"server down", LocalCopy::kDiffers, Digest::kServerDown, false, 0, true},
  };
  const std::string server_content = BinaryContent(200 * 1024 + 3, 1);
  const std::string older_content = BinaryContent(180 * 1024, 2);
  int index = 0;
  for (const IfChangedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "rules/r" + std::to_string(index) + ".bin";
    const std::string local = Local("r" + std::to_string(index++) + ".bin");
    std::string digest = Md5Hex(server_content);
    if (c.digest == Digest::kOfLocalFile) digest = Md5Hex(older_content);
    Serve(path, server_content, c.digest == Digest::kAbsent ? nullptr : digest.c_str());

    std::string local_before;
    if (c.local == LocalCopy::kSameAsServer) local_before = server_content;
    if (c.local == LocalCopy::kSameAsDigest || c.local == LocalCopy::kDiffers)
      local_before = older_content;
    if (c.local != LocalCopy::kMissing) WriteFileCreatingDirs(local, local_before);
    const FileIdentity before = IdentityOf(local);

    std::string url = BaseUrl() + "/" + path;
    if (c.digest == Digest::kServerDown) {
      url = "http://127.0.0.1:" + std::to_string(orvane_test::FreeLoopbackPort()) + "/" + path;
    }
    pauses_.clear();
    HttpResult result;
    EXPECT_TRUE(Service()->DownloadIfChanged(local, url, result, 0, 30000, false));

    if (c.expect_download) {
      EXPECT_TRUE(ReadFile(local) == server_content);
      if (c.local != LocalCopy::kMissing) {
        EXPECT_FALSE(IdentityOf(local) == before);
      }
    } else {
      EXPECT_TRUE(ReadFile(local) == local_before);
      EXPECT_TRUE(IdentityOf(local) == before);
    }
    // The pause follows a digest that arrived, and only that.
    const bool digest_fetched =
        c.local != LocalCopy::kMissing && c.expect_http_code == 0 && !c.expect_curl_error;
    EXPECT_EQ(pauses_, digest_fetched ? std::vector<uint32_t>{150} : std::vector<uint32_t>{});
    EXPECT_EQ(result.http_code, c.expect_http_code);
    EXPECT_EQ(result.curl_code != 0, c.expect_curl_error) << result.curl_code;
  }
}

// ---- NakedDownLoad

struct NakedCase {
  const char* name;
  bool right_digest;
  bool file_before;  // something lies at the destination before the call
  bool expect_ok;
};

TEST_F(HttpServiceNginxTest, NakedDownLoadKeepsOnlyAFileWithTheRightDigest) {
  const NakedCase cases[] = {
      {"right digest", true, false, true},
      {"wrong digest leaves no file", false, false, false},
      {"wrong digest leaves what lay there before", false, true, false},
  };
  const std::string content = BinaryContent(64 * 1024 + 5, 3);
  WriteFileCreatingDirs(proxy_root_ / "cache/p.so", content);
  const std::string url = "http://127.0.0.1/cache/p.so";
  for (const NakedCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    const std::string local = Local("naked.so");
    fs::remove(local);
    if (c.file_before) WriteFileCreatingDirs(local, "older");
    const std::string digest = c.right_digest ? Md5Hex(content) : Md5Hex(content + "x");

    HttpResult result;
    EXPECT_EQ(Service()->NakedDownLoad(local, url, result, proxy_.port(), digest, 30000),
              c.expect_ok);
    EXPECT_EQ(fs::exists(local), c.expect_ok || c.file_before);
    if (c.expect_ok) {
      EXPECT_TRUE(ReadFile(local) == content);
    } else if (c.file_before) {
      EXPECT_EQ(ReadFile(local), "older");
    }
    const std::string line = std::string("NakedDownLoad file ") +
                             (c.expect_ok ? "success: " : "failed: ") + url +
                             ", port: " + std::to_string(proxy_.port());
    EXPECT_EQ(log_.Count(orvane::kLogInfo, line), 1) << line;
  }
}

// ---- DownloadRedirectFile

enum class OnProxy { kNothing, kRightFile, kWrongFile };

struct RedirectCase {
  const char* name;
  bool proxy_configured;
  OnProxy on_proxy;
  bool on_server;  // the right file lies below the base URL
  bool expect_ok;
};

TEST_F(HttpServiceNginxTest, DownloadRedirectFileTriesTheProxyThenTheBaseUrl) {
  const RedirectCase cases[] = {
      // The file exists only on the proxy: success proves the proxy path.
      {"through the proxy", true, OnProxy::kRightFile, false, true},
      // The file exists only below the base URL.
      {"no proxy host configured", false, OnProxy::kRightFile, true, true},
      {"proxy serves a wrong file", true, OnProxy::kWrongFile, true, true},
      {"proxy lacks the file", true, OnProxy::kNothing, true, true},
      {"found nowhere", true, OnProxy::kWrongFile, false, false},
  };
  const std::string content = BinaryContent(300 * 1024 + 11, 4);
  int index = 0;
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "plugin" + std::to_string(index++) + ".so";
    RedirectFileInfo info;
    info.name = name;
    info.md5 = Md5Hex(content);
    info.proxyPath = "/cache/" + name;
    info.proxyPort = proxy_.port();
    info.redirectPath = "/download/win32/plugin/" + name;
    if (c.on_proxy == OnProxy::kRightFile)
      WriteFileCreatingDirs(proxy_root_ / info.proxyPath, content);
    if (c.on_proxy == OnProxy::kWrongFile) {
      WriteFileCreatingDirs(proxy_root_ / info.proxyPath, BinaryContent(content.size(), 5));
    }
    if (c.on_server) WriteFileCreatingDirs(server_root_ / info.redirectPath, content);
    proxy_host_ = c.proxy_configured ? "127.0.0.1" : "";
    const std::string local = Local(name);

    HttpResult result;
    EXPECT_EQ(Service()->DownloadRedirectFile(local, info, result, true), c.expect_ok);
    if (c.expect_ok) {
      EXPECT_TRUE(ReadFile(local) == content);
    } else {
      EXPECT_FALSE(fs::exists(local));
      EXPECT_EQ(result.http_code, 404);
    }
  }
}

TEST_F(HttpServiceNginxTest, DownloadRedirectFileKeepsAMatchingLocalCopy) {
  const std::string content = BinaryContent(40 * 1024, 6);
  RedirectFileInfo info;
  info.name = "kept.so";
  info.md5 = Md5Hex(content);
  info.proxyPath = "/cache/kept.so";
  info.proxyPort = proxy_.port();
  info.redirectPath = "/download/win32/plugin/kept.so";
  // Both servers serve something else, so any transfer would change the local copy.
  WriteFileCreatingDirs(proxy_root_ / info.proxyPath, "proxy copy");
  WriteFileCreatingDirs(server_root_ / info.redirectPath, "server copy");
  proxy_host_ = "127.0.0.1";
  const std::string local = Local("kept.so");
  WriteFileCreatingDirs(local, content);
  const FileIdentity before = IdentityOf(local);

  HttpResult result;
  EXPECT_TRUE(Service()->DownloadRedirectFile(local, info, result, true));
  EXPECT_TRUE(ReadFile(local) == content);
  EXPECT_TRUE(IdentityOf(local) == before);
  EXPECT_EQ(log_.Count(orvane::kLogInfo,
                       "Download redirect file, local file md5 check ok: /cache/kept.so"),
            1);

  // Without the local check the proxy is asked, and its copy does not match; the base URL
  // answers "not modified" to the newer local copy, which matches the digest: it stays.
  EXPECT_TRUE(Service()->DownloadRedirectFile(local, info, result, false));
  EXPECT_TRUE(ReadFile(local) == content);
  EXPECT_TRUE(IdentityOf(local) == before);
}

}  // namespace
