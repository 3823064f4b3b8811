// The next start's report of crashes left pending: which records it takes (none whose crashed
// process or reporter still runs, every one left over or older than the bound, claims of a
// claimant that is gone), what it reports for them (the crashed process's facts; no second
// crash report for a record marked as reported), what it deletes (reported records, garbage;
// never a link) and that two scanners at once report each crash once.
#include "pending_crashes.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash_record.h"
#include "crash_reporter.h"
#include "exception_report.h"
#include "fixtures/temp_dir.h"
#include "orvane/http_service.h"
#include "zvt/algorithm_util.h"

using namespace orvane;  // the program under test

namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "Pq7rTz2w";

// An update server that takes every post.
class RecordingHttp final : public IHttpService {
 public:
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
  bool HttpPost(const std::string&, const std::string& body, std::string&, HttpResult& result,
                int32_t, bool) override {
    if (on_post) on_post();
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_.push_back(body);
    result.http_code = 200;
    return true;
  }
  // Called at each post, before it is taken.
  std::function<void()> on_post;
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

  // The inner objects of the crash reports posted so far.
  std::vector<std::map<std::string, std::string>> CrashReports() { return Posted("clientcrash"); }
  // The inner objects of the dump uploads posted so far.
  std::vector<std::map<std::string, std::string>> DumpUploads() { return Posted("log"); }

 private:
  std::vector<std::map<std::string, std::string>> Posted(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::map<std::string, std::string>> reports;
    for (const std::string& body : bodies_) {
      rapidjson::Document envelope;
      envelope.Parse(body.c_str());
      std::string plain;
      zvt::CAlgorithmUtil::xxAesDecrypt(
          kKey, zvt::CAlgorithmUtil::fromHex(envelope["data"].GetString()), plain);
      rapidjson::Document inner;
      inner.Parse(plain.c_str());
      if (!inner.IsObject() || std::string(inner["type"].GetString()) != type) continue;
      std::map<std::string, std::string> report;
      for (auto it = inner.MemberBegin(); it != inner.MemberEnd(); ++it) {
        report[it->name.GetString()] =
            it->value.IsString() ? it->value.GetString() : std::to_string(it->value.GetUint());
      }
      reports.push_back(report);
    }
    return reports;
  }

  ~RecordingHttp() override = default;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

std::string Record(int pid, const std::string& extra_lines = "") {
  return std::string(orvane::kCrashRecordHeader) + "pid=" + std::to_string(pid) +
         "\nsignal=11\ncode=c0000005\ndump=\napp_name=zazo\nplugin_version=3.1\n"
         "extra_info=the provider's text\n" +
         extra_lines;
}

class PendingCrashesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetExceptionReportForTesting();
    http_ = RefPtr<RecordingHttp>(new RecordingHttp());
    ExceptionReportOptions options;
    options.http = http_.get();
    options.base_url = [] { return std::string("http://update.invalid"); };
    options.app_dir = dir_.path();
    options.report_key = kKey;
    options.spool_dir = dir_.path() + "/spool";
    options.common.agent_root = dir_.path();
    options.common.library_uuid = [] { return std::string("library-uuid"); };
    options.common.list_addresses = [] { return std::vector<std::string>(); };
    SetExceptionReportOptions(options);
    dump_dir_ = dir_.path() + "/bp_dump";
    fs::create_directory(dump_dir_);
    ::chmod(dump_dir_.c_str(), 0700);
  }
  void TearDown() override {
    orvane::SetDumpDeliveredHookForTesting(nullptr);
    ResetExceptionReportForTesting();
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dump_dir_ + "/" + name, std::ios::binary) << text;
  }
  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dump_dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // Scans with the processes in `running` taken as running.
  size_t Scan(const std::set<uint32_t>& running, uint32_t bound_ms = 3600000) {
    orvane::PendingCrashOptions options;
    options.dump_dir = dump_dir_;
    options.reporter_bound_ms = bound_ms;
    options.is_running = [running](uint32_t pid) { return running.count(pid) != 0; };
    return orvane::ReportPendingCrashes(options);
  }

  orvane_test::TempDir dir_;
  std::string dump_dir_;
  RefPtr<RecordingHttp> http_;
};

TEST_F(PendingCrashesTest, TakesWhatNobodyHandlesAndLeavesTheRest) {
  Write("crash_101.pending", Record(101));                    // both gone: reported
  Write("crash_102.pending", Record(102));                    // still running: left
  Write("crash_103.pending", Record(103, "reporter=903\n"));  // its reporter runs: left
  Write("crash_104.pending", Record(104, "reporter=904\n"));  // both gone: reported
  Write("crash_105.pending", Record(105, "reported=1\n"));    // posted already: deleted only
  Write("crash_106.pending", "no record at all");             // garbage: deleted
  Write("crash_107.pending.908.claim", Record(107));          // claimant runs: left
  Write("crash_108.pending.909.claim", Record(108));          // claimant gone: reported
  Write("unrelated.pending", Record(110));                    // not a record's name: left
  fs::create_symlink(dump_dir_ + "/crash_101.pending", dump_dir_ + "/crash_111.pending");

  EXPECT_EQ(Scan({102, 903, 908}), 4U);

  std::vector<std::string> pids;
  for (const auto& report : http_->CrashReports()) {
    pids.push_back(report.at("crash_pid"));
    // The crashed process's facts, not the scanning process's.
    EXPECT_EQ(report.at("client_name"), "zazo");
    EXPECT_EQ(report.at("extra_info"), "the provider's text");
    EXPECT_EQ(report.at("plugin_version"), "3.1");
    EXPECT_EQ(report.at("crash_info").rfind("exception code: c0000005, mem enough : ", 0), 0U);
  }
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::string>{"101", "104", "108"}));
  EXPECT_EQ(Left(), (std::set<std::string>{"crash_102.pending", "crash_103.pending",
                                           "crash_107.pending.908.claim", "unrelated.pending",
                                           "crash_111.pending"}));
}

