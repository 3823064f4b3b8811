// CResMonitorServiceImpl: the warning path, the four kill paths (texts, codes, stacks, log
// lines, report -> pause -> end), the limits handed to the monitor and to the limit utility,
// and the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/recording_log_service.h"
#include "orvane/log_service.h"
#include "res_monitor_service_impl.h"
#include "zvt/process_util.h"

using namespace orvane;  // the program under test

namespace {

// Records every call; answers what the test sets.
class FakeLimitUtil final : public zvt::IResourceLimitUtil {
 public:
  // Each call is logged with the group name current at that moment, so an entry such as "cpu 10
  // group scan" also shows that the service set the group before applying the limit. The answer is
  // `result`, which a case sets to a failure code.
  int ApplyCpuLimit(int percent, int* detail) override {
    calls.push_back("cpu " + std::to_string(percent) + " group " + group);
    *detail = 1234;
    return result;
  }
  int RemoveCpuLimit() override { return 0; }
  // The code is written only when `status` is nonzero. Otherwise the caller's own starting value
  // stays, which shows whether the service cleared it first.
  void CpuLimitStatus(int* code) override {
    calls.push_back("cpu_status");
    if (status != 0) *code = status;
  }
  int CpuLimitPercent() override { return -1; }
  void SetGroupName(std::string name) override { group = std::move(name); }
  std::string GroupName() override { return group; }
  std::string CpuGroupPath() override { return ""; }
  std::string MemoryGroupPath() override { return ""; }
  int CgroupVersion() override { return 1; }
  int CpuThrottledCount() override { return -1; }
  int64_t MemoryUsageBytes() override { return -1; }
  int MemoryLimitMb() override { return -1; }
  int RemoveMemoryLimit() override { return 0; }
  int LeaveGroup() override { return 0; }
  // Each call is logged, so the call list shows how often the service really asked for the value.
  int Value() override {
    calls.push_back("value");
    return value;
  }
  int MemoryLimitHits() override { return -1; }
  // The three figures go into the log exactly as the service passed them, after any defaulting it
  // did.
  int ApplyMemoryLimit(int first, int second, int third) override {
    calls.push_back("mem " + std::to_string(first) + " " + std::to_string(second) + " " +
                    std::to_string(third) + " group " + group);
    return result;
  }
  // The log records both the refresh flag and the code the service passed in. "code 0" shows that
  // the service zeroed the code before the call.
  void MemoryLimitStatus(int* code, bool refresh) override {
    calls.push_back(std::string("mem_status ") + (refresh ? "refresh" : "cached") + " code " +
                    std::to_string(*code));
    if (status != 0) *code = status;
  }
  // Fixed answers, 5 returned and 11 written, let a case check that both come back unchanged.
  int Forward(int forwarded, int* code) override {
    calls.push_back("forward " + std::to_string(forwarded));
    *code = 11;
    return 5;
  }

