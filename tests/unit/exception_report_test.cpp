/*
 * Tests the reporting of error logs, kill information, crash information and dump files to an
 * update server. Each report is built as JSON, sealed under a report key into an envelope of a
 * version and hex data, and posted through a scripted fake HTTP client to the base URL plus
 * /update; the tests read posts back by unsealing them. Reports whose post fails in a way that may
 * pass later are kept as files in a spool directory, posted again oldest first by a flush or a
 * delivery thread. Reporting state is global, so the fixture resets it around each test and
 * installs its options through Apply.
 */
#include "exception_report.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// <windows.h> maps GetObject to GetObjectA; rapidjson's GetObject is meant here.
#undef GetObject
#else
#include <sys/stat.h>
#endif

#include "common_service_impl.h"
#include "fixtures/fake_http_client.h"
#include "fixtures/file_helpers.h"
#include "fixtures/recording_log_service.h"
#include "fixtures/temp_dir.h"
#include "http_service_impl.h"
#include "orvane/log_service.h"
#include "path_service_impl.h"
#include "zvt/algorithm_util.h"
#include "zvt/file_util.h"
#include "zvt/json_check.h"
#include "zvt/process_util.h"
#include "zvt/service_registry.h"
#include "zvt/zip_util.h"

using namespace orvane;  // the program under test

namespace {

namespace fs = std::filesystem;
using orvane::kLogError;
using orvane::kLogInfo;
using orvane::kLogWarning;
using orvane_test::FakeAnswer;
using orvane_test::FakeCall;
using orvane_test::FakeHttpClient;
using orvane_test::FakeOp;

// The server root the options hand out; every post goes to it with /update appended, as the next
// constant shows.
constexpr char kBase[] = "http://127.0.0.1:18080";
constexpr char kUpdateUrl[] = "http://127.0.0.1:18080/update";
// The key the fixture's options seal with; Unseal opens posts with it unless given another.
constexpr char kKey[] = "test report key";
constexpr char kLibraryUuid[] = "library-uuid-0000000000000000000000";
// Long enough for SetReportUuid to accept, since uuids under 32 characters are ignored.
constexpr char kReportUuid[] = "report-uuid-00000000000000000000000";  // 35 characters
// The default the program carries (docs/reports.md prints it for server writers).
constexpr char kBuiltInKey[] = "Kt4wZq9s";

using orvane_test::ReadFile;
using orvane_test::WriteFile;

// Writes a JSON value back out without whitespace, so extra_info can be compared as text.
std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Opens a post body: checks the envelope {"version":1,"data":"<hex>"} and returns the inner
// JSON text ("" when the body is not such an envelope or does not open under `key`).
std::string Unseal(const std::string& body, const std::string& key = kKey) {
  rapidjson::Document envelope;
  envelope.Parse(body.data(), body.size());
  // The envelope must be exactly two members in this order: version as the integer 1, then data as
  // a string. Any other shape gives an empty result rather than a failed assertion.
  if (envelope.HasParseError() || !envelope.IsObject() || envelope.MemberCount() != 2) return "";
  auto member = envelope.MemberBegin();
  if (std::string(member->name.GetString()) != "version" || !member->value.IsInt() ||
      member->value.GetInt() != 1) {
    return "";
  }
  ++member;
  if (std::string(member->name.GetString()) != "data" || !member->value.IsString()) return "";
  const std::string data = member->value.GetString();
  std::string plain;
  // The data is hex of the sealed bytes; a wrong key or damaged data makes decryption fail and the
  // result empty.
  if (!zvt::CAlgorithmUtil::xxAesDecrypt(key, zvt::CAlgorithmUtil::fromHex(data), plain)) {
    return "";
  }
  return plain;
}

// Sets (null: removes) the report key's environment variable.
void SetKeyVariable(const char* value) {
#ifdef _WIN32
  // An empty value removes the variable on Windows; both leave the built-in default in use.
  _putenv_s(orvane::kReportKeyEnvironmentVariable, value != nullptr ? value : "");
#else
  // Overwrites any value already set, so each case of a loop sees only its own.
  if (value != nullptr) {
    ::setenv(orvane::kReportKeyEnvironmentVariable, value, 1);
  } else {
    ::unsetenv(orvane::kReportKeyEnvironmentVariable);
  }
#endif
}

// Takes the data member with no checks: the body must already be a valid envelope.
std::string HexData(const std::string& body) {
  rapidjson::Document envelope;
  envelope.Parse(body.data(), body.size());
  return envelope["data"].GetString();
}

// Extra-information provider that records every code and text it is asked about and always answers
// true with its fixed text.
class RecordingProvider final : public IExtraInfoProvider {
 public:
  explicit RecordingProvider(std::string text) : text_(std::move(text)) {}
  bool GetExtraInfo(int code, const std::string& info, std::string* extra) override {
    asked.emplace_back(code, info);
    *extra = text_;
    return true;
  }
  std::vector<std::pair<int, std::string>> asked;

 private:
  std::string text_;
};

// An update server that refuses every post with a text of its own.
class AnsweringHttpService final : public IHttpService {
 public:
  AnsweringHttpService(int32_t http_code, std::string answer)
      : http_code_(http_code), answer_(std::move(answer)) {}
  const char* GetName() override { return orvane::kHttpServiceName; }
  bool DownloadIfChanged(const std::string&, const std::string&, HttpResult&, uint8_t, int32_t,
                         bool) override {
    return false;
  }
  bool DownloadFile(const std::string&, const std::string&, HttpResult&, uint8_t, int32_t, bool,
                    bool, bool) override {
    return false;
  }
  bool DownloadFileDirect(const std::string&, const std::string&, HttpResult&, uint8_t, int32_t,
                          bool, bool, bool) override {
    return false;
  }
  bool HttpGet(const std::string&, std::string&, HttpResult&, uint8_t, int32_t, bool, bool,
               bool) override {
    return false;
  }
  // The only method with an effect: the response text and HTTP code are filled in before the call
  // reports failure, so the caller's failure path sees the server's words.
  bool HttpPost(const std::string&, const std::string&, std::string& response, HttpResult& result,
                int32_t, bool) override {
    response = answer_;
    result.http_code = http_code_;
    result.curl_code = 0;
    return false;
  }
  bool NakedDownLoad(const std::string&, const std::string&, HttpResult&, int32_t,
                     const std::string&, int32_t) override {
    return false;
  }
  bool RequestMultiFileRedirectInfo(RedirectInfoRequest&, HttpResult&) override { return false; }
  bool DownloadRedirectFile(const std::string&, const RedirectFileInfo&, HttpResult&,
                            bool) override {
    return false;
  }
  std::string GetDownloadUrl(bool) override { return std::string(); }
  bool GetDownloadRecords(std::map<std::string, DownloadRecord>&) override { return false; }

