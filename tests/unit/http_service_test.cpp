/*
 * Unit tests for CHttpServiceImpl driven by a scripted FakeHttpClient that answers per URL and
 * records every request. The fixture registers a common service with a fixed library uuid and
 * builds a new service for each call. The service's base URL, proxy host, pause and clock are
 * lambdas over fixture fields, so a test steers them by assigning those fields, and every pause
 * advances the clock the time limits are measured against. Each case scripts answers, calls one
 * method, then checks the recorded calls (operation, URL, timeout, flags), the file left on disk,
 * the HttpResult and the recorded log lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common_service_impl.h"
#include "fixtures/fake_http_client.h"
#include "fixtures/file_helpers.h"
#include "fixtures/recording_log_service.h"
#include "fixtures/temp_dir.h"
#include "http_service_impl.h"
#include "orvane/log_service.h"
#include "zvt/algorithm_util.h"
#include "zvt/file_util.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace {

using orvane::kLogDebug;
using orvane::kLogError;
using orvane::kLogInfo;
using orvane::kLogWarning;
using orvane_test::FakeAnswer;
using orvane_test::FakeCall;
using orvane_test::FakeHttpClient;
using orvane_test::FakeOp;

// Scripted URLs are built from this same base, so they equal the URLs the service joins from its
// base URL.
constexpr char kBase[] = "http://127.0.0.1:18080";
constexpr char kProxyHost[] = "127.0.0.1:1080";
// The common service reports this as the library uuid, and the redirect lookup's post body carries
// it.
constexpr char kUuid[] = "0123456789abcdef0123456789abcdef";

// Hex MD5 of a buffer, used both to script the digests the fake serves and to build the md5 values
// the service compares downloads against.
std::string Md5Hex(const std::string& content) {
  return zvt::CAlgorithmUtil::toHex(zvt::CAlgorithmUtil::GetBufferHash(content, zvt::HASH_MD5));
}

using orvane_test::ReadFile;
using orvane_test::WriteFile;

// Fixture shared by the HttpServiceTest cases; its fields outlive every service a case creates, so
// the option lambdas that capture this stay valid.
class HttpServiceTest : public ::testing::Test {
 protected:
  // Runs before any service is built, because each service reads the registry and the record table
  // from its first call.
  void SetUp() override {
    ASSERT_TRUE(log_.installed());
    // The download record table belongs to the process, so records left by an earlier test would
    // otherwise show up in GetDownloadRecords.
    CHttpServiceImpl::ClearDownloadRecordsForTesting();
    CommonServiceOptions common;
    common.agent_root = dir_.path();
    common.library_uuid = [] { return std::string(kUuid); };
    // The service finds the common service through this registry; RegisterService returns 0 on
    // success.
    ASSERT_EQ(registry_.RegisterService(RefPtr<IService>(new CCommonServiceImpl(common))), 0);
  }
  // Only client_ is checked here; cases that give the service a FakeHttpClient of their own check
  // transfer_limit themselves where they need it.
  void TearDown() override {
    // Every request the service makes carries the stall limit.
    for (const FakeCall& call : client_.Calls()) {
      EXPECT_EQ(call.transfer_limit, 300) << call.url;
    }
  }

  // The lambdas read the fields when called, not when built, so changing base_url_ or proxy_host_
  // after Service() still takes effect on the next request.
  HttpServiceOptions Options() {
    HttpServiceOptions options;
    options.client = &client_;
    options.base_url = [this] { return base_url_; };
    options.proxy_host = [this] { return proxy_host_; };
    // Recording the pause and moving the clock together is what makes a 150 ms pause show both in
    // sleeps_ and as 150 ms less in the later timeouts.
    options.sleep_ms = [this](uint32_t ms) {
      sleeps_.push_back(ms);
      now_ms_ += ms;
    };
    options.now_ms = [this] { return now_ms_; };
    options.registry = &registry_;
    return options;
  }
  // A fresh instance per call; instances share state only through the process-wide download
  // records.
  RefPtr<CHttpServiceImpl> Service() {
    return RefPtr<CHttpServiceImpl>(new CHttpServiceImpl(Options()));
  }
  // Local destinations go under the temporary agent root, which is also the root the common
  // service reports.
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  orvane_test::ScopedRecordingLog log_;
  orvane_test::TempDir dir_;
  zvt::ServiceRegistry registry_;
  FakeHttpClient client_;
  std::string base_url_ = kBase;
  std::string proxy_host_;
  std::vector<uint32_t> sleeps_;
  int64_t now_ms_ = 1000000;  // the service's clock: moved by pauses and by tests
};

// ---- DownloadIfChanged

struct IfChangedCase {
  // One DownloadIfChanged scenario: the local copy, what the .md5 request yields, and whether a
  // download and the pause are expected.
  const char* name;
  bool local_exists;
  std::string local_content;
  bool digest_reachable;
  std::string digest;  // served as "<url>.md5"
  bool expect_download;
  // True only when a local copy exists and its digest arrived; a missing local file is downloaded
  // without asking for the digest.
  bool expect_pause;
};

// The service gets a 30000 ms limit and option 2; the remaining limit and the option are checked
// on the recorded download.
TEST_F(HttpServiceTest, DownloadIfChangedDownloadsOnlyWhenTheLocalCopyIsMissingOrDiffers) {
  const std::string server_content = "new rules";
  const IfChangedCase cases[] = {
      {"missing local file", false, "", true, Md5Hex(server_content), true, false},
      {"local file matches (digest with a line end)", true, server_content, true,
       Md5Hex(server_content) + "\r\n", false, true},
      {"local file differs", true, "old rules", true, Md5Hex(server_content), true, true},
      {"digest unreachable keeps the local copy", true, "old rules", false, "", false, false},
  };
  // Each case uses its own URL and local file, so answers and files from earlier cases cannot
  // decide a later one.
  int index = 0;
  for (const IfChangedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = std::string(kBase) + "/f" + std::to_string(index) + ".bin";
    const std::string local = Path("local" + std::to_string(index++) + ".bin");
    if (c.local_exists) WriteFile(local, c.local_content);
    // The file is always scripted, so whether it was fetched shows only in the download count,
    // never in a failed transfer.
    client_.Script(url, FakeAnswer::File(server_content));
    if (c.digest_reachable) {
      client_.Script(url + ".md5", FakeAnswer::Body(c.digest));
    } else {
      // A 404 with curl code 22 and detail 0; these codes are expected to reach the result even
      // though the call still returns true.
      client_.Script(url + ".md5", FakeAnswer::Failure(404, 22, 0));
    }
    sleeps_.clear();
    // The fake's call log accumulates across cases, so only the downloads added by this case are
    // counted.
    const size_t downloads_before = client_.CallsOf(FakeOp::kDownload).size();

    HttpResult result;
    // True in every case, including an unreachable digest where the local copy is simply kept.
    EXPECT_TRUE(Service()->DownloadIfChanged(local, url, result, 2, 30000, false));

    const std::vector<FakeCall> downloads = client_.CallsOf(FakeOp::kDownload);
    // ASSERT rather than EXPECT, because the branch below reads downloads.back().
    ASSERT_EQ(downloads.size() - downloads_before, c.expect_download ? 1u : 0u);
    if (c.expect_download) {
      const FakeCall& call = downloads.back();
      EXPECT_EQ(call.url, url);
      EXPECT_EQ(call.destination, local);
      // The caller's option reaches the download unchanged.
      EXPECT_EQ(call.option, 2);
      // What is left of the call's 30 s after the pause.
      EXPECT_EQ(call.timeout_ms, c.expect_pause ? 30000 - 150 : 30000);
      // A DownloadIfChanged download sets flag_a and flag_b and leaves flag_c clear.
      EXPECT_TRUE(call.flag_a && call.flag_b);
      EXPECT_FALSE(call.flag_c);
      EXPECT_EQ(ReadFile(local), server_content);
    } else {
      EXPECT_EQ(ReadFile(local), c.local_content);
    }
    // Example: "local file differs" fetches the digest, pauses 150 ms, then downloads with 30000 -
    // 150 = 29850 ms; "missing local file" neither fetches the digest nor pauses.
    EXPECT_EQ(sleeps_, c.expect_pause ? std::vector<uint32_t>{150} : std::vector<uint32_t>{});
    // The digest failure's codes are copied into the result although the call reports success.
    if (!c.digest_reachable) {
      EXPECT_EQ(result.http_code, 404);
      EXPECT_EQ(result.curl_code, 22);
    }
  }
  // The digest requests: 10 s, follow redirects, fail on an error status, recorded.
  for (const FakeCall& call : client_.CallsOf(FakeOp::kGet)) {
    // The digest request is capped at 10000 ms; with the 30000 ms limit here the cap decides.
    EXPECT_EQ(call.timeout_ms, 10000);
    EXPECT_TRUE(call.flag_a && call.flag_b && !call.flag_c);
    // The digest request carries the same option as the download, 2 here.
    EXPECT_EQ(call.option, 2);
    EXPECT_TRUE(call.has_callback);
  }
}

// ---- NakedDownLoad

struct NakedCase {
  // One NakedDownLoad scenario: the scripted answer, whether a file already lies at the
  // destination, and the outcome and info line expected.
  const char* name;
  FakeAnswer answer;
  bool file_before;  // a file lies at the destination before the call
  bool expect_ok;
  bool expect_file_after;
  // The single info line the call must log, success or failure, naming the URL and the port.
  const char* expect_line;
};

// Every case downloads to the same path with the digest of content, so a "tampered" answer never
// matches.
TEST_F(HttpServiceTest, NakedDownLoadKeepsOnlyAFileWithTheRightDigest) {
  const std::string content = "plugin bytes";
  const NakedCase cases[] = {
      {"digest matches", FakeAnswer::File(content), false, true, true,
       "NakedDownLoad file success: http://127.0.0.1:1080/p.dll, port: 1080"},
      {"digest mismatch leaves no file", FakeAnswer::File("tampered"), false, false, false,
       "NakedDownLoad file failed: http://127.0.0.1:1080/p.dll, port: 1080"},
      {"digest mismatch leaves an existing file alone", FakeAnswer::File("tampered"), true, false,
       true, "NakedDownLoad file failed: http://127.0.0.1:1080/p.dll, port: 1080"},
      {"transfer failure leaves an existing file alone", FakeAnswer::Failure(0, 28, 110), true,
       false, true, "NakedDownLoad file failed: http://127.0.0.1:1080/p.dll, port: 1080"},
  };
  for (const NakedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log lets Count(...) == 1 see only this case's line.
    orvane_test::RecordingLogService::Clear();
    const std::string local = Path("naked.dll");
    // Without this write the destination is absent, because the previous case removes it at the
    // end of its iteration.
    if (c.file_before) WriteFile(local, "older");
    const std::string url = "http://127.0.0.1:1080/p.dll";
    // Each case scripts the same URL again with its own answer.
    client_.Script(url, c.answer);
    HttpResult result;
    EXPECT_EQ(Service()->NakedDownLoad(local, url, result, 1080, Md5Hex(content), 7000),
              c.expect_ok);
    // A refused file is never left behind: with nothing there before, nothing is there after; an
    // existing file stays.
    EXPECT_EQ(zvt::CFileUtil::IsFile(local), c.expect_file_after);
    if (c.file_before && !c.expect_ok) {
      EXPECT_EQ(ReadFile(local), "older");
    }
    EXPECT_EQ(log_.Count(kLogInfo, c.expect_line), 1);
    // Failure(0, 28, 110) is expected to come back as curl code 28 and detail 110 in the result.
    if (!c.answer.ok) {
      EXPECT_EQ(result.curl_code, c.answer.curl_code);
      EXPECT_EQ(result.detail, c.answer.detail);
    }
    // The last recorded call is the naked download itself: an address download on port 1080 with
    // the caller's 7000 ms and no proxy or interface address.
    const FakeCall call = client_.Calls().back();
    EXPECT_EQ(call.op, FakeOp::kDownloadFromAddress);
    EXPECT_EQ(call.port, 1080);
    EXPECT_EQ(call.timeout_ms, 7000);
    EXPECT_EQ(call.destination, local);
    EXPECT_EQ(call.option, 0);
    EXPECT_EQ(call.option_reserved, 0);
    EXPECT_TRUE(call.proxy.empty() && call.interface_address.empty());
    // Removed so the next case's file_before alone decides what lies at the destination.
    zvt::CFileUtil::RemoveFile(local);
  }
}

// ---- RequestMultiFileRedirectInfo

RedirectInfoRequest LookupRequest() {
  // One main file, two plugins and three support entries; the post body places the main file and
  // plugins under the plugin directory and the supports under third_party.
  RedirectInfoRequest request;
  request.mainFile.name = "zazo.dll";
  request.pluginFiles.resize(2);
  request.pluginFiles[0].name = "p1.dll";
  request.pluginFiles[1].name = "p2.dll";
  // The same support file is listed twice: two plugins need it.
  request.supportFiles.resize(3);
  request.supportFiles[0].name = "s.dll";
  request.supportFiles[1].name = "s.dll";
  request.supportFiles[2].name = "t.dll";
  return request;
}

// "1" for each entry that received a digest: main | plugins | supports.
std::string FillState(const RedirectInfoRequest& request) {
  // Example: "1|10|111" means the main file, p1 and all three supports got a digest and p2 did
  // not.
  std::string state = request.mainFile.md5.empty() ? "0" : "1";
  state += "|";
  for (const RedirectFileInfo& entry : request.pluginFiles) state += entry.md5.empty() ? "0" : "1";
  state += "|";
  for (const RedirectFileInfo& entry : request.supportFiles) {
    state += entry.md5.empty() ? "0" : "1";
  }
  return state;
}

// Builds one data element with no escaping; callers that want a control character in the path
// write it already JSON-escaped, as "\\n", and the parser turns it into the character.
std::string Element(const std::string& redirect_path, const std::string& md5) {
  return R"({"redirectPath":")" + redirect_path + R"(","md5":")" + md5 + R"("})";
}

// The code is inserted as given, so Answer(elements, "\"1\"") yields a string code. Example:
// Answer({e1, e2}) gives {"code":1,"data":[e1,e2]}.
std::string Answer(const std::vector<std::string>& elements, const std::string& code = "1") {
  std::string data;
  for (const std::string& element : elements) data += (data.empty() ? "" : ",") + element;
  return R"({"code":)" + code + R"(,"data":[)" + data + "]}";
}

// One element per distinct file in request order; s.dll is named once though listed twice in the
// request, and both of its entries still get filled.
const std::vector<std::string> kAllElements = {
    Element("d/plugin/zazo.dll", "aa"),   Element("d/plugin/p1.dll", "b1"),
    Element("d/plugin/p2.dll", "b2"),     Element("d/third_party/s.dll", "c1"),
    Element("d/third_party/t.dll", "c2"),
};

// One answer to the lookup post, with the warnings and fill state it must leave.
struct RedirectCase {
  const char* name;
  bool post_ok;
  std::string answer;
  bool expect_ok;
  // Compared in order against every warning logged, so an extra warning fails the case too.
  std::vector<std::string> expect_warnings;
  // In FillState's form.
  std::string expect_fill;
};

// The elements are checked in the order they arrive; a bad element stops the loop, so entries
// after it stay without a digest.
TEST_F(HttpServiceTest, RedirectLookupAnswersAreCheckedAsTheyArrive) {
  // Logged when the loop ends with an entry still lacking a digest.
  const std::string incomplete = "RequestMultiFileRedirectInfo get incomplete file info";
  std::vector<std::string> with_unknown = kAllElements;
  // Inserted at index 2, after main and p1 and before p2, so "1|10|000" shows the loop stopped
  // there.
  with_unknown.insert(with_unknown.begin() + 2, Element("d/plugin/other.dll", "ff"));
  std::vector<std::string> without_p2 = kAllElements;
  // Index 2 is p2, so every other entry is filled and only p2 stays empty.
  without_p2.erase(without_p2.begin() + 2);
  std::vector<std::string> support_twice = kAllElements;
  // An extra s.dll element after the list is complete: every entry is filled ("1|11|111"), yet the
  // answer still counts as incomplete.
  support_twice.push_back(Element("d/third_party/s.dll", "c1"));
  std::vector<std::string> missing_path = kAllElements;
  // Index 1 is p1, and the warning carries that index (": 1"); only the main file, before it, is
  // filled.
  missing_path[1] = R"({"md5":"b1"})";
  std::vector<std::string> missing_md5 = kAllElements;
  // Index 3 is the first support. An absent md5 key stops the loop with its own warning, unlike an
  // empty md5 value, which logs only the incomplete line.
  missing_md5[3] = R"({"redirectPath":"d/third_party/s.dll"})";
  std::vector<std::string> no_slash = kAllElements;
  // Index 4 is t.dll; a path without '/' is reported as unknown.
  no_slash[4] = Element("t.dll", "c2");
  std::vector<std::string> plugin_twice = kAllElements;
  // p2's element is replaced by a second p1, so the element count is still five but p2 is never
  // filled.
  plugin_twice[2] = Element("d/plugin/p1.dll", "b1");
  std::vector<std::string> empty_md5 = kAllElements;
  // The value is present but empty; t.dll is left without a digest and no per-element warning is
  // logged.
  empty_md5[4] = Element("d/third_party/t.dll", "");

  const RedirectCase cases[] = {
      {"code 1 fills everything, the duplicate support name twice",
       true,
       Answer(kAllElements),
       true,
       {},
       "1|11|111"},
      {"code 0 is a failure",
       true,
       Answer(kAllElements, "0"),
       false,
       {"RequestMultiFileRedirectInfo request multiple file redirect info fail for zazo.dll, code "
        "is 0"},
       "0|00|000"},
      {"code as text",
       true,
       Answer(kAllElements, "\"1\""),
       false,
       {"RequestMultiFileRedirectInfo no code or code type is not Int"},
       "0|00|000"},
      {"no code",
       true,
       R"({"data":[]})",
       false,
       {"RequestMultiFileRedirectInfo no code or code type is not Int"},
       "0|00|000"},
      {"data not an array",
       true,
       R"({"code":1,"data":{}})",
       false,
       {"RequestMultiFileRedirectInfo no data or data type is not Array"},
       "0|00|000"},
      {"missing redirectPath ends the loop",
       true,
       Answer(missing_path),
       false,
       {"RequestMultiFileRedirectInfo (zazo.dll) file redirectpath is empty: 1", incomplete},
       "1|00|000"},
      {"missing md5 ends the loop",
       true,
       Answer(missing_md5),
       false,
       {"RequestMultiFileRedirectInfo (zazo.dll) file md5 is empty: 3", incomplete},
       "1|11|000"},
      {"no '/' in redirectPath ends the loop",
       true,
       Answer(no_slash),
       false,
       {"RequestMultiFileRedirectInfo get unknown file info: t.dll", incomplete},
       "1|11|110"},
      {"unknown element ends the loop",
       true,
       Answer(with_unknown),
       false,
       {"RequestMultiFileRedirectInfo get unknown file info: d/plugin/other.dll", incomplete},
       "1|10|000"},
      {"duplicate support element counts past the list",
       true,
       Answer(support_twice),
       false,
       {incomplete},
       "1|11|111"},
      {"incomplete answer", true, Answer(without_p2), false, {incomplete}, "1|10|111"},
      // The counts balance in both, but an entry is left without a digest.
      {"a plugin named twice, another never",
       true,
       Answer(plugin_twice),
       false,
       {incomplete},
       "1|10|111"},
      {"an empty md5", true, Answer(empty_md5), false, {incomplete}, "1|11|110"},
      {"byte-order mark in front",
       true,
       "\xEF\xBB\xBF" + Answer(kAllElements),
       true,
       {},
       "1|11|111"},
      {"invalid JSON",
       true,
       R"({"code":1,"data":[)",
       false,
       {"RequestMultiFileRedirectInfo Parse zazo_files return json string error!"},
       "0|00|000"},
      {"root not an object",
       true,
       "[1,2]",
       false,
       {"RequestMultiFileRedirectInfo no code or code type is not Int"},
       "0|00|000"},
      {"empty answer",
       true,
       "",
       false,
       {"RequestMultiFileRedirectInfo request zazo_files error, httpcode: 200, curlcode: 0"},
       "0|00|000"},
      {"post fails",
       false,
       "",
       false,
       {"RequestMultiFileRedirectInfo request zazo_files error, httpcode: 503, curlcode: 22"},
       "0|00|000"},
  };
  // Every lookup posts to this fixed path below the base URL.
  const std::string url = std::string(kBase) + "/file_policy/zazo_files";
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    // A failed post is Failure(503, 22, 5), whose codes the case expects in the result.
    client_.Script(url, c.post_ok ? FakeAnswer::Body(c.answer) : FakeAnswer::Failure(503, 22, 5));
    RedirectInfoRequest request = LookupRequest();
    HttpResult result;
    // LookupRequest() is rebuilt each case, so FillState sees only this answer's effect.
    EXPECT_EQ(Service()->RequestMultiFileRedirectInfo(request, result), c.expect_ok);
    EXPECT_EQ(FillState(request), c.expect_fill);
    std::vector<std::string> warnings;
    // Only warnings are compared; debug and info lines, such as the logged request body, are
    // ignored.
    for (const orvane_test::LogLine& line : log_.Lines()) {
      if (line.level == kLogWarning) warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings, c.expect_warnings);
    if (!c.post_ok) {
      EXPECT_EQ(result.http_code, 503);
      EXPECT_EQ(result.curl_code, 22);
      EXPECT_EQ(result.detail, 5);
    }
  }
}

// Besides the md5, an element may carry proxyPath and proxyPort, and the redirectPath is stored as
// given, including a leading slash.
TEST_F(HttpServiceTest, RedirectLookupPostsTheFileListAndFillsEveryField) {
  const std::string url = std::string(kBase) + "/file_policy/zazo_files";
  std::vector<std::string> elements = kAllElements;
  elements[1] = R"({"redirectPath":"/d/plugin/p1.dll","md5":"b1","proxyPath":"/px/p1.dll",)"
                R"("proxyPort":8443})";
  client_.Script(url, FakeAnswer::Body(Answer(elements)));
  RedirectInfoRequest request = LookupRequest();
  HttpResult result;
  ASSERT_TRUE(Service()->RequestMultiFileRedirectInfo(request, result));

  // The lookup is a post with a 10000 ms timeout and a progress callback.
  const FakeCall call = client_.Calls().back();
  EXPECT_EQ(call.op, FakeOp::kPost);
  EXPECT_EQ(call.timeout_ms, 10000);
  EXPECT_TRUE(call.has_callback);
  // The uuid, then the paths in request order (main, plugins, supports), duplicates kept, each
  // under download/Quellon/Rera/win32 with no leading slash.
  const std::string expected_body =
      std::string(R"({"uuid":")") + kUuid +
      R"(","filePaths":["download/Quellon/Rera/win32/plugin/zazo.dll",)"
      R"("download/Quellon/Rera/win32/plugin/p1.dll","download/Quellon/Rera/win32/plugin/p2.dll",)"
      R"("download/Quellon/Rera/win32/third_party/s.dll",)"
      R"("download/Quellon/Rera/win32/third_party/s.dll",)"
      R"("download/Quellon/Rera/win32/third_party/t.dll"]})";
  EXPECT_EQ(call.body, expected_body);
  // The same body is logged at debug level.
  EXPECT_EQ(log_.Count(kLogDebug, "zazo_files request info: " + expected_body), 1);

  const RedirectFileInfo& p1 = request.pluginFiles[0];
  EXPECT_EQ(p1.md5, "b1");
  EXPECT_EQ(p1.redirectPath, "/d/plugin/p1.dll");
  EXPECT_EQ(p1.proxyPath, "/px/p1.dll");
  EXPECT_EQ(p1.proxyPort, 8443);
  // The second s.dll entry is filled from the single s.dll element, like the first.
  EXPECT_EQ(request.supportFiles[1].redirectPath, "d/third_party/s.dll");
  EXPECT_EQ(request.supportFiles[1].md5, "c1");

  // Without a main name nothing is asked.
  RedirectInfoRequest unnamed;
  // With an empty main file name the call returns false before any request is recorded.
  const size_t calls = client_.Calls().size();
  EXPECT_FALSE(Service()->RequestMultiFileRedirectInfo(unnamed, result));
  EXPECT_EQ(client_.Calls().size(), calls);
}

// ---- DownloadRedirectFile

// ---- What a download may leave behind

struct VerifiedCase {
  // One download path under test and what the server delivers for it.
  const char* name;
  // Receives the service, the local path and the result, and returns what the download method
  // returned.
  std::function<bool(CHttpServiceImpl&, const std::string& local, HttpResult&)> call;
  std::string served;  // what the server delivers for the file
  bool expect_ok;
};

// Where the server told a digest (the .md5 file, the redirect lookup's md5), a file that does
// not match it never replaces the installed one.
TEST_F(HttpServiceTest, DownloadsInstallOnlyAFileWithTheDigestTheServerGave) {
  // The digest both the .md5 file and the redirect info name; "tampered" never matches it.
  const std::string wanted = "plugin v2";
  const std::string url = std::string(kBase) + "/d/plugin/p.so";
  const std::string proxy_url = std::string("http://") + kProxyHost + "/px/p.so";
  // Set so that with_proxy tries the proxy leg first.
  proxy_host_ = kProxyHost;
  // Without a proxyPath the redirect download goes straight to the base URL even with a proxy host
  // set.
  RedirectFileInfo base_only;
  base_only.md5 = Md5Hex(wanted);
  base_only.redirectPath = "/d/plugin/p.so";
  RedirectFileInfo with_proxy = base_only;
  with_proxy.proxyPath = "/px/p.so";
  with_proxy.proxyPort = 1080;
  auto if_changed = [&](CHttpServiceImpl& service, const std::string& local, HttpResult& result) {
    return service.DownloadIfChanged(local, url, result, 0, 30000, false);
  };
  // Identical to if_changed except that the last argument is true.
  auto if_changed_conditional = [&](CHttpServiceImpl& service, const std::string& local,
                                    HttpResult& result) {
    return service.DownloadIfChanged(local, url, result, 0, 30000, true);
  };
  auto redirect_base = [&](CHttpServiceImpl& service, const std::string& local,
                           HttpResult& result) {
    return service.DownloadRedirectFile(local, base_only, result, false);
  };
  auto redirect_both = [&](CHttpServiceImpl& service, const std::string& local,
                           HttpResult& result) {
    return service.DownloadRedirectFile(local, with_proxy, result, true);
  };
  auto naked = [&](CHttpServiceImpl& service, const std::string& local, HttpResult& result) {
    // The naked download gets the expected digest directly instead of fetching it.
    return service.NakedDownLoad(local, proxy_url, result, 1080, Md5Hex(wanted), 30000);
  };
  const VerifiedCase cases[] = {
      {"if changed, right file", if_changed, wanted, true},
      {"if changed, wrong file", if_changed, "tampered", false},
      {"if changed (conditional), wrong file", if_changed_conditional, "tampered", false},
      {"redirect base URL, right file", redirect_base, wanted, true},
      {"redirect base URL, wrong file", redirect_base, "tampered", false},
      {"redirect proxy then base URL, both wrong", redirect_both, "tampered", false},
      {"naked, right file", naked, wanted, true},
      {"naked, wrong file", naked, "tampered", false},
  };
  for (const VerifiedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = Path("p.so");
    // Every case starts with "plugin v1" installed, so a refused download must leave exactly that.
    WriteFile(local, "plugin v1");
    // Both the base URL and the proxy deliver the case's content, and the .md5 file always names
    // the wanted digest, so only the delivered bytes decide.
    client_.Script(url, FakeAnswer::File(c.served));
    client_.Script(proxy_url, FakeAnswer::File(c.served));
    client_.Script(url + ".md5", FakeAnswer::Body(Md5Hex(wanted)));
    HttpResult result;
    RefPtr<CHttpServiceImpl> service = Service();
    EXPECT_EQ(c.call(*service, local, result), c.expect_ok);
    EXPECT_EQ(ReadFile(local), c.expect_ok ? wanted : std::string("plugin v1"));
    if (!c.expect_ok) {
      // A refusal reports the fake's kVerifyRefused code, so the failure comes from the digest
      // check and not from a transfer error.
      EXPECT_EQ(result.curl_code, FakeHttpClient::kVerifyRefused);
    }
    // Every file download of these paths carried the check.
    for (const FakeCall& call : client_.Calls()) {
      // Gets and posts, such as the .md5 fetch, are not file downloads and need not carry the
      // check.
      if (call.op != FakeOp::kGet && call.op != FakeOp::kPost) {
        EXPECT_TRUE(call.has_verify) << call.url;
      }
    }
  }
}

// One time-limit scenario: the call, the simulated cost of each URL, and the timeout each recorded
// request must carry.
struct TimeCase {
  const char* name;
  std::function<bool(CHttpServiceImpl&, HttpResult&)> call;
  std::map<std::string, int64_t> cost_ms;  // how long the request for a URL takes
  std::vector<int32_t> expect_timeouts;    // of each request, in order
  bool expect_ok;
};

// The time limit bounds the whole call (digest fetch, pause and download; both legs of a
// redirect download), and 0 means the ceiling, not "forever".
TEST_F(HttpServiceTest, TimeLimitsBoundTheWholeCall) {
  // The redirect case joins "/r.bin" with the base URL, so it downloads from this same URL.
  const std::string url = std::string(kBase) + "/r.bin";
  const std::string proxy_url = std::string("http://") + kProxyHost + "/px/r.bin";
  const std::string content = "rules";
  proxy_host_ = kProxyHost;
  RedirectFileInfo info;
  info.md5 = Md5Hex(content);
  info.redirectPath = "/r.bin";
  info.proxyPath = "/px/r.bin";
  info.proxyPort = 1080;
  const std::string local = Path("r.bin");
  // Builds a DownloadIfChanged call with the given limit; timeout is captured by value because the
  // parameter is gone once the returned lambda runs.
  auto if_changed = [&](int32_t timeout) {
    return [&, timeout](CHttpServiceImpl& service, HttpResult& result) {
      return service.DownloadIfChanged(local, url, result, 0, timeout, false);
    };
  };
  // Shared by the get and post cases, which must store their body somewhere.
  std::string response;
  // Worked numbers: with 8000 ms, a digest costing 3000 and the 150 ms pause leave 8000 - 3000 -
  // 150 = 4850 for the download; a digest costing all 8000 leaves nothing, so no download is made;
  // with 0 the digest gets its 10000 cap and the download 600000 - 150 = 599850.
  const TimeCase cases[] = {
      {"if changed: the digest and the pause come off the limit",
       if_changed(8000),
       {{url + ".md5", 3000}},
       {8000, 8000 - 3000 - 150},
       true},
      {"if changed: a digest that took all the time leaves none to download",
       if_changed(8000),
       {{url + ".md5", 8000}},
       {8000},
       false},
      {"if changed: 0 is the ceiling", if_changed(0), {}, {10000, 600000 - 150}, true},
      {"redirect download: the proxy leg's time comes off the base URL's",
       [&](CHttpServiceImpl& service, HttpResult& result) {
         // No time argument: the redirect download gets 60000 ms in all. The proxy leg fails with
         // curl 28 after costing 45000 ms, which leaves 15000 for the base URL, which succeeds.
         return service.DownloadRedirectFile(local, info, result, false);
       },
       {{proxy_url, 45000}},
       {60000, 15000},
       true},
      {"download file: 0 is the ceiling",
       [&](CHttpServiceImpl& service, HttpResult& result) {
         // A limit of 0 becomes the 600000 ms ceiling.
         return service.DownloadFile(local, url, result, 0, 0, false, true, true);
       },
       {},
       {600000},
       true},
      {"direct download: a negative limit is the ceiling",
       [&](CHttpServiceImpl& service, HttpResult& result) {
         // -1 is treated like 0: the 600000 ms ceiling.
         return service.DownloadFileDirect(local, url, result, 0, -1, false, true, true);
       },
       {},
       {600000},
       true},
      {"naked download: 0 is the ceiling",
       [&](CHttpServiceImpl& service, HttpResult& result) {
         return service.NakedDownLoad(local, proxy_url, result, 1080, Md5Hex(content), 0);
       },
       {},
       {600000},
       true},
      {"get: 0 is the ceiling",
       [&](CHttpServiceImpl& service, HttpResult& result) {
         return service.HttpGet(url, response, result, 0, 0, false, true, true);
       },
       {},
       {600000},
       true},
      {"post: 0 is the ceiling",
       [&](CHttpServiceImpl& service, HttpResult& result) {
         return service.HttpPost(url, "{}", response, result, 0, true);
       },
       {},
       {600000},
       true},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of the case's own, so its call list holds only this case's requests and their
    // timeouts.
    FakeHttpClient client;
    client.Script(url, FakeAnswer::File(content));
    client.Script(url + ".md5", FakeAnswer::Body(Md5Hex(content)));
    // The proxy fails with curl 28 by default, which pushes the redirect case on to the base URL.
    client.Script(proxy_url, FakeAnswer::Failure(0, 28));
    // Only the naked case downloads from the proxy alone, so it scripts the proxy URL again to
    // serve the file.
    if (std::string(c.name).rfind("naked", 0) == 0) {
      client.Script(proxy_url, FakeAnswer::File(content));
    }
    // Whenever the fake sees a request for a listed URL, the clock moves on by its cost, as if the
    // request had taken that long.
    client.SetHook([this, &c](const HttpRequestInfo& request) {
      auto it = c.cost_ms.find(request.url);
      if (it != c.cost_ms.end()) now_ms_ += it->second;
    });
    // Differs from the served "rules", so DownloadIfChanged finds the digest different and
    // downloads.
    WriteFile(local, "older rules");
    HttpServiceOptions options = Options();
    options.client = &client;
    HttpResult result;
    EXPECT_EQ(c.call(*RefPtr<CHttpServiceImpl>(new CHttpServiceImpl(options)), result),
              c.expect_ok);
    std::vector<int32_t> timeouts;
    for (const FakeCall& call : client.Calls()) timeouts.push_back(call.timeout_ms);
    EXPECT_EQ(timeouts, c.expect_timeouts);
    if (!c.expect_ok) {
      // The case that ran out of time reports 28, libcurl's timeout code.
      EXPECT_EQ(result.curl_code, 28);
    }
  }
}

// One call that logs server-supplied text, and the line it must produce.
struct ForgeCase {
  const char* name;
  std::function<void(CHttpServiceImpl&)> call;
  std::string expect_line;  // the quoted line, as logged
};

// Text from the update server (and URLs built from it) cannot break a log line or forge one.
TEST_F(HttpServiceTest, ServerTextIsQuotedInTheLog) {
  const std::string lookup_url = std::string(kBase) + "/file_policy/zazo_files";
  // Looks like a log line of its own if a newline were written before it unquoted.
  const std::string forged = "2026-12-13 12:00:00 [2] forged line";
  // Returns a call that scripts the lookup URL with the given answer and runs the lookup; answer
  // is captured by value so each case keeps its own text.
  auto lookup = [&](const std::string& answer) {
    return [&, answer](CHttpServiceImpl& service) {
      client_.Script(lookup_url, FakeAnswer::Body(answer));
      RedirectInfoRequest request;
      request.mainFile.name = "zazo.dll";
      HttpResult result;
      service.RequestMultiFileRedirectInfo(request, result);
    };
  };
  const ForgeCase cases[] = {
      {"redirect path without a slash", lookup(Answer({Element("zazo.dll\\n" + forged, "aa")})),
       "RequestMultiFileRedirectInfo get unknown file info: zazo.dll\\x0A" + forged},
      {"redirect path naming no entry", lookup(Answer({Element("d/x.dll\\r\\n" + forged, "aa")})),
       "RequestMultiFileRedirectInfo get unknown file info: d/x.dll\\x0D\\x0A" + forged},
      {"answer text", lookup("nonsense\n" + forged),
       "zazo_files return info: nonsense\\x0A" + forged},
      {"answer text past the quote limit", lookup(std::string(300, 'a')),
       "zazo_files return info: " + std::string(256, 'a') + " ... (300 bytes)"},
      {"proxy path in a naked download",
       [&](CHttpServiceImpl& service) {
         // The URL itself holds a raw newline; the digest "aa" cannot match, so the failure line
         // is the one logged.
         HttpResult result;
         service.NakedDownLoad(Path("n.dll"), "http://127.0.0.1:1080/p\n" + forged, result, 1080,
                               "aa", 1000);
       },
       "NakedDownLoad file failed: http://127.0.0.1:1080/p\\x0A" + forged + ", port: 1080"},
  };
  for (const ForgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    c.call(*Service());
    bool found = false;
    for (const orvane_test::LogLine& line : log_.Lines()) {
      // No logged line of the call may contain a CR or LF, whichever line matched.
      EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
      if (line.text == c.expect_line) found = true;
    }
    EXPECT_TRUE(found) << c.expect_line;
  }
}

// One proxy configuration for DownloadRedirectFile and the operations and URLs it must produce, in
// order.
struct RedirectDownloadCase {
  const char* name;
  std::string proxy_host;
  std::string proxy_path;
  FakeAnswer proxy_answer;
  std::vector<FakeOp> expect_ops;
  std::vector<std::string> expect_urls;
};

// Every case must end with the file installed; only the route differs.
TEST_F(HttpServiceTest, RedirectDownloadTriesTheProxyFirstOnlyWhenOneIsConfigured) {
  const std::string content = "support library";
  const std::string proxy_url = std::string("http://") + kProxyHost + "/px/s.dll";
  const std::string base_url = std::string(kBase) + "/d/third_party/s.dll";
  // A proxy leg happens only with both a proxy host and a proxy path; a failed or wrong proxy file
  // falls back to the base URL.
  const RedirectDownloadCase cases[] = {
      {"proxy path and host: the proxy serves it",
       kProxyHost,
       "/px/s.dll",
       FakeAnswer::File(content),
       {FakeOp::kDownloadFromAddress},
       {proxy_url}},
      {"proxy path without '/' is joined with one",
       kProxyHost,
       "px/s.dll",
       FakeAnswer::File(content),
       {FakeOp::kDownloadFromAddress},
       {proxy_url}},
      {"proxy path but no proxy host: straight to the update server",
       "",
       "/px/s.dll",
       FakeAnswer::File(content),
       {FakeOp::kDownload},
       {base_url}},
      {"proxy host but no proxy path",
       kProxyHost,
       "",
       FakeAnswer::File(content),
       {FakeOp::kDownload},
       {base_url}},
      {"proxy transfer fails: falls back",
       kProxyHost,
       "/px/s.dll",
       FakeAnswer::Failure(0, 7),
       {FakeOp::kDownloadFromAddress, FakeOp::kDownload},
       {proxy_url, base_url}},
      {"proxy serves a wrong file: falls back",
       kProxyHost,
       "/px/s.dll",
       FakeAnswer::File("wrong"),
       {FakeOp::kDownloadFromAddress, FakeOp::kDownload},
       {proxy_url, base_url}},
  };
  for (const RedirectDownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient client;
    HttpServiceOptions options = Options();
    options.client = &client;
    // Overrides the fixture's proxy host for this case; c outlives the service, which is used only
    // inside this iteration.
    options.proxy_host = [&c] { return c.proxy_host; };
    client.Script(proxy_url, c.proxy_answer);
    client.Script(base_url, FakeAnswer::File(content));
    RedirectFileInfo info;
    info.name = "s.dll";
    info.md5 = Md5Hex(content);
    info.proxyPath = c.proxy_path;
    info.proxyPort = 1080;
    // Without a leading slash it is still joined with one, giving base_url.
    info.redirectPath = "d/third_party/s.dll";
    const std::string local = Path("s.dll");
    HttpResult result;
    EXPECT_TRUE(RefPtr<CHttpServiceImpl>(new CHttpServiceImpl(options))
                    ->DownloadRedirectFile(local, info, result, false));
    EXPECT_EQ(ReadFile(local), content);
    std::vector<FakeOp> ops;
    std::vector<std::string> urls;
    for (const FakeCall& call : client.Calls()) {
      ops.push_back(call.op);
      urls.push_back(call.url);
      // Each leg gets the full 60000 ms here because no request advances the clock.
      EXPECT_EQ(call.timeout_ms, 60000);
      EXPECT_EQ(call.transfer_limit, 300);
      if (call.op == FakeOp::kDownloadFromAddress) {
        EXPECT_EQ(call.port, 1080);
      }
      if (call.op == FakeOp::kDownload) {
        // The base URL leg sets all three flags and option 0, unlike DownloadIfChanged, which
        // leaves flag_c clear.
        EXPECT_TRUE(call.flag_a && call.flag_b && call.flag_c);
        EXPECT_EQ(call.option, 0);
      }
    }
    EXPECT_EQ(ops, c.expect_ops);
    EXPECT_EQ(urls, c.expect_urls);
    // Removed so the next case cannot find a matching local copy.
    zvt::CFileUtil::RemoveFile(local);
  }
}

// With the check on and a matching local copy, no request is made at all.
TEST_F(HttpServiceTest, RedirectDownloadKeepsAMatchingLocalFileWhenAskedToCheck) {
  const std::string local = Path("s.dll");
  WriteFile(local, "current");
  RedirectFileInfo info;
  // The digest of the current local content, so the check passes.
  info.md5 = Md5Hex("current");
  info.redirectPath = "d/third_party/s.dll";
  HttpResult result;
  EXPECT_TRUE(Service()->DownloadRedirectFile(local, info, result, true));
  EXPECT_TRUE(client_.Calls().empty());
  EXPECT_EQ(
      log_.Count(kLogInfo, "Download redirect file, local file md5 check ok: d/third_party/s.dll"),
      1);

  // A stale local copy is fetched again; without the check even a matching one is.
  info.md5 = Md5Hex("newer");
  client_.Script(std::string(kBase) + "/d/third_party/s.dll", FakeAnswer::File("newer"));
  // The local copy is now stale against the new digest, so it is downloaded.
  EXPECT_TRUE(Service()->DownloadRedirectFile(local, info, result, true));
  // The local copy now matches, but without the check it is downloaded again, making two downloads
  // in all.
  EXPECT_TRUE(Service()->DownloadRedirectFile(local, info, result, false));
  EXPECT_EQ(client_.CallsOf(FakeOp::kDownload).size(), 2u);
}

// With an empty base URL every operation still returns without a server to talk to.
TEST_F(HttpServiceTest, WithoutABaseUrlRequestsFailCleanly) {
  base_url_.clear();
  RefPtr<CHttpServiceImpl> service = Service();
  // The download URL is then the path alone.
  EXPECT_EQ(service->GetDownloadUrl(true), "/download/Quellon/Rera/win32/plugin");
  RedirectFileInfo info;
  info.md5 = Md5Hex("x");
  info.redirectPath = "d/x.dll";
  HttpResult result;
  EXPECT_FALSE(service->DownloadRedirectFile(Path("x.dll"), info, result, false));
  // JoinUrl("", "d/x.dll") gives "/d/x.dll", a URL without a host, and the call fails with curl
  // code 7.
  EXPECT_EQ(result.curl_code, 7);
  std::string response;
  EXPECT_FALSE(service->HttpPost("/update", "{}", response, result, 1000, true));
  RedirectInfoRequest request = LookupRequest();
  EXPECT_FALSE(service->RequestMultiFileRedirectInfo(request, result));
  // An empty redirect path leaves the URL empty.
  info.redirectPath.clear();
  EXPECT_FALSE(service->DownloadRedirectFile(Path("x.dll"), info, result, false));
  // JoinUrl with an empty path gives "" whatever the base, and that empty URL is what the client
  // receives.
  EXPECT_EQ(client_.Calls().back().url, "");
}

TEST_F(HttpServiceTest, DownloadUrlsAndJoins) {
  RefPtr<CHttpServiceImpl> service = Service();
  EXPECT_EQ(service->GetDownloadUrl(false), std::string(kBase) + "/download/Quellon/Rera/win32");
  EXPECT_EQ(service->GetDownloadUrl(true),
            std::string(kBase) + "/download/Quellon/Rera/win32/plugin");
  const struct {
    const char* base;
    const char* path;
    const char* joined;
  } joins[] = {{"http://h", "/a/b", "http://h/a/b"},
               {"http://h", "a/b", "http://h/a/b"},
               {"http://h", "", ""},
               {"", "a", "/a"}};
  // Joining puts exactly one '/' between base and path; an empty path gives ""; an empty base
  // gives the path with a leading '/'.
  for (const auto& j : joins) EXPECT_EQ(CHttpServiceImpl::JoinUrl(j.base, j.path), j.joined);
}

// ---- Requests of the plain operations

TEST_F(HttpServiceTest, GetAndPostBuildTheirRequestsAndReturnTheBody) {
  RefPtr<CHttpServiceImpl> service = Service();
  const std::string url = std::string(kBase) + "/doc";
  client_.Script(url, FakeAnswer::Body("hello"));
  std::string response;
  HttpResult result;
  // Option 9 reaches the client as 1, and the three booleans arrive as flag_c, flag_a and flag_b:
  // true, false, true.
  ASSERT_TRUE(service->HttpGet(url, response, result, 9, 4000, true, false, true));
  EXPECT_EQ(response, "hello");
  FakeCall call = client_.Calls().back();
  EXPECT_EQ(call.op, FakeOp::kGet);
  EXPECT_EQ(call.option, 1);
  EXPECT_EQ(call.timeout_ms, 4000);
  EXPECT_TRUE(!call.flag_a && call.flag_b && call.flag_c);
  EXPECT_TRUE(call.destination.empty());

  response.clear();
  // With its last argument false, this post carries no callback and sets only flag_a.
  ASSERT_TRUE(service->HttpPost(url, "{\"a\":1}", response, result, 3000, false));
  EXPECT_EQ(response, "hello");
  call = client_.Calls().back();
  EXPECT_EQ(call.op, FakeOp::kPost);
  EXPECT_EQ(call.body, "{\"a\":1}");
  // No headers are added to the post.
  EXPECT_EQ(call.header_count, 0u);
  EXPECT_TRUE(call.flag_a && !call.flag_b && !call.flag_c);
  EXPECT_FALSE(call.has_callback);

  // A failed post fills the codes but never the unchanged mark, and leaves the response.
  client_.Script(url, FakeAnswer::Failure(500, 22, 3));
  response = "kept";
  // Reset so a value from the earlier call cannot pass the checks below.
  result = HttpResult();
  EXPECT_FALSE(service->HttpPost(url, "{}", response, result, 3000, true));
  EXPECT_EQ(response, "kept");
  EXPECT_EQ(result.http_code, 500);
  EXPECT_EQ(result.curl_code, 22);
  EXPECT_EQ(result.detail, 3);
  EXPECT_EQ(result.unchanged, 0);
}

// ---- The unchanged mark

enum class Operation { kDownloadFile, kDownloadFileDirect, kHttpGet };

struct UnchangedCase {
  const char* name;
  Operation operation;
  bool flag_c;
  FakeAnswer answer;
  int32_t expect_unchanged;
};

// A failure that still reports a byte count received.
FakeAnswer FailedWithReceived(int32_t http_code, int32_t curl_code, int64_t received) {
  FakeAnswer answer = FakeAnswer::Failure(http_code, curl_code);
  answer.received = received;
  return answer;
}

// A success with zero bytes received, the form the comment below gives for "not modified".
FakeAnswer SucceededEmpty() {
  FakeAnswer answer = FakeAnswer::File("");
  answer.received = 0;
  return answer;
}

// unchanged is 1 only when flag_c (conditional) is set and nothing was received, as a failure or,
// for the downloads, as an empty success; a get is never marked on success.
TEST_F(HttpServiceTest, UnchangedIsMarkedOnlyForAConditionalRequestThatReceivedNothing) {
  const UnchangedCase cases[] = {
      {"download, conditional, nothing received", Operation::kDownloadFile, true,
       FailedWithReceived(304, 0, 0), 1},
      {"direct download, conditional, nothing received", Operation::kDownloadFileDirect, true,
       FailedWithReceived(304, 0, 0), 1},
      {"get, conditional, nothing received", Operation::kHttpGet, true,
       FailedWithReceived(304, 0, 0), 1},
      {"not conditional", Operation::kDownloadFile, false, FailedWithReceived(304, 0, 0), 0},
      {"transfer error", Operation::kDownloadFile, true, FailedWithReceived(0, 28, 0), 0},
      {"something received", Operation::kHttpGet, true, FailedWithReceived(500, 0, 12), 0},
      // The agent-common client answers "not modified" as a success with nothing received.
      {"conditional download, not modified", Operation::kDownloadFile, true, SucceededEmpty(), 1},
      {"conditional direct download, not modified", Operation::kDownloadFileDirect, true,
       SucceededEmpty(), 1},
      {"unconditional empty download", Operation::kDownloadFile, false, SucceededEmpty(), 0},
      {"get never marked on success", Operation::kHttpGet, true, SucceededEmpty(), 0},
  };
  // One service for all cases; each case scripts the same URL again.
  RefPtr<CHttpServiceImpl> service = Service();
  const std::string url = std::string(kBase) + "/cond.bin";
  for (const UnchangedCase& c : cases) {
    SCOPED_TRACE(c.name);
    client_.Script(url, c.answer);
    HttpResult result;
    std::string response;
    switch (c.operation) {
      case Operation::kDownloadFile:
        service->DownloadFile(Path("cond.bin"), url, result, 0, 1000, c.flag_c, true, true);
        break;
      case Operation::kDownloadFileDirect:
        service->DownloadFileDirect(Path("cond.bin"), url, result, 0, 1000, c.flag_c, true, true);
        break;
      case Operation::kHttpGet:
        service->HttpGet(url, response, result, 0, 1000, c.flag_c, true, true);
        break;
    }
    EXPECT_EQ(result.unchanged, c.expect_unchanged);
    if (!c.answer.ok) {
      EXPECT_EQ(result.http_code, c.answer.http_code);
      EXPECT_EQ(result.curl_code, c.answer.curl_code);
    } else {
      EXPECT_EQ(result.http_code, 0);  // a success leaves the result alone
    }
  }
}

// ---- Download records

TEST_F(HttpServiceTest, DownloadRecordsKeepTheLastOutcomePerUrl) {
  // Records are kept per URL, only for DownloadFile, and only the last outcome of each URL.
  RefPtr<CHttpServiceImpl> service = Service();
  std::map<std::string, DownloadRecord> records = {{"untouched", DownloadRecord()}};
  // With no records, the call returns false and leaves the caller's map as it was.
  EXPECT_FALSE(service->GetDownloadRecords(records));
  EXPECT_EQ(records.size(), 1u);

  const std::string good = std::string(kBase) + "/good.bin";
  const std::string bad = std::string(kBase) + "/bad.bin";
  const std::string direct = std::string(kBase) + "/direct.bin";
  client_.Script(good, FakeAnswer::File("g"));
  // The two calls get 7/111 and then 6/-1, so the record must show the second.
  client_.ScriptSequence(bad, {FakeAnswer::Failure(0, 7, 111), FakeAnswer::Failure(0, 6, -1)});
  client_.Script(direct, FakeAnswer::File("d"));
  HttpResult result;
  EXPECT_TRUE(service->DownloadFile(Path("g"), good, result, 0, 1000, false, true, true));
  EXPECT_FALSE(service->DownloadFile(Path("b"), bad, result, 0, 1000, false, true, true));
  // The first failure's detail is reported to the caller.
  EXPECT_EQ(result.detail, 111);
  EXPECT_FALSE(service->DownloadFile(Path("b"), bad, result, 0, 1000, false, true, true));
  EXPECT_TRUE(service->DownloadFileDirect(Path("d"), direct, result, 0, 1000, false, true, true));

  ASSERT_TRUE(service->GetDownloadRecords(records));
  ASSERT_EQ(records.size(), 2u);  // the direct download is not recorded
  // A success is recorded with HTTP code 200 and curl code 0.
  EXPECT_EQ(records[good].http_code, 200);
  EXPECT_EQ(records[good].curl_code, 0);
  EXPECT_EQ(records[bad].curl_code, 6);
  // The detail is kept as an unsigned 32-bit value: the high half stays zero.
  EXPECT_EQ(records[bad].detail, 0xFFFFFFFFull);

  // The table is the process's: another instance sees the same records.
  std::map<std::string, DownloadRecord> seen;
  // The process service reads the same table, so it also sees exactly the two records.
  ASSERT_TRUE(GetProcessHttpService()->GetDownloadRecords(seen));
  EXPECT_EQ(seen.size(), 2u);
}

// ---- Registration

struct RegisterCase {
  // One registration scenario: whether a common service is registered, what the library init
  // answers, whether a client is given, and the error expected.
  const char* name;
  bool with_common;
  bool init_ok;
  bool with_client;
  bool expect_ok;
  // The exact error line expected, or "" when no error line may be logged.
  const char* expect_error;  // "" = none
};

// Registration reads the agent root from the common service, logs it, initialises the library with
// it, and only then checks for a client.
TEST(RegisterHttpServiceTest, InitialisesTheLibraryBeforeRegistering) {
  orvane_test::ScopedRecordingLog log;
  orvane_test::TempDir root;
  FakeHttpClient client;
  const RegisterCase cases[] = {
      {"no common service: no root", false, true, true, false, "InitCorvexCommon failed."},
      {"library does not initialise", true, false, true, false, "InitCorvexCommon failed."},
      {"no HTTP client", true, true, false, false, "GetHttpInstance NULL."},
      {"registered", true, true, true, true, ""},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    zvt::ServiceRegistry registry;
    if (c.with_common) {
      CommonServiceOptions common;
      common.agent_root = root.path();
      ASSERT_EQ(registry.RegisterService(RefPtr<IService>(new CCommonServiceImpl(common))), 0);
    }
    std::vector<std::string> roots_seen;
    HttpServiceOptions options;
    options.registry = &registry;
    options.client = c.with_client ? &client : nullptr;
    // Records the root it receives and answers with the case's init_ok.
    options.init_common = [&](const std::string& agent_root) {
      roots_seen.push_back(agent_root);
      return c.init_ok;
    };
    EXPECT_EQ(RegisterHttpService(options), c.expect_ok);
    // The root is logged even when there is no common service; it is then empty.
    EXPECT_EQ(
        log.Count(kLogInfo, "Corvex root path is " + (c.with_common ? root.path() : std::string())),
        1);
    // Initialisation is attempted only when a common service supplied a root.
    EXPECT_EQ(roots_seen,
              c.with_common ? std::vector<std::string>{root.path()} : std::vector<std::string>{});
    int errors = 0;
    for (const orvane_test::LogLine& line : log.Lines()) {
      if (line.level != kLogError) continue;
      ++errors;
      EXPECT_EQ(line.text, c.expect_error);
    }
    // Exactly one error line for a failing case, none for success.
    EXPECT_EQ(errors, *c.expect_error == '\0' ? 0 : 1);
    RefPtr<IService> service = registry.GetService(orvane::kHttpServiceName);
    EXPECT_EQ(static_cast<bool>(service), c.expect_ok);
    if (c.expect_ok) {
      // A second registration keeps the first service.
      EXPECT_TRUE(RegisterHttpService(options));
      EXPECT_EQ(registry.GetService(orvane::kHttpServiceName).get(), service.get());
      // The registered service reports version 0x01000000.
      EXPECT_EQ(service->GetVersion(), 0x01000000u);
    }
  }
}

TEST(ProcessHttpServiceTest, ExistsBeforeAnyoneAsksAndStaysTheSame) {
  // Available without any registration and returned as the same object each time.
  CHttpServiceImpl* service = GetProcessHttpService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(GetProcessHttpService(), service);
  EXPECT_STREQ(service->GetName(), "http_service");
}

}  // namespace