  // Every call in order. The cases compare this whole list, so an extra or missing call fails
  // them.
  std::vector<std::string> calls;
  std::string group;
  // Returned by both apply calls. Zero is success.
  int result = 0;
  // Zero leaves status codes untouched. Anything else is written out.
  int status = 0;
  // What the value query answers. Changing it after the first query shows whether the service asks
  // again.
  int value = 4;
};

// Each notice is kept as "code|title|detail", so one string comparison checks all three.
class RecordingListener final : public IResMonitorListener {
 public:
  void OnResMonitorNotice(int code, const std::string& title, const std::string& detail) override {
    notices.push_back(std::to_string(code) + "|" + title + "|" + detail);
  }
  std::vector<std::string> notices;
};

// Process reads always succeed with `process`, which cases edit before sampling by hand. Thread
// reads fail.
class FakeSource final : public IResourceSampleSource {
 public:
  bool ReadProcess(ProcessSample& out) override {
    out = process;
    return true;
  }
  bool ReadThreads(std::vector<ThreadCpuSample>& out) override { return false; }
  int OnlineCpus() override { return 1; }
  ProcessSample process;
};

class ResMonitorServiceTest : public testing::Test {
 protected:
  // The service is built without a monitor thread, so sampling happens only when a case calls
  // SampleOnce. Pausing, ending, reporting and stack lookups are all recorded into the vectors
  // below instead of taking effect.
  void SetUp() override {
    ASSERT_TRUE(log_.installed());
    CResMonitorServiceImpl::ResetLimitValueForTesting();
    ResMonitorServiceOptions options;
    options.monitor.start_thread = false;
    options.monitor.interval_ms = 1000;
    options.monitor.source = source_;
    // Time moves only when a case advances `now_ms_`.
    options.monitor.clock_ms = [this] { return now_ms_; };
    options.monitor.crash_in_progress = [] { return false; };
    // Pauses are recorded, not slept, so a kill path runs instantly and its wait sequence can be
    // compared.
    options.pause = [this](uint32_t seconds) {
      steps_.push_back("pause " + std::to_string(seconds));
    };
    // Ending is recorded instead of ending the process that runs the cases.
    options.terminate = [this] { steps_.push_back("terminate"); };
    // This answers true while `crash_checks_left_` is above zero, counting it down on each call.
    // With 3 the answers are true, true, true, then false.
    options.crash_in_progress = [this] {
      if (crash_checks_left_ == 0) return false;
      --crash_checks_left_;
      return true;
    };
    // The step string carries the reason code, the text and the stack, each in brackets, so an
    // empty stack shows as "[]".
    options.report_kill = [this](const std::string& text, int reason, const std::string& stack) {
      steps_.push_back("report " + std::to_string(reason) + " [" + text + "] [" + stack + "]");
      return true;
    };
    // For thread 999 the lookup fails without touching `out`. Any other id gets "frame-<id>".
    options.thread_stack = [this](uint64_t thread_id, std::string& out) {
      stacks_asked_.push_back(thread_id);
      if (thread_id == 999) return false;  // a thread that does not answer
      out = "frame-" + std::to_string(thread_id);
      return true;
    };
    options.thread_name = [this](int64_t thread_id) {
      names_asked_.push_back(thread_id);
      return std::string("scanner");
    };
    // Each requested count is logged. The grant is the request capped at `fd_limit_`: asking 1088
    // with a limit of 1024 grants 1024.
    options.raise_fd_limit = [this](int64_t count) {
      raised_.push_back(count);
      return fd_limit_ < 0 ? count : std::min(count, fd_limit_);
    };
    options.limit_util = &limits_;
    service_ = RefPtr<CResMonitorServiceImpl>(new CResMonitorServiceImpl(options));
  }