 private:
  // The destructor is private, so no code outside the class can delete the object; it is created
  // with new and held by a RefPtr.
  ~AnsweringHttpService() override = default;
  const int32_t http_code_;
  const std::string answer_;
};

// Polls `done` until it holds or a generous bound passes (a liveness bound, not a speed goal).
bool WaitUntil(const std::function<bool()>& done) {
  // 4000 rounds of 5 ms, about 20 seconds, then one last check after the final sleep.
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class ExceptionReportTest : public ::testing::Test {
 protected:
  // The recording log must be in place before anything reports. Delivery is stopped and global
  // state cleared first, so nothing from an earlier test posts into this test's fake client.
  void SetUp() override {
    ASSERT_TRUE(log_.installed());
    StopReportSpoolDeliveryForTesting();
    ResetExceptionReportForTesting();
    http_ = RefPtr<CHttpServiceImpl>(new CHttpServiceImpl(HttpOptions()));
    // The common service supplies the plugin version 2.1 seen in every report.
    RefPtr<CCommonServiceImpl> common(new CCommonServiceImpl());
    common->SetPluginVersion("2.1");
    ASSERT_EQ(registry_.RegisterService(RefPtr<IService>(common.get())), 0);
    SetReportAppName("zazo");
    SetReportUuid(kReportUuid);
    Apply();
    // Every post to the update URL succeeds unless a test scripts otherwise.
    client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  }
  // Stops the thread and clears state again, so running delivery or installed options never
  // outlive the client and directory they point at.
  void TearDown() override {
    StopReportSpoolDeliveryForTesting();
    ResetExceptionReportForTesting();
  }

  // The HTTP service talks only to this fixture's fake client and registry.
  HttpServiceOptions HttpOptions() {
    HttpServiceOptions options;
    options.client = &client_;
    options.registry = &registry_;
    return options;
  }
  // The options of this test's world; `change` adjusts them before they apply.
  void Apply(const std::function<void(ExceptionReportOptions&)>& change = nullptr) {
    ExceptionReportOptions options;
    options.http = http_.get();
    options.base_url = [] { return std::string(kBase); };
    options.app_dir = dir_.path() + "/app";
    // The callbacks read today_, memory_ and addresses_ at each report, so a test may change them
    // between reports without another Apply; only fixed options need one.
    options.today = [this] { return today_; };
    options.memory = [this](MemoryFigures& figures) {
      figures = memory_;
      return true;
    };
    options.registry = &registry_;
    options.spool_dir = SpoolDir();
    options.report_key = kKey;
    options.common.agent_root = dir_.path();
    options.common.library_uuid = [] { return std::string(kLibraryUuid); };
    options.common.list_addresses = [this] { return addresses_; };
    // The change runs last, so it overrides any value set above.
    if (change) change(options);
    SetExceptionReportOptions(options);
  }
  std::string SpoolDir() const { return dir_.path() + "/spool"; }
  std::vector<std::string> PostedBodies() const {
    std::vector<std::string> bodies;
    for (const FakeCall& call : client_.CallsOf(FakeOp::kPost)) bodies.push_back(call.body);
    return bodies;
  }
  // Spool file names, oldest first, report files only.
  std::vector<std::string> SpoolFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload turns a missing spool directory into an empty list instead of an
    // exception. Report files are ten digits plus .report, 17 characters, and zero-padding makes
    // name order the order of writing.
    for (const auto& entry : fs::directory_iterator(SpoolDir(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == 17 && name.substr(10) == ".report") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string SpoolContent(const std::string& name) const {
    return ReadFile(SpoolDir() + "/" + name);
  }
  int CountWarningsStartingWith(const std::string& prefix) const {
    int count = 0;
    for (const orvane_test::LogLine& line : log_.Lines()) {
      // rfind from position 0 matches only at the start, which makes this a prefix test.
      if (line.level == kLogWarning && line.text.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  orvane_test::ScopedRecordingLog log_;
  orvane_test::TempDir dir_;
  zvt::ServiceRegistry registry_;
  FakeHttpClient client_;
  RefPtr<CHttpServiceImpl> http_;
  // The date behind the counter file name zazo_202435 used by the quota tests.
  ReportDate today_{2024, 3, 5};
  // The figures kMemInfo prints, in the same order.
  MemoryFigures memory_{1000, 500, 3000, 2000, 700, -5};
  std::vector<std::string> addresses_{"10.1.2.3"};
};

// The memory text exactly as reports print these figures, spacing included, since the tests
// compare whole strings.
constexpr char kMemInfo[] =
    "nPhyTotal: 1000, nPhyAva: 500, nVirTotal: 3000, nVirAva:2000 , nPageAva: 700, "
    "nValidCommit: -5";

// ---- Formats

TEST_F(ExceptionReportTest, ErrorLogReportHoldsItsMembersInOrder) {
  // The memory members are appended after the caller's own extra members, and the quotes in the
  // log text are escaped in the JSON.
  ASSERT_TRUE(SendReport("boom \"quoted\"", true, R"({"file":"rules.bin","n":2})", "err_log"));
  const std::vector<FakeCall> posts = client_.CallsOf(FakeOp::kPost);
  ASSERT_EQ(posts.size(), 1u);
  // Error logs go to the update URL with a 30000 ms timeout and the fake client's flag_b set.
  EXPECT_EQ(posts[0].url, kUpdateUrl);
  EXPECT_EQ(posts[0].timeout_ms, 30000);
  EXPECT_TRUE(posts[0].flag_b);
  EXPECT_EQ(Unseal(posts[0].body),
            std::string(R"({"type":"err_log","app_name":"zazo","app_version":"10_10",)") +
                R"("plugin_version":"2.1","identity_ip":"10.1.2.3","uuid":")" + kReportUuid +
                R"(","logdata":"boom \"quoted\"","extra_info":{"file":"rules.bin","n":2,)" +
                R"("mem_enough":1,"mem_info":")" + kMemInfo + R"("}})");

  // Through the registered service: the same report with type "err_log".
  ASSERT_TRUE(RegisterExceptionReportService(&registry_));
  RefPtr<IExceptionReportService> service = orvane::GetServiceAs<IExceptionReportService>(
      &registry_, orvane::kExceptionReportServiceName);
  ASSERT_TRUE(service);
  EXPECT_STREQ(service->GetName(), "exception_report_service");
  // Without memory and without extra JSON, extra_info is an empty object.
  ASSERT_TRUE(service->ReportErrorLog("plain", false, ""));
  EXPECT_EQ(Unseal(PostedBodies().back()),
            std::string(R"({"type":"err_log","app_name":"zazo","app_version":"10_10",)") +
                R"("plugin_version":"2.1","identity_ip":"10.1.2.3","uuid":")" + kReportUuid +
                R"(","logdata":"plain","extra_info":{}})");
}

TEST_F(ExceptionReportTest, KillReportHoldsItsMembersInOrder) {
  RecordingProvider provider("plugin state");
  ASSERT_TRUE(SetExtraInfoProvider(&provider));
  // A kill report carries extra_info as the provider's plain string rather than an object, and the
  // provider is asked with the kill reason's number and the kill text.
  ASSERT_TRUE(ReportKillInfo("cpu 97%", orvane::kKillHighCpu, "#0 loop"));
  const std::vector<FakeCall> posts = client_.CallsOf(FakeOp::kPost);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].timeout_ms, 30000);
  EXPECT_EQ(
      Unseal(posts[0].body),
      std::string(R"({"client_name":"zazo","client_ip":"10.1.2.3","client_version":"10_10",)") +
          R"("plugin_version":"2.1","kill_reason":1,"kill_info":"cpu 97%","type":"killself",)" +
          R"("trace_back":"#0 loop","extra_info":"plugin state","uuid":")" + kReportUuid + R"("})");
  EXPECT_EQ(provider.asked, (std::vector<std::pair<int, std::string>>{{1, "cpu 97%"}}));
}

TEST_F(ExceptionReportTest, CrashReportHoldsItsMembersInOrder) {
  RecordingProvider provider("last rule");
  ASSERT_TRUE(SetExtraInfoProvider(&provider));
  ASSERT_TRUE(ReportCrashInfo("SIGSEGV at 0x0", "#0 f\n#1 g", "zazo", "10_10"));
  const std::vector<FakeCall> posts = client_.CallsOf(FakeOp::kPost);
  ASSERT_EQ(posts.size(), 1u);
  // A crash post uses a timeout of 300000 ms, and the report carries the process id as a JSON
  // number, not a string.
  EXPECT_EQ(posts[0].timeout_ms, 300000);
  const std::string pid = std::to_string(zvt::GetProcessUtil()->GetCurrentProcessId());
  EXPECT_EQ(
      Unseal(posts[0].body),
      std::string(R"({"client_name":"zazo","client_ip":"10.1.2.3","client_version":"10_10",)") +
          R"("crash_pid":)" + pid +
          R"(,"type":"clientcrash","crash_info":"SIGSEGV at 0x0","backtrace_info":"#0 f\n#1 g",)" +
          R"("extra_info":"last rule","plugin_version":"2.1","uuid":")" + kReportUuid + R"("})");
  // For a crash the provider is asked with code 100 and the crash text.
  EXPECT_EQ(provider.asked, (std::vector<std::pair<int, std::string>>{{100, "SIGSEGV at 0x0"}}));
}

TEST_F(ExceptionReportTest, DumpUploadHoldsItsMembersInOrderAndTheCompressedContent) {
  // Byte i holds i times 7 wrapped to a byte; 7 shares no factor with 256, so the first 256 bytes
  // take every byte value, zero included, proving the binary round trip.
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // BuildDumpUploadBody seals the dump report without posting it, so its body can be read
  // directly.
  const std::string inner_text = Unseal(BuildDumpUploadBody(content, "a.dmp"));
  rapidjson::Document inner;
  inner.Parse(inner_text.c_str());
  ASSERT_TRUE(inner.IsObject()) << inner_text;
  std::vector<std::string> keys;
  // Collects member names in document order to check their exact sequence.
  for (const auto& member : inner.GetObject()) keys.emplace_back(member.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "client_ip", "cur_version", "type",
                                            "file_type", "logfile", "base64", "vm_id", "uuid",
                                            "compress", "logdata"}));
  EXPECT_STREQ(inner["app_name"].GetString(), "zazo");
  EXPECT_STREQ(inner["client_ip"].GetString(), "10.1.2.3");
  EXPECT_STREQ(inner["cur_version"].GetString(), "10_10");
  EXPECT_STREQ(inner["type"].GetString(), "log");
  EXPECT_STREQ(inner["file_type"].GetString(), "dump");
  EXPECT_STREQ(inner["logfile"].GetString(), "a.dmp");
  // base64 is the integer 1, not a string or a boolean.
  ASSERT_TRUE(inner["base64"].IsInt());
  EXPECT_EQ(inner["base64"].GetInt(), 1);
  EXPECT_STREQ(inner["vm_id"].GetString(), "");
  EXPECT_STREQ(inner["uuid"].GetString(), kReportUuid);
  EXPECT_STREQ(inner["compress"].GetString(), "zlib");
  // logdata is base64 of the zlib-compressed dump; undoing both gives the original bytes back.
  EXPECT_EQ(
      zvt::CZipUtil::zlibUncompress(zvt::CAlgorithmUtil::fromBase64(inner["logdata"].GetString())),
      content);
}

TEST_F(ExceptionReportTest, TheEnvelopeCarriesOnlyHexOfTheSealedText) {
  const std::string logdata = "secret detail";
  ASSERT_TRUE(ReportErrorLog(logdata, false, ""));
  const std::string body = PostedBodies().back();
  const std::string data = HexData(body);
  ASSERT_FALSE(data.empty());
  // Only lower-case hex digits appear in data.
  EXPECT_TRUE(std::all_of(data.begin(), data.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // Neither the body nor the decoded sealed bytes contain the log text or the report type, so
  // sealing does more than encode.
  EXPECT_EQ(body.find(logdata), std::string::npos);
  const std::string sealed = zvt::CAlgorithmUtil::fromHex(data);
  EXPECT_EQ(sealed.find(logdata), std::string::npos);
  EXPECT_EQ(sealed.find("err_log"), std::string::npos);
  // A different key opens nothing.
  EXPECT_EQ(Unseal(body, "another key"), "");
  EXPECT_NE(Unseal(body).find(logdata), std::string::npos);
  // SealReportData is the same sealing.
  std::string plain;
  ASSERT_TRUE(zvt::CAlgorithmUtil::xxAesDecrypt(
      kKey, zvt::CAlgorithmUtil::fromHex(SealReportData("x")), plain));
  EXPECT_EQ(plain, "x");
}

TEST_F(ExceptionReportTest, TheReportKeyIsASettingWithABuiltInDefault) {
  const struct {
    const char* name;
    const char* option;
    const char* environment;  // null = unset
    const char* expect_key;
  } cases[] = {
      {"built-in default", "", nullptr, kBuiltInKey},
      {"empty environment variable keeps the default", "", "", kBuiltInKey},
      {"environment variable", "", "from environment", "from environment"},
      {"option wins", "from option", "from environment", "from option"},
  };
  // Precedence is the option when not empty, else the environment variable when not empty, else
  // the built-in key. Each case reapplies the options with its own key and only checks that the
  // expected key opens the newest post.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetKeyVariable(c.environment);
    Apply([&](ExceptionReportOptions& options) { options.report_key = c.option; });
    ASSERT_TRUE(ReportErrorLog("k", false, ""));
    EXPECT_NE(Unseal(PostedBodies().back(), c.expect_key), "");
  }
  // The variable is removed so it outlives this test in no form.
  SetKeyVariable(nullptr);
}

TEST_F(ExceptionReportTest, ExtraJsonIsCopiedOnlyWhenItIsAnObject) {
  const struct {
    const char* name;
    std::string extra;
    bool with_mem;
    std::string expect;
  } cases[] = {
      {"empty", "", false, "{}"},
      {"object", R"({"a":[1,{"b":null}]})", false, R"({"a":[1,{"b":null}]})"},
      {"object after a byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false, R"({"a":1})"},
      {"array root", "[1,2]", false, "{}"},
      {"array root with memory", "[1,2]", true,
       std::string(R"({"mem_enough":1,"mem_info":")") + kMemInfo + R"("})"},
      {"not JSON with memory", "{not json", true,
       std::string(R"({"mem_enough":1,"mem_info":")") + kMemInfo + R"("})"},
      {"trailing bytes", R"({"a":1} x)", false, "{}"},
  };
  // extra_info takes the caller's JSON only when the whole text, after an optional byte-order
  // mark, parses to an object. Arrays, broken text and trailing bytes leave an empty object, to
  // which the memory members are still added when asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SendReport("x", c.with_mem, c.extra, "err_log"));
    rapidjson::Document inner;
    inner.Parse(Unseal(PostedBodies().back()).c_str());
    ASSERT_TRUE(inner.IsObject());
    EXPECT_EQ(Compact(inner["extra_info"]), c.expect);
  }
}

TEST_F(ExceptionReportTest, MemoryIsShortBelowFivePercentOfPhysicalMemory) {
  const struct {
    MemoryFigures figures;
    int expect;
  } cases[] = {
      {{1000, 50, 0, 0, 50, 0}, 1},   // exactly 5 %
      {{1000, 49, 0, 0, 500, 0}, 0},  // physical below 5 %
      {{1000, 500, 0, 0, 49, 0}, 0},  // page file below 5 %
      {{0, 0, 0, 0, 0, 0}, 1},        // no figures: not judged
      {{1000, -1, 0, 0, 0, 0}, 1},
      {{1000, 0, 0, 0, -1, 0}, 1},
      // Figures of a 64 GiB machine in KiB: the percentage does not overflow.
      {{67108864, 60000000, 0, 0, 60000000, 0}, 1},
      {{67108864, 3000000, 0, 0, 60000000, 0}, 0},
  };
  // mem_enough is 0 when physical or page-file availability, each taken against the physical
  // total, falls under 5 %: 49 of 1000 is 4.9 % and fails, 50 is exactly 5 % and passes. A zero
  // total or a negative figure gives 1. In the 64 GiB case 60000000 times 100 exceeds a 32-bit
  // int, yet the verdict stays right; 3000000 of 67108864 is about 4.5 %, so 0.
  for (const auto& c : cases) {
    memory_ = c.figures;
    ASSERT_TRUE(SendReport("m", true, "", "err_log"));
    rapidjson::Document inner;
    inner.Parse(Unseal(PostedBodies().back()).c_str());
    ASSERT_TRUE(inner.IsObject());
    EXPECT_EQ(inner["extra_info"]["mem_enough"].GetInt(), c.expect)
        << c.figures.phys_total << " " << c.figures.phys_avail << " " << c.figures.page_avail;
  }
}

TEST_F(ExceptionReportTest, RealMemoryFiguresAreReported) {
  // Without the injected callback the machine's real figures are read; only a positive physical
  // total is checked, as the numbers vary.
  Apply([](ExceptionReportOptions& options) { options.memory = nullptr; });
  ASSERT_TRUE(SendReport("m", true, "", "err_log"));
  rapidjson::Document inner;
  inner.Parse(Unseal(PostedBodies().back()).c_str());
  const std::string info = inner["extra_info"]["mem_info"].GetString();
  int total = 0;
  ASSERT_EQ(std::sscanf(info.c_str(), "nPhyTotal: %d,", &total), 1) << info;
  EXPECT_GT(total, 0);
}

// ---- Identity values

TEST_F(ExceptionReportTest, ShortUuidsAreIgnoredAndTheCommonServiceFillsIn) {
  // SetUp's uuid is cleared with the rest of the state, so options and app name are given again
  // here.
  ResetExceptionReportForTesting();
  Apply();
  SetReportAppName("zazo");
  auto uuid_of_next_report = [this] {
    EXPECT_TRUE(ReportErrorLog("u", false, ""));
    rapidjson::Document inner;
    inner.Parse(Unseal(PostedBodies().back()).c_str());
    return std::string(inner["uuid"].GetString());
  };
  // With no uuid of its own, the report takes the library uuid from the common options.
  EXPECT_EQ(uuid_of_next_report(), kLibraryUuid);
  // A uuid under 32 characters is ignored and the library uuid stays; 32 characters are accepted,
  // and a later short one leaves the accepted one in place.
  SetReportUuid(std::string(31, 'a'));
  EXPECT_EQ(uuid_of_next_report(), kLibraryUuid);
  SetReportUuid(std::string(32, 'b'));
  EXPECT_EQ(uuid_of_next_report(), std::string(32, 'b'));
  SetReportUuid(std::string(31, 'c'));
  EXPECT_EQ(uuid_of_next_report(), std::string(32, 'b'));
}

TEST_F(ExceptionReportTest, NullProviderIsRefusedAndTheOldOneStays) {
  RecordingProvider first("first");
  ASSERT_TRUE(SetExtraInfoProvider(&first));
  // A null provider is refused by the function and by the service alike; the earlier provider
  // keeps answering and is asked exactly once, for the one report.
  EXPECT_FALSE(SetExtraInfoProvider(nullptr));
  ASSERT_TRUE(RegisterExceptionReportService(&registry_));
  RefPtr<IExceptionReportService> service = orvane::GetServiceAs<IExceptionReportService>(
      &registry_, orvane::kExceptionReportServiceName);
  EXPECT_FALSE(service->SetExtraInfoProvider(nullptr));
  ASSERT_TRUE(service->ReportKillInfo("hang", orvane::kKillThreadHang, ""));
  rapidjson::Document inner;
  inner.Parse(Unseal(PostedBodies().back()).c_str());
  EXPECT_STREQ(inner["extra_info"].GetString(), "first");
  EXPECT_EQ(first.asked.size(), 1u);
}

TEST_F(ExceptionReportTest, FallbacksWithoutCommonServiceOrAddresses) {
  zvt::ServiceRegistry empty;
  addresses_.clear();
  Apply([&](ExceptionReportOptions& options) { options.registry = &empty; });
  ASSERT_TRUE(ReportErrorLog("e", false, ""));
  ASSERT_TRUE(ReportKillInfo("k", 2, ""));
  ASSERT_TRUE(ReportCrashInfo("c", "", "zazo", "10_10"));
  const std::vector<std::string> bodies = PostedBodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const std::string& body : bodies) {
    rapidjson::Document inner;
    inner.Parse(Unseal(body).c_str());
    ASSERT_TRUE(inner.IsObject());
    EXPECT_STREQ(inner["plugin_version"].GetString(), "N/A");
    if (inner.HasMember("client_ip")) {
      EXPECT_STREQ(inner["client_ip"].GetString(), "0.0.0.0");
    }
    if (inner.HasMember("identity_ip")) {
      EXPECT_STREQ(inner["identity_ip"].GetString(), "127.0.0.1");
    }
  }
}

TEST_F(ExceptionReportTest, FailedPostsAreLoggedWithTheirCodes) {
  // Each kind logs one line of its own with the codes: error logs and kills at warning level, the
  // crash at error level with the server's quoted answer, empty here, before the codes.
  client_.Script(kUpdateUrl, FakeAnswer::Failure(503, 22));
  EXPECT_FALSE(SendReport("s", false, "", "err_log"));
  EXPECT_FALSE(ReportKillInfo("k", 5, ""));
  EXPECT_FALSE(ReportCrashInfo("c", "", "zazo", "10_10"));
  EXPECT_EQ(log_.Count(kLogWarning, "Report fail, http_code: 503, curl_code: 22"), 1);
  EXPECT_EQ(log_.Count(kLogWarning, "send kill info fail, http_code: 503, curl_code: 22"), 1);
  EXPECT_EQ(log_.Count(kLogError, "Post CrashInfo Fail: , http_code: 503, curl_code: 22"), 1);
}

TEST_F(ExceptionReportTest, WithoutABaseUrlReportsFailCleanly) {
  // An empty base URL still yields a post, to the bare /update path, and the report fails.
  Apply([](ExceptionReportOptions& options) { options.base_url = [] { return std::string(); }; });
  EXPECT_FALSE(ReportErrorLog("no server", false, ""));
  EXPECT_EQ(client_.CallsOf(FakeOp::kPost).back().url, "/update");
}

TEST_F(ExceptionReportTest, RegistrationKeepsTheFirstService) {
  // A second registration reports success but the registry keeps the first service object; its
  // version is 0x01000000.
  ASSERT_TRUE(RegisterExceptionReportService(&registry_));
  RefPtr<IService> first = registry_.GetService(orvane::kExceptionReportServiceName);
  ASSERT_TRUE(RegisterExceptionReportService(&registry_));
  EXPECT_EQ(registry_.GetService(orvane::kExceptionReportServiceName).get(), first.get());
  EXPECT_EQ(first->GetVersion(), 0x01000000u);
}

// ---- Dump quota

TEST_F(ExceptionReportTest, DumpCounterNamesHaveNoLeadingZeros) {
  const struct {
    ReportDate date;
    const char* name;
  } cases[] = {
      {{2024, 3, 5}, "zazo_202435"},
      {{2024, 1, 11}, "zazo_2024111"},
      {{2024, 11, 1}, "zazo_2024111"},
      {{2025, 12, 31}, "zazo_20251231"},
  };
  // The counter file is the app name, then year, month and day without leading zeros, under
  // app/sdate. So 11 January and 1 November give the same name.
  for (const auto& c : cases) {
    today_ = c.date;
    ASSERT_TRUE(CheckDumpUploadQuota());
    EXPECT_TRUE(zvt::CFileUtil::IsFile(dir_.path() + "/app/sdate/" + c.name)) << c.name;
  }
}

TEST_F(ExceptionReportTest, TwentyFourDumpsADayAndANewDayStartsAgain) {
  // Each allowed check raises the day's count by one, stored as decimal text; the 25th check fails
  // and leaves 24.
  for (int i = 1; i <= 24; ++i) {
    ASSERT_TRUE(CheckDumpUploadQuota()) << i;
    EXPECT_EQ(ReadFile(dir_.path() + "/app/sdate/zazo_202435"), std::to_string(i));
  }
  EXPECT_FALSE(CheckDumpUploadQuota());
  EXPECT_EQ(ReadFile(dir_.path() + "/app/sdate/zazo_202435"), "24");

  // The 25th dump is dropped unsent, and that counts as done.
  const std::string dump = dir_.path() + "/25.dmp";
  WriteFile(dump, "dump");
  EXPECT_TRUE(UploadDumpFile(dump, ""));
  EXPECT_FALSE(zvt::CFileUtil::IsFile(dump));
  EXPECT_TRUE(client_.CallsOf(FakeOp::kPost).empty());

  // A counter of another app and an earlier date; the first check of a new day removes every other
  // counter file and starts its own at 1.
  WriteFile(dir_.path() + "/app/sdate/other_2024228", "3");
  today_ = {2024, 3, 6};
  EXPECT_TRUE(CheckDumpUploadQuota());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path() + "/app/sdate")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"zazo_202436"});
  EXPECT_EQ(ReadFile(dir_.path() + "/app/sdate/zazo_202436"), "1");
}

