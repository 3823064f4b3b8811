#include "exception_report.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common_service_impl.h"
#include "fixtures/fake_http_client.h"
#include "fixtures/recording_log_service.h"
#include "fixtures/temp_dir.h"
#include "http_service_impl.h"
#include "orvane/log_service.h"
#include "path_service_impl.h"
#include "zvt/algorithm_util.h"
#include "zvt/file_util.h"
#include "zvt/process_util.h"
#include "zvt/service_registry.h"
#include "zvt/zip_util.h"

namespace {

namespace fs = std::filesystem;
using orvane::kLogError;
using orvane::kLogInfo;
using orvane::kLogWarning;
using orvane_test::FakeAnswer;
using orvane_test::FakeCall;
using orvane_test::FakeHttpClient;
using orvane_test::FakeOp;

constexpr char kBase[] = "http://127.0.0.1:18080";
constexpr char kUpdateUrl[] = "http://127.0.0.1:18080/update";
constexpr char kKey[] = "test report key";
constexpr char kLibraryUuid[] = "library-uuid-0000000000000000000000";
constexpr char kReportUuid[] = "report-uuid-00000000000000000000000";  // 35 characters
// The default the program carries (docs/reports.md prints it for server writers).
constexpr char kBuiltInKey[] = "Kt4wZq9s";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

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
  if (!zvt::CAlgorithmUtil::xxAesDecrypt(key, zvt::CAlgorithmUtil::fromHex(data), plain)) {
    return "";
  }
  return plain;
}

std::string HexData(const std::string& body) {
  rapidjson::Document envelope;
  envelope.Parse(body.data(), body.size());
  return envelope["data"].GetString();
}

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

class ExceptionReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.installed());
    ResetExceptionReportForTesting();
    http_ = RefPtr<CHttpServiceImpl>(new CHttpServiceImpl(HttpOptions()));
    RefPtr<CCommonServiceImpl> common(new CCommonServiceImpl());
    common->SetPluginVersion("2.1");
    ASSERT_EQ(registry_.RegisterService(RefPtr<IService>(common.get())), 0);
    SetReportAppName("zazo");
    SetReportUuid(kReportUuid);
    Apply();
    client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  }
  void TearDown() override { ResetExceptionReportForTesting(); }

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
      if (line.level == kLogWarning && line.text.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  orvane_test::ScopedRecordingLog log_;
  orvane_test::TempDir dir_;
  zvt::ServiceRegistry registry_;
  FakeHttpClient client_;
  RefPtr<CHttpServiceImpl> http_;
  ReportDate today_{2024, 3, 5};
  MemoryFigures memory_{1000, 500, 3000, 2000, 700, -5};
  std::vector<std::string> addresses_{"10.1.2.3"};
};

constexpr char kMemInfo[] =
    "nPhyTotal: 1000, nPhyAva: 500, nVirTotal: 3000, nVirAva:2000 , nPageAva: 700, "
    "nValidCommit: -5";

// ---- Formats

TEST_F(ExceptionReportTest, ErrorLogReportHoldsItsMembersInOrder) {
  ASSERT_TRUE(SendReport("boom \"quoted\"", true, R"({"file":"rules.bin","n":2})", "err_log"));
  const std::vector<FakeCall> posts = client_.CallsOf(FakeOp::kPost);
  ASSERT_EQ(posts.size(), 1u);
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
  ASSERT_TRUE(service->ReportErrorLog("plain", false, ""));
  EXPECT_EQ(Unseal(PostedBodies().back()),
            std::string(R"({"type":"err_log","app_name":"zazo","app_version":"10_10",)") +
                R"("plugin_version":"2.1","identity_ip":"10.1.2.3","uuid":")" + kReportUuid +
                R"(","logdata":"plain","extra_info":{}})");
}

TEST_F(ExceptionReportTest, KillReportHoldsItsMembersInOrder) {
  RecordingProvider provider("plugin state");
  ASSERT_TRUE(SetExtraInfoProvider(&provider));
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
  EXPECT_EQ(posts[0].timeout_ms, 300000);
  const std::string pid = std::to_string(zvt::GetProcessUtil()->GetCurrentProcessId());
  EXPECT_EQ(
      Unseal(posts[0].body),
      std::string(R"({"client_name":"zazo","client_ip":"10.1.2.3","client_version":"10_10",)") +
          R"("crash_pid":)" + pid +
          R"(,"type":"clientcrash","crash_info":"SIGSEGV at 0x0","backtrace_info":"#0 f\n#1 g",)" +
          R"("extra_info":"last rule","plugin_version":"2.1","uuid":")" + kReportUuid + R"("})");
  EXPECT_EQ(provider.asked, (std::vector<std::pair<int, std::string>>{{100, "SIGSEGV at 0x0"}}));
}