  // SetUp asserts that this recorder is in place before anything logs.
  orvane_test::ScopedRecordingLog log_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  uint64_t now_ms_ = 50000;
  FakeLimitUtil limits_;
  std::vector<std::string> steps_;
  std::vector<uint64_t> stacks_asked_;
  std::vector<int64_t> names_asked_;
  std::vector<int64_t> raised_;
  // The descriptor limit the system allows; -1: whatever is asked.
  int64_t fd_limit_ = -1;
  // How many more times the kill path finds a crash running.
  int crash_checks_left_ = 0;
  RefPtr<CResMonitorServiceImpl> service_;
};

// Each warning bumps the counter, logs its percent and reaches the listener with code 8 and an
// empty detail. None of them starts a kill.
TEST_F(ResMonitorServiceTest, WarningsAreCountedLoggedAndToldToTheListener) {
  RecordingListener listener;
  EXPECT_TRUE(service_->SetWarningListener(&listener));
  for (int i = 0; i < 3; ++i) service_->OnHighCpuWarning(95);
  EXPECT_EQ(service_->GetHighCpuWarningCount(), 3);
  EXPECT_EQ(log_.Count(orvane::kLogWarning, "High CPU Warning: 95"), 3);
  EXPECT_EQ(listener.notices, std::vector<std::string>(3, "8|High CPU Warning|"));
  EXPECT_TRUE(steps_.empty());  // the process goes on

  // A null listener is refused and the old one stays.
  RecordingListener other;
  // Refused: the warning at 96 still reaches the first listener, which then holds 4 notices.
  EXPECT_FALSE(service_->SetWarningListener(nullptr));
  service_->OnHighCpuWarning(96);
  EXPECT_EQ(listener.notices.size(), 4u);
  EXPECT_TRUE(service_->SetWarningListener(&other));
  service_->OnHighCpuWarning(97);
  EXPECT_EQ(other.notices.size(), 1u);
  // The count goes on across listeners: 3 + 1 + 1 = 5.
  EXPECT_EQ(service_->GetHighCpuWarningCount(), 5);
}

TEST_F(ResMonitorServiceTest, WarningsWithoutAListenerOnlyCountAndLog) {
  service_->OnHighCpuWarning(12);
  EXPECT_EQ(service_->GetHighCpuWarningCount(), 1);
  EXPECT_EQ(log_.Count(orvane::kLogWarning, "High CPU Warning: 12"), 1);
}

// One kill finding and what it must leave behind: the report step, the error line, and which
// threads had their stack or name looked up.
struct KillCase {
  const char* label;
  std::function<void(CResMonitorServiceImpl&)> finding;
  std::string report;            // the report step
  std::string log_line;          // level 2
  std::vector<uint64_t> stacks;  // thread ids whose stack was asked
  std::vector<int64_t> names;    // thread ids whose name was asked
};

class KillPathTest : public ResMonitorServiceTest, public testing::WithParamInterface<KillCase> {};

TEST_P(KillPathTest, LogsReportsPausesAndEnds) {
  const KillCase& c = GetParam();
  // These limits appear in the log lines. 10 is the CPU limit, 51200 becomes 50 MB, descriptors
  // are 1024, and the heartbeat uses "limit 3 s".
  service_->SetMaxCpu(10);
  service_->SetMaxMem(51200);
  service_->SetMaxFdCount(1024);
  service_->SetThreadHeartbeat(4321, "scanner", 3);
  c.finding(*service_);
  EXPECT_EQ(steps_, (std::vector<std::string>{c.report, "pause 2", "terminate"}));
  // On failure this prints the first error line logged, to show what was written instead.
  EXPECT_EQ(log_.Count(orvane::kLogError, c.log_line), 1) << log_.FindPrefix(orvane::kLogError, "");
  EXPECT_EQ(stacks_asked_, c.stacks);
  EXPECT_EQ(names_asked_, c.names);
}

// 51200 passed to SetMaxMem reaches the monitor as 50 MB times the factor.
const std::string kMemLimit = std::to_string(50 * kMonitorMemoryFactor);

// Reason codes are 1 for CPU, 2 for memory, 5 for descriptors and 3 for heartbeat. Thread 0 means
// no thread: neither stack nor name is asked, and the name part is empty. Thread 999 gets its name
// but no stack. The heartbeat already carries its name, so only the stack is asked.
INSTANTIATE_TEST_SUITE_P(
    Findings, KillPathTest,
    testing::Values(KillCase{"cpu_without_thread",
                             [](CResMonitorServiceImpl& s) { s.OnHighCpu(97, 0); },
                             "report 1 [cpu high, :0 cpu_max:97] []",
                             "kill self OnHighCpu, cpu high, :0 cpu_max:97 limit 10",
                             {},
                             {}},
                    KillCase{"cpu_with_thread",
                             [](CResMonitorServiceImpl& s) { s.OnHighCpu(97, 4321); },
                             "report 1 [cpu high, scanner:4321 cpu_max:97] [frame-4321]",
                             "kill self OnHighCpu, cpu high, scanner:4321 cpu_max:97 limit 10",
                             {4321},
                             {4321}},
                    KillCase{"cpu_thread_without_stack",
                             [](CResMonitorServiceImpl& s) { s.OnHighCpu(55, 999); },
                             "report 1 [cpu high, scanner:999 cpu_max:55] []",
                             "kill self OnHighCpu, cpu high, scanner:999 cpu_max:55 limit 10",
                             {999},
                             {999}},
                    KillCase{"memory",
                             [](CResMonitorServiceImpl& s) { s.OnHighMemory(70); },
                             "report 2 [mem is high (70)] []",
                             "kill self OnHighMemory: mem is high (70) limit " + kMemLimit,
                             {},
                             {}},
                    KillCase{"descriptors",
                             [](CResMonitorServiceImpl& s) { s.OnMaxFd(2000); },
                             "report 5 [fd_max: 2000] []",
                             "kill self OnMaxFd: 2000 limit 1024",
                             {},
                             {}},
                    KillCase{"heartbeat",
                             [](CResMonitorServiceImpl& s) { s.OnTheadHang(4321, "scanner"); },
                             "report 3 [scanner] [frame-4321]",
                             "kill self OnTheadHang: scanner thread 4321 limit 3 s",
                             {4321},
                             {}}),
    [](const testing::TestParamInfo<KillCase>& param_info) {
      // Each case's label names the instantiated test.
      return std::string(param_info.param.label);
    });

// Trace: report, the usual pause of 2, then three crash checks answer true, each followed by a
// pause of 1. The fourth check answers false, so the process ends.
TEST_F(ResMonitorServiceTest, AKillWaitsForACrashThatBeganMeanwhile) {
  crash_checks_left_ = 3;  // the crash path runs for three more seconds, then the process ends
  service_->OnMaxFd(2000);
  EXPECT_EQ(steps_, (std::vector<std::string>{"report 5 [fd_max: 2000] []", "pause 2", "pause 1",
                                              "pause 1", "pause 1", "terminate"}));
}

// The limit needs headroom of 64 above the count. Limit 1024 with count 1024 falls short of 1088,
// so 960 is watched. Count 2000 is capped at 1024, again 960. Limit 1088 is enough, so 1024 is
// watched. Limit 40 leaves 10.
TEST_F(ResMonitorServiceTest, ADescriptorLimitBelowCountAndHeadroomIsWatchedAndWarnedOnce) {
  struct Case {
    int64_t hard_limit;
    int count;
    int watched;
  };
  for (const Case& c :
       {Case{1024, 1024, 960}, Case{1024, 2000, 960}, Case{1088, 1024, 1024}, Case{40, 1024, 10}}) {
    SCOPED_TRACE(std::to_string(c.hard_limit) + " / " + std::to_string(c.count));
    fd_limit_ = c.hard_limit;
    service_->SetMaxFdCount(c.count);
    EXPECT_EQ(service_->MonitorForTesting().GetMaxFdCount(), c.watched);
  }
  // One warning for the whole process, however often the count is set.
  EXPECT_EQ(log_.Count(orvane::kLogWarning,
                       "descriptor limit 1024 is below 1024 + 64: the descriptor rule watches 960"),
            1);
  // Only one line was logged across all four settings.
  EXPECT_EQ(log_.Lines().size(), 1u);

  // The rule fires against what the limit allows.
  ASSERT_TRUE(service_->MonitorForTesting().StartMonitor(service_.get()));
  fd_limit_ = 1024;
  service_->SetMaxFdCount(1024);
  // One descriptor over the 960 watched under a limit of 1024.
  source_->process.open_fds = 961;
  service_->MonitorForTesting().SampleOnce();
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"report 5 [fd_max: 961] []", "pause 2", "terminate"}));
}