TEST_F(ExceptionReportTest, AnEmptyCounterFileLetsUploadsThroughAndStaysEmpty) {
  fs::create_directories(dir_.path() + "/app/sdate");
  // An empty counter holds no count: checks pass without limit and the file is left as it was.
  WriteFile(dir_.path() + "/app/sdate/zazo_202435", "");
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(CheckDumpUploadQuota());
  EXPECT_EQ(ReadFile(dir_.path() + "/app/sdate/zazo_202435"), "");
}

// ---- Dump upload paths

TEST_F(ExceptionReportTest, EveryDumpUploadPathDeletesTheFile) {
  const struct {
    const char* name;
    const char* content;  // null: a sparse file past the 100 MiB read limit
    bool post_ok;
    bool expect_ok;
    int expect_posts;
    const char* expect_error;  // "" = none; "%s" stands for the path
  } cases[] = {
      {"posted", "dump bytes", true, true, 1, ""},
      {"post fails", "dump bytes", false, false, 1,
       "PostData2Svr Fail:%s, http_code: 500, curl_code: 22"},
      {"empty file", "", true, false, 0, "Dump File Empty:%s"},
      {"unreadable (past the read limit)", nullptr, true, false, 0, "ReadFile Fail:%s"},
  };
  // Each case gets its own fake client and HTTP service and a fresh quota directory, so earlier
  // posts and counts cannot affect it. Whatever happens the dump is gone afterwards, and at most
  // one error line is logged, the expected one with the path in place of %s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    FakeHttpClient client;
    client.Script(kUpdateUrl, c.post_ok ? FakeAnswer::Body("ok") : FakeAnswer::Failure(500, 22));
    HttpServiceOptions http_options = HttpOptions();
    http_options.client = &client;
    RefPtr<CHttpServiceImpl> http(new CHttpServiceImpl(http_options));
    Apply([&](ExceptionReportOptions& options) { options.http = http.get(); });
    fs::remove_all(dir_.path() + "/app/sdate");

    const std::string path = dir_.path() + "/crash.dmp";
    if (c.content != nullptr) {
      WriteFile(path, c.content);
    } else {
      WriteFile(path, "");
      // resize_file makes the file one byte past kMaxDumpFileBytes without writing its content,
      // and the read refuses it.
      fs::resize_file(path, orvane::kMaxDumpFileBytes + 1);
    }
    EXPECT_EQ(UploadDumpFile(path, ""), c.expect_ok);
    EXPECT_FALSE(zvt::CFileUtil::IsFile(path));
    const std::vector<FakeCall> posts = client.CallsOf(FakeOp::kPost);
    ASSERT_EQ(static_cast<int>(posts.size()), c.expect_posts);
    if (!posts.empty()) {
      EXPECT_EQ(posts[0].timeout_ms, 300000);
      rapidjson::Document inner;
      inner.Parse(Unseal(posts[0].body).c_str());
      EXPECT_STREQ(inner["logfile"].GetString(), "crash.dmp");
    }
    std::string expected_error = c.expect_error;
    const size_t marker = expected_error.find("%s");
    if (marker != std::string::npos) expected_error.replace(marker, 2, path);
    int errors = 0;
    for (const orvane_test::LogLine& line : log_.Lines()) {
      if (line.level != kLogError) continue;
      ++errors;
      EXPECT_EQ(line.text, expected_error);
    }
    EXPECT_EQ(errors, expected_error.empty() ? 0 : 1);
  }
  // An empty path: nothing to do, nothing deleted.
  EXPECT_FALSE(UploadDumpFile("", "x.dmp"));
}