TEST_F(ExceptionReportTest, DumpUploadHoldsItsMembersInOrderAndTheCompressedContent) {
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string inner_text = Unseal(BuildDumpUploadBody(content, "a.dmp"));
  rapidjson::Document inner;
  inner.Parse(inner_text.c_str());
  ASSERT_TRUE(inner.IsObject()) << inner_text;
  std::vector<std::string> keys;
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
  ASSERT_TRUE(inner["base64"].IsInt());
  EXPECT_EQ(inner["base64"].GetInt(), 1);
  EXPECT_STREQ(inner["vm_id"].GetString(), "");
  EXPECT_STREQ(inner["uuid"].GetString(), kReportUuid);
  EXPECT_STREQ(inner["compress"].GetString(), "zlib");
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
  EXPECT_TRUE(std::all_of(data.begin(), data.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(body.find(logdata), std::string::npos);
  const std::string sealed = zvt::CAlgorithmUtil::fromHex(data);
  EXPECT_EQ(sealed.find(logdata), std::string::npos);
  EXPECT_EQ(sealed.find("err_log"), std::string::npos);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.environment != nullptr) {
      ::setenv(orvane::kReportKeyEnvironmentVariable, c.environment, 1);
    } else {
      ::unsetenv(orvane::kReportKeyEnvironmentVariable);
    }
    Apply([&](ExceptionReportOptions& options) { options.report_key = c.option; });
    ASSERT_TRUE(ReportErrorLog("k", false, ""));
    EXPECT_NE(Unseal(PostedBodies().back(), c.expect_key), "");
  }
  ::unsetenv(orvane::kReportKeyEnvironmentVariable);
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
  ResetExceptionReportForTesting();
  Apply();
  SetReportAppName("zazo");
  auto uuid_of_next_report = [this] {
    EXPECT_TRUE(ReportErrorLog("u", false, ""));
    rapidjson::Document inner;
    inner.Parse(Unseal(PostedBodies().back()).c_str());
    return std::string(inner["uuid"].GetString());
  };
  EXPECT_EQ(uuid_of_next_report(), kLibraryUuid);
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
  client_.Script(kUpdateUrl, FakeAnswer::Failure(503, 22));
  EXPECT_FALSE(SendReport("s", false, "", "err_log"));
  EXPECT_FALSE(ReportKillInfo("k", 5, ""));
  EXPECT_FALSE(ReportCrashInfo("c", "", "zazo", "10_10"));
  EXPECT_EQ(log_.Count(kLogWarning, "Report fail, http_code: 503, curl_code: 22"), 1);
  EXPECT_EQ(log_.Count(kLogWarning, "send kill info fail, http_code: 503, curl_code: 22"), 1);
  EXPECT_EQ(log_.Count(kLogError, "Post CrashInfo Fail: , http_code: 503, curl_code: 22"), 1);
}

TEST_F(ExceptionReportTest, WithoutABaseUrlReportsFailCleanly) {
  Apply([](ExceptionReportOptions& options) { options.base_url = [] { return std::string(); }; });
  EXPECT_FALSE(ReportErrorLog("no server", false, ""));
  EXPECT_EQ(client_.CallsOf(FakeOp::kPost).back().url, "/update");
}

TEST_F(ExceptionReportTest, RegistrationKeepsTheFirstService) {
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
  for (const auto& c : cases) {
    today_ = c.date;
    ASSERT_TRUE(CheckDumpUploadQuota());
    EXPECT_TRUE(zvt::CFileUtil::IsFile(dir_.path() + "/app/sdate/" + c.name)) << c.name;
  }
}