// An ignored event neither acts nor logs.
TEST_F(ResMonitorServiceTest, IgnoredEventsChangeNothing) {
  service_->OnIgnoredEvent(2, 70, "crash in progress");
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(log_.Lines().empty());
}

// Without any setter, start applies 10% CPU, 50 MB scaled by the factor, and 1024 descriptors. It
// asks for 1024 + 64 descriptors.
TEST_F(ResMonitorServiceTest, StartAppliesTheDefaultsAndStops) {
  ASSERT_TRUE(service_->StartMonitor());
  EXPECT_EQ(log_.Count(orvane::kLogInfo, "Resource monitor start"), 1);
  CResourceMonitor& monitor = service_->MonitorForTesting();
  EXPECT_EQ(monitor.GetMaxCpu(), 10);
  EXPECT_EQ(monitor.GetMaxMem(), 50 * kMonitorMemoryFactor);
  EXPECT_EQ(monitor.GetMaxFdCount(), 1024);
  EXPECT_EQ(raised_, std::vector<int64_t>{1024 + 64});
  EXPECT_TRUE(service_->StopMonitor());
  // A second stop finds nothing running and answers false.
  EXPECT_FALSE(service_->StopMonitor());
}

// Memory 20 MB over the limit must persist for the whole sample window. Each sample is one second
// later, and no kill happens before the last one.
TEST_F(ResMonitorServiceTest, MemoryHeldOverTheLimitForTheWindowEndsTheProcess) {
  ASSERT_TRUE(service_->StartMonitor());
  CResourceMonitor& monitor = service_->MonitorForTesting();
  const int over = 50 * kMonitorMemoryFactor + 20;
  // The source reports KiB, so MB times 1024.
  source_->process.resident_kib = int64_t{over} * 1024;
  for (int i = 0; i < ResourceMonitorOptions::kMemoryWindow; ++i) {
    EXPECT_TRUE(steps_.empty()) << "sample " << i;
    now_ms_ += 1000;
    monitor.SampleOnce();
  }
  EXPECT_EQ(service_->GetLastCheckMem(), over);
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"report 2 [mem is high (" + std::to_string(over) + ")] []",
                                      "pause 2", "terminate"}));
}