#if !defined(_WIN32)
// A link planted under a dump's name is not followed: the file it names is neither read into
// an upload nor deleted; the link itself goes.
TEST_F(ExceptionReportTest, ALinkUnderADumpsNameIsNeverFollowed) {
  const std::string secret = dir_.path() + "/secret.txt";
  WriteFile(secret, "not a dump");
  const std::string path = dir_.path() + "/crash.dmp";
  fs::create_symlink(secret, path);
  EXPECT_FALSE(UploadDumpFile(path, ""));
  EXPECT_TRUE(client_.CallsOf(FakeOp::kPost).empty());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
  EXPECT_EQ(ReadFile(secret), "not a dump");
  // The link is reported as an ordinary read failure naming the dump path.
  EXPECT_EQ(log_.Count(kLogError, "ReadFile Fail:" + path), 1);
}
#endif

// Finds a dump content (a prefix of incompressible bytes) and an upload name whose body is
// exactly `target` bytes long, measuring with BuildDumpUploadBody itself. Bodies have an odd
// length: 23 envelope bytes around an even number of hex digits.
bool FindBodyOfLength(const std::string& random, size_t target, std::string& content,
                      std::string& name) {
  // Starts from 3/8 of the target, since incompressible bytes grow about 8/3 through compression,
  // base64 and hex. A target of 1001 starts from 375 bytes.
  size_t size = target * 3 / 8;
  std::string base_name = "b.dmp";
  for (int attempt = 0; attempt < 30; ++attempt) {
    const size_t length = BuildDumpUploadBody(random.substr(0, size), base_name).size();
    // Close enough once the body is at most 240 bytes short. The gap is then filled by prefixing
    // the name with n characters, each adding two hex digits, so an odd gap cannot be filled.
    if (length <= target && target - length <= 240) {
      if ((target - length) % 2 != 0) return false;
      content = random.substr(0, size);
      name = std::string((target - length) / 2, 'n') + base_name;
      // The rebuilt body is measured again rather than trusted to the arithmetic.
      return BuildDumpUploadBody(content, name).size() == target;
    }
    // About 8 hex digits of body per 3 bytes of incompressible content.
    const int64_t delta =
        (static_cast<int64_t>(target) - static_cast<int64_t>(length) - 100) * 3 / 8;
    size = static_cast<size_t>(static_cast<int64_t>(size) + delta);
  }
  return false;
}