// A reporter stopped after its crash report left the dump, renamed or not: it is uploaded
// and deleted, and the crash is not reported again.
TEST_F(PendingCrashesTest, DumpOfARecordAlreadyReportedIsUploadedAndDeleted) {
  const std::string renamed = dump_dir_ + "/Orvane_2026_1_2_3_4_5_10_10.dmp";
  Write("Orvane_2026_1_2_3_4_5_10_10.dmp", "a dump");
  Write("crash_501.pending", Record(501, "reported=1\ndump=" + renamed + "\n"));
  Write("5c1d0000-0000-0000-0000-000000000000.dmp", "another dump");
  Write("crash_502.pending",
        Record(502, "dump=" + dump_dir_ + "/5c1d0000-0000-0000-0000-000000000000.dmp\n"));
  // While a dump is being uploaded its record names it under its new name, so that a scan
  // after this one is stopped finds it.
  std::vector<std::string> records_at_posts;
  http_->on_post = [&] {
    for (const auto& entry : fs::directory_iterator(dump_dir_)) {
      if (entry.path().extension() != ".claim") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      records_at_posts.emplace_back(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    }
  };
  EXPECT_EQ(Scan({}), 2U);
  // 501's upload, then 502's crash report and upload.
  ASSERT_EQ(records_at_posts.size(), 3U);
  orvane::CrashRecord last;
  ASSERT_TRUE(orvane::ParseCrashRecord(records_at_posts.back(), last));
  EXPECT_EQ(last.values["dump"].rfind(dump_dir_ + "/Orvane_", 0), 0U) << last.values["dump"];
  EXPECT_EQ(last.values["reported"], "1");
  const auto crashes = http_->CrashReports();
  ASSERT_EQ(crashes.size(), 1U);
  EXPECT_EQ(crashes[0].at("crash_pid"), "502");
  EXPECT_EQ(http_->DumpUploads().size(), 2U);
  EXPECT_TRUE(Left().empty());
}

// Dumps are named by the second: once one is uploaded and deleted, the reporter of another
// crash in the same second may take the name for its own dump at once. That dump is its
// reporter's to upload; the first reporter leaves it alone.
TEST_F(PendingCrashesTest, ADumpNameFreedByTheUploadAndTakenByAnotherReporterIsLeftToIt) {
  Write("6d1d0000-0000-0000-0000-000000000000.dmp", "this crash's dump");
  Write("crash_601.pending",
        Record(601, "dump=" + dump_dir_ + "/6d1d0000-0000-0000-0000-000000000000.dmp\n"));
  std::string taken;
  orvane::SetDumpDeliveredHookForTesting([&](const std::string& path) {
    taken = fs::path(path).filename().string();
    Write(taken, "another reporter's dump");
  });
  EXPECT_EQ(Scan({}), 1U);
  ASSERT_EQ(http_->DumpUploads().size(), 1U);
  EXPECT_EQ(taken.rfind("Orvane_", 0), 0U) << taken;
  EXPECT_EQ(Left(), std::set<std::string>{taken});
}

TEST_F(PendingCrashesTest, RecordOlderThanTheBoundIsTakenWhateverThePidsSay) {
  Write("crash_201.pending", Record(201, "reporter=202\n"));
  Write("crash_203.pending.204.claim", Record(203));
  EXPECT_EQ(Scan({201, 202, 203, 204}, 0), 2U);
  EXPECT_EQ(http_->CrashReports().size(), 2U);
  EXPECT_TRUE(Left().empty());
}

TEST_F(PendingCrashesTest, TwoScannersAtOnceReportEachCrashOnce) {
  for (uint32_t pid = 300; pid < 300 + orvane::kMaxPendingRecords; ++pid) {
    Write("crash_" + std::to_string(pid) + ".pending", Record(static_cast<int>(pid)));
  }
  size_t first = 0;
  size_t second = 0;
  std::thread other([&] { second = Scan({}); });
  first = Scan({});
  other.join();
  EXPECT_EQ(first + second, orvane::kMaxPendingRecords);
  std::set<std::string> pids;
  for (const auto& report : http_->CrashReports()) pids.insert(report.at("crash_pid"));
  EXPECT_EQ(pids.size(), orvane::kMaxPendingRecords);
  EXPECT_EQ(http_->CrashReports().size(), orvane::kMaxPendingRecords);
  EXPECT_TRUE(Left().empty());
}

TEST_F(PendingCrashesTest, AtMostTheBoundOfRecordsPerScanAndNoneInADirectoryOthersCanWrite) {
  for (uint32_t pid = 400; pid < 400 + orvane::kMaxPendingRecords + 3; ++pid) {
    Write("crash_" + std::to_string(pid) + ".pending", Record(static_cast<int>(pid)));
  }
  EXPECT_EQ(Scan({}), orvane::kMaxPendingRecords);
  EXPECT_EQ(Left().size(), 3U);
  ::chmod(dump_dir_.c_str(), 0777);
  EXPECT_EQ(Scan({}), 0U);
  EXPECT_EQ(Left().size(), 3U);
}

}  // namespace