// Memory values are divided by 1024 with the fraction dropped: 1023 gives 0, and -2048 gives -2.
// The result is then scaled by the factor.
TEST_F(ResMonitorServiceTest, LimitsReachTheMonitorAsSpecified) {
  CResourceMonitor& monitor = service_->MonitorForTesting();
  struct MemCase {
    int value;
    int monitor_mb;
  };
  for (const MemCase& c :
       {MemCase{1023, 0}, MemCase{2048, 2}, MemCase{51200, 50}, MemCase{-2048, -2}}) {
    service_->SetMaxMem(c.value);
    EXPECT_EQ(monitor.GetMaxMem(), c.monitor_mb * kMonitorMemoryFactor) << c.value;
  }
  service_->SetMaxFdCount(2000);
  service_->SetMaxFdCount(9);  // below 10: ignored
  EXPECT_EQ(monitor.GetMaxFdCount(), 2000);
  // Only 2000 + 64 was requested, so the ignored 9 never reached the descriptor limit.
  EXPECT_EQ(raised_, std::vector<int64_t>{2064});
  service_->SetMaxCpu(33);
  EXPECT_EQ(monitor.GetMaxCpu(), 33);
  EXPECT_TRUE(limits_.calls.empty());  // no CPU limit applied yet: the utility is not asked
}

// Zero takes the default of 10. Once a limit is applied, SetMaxCpu applies the new percent again
// under the same group.
TEST_F(ResMonitorServiceTest, CpuLimitUsesTheDefaultForZeroAndFollowsSetMaxCpu) {
  EXPECT_FALSE(service_->IsCpuLimitApplied());
  EXPECT_TRUE(service_->ApplyCpuLimit("scan", 0));
  EXPECT_TRUE(service_->IsCpuLimitApplied());
  service_->SetMaxCpu(40);
  EXPECT_EQ(limits_.calls, (std::vector<std::string>{"cpu 10 group scan", "cpu 40 group scan"}));
  EXPECT_EQ(service_->MonitorForTesting().GetMaxCpu(), 40);
}