TEST_F(ExceptionReportTest, TheLargestBodyIsPostedAndOneBeyondTheLimitIsRefused) {
  // A fixed seed keeps the content, and so the search, the same on every run.
  std::mt19937 generator(42);
  // Half the limit in bytes is more than the roughly 3/8 of it that either case needs.
  std::string random(orvane::kMaxDumpUploadBody / 2, '\0');
  for (char& byte : random) byte = static_cast<char>(generator());

  // A body length is always odd, so the largest possible body is one byte under the limit and
  // the smallest refused one is one byte over it.
  const struct {
    size_t length;
    bool expect_posted;
  } cases[] = {{orvane::kMaxDumpUploadBody - 1, true}, {orvane::kMaxDumpUploadBody + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    orvane_test::RecordingLogService::Clear();
    std::string content, name;
    ASSERT_TRUE(FindBodyOfLength(random, c.length, content, name));
    const std::string path = dir_.path() + "/big.dmp";
    WriteFile(path, content);
    const size_t posts_before = client_.CallsOf(FakeOp::kPost).size();
    EXPECT_EQ(UploadDumpFile(path, name), c.expect_posted);
    // Posted or refused, the file is deleted.
    EXPECT_FALSE(zvt::CFileUtil::IsFile(path));
    const std::vector<FakeCall> posts = client_.CallsOf(FakeOp::kPost);
    ASSERT_EQ(posts.size() - posts_before, c.expect_posted ? 1u : 0u);
    if (c.expect_posted) {
      EXPECT_EQ(posts.back().body.size(), c.length);
    }
    // Only the body over the limit logs the size error, and it is not posted.
    EXPECT_EQ(log_.Count(kLogError, "Dump file too large."), c.expect_posted ? 0 : 1);
  }
}

// ---- The spool

TEST_F(ExceptionReportTest, AFailedReportIsSpooledAsItWouldHaveBeenPosted) {
  // A failure with HTTP code 0 and curl code 7 counts as one that may pass later, so each report
  // is spooled.
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("e", false, ""));
  EXPECT_FALSE(ReportKillInfo("k", 3, ""));
  EXPECT_FALSE(ReportCrashInfo("c", "", "zazo", "10_10"));
  const std::vector<std::string> bodies = PostedBodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::vector<std::string> files = SpoolFiles();
  ASSERT_EQ(files.size(), 3u);
  // Spool files sorted by name pair with the posts in order, byte for byte.
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(SpoolContent(files[i]), bodies[i]);
}

TEST_F(ExceptionReportTest, APassDeliversTheSpoolOnceOldestFirst) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  for (const char* text : {"first", "second", "third"})
    EXPECT_FALSE(ReportErrorLog(text, false, ""));
  const std::vector<std::string> failed = PostedBodies();

  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  // A successful report does not flush by itself with no delivery thread running: the waiting
  // three are posted only by the explicit flush.
  ASSERT_TRUE(ReportErrorLog("fourth", false, ""));
  EXPECT_EQ(FlushReportSpool(), 3u);
  std::vector<std::string> bodies = PostedBodies();
  ASSERT_EQ(bodies.size(), 7u);
  // Posts 4 to 6 are the three failed bodies again, oldest first.
  EXPECT_EQ(std::vector<std::string>(bodies.begin() + 4, bodies.end()), failed);
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(log_.Count(kLogInfo, "Report spool: 3 spooled report(s) delivered"), 1);
  // A second pass finds nothing and posts nothing.
  EXPECT_EQ(FlushReportSpool(), 0u);
  EXPECT_EQ(PostedBodies().size(), 7u);
}