TEST_F(ExceptionReportTest, TwentyFourDumpsADayAndANewDayStartsAgain) {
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

// Finds a dump content (a prefix of incompressible bytes) and an upload name whose body is
// exactly `target` bytes long, measuring with BuildDumpUploadBody itself. Bodies have an odd
// length: 23 envelope bytes around an even number of hex digits.
bool FindBodyOfLength(const std::string& random, size_t target, std::string& content,
                      std::string& name) {
  size_t size = target * 3 / 8;
  std::string base_name = "b.dmp";
  for (int attempt = 0; attempt < 30; ++attempt) {
    const size_t length = BuildDumpUploadBody(random.substr(0, size), base_name).size();
    if (length <= target && target - length <= 240) {
      if ((target - length) % 2 != 0) return false;
      content = random.substr(0, size);
      name = std::string((target - length) / 2, 'n') + base_name;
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
  std::mt19937 generator(42);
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
    EXPECT_FALSE(zvt::CFileUtil::IsFile(path));
    const std::vector<FakeCall> posts = client_.CallsOf(FakeOp::kPost);
    ASSERT_EQ(posts.size() - posts_before, c.expect_posted ? 1u : 0u);
    if (c.expect_posted) {
      EXPECT_EQ(posts.back().body.size(), c.length);
    }
    EXPECT_EQ(log_.Count(kLogError, "Dump file too large."), c.expect_posted ? 0 : 1);
  }
}

// ---- The spool

TEST_F(ExceptionReportTest, AFailedReportIsSpooledAsItWouldHaveBeenPosted) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("e", false, ""));
  EXPECT_FALSE(ReportKillInfo("k", 3, ""));
  EXPECT_FALSE(ReportCrashInfo("c", "", "zazo", "10_10"));
  const std::vector<std::string> bodies = PostedBodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::vector<std::string> files = SpoolFiles();
  ASSERT_EQ(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(SpoolContent(files[i]), bodies[i]);
}

TEST_F(ExceptionReportTest, TheNextSuccessfulPostDeliversTheSpoolOnceOldestFirst) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  for (const char* text : {"first", "second", "third"})
    EXPECT_FALSE(ReportErrorLog(text, false, ""));
  const std::vector<std::string> failed = PostedBodies();

  client_.Script(kUpdateUrl, FakeAnswer::Body("ok"));
  ASSERT_TRUE(ReportErrorLog("fourth", false, ""));
  std::vector<std::string> bodies = PostedBodies();
  ASSERT_EQ(bodies.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(bodies.begin() + 4, bodies.end()), failed);
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(log_.Count(kLogInfo, "Report spool: 3 spooled report(s) delivered"), 1);

  ASSERT_TRUE(ReportErrorLog("fifth", false, ""));
  EXPECT_EQ(PostedBodies().size(), 8u);
  EXPECT_EQ(FlushReportSpool(), 0u);
}

TEST_F(ExceptionReportTest, DeliveryStopsAtTheFirstFailure) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  for (const char* text : {"1", "2", "3"}) EXPECT_FALSE(ReportErrorLog(text, false, ""));
  const std::vector<std::string> names = SpoolFiles();
  ASSERT_EQ(names.size(), 3u);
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
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(SpoolContent(files[0]), bodies[2]);
  EXPECT_EQ(SpoolContent(files[1]), bodies[3]);
  uint64_t total = 0;
  for (const std::string& file : files) total += fs::file_size(SpoolDir() + "/" + file);
  EXPECT_LE(total, orvane::kMaxSpoolBytes);

  // A report larger than the whole spool is not kept, and drops nothing.
  EXPECT_FALSE(ReportErrorLog(std::string(600000, 'y'), false, ""));
  EXPECT_EQ(SpoolFiles(), files);
  EXPECT_EQ(CountWarningsStartingWith("Report spool: a report of "), 1);
}

TEST_F(ExceptionReportTest, OnlyFinishedSpoolFilesAreRead) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("real", false, ""));
  const std::string spooled = PostedBodies().back();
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

TEST_F(ExceptionReportTest, DumpsAreNeverSpooled) {
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  const std::string dump = dir_.path() + "/x.dmp";
  WriteFile(dump, "dump");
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
  client_.SetHook([&](const HttpRequestInfo& request) {
    if (nested || request.body != spooled[0]) return;
    nested = true;
    EXPECT_TRUE(ReportErrorLog("during flush", false, ""));
    nested_flush = FlushReportSpool();
  });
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
  Apply([](ExceptionReportOptions& options) { options.spool_dir.clear(); });
  EXPECT_EQ(ReportSpoolDir(), "");  // no path service: no spool
  client_.Script(kUpdateUrl, FakeAnswer::Failure(0, 7));
  EXPECT_FALSE(ReportErrorLog("nowhere", false, ""));
  EXPECT_EQ(FlushReportSpool(), 0u);

  RefPtr<PathServiceImpl> paths = CreatePathService(&registry_);
  ASSERT_TRUE(paths);
  paths->SetPath("data_path", dir_.path() + "/data");
  EXPECT_EQ(ReportSpoolDir(), dir_.path() + "/data/report_spool");
  EXPECT_FALSE(ReportErrorLog("kept", false, ""));
  EXPECT_EQ(fs::directory_iterator(dir_.path() + "/data/report_spool") != fs::directory_iterator(),
            true);
}

}  // namespace