TEST_F(ResMonitorServiceTest, FailedLimitsLeaveTheirFlagsDown) {
  // With a failure result both apply calls answer false, keep their applied flags down and log
  // nothing.
  limits_.result = zvt::kLimitNotWritable;
  EXPECT_FALSE(service_->ApplyCpuLimit("scan", 25));
  EXPECT_FALSE(service_->IsCpuLimitApplied());
  EXPECT_FALSE(service_->ApplySecondLimit("scan", 300, 0, 0));
  EXPECT_FALSE(service_->IsSecondLimitApplied());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ResMonitorServiceTest, SecondLimitUsesTwoHundredForZeroOrLess) {
  // -5 becomes 200. The other two figures pass through unchanged.
  EXPECT_TRUE(service_->ApplySecondLimit("mem", -5, 7, 9));
  EXPECT_TRUE(service_->IsSecondLimitApplied());
  EXPECT_TRUE(service_->ApplySecondLimit("mem2", 300, 0, 0));
  EXPECT_EQ(limits_.calls,
            (std::vector<std::string>{"mem 200 7 9 group mem", "mem 300 0 0 group mem2"}));
}

// The service clears the caller's 77 to 0 before asking. A status left at zero answers true, and a
// set one answers false.
TEST_F(ResMonitorServiceTest, StatusCallsStartFromZero) {
  int code = 77;
  EXPECT_TRUE(service_->CpuLimitUtilStatus(&code));
  EXPECT_EQ(code, 0);
  limits_.status = zvt::kLimitNoController;
  code = 77;
  EXPECT_FALSE(service_->CpuLimitUtilStatus(&code));
  EXPECT_EQ(code, zvt::kLimitNoController);
  code = 77;
  service_->SecondLimitUtilCall(&code);
  EXPECT_EQ(code, zvt::kLimitNoController);
  EXPECT_EQ(limits_.calls,
            (std::vector<std::string>{"cpu_status", "cpu_status", "mem_status refresh code 0"}));
}

// The first answer is kept for the process. That is why SetUp resets it, so an earlier case's
// cached value does not carry over.
TEST_F(ResMonitorServiceTest, LimitValueIsAskedOncePerProcess) {
  EXPECT_EQ(service_->LimitUtilValue(), 4);
  limits_.value = 8;
  EXPECT_EQ(service_->LimitUtilValue(), 4);
  EXPECT_EQ(service_->LimitUtilValue(), 4);
  EXPECT_EQ(limits_.calls, std::vector<std::string>{"value"});
}

TEST_F(ResMonitorServiceTest, ForwardPassesArgumentsAndResultUnchanged) {
  int code = 0;
  EXPECT_EQ(service_->LimitUtilForward(33, &code), 5);
  EXPECT_EQ(code, 11);
  EXPECT_EQ(limits_.calls, std::vector<std::string>{"forward 33"});
}

// The answer must equal the process utility's own handle count for this process. At least 3 are
// expected.
TEST_F(ResMonitorServiceTest, QueryOwnProcessIsTheOpenHandleCount) {
  if (std::getenv("ORVANE_UNDER_WINE") != nullptr) {
    GTEST_SKIP() << "Wine's GetProcessHandleCount answers 0 for every process";
  }
  zvt::IProcessUtil* process = zvt::GetProcessUtil();
  const int64_t handles = service_->QueryOwnProcess();
  EXPECT_GE(handles, 3);
  EXPECT_EQ(handles, process->GetProcessHandleCount(static_cast<uint32_t>(::getpid())));
}

// A second registration answers true and keeps the first instance.
TEST(ResMonitorRegistrationTest, RegistersOnceUnderItsName) {
  zvt::ServiceRegistry registry;
  ResMonitorServiceOptions options;
  options.monitor.start_thread = false;
  ASSERT_TRUE(RegisterResMonitorService(&registry, options));
  RefPtr<IService> first = registry.GetService(orvane::kResMonitorServiceName);
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->GetName(), "res_monitor_service");
  ASSERT_TRUE(RegisterResMonitorService(&registry, options));
  EXPECT_EQ(registry.GetService(orvane::kResMonitorServiceName).get(), first.get());
}

}  // namespace