// A reporting call posts its own report and nothing else, however many reports wait: a plugin's
// report, the kill path and the crash path must not wait for the spool's posts.
TEST_F(ExceptionReportTest, AReportPostsOnlyItselfWhateverWaitsInTheSpool) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(ReportErrorLog("waiting " + std::to_string(i), false, ""));
  const std::vector<std::string> waiting = SpoolFiles();
  ASSERT_EQ(waiting.size(), 10u);
  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  const std::string dump = dir_.path() + "/y.dmp";
  const struct {
    const char* name;
    std::function<bool()> report;
  } cases[] = {
      {"error log", [] { return ReportErrorLog("now", false, ""); }},
      {"kill", [] { return ReportKillInfo("cpu", 1, ""); }},
      {"crash", [] { return ReportCrashInfo("crash", "", "zazo", "10_10"); }},
      {"dump",
       [&dump] {
         WriteFile(dump, "dump bytes");
         return UploadDumpFile(dump, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = PostedBodies().size();
    // Each kind of report makes exactly one post and leaves the ten waiting files untouched.
    EXPECT_TRUE(c.report());
    EXPECT_EQ(PostedBodies().size() - before, 1u);
    EXPECT_EQ(SpoolFiles(), waiting);
  }
}

TEST_F(ExceptionReportTest, DeliveryStopsAtTheFirstFailure) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  for (const char* text : {"1", "2", "3"}) EXPECT_FALSE(ReportErrorLog(text, false, ""));
  const std::vector<std::string> names = SpoolFiles();
  ASSERT_EQ(names.size(), 3u);
  // The first delivery succeeds and the second gets 502, so the pass stops there, leaving the
  // second and third files.
  client_.ScriptSequence(kUpdateUrl, {FakeAnswer::Body("ok"), FakeAnswer::Failure(502, 0)});
  EXPECT_EQ(FlushReportSpool(), 1u);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>(names.begin() + 1, names.end()));
  EXPECT_EQ(log_.Count(kLogWarning, "Report spool: delivery stopped, http_code: 502, curl_code: 0"),
            1);
  // The failed delivery is not spooled a second time.
  EXPECT_EQ(SpoolFiles().size(), 2u);
}

TEST_F(ExceptionReportTest, TheSpoolKeepsTheNewest64Reports) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  // Seventy failures into a spool of 64: the six oldest are dropped one at a time, each with a
  // warning, and the files hold bodies 6 to 69.
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(ReportErrorLog("r" + std::to_string(i), false, ""));
  const std::vector<std::string> bodies = PostedBodies();
  const std::vector<std::string> files = SpoolFiles();
  ASSERT_EQ(files.size(), 64u);
  EXPECT_EQ(SpoolContent(files.front()), bodies[6]);
  EXPECT_EQ(SpoolContent(files.back()), bodies[69]);
  EXPECT_EQ(CountWarningsStartingWith("Report spool full, dropped the oldest report "), 6);
}

TEST_F(ExceptionReportTest, TheSpoolStaysWithinOneMebibyte) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  const std::string large(200000, 'x');  // a body of about 400 KB
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(ReportErrorLog(large + std::to_string(i), false, ""));
  const std::vector<std::string> bodies = PostedBodies();
  std::vector<std::string> files = SpoolFiles();
  // Only two such bodies fit under kMaxSpoolBytes, so each new one drops the oldest until the two
  // newest remain.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(SpoolContent(files[0]), bodies[2]);
  EXPECT_EQ(SpoolContent(files[1]), bodies[3]);
  uint64_t total = 0;
  for (const std::string& file : files) total += fs::file_size(SpoolDir() + "/" + file);
  EXPECT_LE(total, orvane::kMaxSpoolBytes);

  // A report larger than the whole spool is not kept, and drops nothing.
  EXPECT_FALSE(ReportErrorLog(std::string(600000, 'y'), false, ""));
  // The spool is as it was before the oversized report, and one warning names it.
  EXPECT_EQ(SpoolFiles(), files);
  EXPECT_EQ(CountWarningsStartingWith("Report spool: a report of "), 1);
}

TEST_F(ExceptionReportTest, OnlyFinishedSpoolFilesAreRead) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("real", false, ""));
  const std::string spooled = PostedBodies().back();
  // Names that are not exactly ten digits plus .report, temporary files included, are never read,
  // posted or removed.
  const std::vector<std::string> strays = {".0000000009.report.tmp.Ab12Cd", "0000000003.report.tmp",
                                           "notes.txt", "12.report"};
  for (const std::string& stray : strays) WriteFile(SpoolDir() + "/" + stray, "stray");

  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  EXPECT_EQ(FlushReportSpool(), 1u);
  EXPECT_EQ(PostedBodies().back(), spooled);
  for (const std::string& stray : strays) {
    EXPECT_TRUE(zvt::CFileUtil::IsFile(SpoolDir() + "/" + stray)) << stray;
  }
}

// A report the server refuses (4xx) would be refused again: it is dropped with a line and the
// reports behind it go on, whichever comes first. 408 and 429 ("not now"), 5xx and transport
// failures keep it.
TEST_F(ExceptionReportTest, ARefusedSpooledReportIsDroppedAndTheRestDelivered) {
  const struct {
    const char* name;
    std::vector<FakeAnswer> answers;  // for the first and the second spooled report
    size_t delivered;
    std::vector<size_t> left;  // indexes of the two reports still spooled
    int refusals;
    size_t posts;  // by the first pass
  } cases[] = {
      {"refused first", {FakeAnswer::Failure(400, 0), FakeAnswer::Body("ok")}, 1, {}, 1, 2},
      {"refused second", {FakeAnswer::Body("ok"), FakeAnswer::Failure(403, 0)}, 1, {}, 1, 2},
      {"both refused", {FakeAnswer::Failure(401, 0), FakeAnswer::Failure(415, 0)}, 0, {}, 2, 2},
      {"server error", {FakeAnswer::Failure(503, 0), FakeAnswer::Body("ok")}, 0, {0, 1}, 0, 1},
      {"not now", {FakeAnswer::Failure(429, 0), FakeAnswer::Body("ok")}, 0, {0, 1}, 0, 1},
      {"timed out", {FakeAnswer::Failure(408, 0), FakeAnswer::Body("ok")}, 0, {0, 1}, 0, 1},
      {"no answer", {FakeAnswer::Body("ok"), FakeAnswer::Failure(0, 28)}, 1, {1}, 0, 2},
  };
  // Each case starts from an empty spool holding the same two reports, then scripts the answers of
  // one pass in order. Warnings count one per refusal plus the stop line when a report is left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    fs::remove_all(SpoolDir());
    client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
    EXPECT_FALSE(ReportErrorLog("one", false, ""));
    EXPECT_FALSE(ReportErrorLog("two", false, ""));
    const std::vector<std::string> names = SpoolFiles();
    ASSERT_EQ(names.size(), 2u);
    const size_t posts_before = PostedBodies().size();
    client_.ScriptSequence(kUpdateUrl, c.answers);
    EXPECT_EQ(FlushReportSpool(), c.delivered);
    std::vector<std::string> left;
    for (size_t index : c.left) left.push_back(names[index]);
    EXPECT_EQ(SpoolFiles(), left);
    EXPECT_EQ(CountWarningsStartingWith("Report spool: "), c.refusals + (c.left.empty() ? 0 : 1));
    int refusal_lines = 0;
    for (const orvane_test::LogLine& line : log_.Lines()) {
      if (line.text.find("was refused by the server (http_code: 4") != std::string::npos) {
        ++refusal_lines;
      }
    }
    EXPECT_EQ(refusal_lines, c.refusals);
    // A later pass never posts a dropped report again.
    client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
    EXPECT_EQ(FlushReportSpool(), c.left.size());
    // Posts since the reports were spooled: those of the first pass plus one per report left,
    // which the second pass delivers.
    EXPECT_EQ(PostedBodies().size() - posts_before, c.posts + c.left.size());
  }
}

// A fresh report the server refuses is not spooled; a failure that may pass is.
TEST_F(ExceptionReportTest, AReportTheServerRefusesIsNotKept) {
  const struct {
    FakeAnswer answer;
    bool kept;
  } cases[] = {
      {FakeAnswer::Failure(400, 0), false}, {FakeAnswer::Failure(404, 0), false},
      {FakeAnswer::Failure(413, 0), false}, {FakeAnswer::Failure(500, 0), true},
      {FakeAnswer::Failure(429, 0), true},  {FakeAnswer::Failure(0, 7), true},
  };
  // Every failure logs the Report fail line with its codes; a 4xx other than 429 also logs that it
  // is not kept, while 5xx, 429 and transport failures are spooled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.http_code);
    orvane_test::RecordingLogService::Clear();
    fs::remove_all(SpoolDir());
    client_.Script(kUpdateUrl, c.answer);
    EXPECT_FALSE(ReportErrorLog("e", false, ""));
    EXPECT_EQ(SpoolFiles().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(
        log_.Count(kLogWarning, "Report fail, http_code: " + std::to_string(c.answer.http_code) +
                                    ", curl_code: " + std::to_string(c.answer.curl_code)),
        1);
    EXPECT_EQ(log_.Count(kLogWarning, "Report refused by the server (http_code: " +
                                          std::to_string(c.answer.http_code) + "), not kept"),
              c.kept ? 0 : 1);
  }
}

// Only regular files holding an envelope as this program writes it are posted; anything else
// under a report's name is removed with a line, a link itself and never what it leads to.
TEST_F(ExceptionReportTest, OnlySealedReportsInRegularFilesArePosted) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("genuine", false, ""));
  const std::string genuine = PostedBodies().back();
  const std::string outside = dir_.path() + "/outside.txt";
  // A file root can read, shaped like a report so that only the link check stops it.
  WriteFile(outside, genuine);
  const std::string envelope_head = R"({"version":1,"data":")";
  // Fifty-six lower-case hex digits, an even count, so each envelope case breaks the exact written
  // form in one way only.
  const std::string hex(2 * 28, 'a');
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* why;
  } cases[] = {
#ifndef _WIN32
      {"link", [&](const std::string& path) { fs::create_symlink(outside, path); },
       "is not a regular file"},
      {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "is not a regular file"},
#endif
      {"clear text", [](const std::string& path) { WriteFile(path, "secret: 42"); },
       "is not a sealed report"},
      {"empty", [](const std::string& path) { WriteFile(path, ""); }, "is not a sealed report"},
      {"spaced envelope",
       [&](const std::string& path) {
         WriteFile(path, R"({"version": 1, "data":")" + hex + "\"}");
       },
       "is not a sealed report"},
      {"upper-case hex",
       [&](const std::string& path) {
         WriteFile(path, envelope_head + std::string(56, 'A') + "\"}");
       },
       "is not a sealed report"},
      {"odd hex", [&](const std::string& path) { WriteFile(path, envelope_head + hex + "a\"}"); },
       "is not a sealed report"},
      {"other member",
       [&](const std::string& path) { WriteFile(path, envelope_head + hex + "\",\"x\":1}"); },
       "is not a sealed report"},
      {"too large",
       [](const std::string& path) {
         WriteFile(path, std::string(orvane::kMaxSpoolBytes + 1, 'a'));
       },
       "is larger than the spool"},
  };
  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  uint64_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    char name[32];
    // %010llu gives the ten-digit name a spool file must have; each case takes the next number.
    std::snprintf(name, sizeof(name), "/%010llu.report",
                  static_cast<unsigned long long>(sequence++));
    const std::string path = SpoolDir() + name;
    c.make(path);
    const size_t posts_before = PostedBodies().size();
    FlushReportSpool();
    const std::vector<std::string> bodies = PostedBodies();
    // Only the genuine report (in the first round) is posted; never the entry.
    for (size_t i = posts_before; i < bodies.size(); ++i) {
      EXPECT_EQ(bodies[i], genuine);
    }
    EXPECT_LE(bodies.size() - posts_before, 1u);
    std::error_code error;
    // symlink_status looks at the entry itself, so a removed link counts as gone while its target
    // stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path, error))) << "entry left in the spool";
    EXPECT_EQ(log_.Count(kLogWarning, "Report spool: " + path + " " + c.why + ", removed"), 1);
  }
  const std::vector<std::string> all = PostedBodies();
  // Two copies in all: the failed first post and one delivery.
  EXPECT_EQ(std::count(all.begin(), all.end(), genuine), 2);
  // The link's target is neither posted nor removed.
  EXPECT_EQ(ReadFile(outside), genuine);
}

#ifndef _WIN32
TEST_F(ExceptionReportTest, SpoolFilesAreTheOwnersOnly) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportKillInfo("k", 2, ""));
  const std::vector<std::string> files = SpoolFiles();
  ASSERT_EQ(files.size(), 1u);
  const fs::perms perms = fs::status(SpoolDir() + "/" + files[0]).permissions();
  // Permission bits are exactly owner read and write, 0600, with nothing for group or others.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

#if !defined(_WIN32)
// A spool directory that another user could write is neither written nor read: its owner
// would choose what this process posts. Once it is private again, delivery goes on.
TEST_F(ExceptionReportTest, ASpoolDirectoryOthersCanWriteIsNeitherWrittenNorRead) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("kept", false, ""));
  ASSERT_EQ(SpoolFiles().size(), 1u);
  fs::permissions(SpoolDir(), fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::add);

  // The new report fails and is not spooled, and the flush posts nothing: one refusal line for the
  // write, one for the read.
  EXPECT_FALSE(ReportErrorLog("not kept", false, ""));
  EXPECT_EQ(SpoolFiles().size(), 1u);
  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  const size_t posts_before = PostedBodies().size();
  EXPECT_EQ(FlushReportSpool(), 0u);
  EXPECT_EQ(PostedBodies().size(), posts_before);
  EXPECT_EQ(CountWarningsStartingWith("Report spool: " + SpoolDir() + " refused ("), 2);

  fs::permissions(SpoolDir(), fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_EQ(FlushReportSpool(), 1u);
  EXPECT_TRUE(SpoolFiles().empty());
}
#endif

// The sequence never grows past ten digits (an eleven-digit name would never be read): the
// waiting reports are renumbered from 1 in their order, and nothing is overwritten.
TEST_F(ExceptionReportTest, TheSequenceStartsAgainBeforeItOverflows) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("old", false, ""));
  EXPECT_FALSE(ReportErrorLog("older", false, ""));
  const std::vector<std::string> bodies = PostedBodies();
  std::vector<std::string> names = SpoolFiles();
  ASSERT_EQ(names.size(), 2u);
  // The two reports now sit at 5 and at the largest ten-digit number, so the next number would
  // need eleven digits.
  fs::rename(SpoolDir() + "/" + names[0], SpoolDir() + "/0000000005.report");
  fs::rename(SpoolDir() + "/" + names[1], SpoolDir() + "/9999999999.report");
  EXPECT_FALSE(ReportErrorLog("new", false, ""));
  const std::string fresh = PostedBodies().back();
  const std::vector<std::string> expected = {"0000000001.report", "0000000002.report",
                                             "0000000003.report"};
  // The waiting files are renumbered in the order of their old numbers, and the new report follows
  // as 3.
  ASSERT_EQ(SpoolFiles(), expected);
  EXPECT_EQ(SpoolContent(expected[0]), bodies[0]);
  EXPECT_EQ(SpoolContent(expected[1]), bodies[1]);
  EXPECT_EQ(SpoolContent(expected[2]), fresh);
  std::vector<std::string> all;
  for (const auto& entry : fs::directory_iterator(SpoolDir())) {
    all.push_back(entry.path().filename().string());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, expected);  // no eleven-digit name, no temporary left behind
}

// The delivery thread posts the spool at its start, at once after any successful post in the
// process (however long its retry wait), and on its retry period after a failure.
TEST_F(ExceptionReportTest, TheDeliveryThreadDeliversAtStartAfterASuccessAndOnRetry) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  for (const char* text : {"a", "b"}) EXPECT_FALSE(ReportErrorLog(text, false, ""));
  ASSERT_EQ(SpoolFiles().size(), 2u);

  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  SpoolDeliveryOptions slow;
  slow.retry_ms = 3600000;  // no retry within the test: only the start and a success deliver
  slow.max_retry_ms = 3600000;
  ASSERT_TRUE(StartReportSpoolDelivery(slow));
  EXPECT_FALSE(StartReportSpoolDelivery(slow));  // one thread per process
  // The start-up pass delivers both waiting reports.
  EXPECT_TRUE(WaitUntil([this] { return SpoolFiles().empty(); }));

  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("c", false, ""));
  ASSERT_EQ(SpoolFiles().size(), 1u);
  // The pass count shows that a new pass ran, not merely that the spool is empty.
  const uint64_t passes = ReportSpoolPassesForTesting();
  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  // A successful post wakes the thread, which would otherwise wait out its hour-long period.
  EXPECT_TRUE(ReportErrorLog("d", false, ""));
  EXPECT_TRUE(WaitUntil([this] { return SpoolFiles().empty(); }));
  EXPECT_GT(ReportSpoolPassesForTesting(), passes);
  // Stopped so it can start again with other timings.
  StopReportSpoolDeliveryForTesting();

  // A server that is away: the thread retries on its (short, injected) period.
  client_.Script(kUpdateUrl, FakeAnswer::Failure(503, 0));
  EXPECT_FALSE(ReportErrorLog("e", false, ""));
  SpoolDeliveryOptions quick;
  quick.retry_ms = 5;
  quick.max_retry_ms = 20;
  const size_t posts = PostedBodies().size();
  ASSERT_TRUE(StartReportSpoolDelivery(quick));
  // With 503 every pass fails; three more posts show the thread retrying on its 5 ms to 20 ms
  // period.
  EXPECT_TRUE(WaitUntil([&] { return PostedBodies().size() >= posts + 3; }));
  EXPECT_EQ(SpoolFiles().size(), 1u);
  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  EXPECT_TRUE(WaitUntil([this] { return SpoolFiles().empty(); }));
}

// Every text reaches the server as UTF-8: bytes that are not UTF-8 (a stray byte in a version
// file, a plugin's local code-page text) are converted or replaced, in plain texts and in the
// caller's extra JSON alike.
TEST_F(ExceptionReportTest, ReportTextsAreSentAsUtf8) {
  const struct {
    const char* name;
    std::string text;
    std::string on_posix;   // stray bytes become U+FFFD
    std::string on_cp1252;  // Windows with the ANSI code page 1252: converted
  } cases[] = {
      {"utf-8", "caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD", "caf\xC3\xA9"},
      {"lone continuation", "\x80x", "\xEF\xBF\xBDx", "\xE2\x82\xACx"},
      {"cut sequence", "ab\xE2\x9C", "ab\xEF\xBF\xBD\xEF\xBF\xBD", "ab\xC3\xA2\xC5\x93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes into the log text, the extra JSON's file member, and the kill text and
    // trace.
    ASSERT_TRUE(SendReport(c.text, false, R"({"file":")" + c.text + "\"}", "err_log"));
    ASSERT_TRUE(ReportKillInfo(c.text, 3, c.text));
    const std::vector<std::string> bodies = PostedBodies();
    ASSERT_GE(bodies.size(), 2u);
    const std::string error_log = Unseal(bodies[bodies.size() - 2]);
    const std::string kill = Unseal(bodies.back());
    std::string expected = c.on_posix;
#ifdef _WIN32
    // On Windows the expected text depends on the active ANSI code page; any code page other than
    // UTF-8 and 1252 skips the test.
    if (GetACP() == CP_UTF8)
      expected = c.on_posix;
    else if (GetACP() == 1252)
      expected = c.on_cp1252;
    else
      GTEST_SKIP() << "no expected text for code page " << GetACP();
#endif
    for (const std::string* inner : {&error_log, &kill}) {
      // Both inner texts must be valid UTF-8 and parse under rapidjson's encoding validation.
      ASSERT_TRUE(zvt::IsValidUtf8(inner->data(), inner->size()));
      rapidjson::Document parsed;
      parsed.Parse<rapidjson::kParseValidateEncodingFlag>(inner->data(), inner->size());
      ASSERT_FALSE(parsed.HasParseError());
    }
    rapidjson::Document parsed;
    parsed.Parse(error_log.data(), error_log.size());
    EXPECT_EQ(std::string(parsed["logdata"].GetString()), expected);
    ASSERT_TRUE(parsed["extra_info"].HasMember("file"));
    EXPECT_EQ(std::string(parsed["extra_info"]["file"].GetString()), expected);
    parsed.Parse(kill.data(), kill.size());
    EXPECT_EQ(std::string(parsed["kill_info"].GetString()), expected);
    EXPECT_EQ(std::string(parsed["trace_back"].GetString()), expected);
  }
}

// The server's answer is outside text: the crash line shows it bounded, with control bytes
// escaped, so an answer can neither flood the log nor forge a line.
TEST_F(ExceptionReportTest, TheServersAnswerIsQuotedInTheCrashLine) {
  const std::string answer = "bad key\nforged line\x01" + std::string(300, 'x');
  RefPtr<IHttpService> server(new AnsweringHttpService(500, answer));
  Apply([&server](ExceptionReportOptions& options) { options.http = server.get(); });
  EXPECT_FALSE(ReportCrashInfo("c", "", "zazo", "10_10"));
  // The answer is 320 bytes: 20 of text with a newline and a 0x01 byte, then 300 x. The line shows
  // only the first 256 bytes, with those two bytes escaped as \x0A and \x01, then the full length.
  const std::string quoted =
      "bad key\\x0Aforged line\\x01" + std::string(236, 'x') + " ... (320 bytes)";
  EXPECT_EQ(
      log_.Count(kLogError, "Post CrashInfo Fail: " + quoted + ", http_code: 500, curl_code: 0"),
      1);
}

TEST_F(ExceptionReportTest, DumpsAreNeverSpooled) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  const std::string dump = dir_.path() + "/x.dmp";
  WriteFile(dump, "dump");
  // A failed dump upload is not kept for later delivery.
  EXPECT_FALSE(UploadDumpFile(dump, ""));
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(ExceptionReportTest, AFlushNeverRunsInsideAFlush) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  for (const char* text : {"a", "b"}) EXPECT_FALSE(ReportErrorLog(text, false, ""));
  const std::vector<std::string> spooled = PostedBodies();

  // While the flush posts its first report, a plugin thread's report succeeds and would flush;
  // so does a direct call. Neither may start a second delivery of the same files.
  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  bool nested = false;
  size_t nested_flush = 99;
  // The hook runs when the first spooled body is posted; nested makes it act once.
  client_.SetHook([&](const HttpRequestInfo& request) {
    if (nested || request.body != spooled[0]) return;
    nested = true;
    EXPECT_TRUE(ReportErrorLog("during flush", false, ""));
    nested_flush = FlushReportSpool();
  });
  // The outer flush delivers both files, while the nested flush started inside it returns 0 and
  // posts nothing.
  EXPECT_EQ(FlushReportSpool(), 2u);
  client_.SetHook(nullptr);
  EXPECT_EQ(nested_flush, 0u);
  const std::vector<std::string> bodies = PostedBodies();
  for (const std::string& body : spooled) {
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), body), 2) << "once failed, once delivered";
  }
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(ExceptionReportTest, TheSpoolLivesUnderTheDataPath) {
  // Without a spool_dir option the spool comes from the path service; with none registered there
  // is no spool, so failures are not kept and a flush finds nothing.
  Apply([](ExceptionReportOptions& options) { options.spool_dir.clear(); });
  EXPECT_EQ(ReportSpoolDir(), "");  // no path service: no spool
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("nowhere", false, ""));
  EXPECT_EQ(FlushReportSpool(), 0u);

  RefPtr<PathServiceImpl> paths = CreatePathService(&registry_);
  ASSERT_TRUE(paths);
  paths->SetPath("data_path", dir_.path() + "/data");
  // The spool is report_spool under data_path, and a failed report now leaves a file there.
  EXPECT_EQ(ReportSpoolDir(), dir_.path() + "/data/report_spool");
  EXPECT_FALSE(ReportErrorLog("kept", false, ""));
  EXPECT_EQ(fs::directory_iterator(dir_.path() + "/data/report_spool") != fs::directory_iterator(),
            true);
}

}  // namespace
