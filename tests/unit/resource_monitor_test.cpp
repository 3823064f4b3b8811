// CResourceMonitor: the rules over fed samples (CPU warning and window, memory and descriptor
// windows, heartbeats, a crash in progress), its thread, the interval setting and the /proc
// source.
#include "corvex/resource_monitor.h"

#include "corvex/effective_cpus.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvt/thread_util.h"

namespace {

// The environment variable and the descriptors (handles on Windows) a test sets and opens.
void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable.
  ::_putenv_s(name, value == nullptr ? "" : value);
#else
  // A null value unsets the variable so the next case sees it absent; setenv's third argument 1
  // overwrites a value an earlier case left behind.
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

#ifdef _WIN32
using Descriptor = HANDLE;
// Each call opens a fresh handle to the NUL device, so the process's handle count grows by one per
// call until CloseDescriptor.
Descriptor OpenDescriptor() {
  return ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}
void CloseDescriptor(Descriptor d) { ::CloseHandle(d); }
#else
using Descriptor = int;
// Each open of /dev/null takes one more descriptor, which is how the /proc test raises the
// measured count by exactly five.
Descriptor OpenDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
void CloseDescriptor(Descriptor d) { ::close(d); }
#endif

// Samples a test sets; the clock is the test's too.
class FakeSource final : public IResourceSampleSource {
 public:
  // Copies the sample under the mutex because Step writes it from the test thread. The copy
  // happens even when readable is false, so a test can make the read fail without changing what it
  // would have returned.
  bool ReadProcess(ProcessSample& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    out = process;
    return readable;
  }
  // Reports failure while no thread samples are set, so tests that never fill threads drive the
  // monitor's path with no thread to name.
  bool ReadThreads(std::vector<ThreadCpuSample>& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    out = threads;
    return !threads.empty();
  }
  // Two CPUs, which the scaling in MonitorRulesTest::Step assumes when it turns a percentage into
  // CPU time.
  int OnlineCpus() override { return cpus; }

  // Guards process and threads against a monitor that may read them on its own thread.
  std::mutex mutex;
  ProcessSample process;
  std::vector<ThreadCpuSample> threads;
  bool readable = true;
  int cpus = 2;
};

// One record per event callback. a and b hold the callback's numeric arguments in order, zero
// where it has fewer, and text its string argument, so whole sequences compare with ==.
struct Event {
  std::string kind;
  int64_t a = 0;
  int64_t b = 0;
  std::string text;
  bool operator==(const Event& other) const {
    return kind == other.kind && a == other.a && b == other.b && text == other.text;
  }
};

// Lets gtest print a mismatched event list readably instead of as bytes.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.kind << "(" << e.a << "," << e.b << ",\"" << e.text << "\")";
}

// Records each event callback in arrival order. OnSample is counted rather than recorded, so
// events stay readable however often the monitor samples.
class RecordingEvents final : public IResourceMonitorEvent {
 public:
  void OnHighCpuWarning(int cpu) override { Add({"warning", cpu, 0, ""}); }
  void OnHighCpu(int64_t cpu, int64_t thread_id) override { Add({"cpu", cpu, thread_id, ""}); }
  void OnHighMemory(int mem) override { Add({"mem", mem, 0, ""}); }
  void OnIgnoredEvent(int64_t kind, int64_t value, std::string reason) override {
    Add({"ignored", kind, value, reason});
  }
  void OnMaxFd(int count) override { Add({"fd", count, 0, ""}); }
  void OnTheadHang(uint64_t thread_id, const std::string& name) override {
    Add({"hang", static_cast<int64_t>(thread_id), 0, name});
  }
  // Called on whatever thread samples. With a running monitor that is the monitor's own thread,
  // which is why the thread's name is stored here.
  void OnSample(int32_t cpu) override {
    samples.fetch_add(1);
    sample_thread_name = zvt::CThreadUtil::GetThreadName(zvt::CThreadUtil::GetCurrOsThreadId());
    // Held while the hook runs, so that replacing it waits for a call in progress.
    std::lock_guard<std::mutex> lock(hook_mutex_);
    if (on_sample_) on_sample_();
  }

  // Swapping the vector out empties it, so each call returns only the events since the previous
  // Take.
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    out.swap(events_);
    return out;
  }

  std::atomic<int> samples{0};
  std::string sample_thread_name;
  // Takes the same lock OnSample holds while running the hook, so a replaced hook is never called
  // after SetOnSample returns.
  void SetOnSample(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    on_sample_ = std::move(hook);
  }

 private:
  std::mutex hook_mutex_;
  std::function<void()> on_sample_;
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A monitor driven by hand: one SampleOnce per step of 1 s, 2 CPUs.
class MonitorRulesTest : public testing::Test {
 protected:
  // The memory factor of sanitizer builds is left out: the rules are checked in plain figures.
  void SetUp() override { Build(PlainOptions()); }

  // A factor of 1 keeps GetMaxMem equal to the limit a test sets.
  static ResourceMonitorOptions PlainOptions() {
    ResourceMonitorOptions options;
    options.memory_factor = 1;
    return options;
  }

  // The old monitor is destroyed first, so two monitors never share the source and the event sink
  // at once.
  void Build(ResourceMonitorOptions options) {
    monitor_.reset();
    options.source = source_;
    options.clock_ms = [this] { return now_ms_.load(); };
    options.crash_in_progress = [this] { return crashing_.load(); };
    options.start_thread = false;
    // Windows of 3 samples for CPU and memory, and 1 for descriptors, so a descriptor finding is
    // reported on the first sample over.
    options.cpu_window = 3;
    options.memory_window = 3;
    options.fd_window = 1;
    // 1000 ms matches Step's clock advance, so no ordinary step is late enough to count as stolen
    // time; a test can still choose another interval.
    if (options.interval_ms == 0) options.interval_ms = 1000;
    monitor_ = std::make_unique<CResourceMonitor>(options);
    ASSERT_TRUE(monitor_->StartMonitor(&events_));
    // CPU percentages come from the growth in CPU time between samples, so this first sample has
    // nothing to compare with and only sets the base.
    monitor_->SampleOnce();  // the base for the first CPU figure
  }

  // One second later, with `cpu` percent of the machine used in it.
  void Step(int cpu, int mem_mb = 6, int fds = 10) {
    {
      std::lock_guard<std::mutex> lock(source_->mutex);
      // Percent of two CPUs over one second: 60 adds 60 × 1,000,000 × 2 / 100 = 1,200,000 µs, i.e.
      // 1.2 s of CPU in 1 s of wall time on 2 CPUs.
      source_->process.cpu_time_us += static_cast<uint64_t>(cpu) * 1000000 * 2 / 100;
      source_->process.resident_kib = int64_t{mem_mb} * 1024;
      source_->process.open_fds = fds;
    }
    now_ms_ += 1000;
    monitor_->SampleOnce();
  }

  // Shared so the test can keep changing the samples after handing the source to the monitor.
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::atomic<uint64_t> now_ms_{1000000};
  std::atomic<bool> crashing_{false};
  RecordingEvents events_;
  std::unique_ptr<CResourceMonitor> monitor_;
};

struct CpuCase {
  const char* label;
  int limit;
  std::vector<int> cpu;
  std::vector<Event> expected;
};

class CpuRuleTest : public MonitorRulesTest, public testing::WithParamInterface<CpuCase> {};

// The first Take drops whatever setup produced. Every figure is one Step, and the final check
// shows the percentage fed in comes back unchanged.
TEST_P(CpuRuleTest, WarnsOnTheFirstSampleOverAndKillsAfterTheWindow) {
  const CpuCase& c = GetParam();
  monitor_->SetMaxCpu(c.limit);
  events_.Take();
  for (int cpu : c.cpu) Step(cpu);
  EXPECT_EQ(events_.Take(), c.expected);
  EXPECT_EQ(monitor_->GetLastCheckCpu(), c.cpu.back());
}

// With a window of 3: the first sample over warns, and the third consecutive one reports the kill
// with its own figure (80 in sustained_for_window). A sample at or under the limit ends the run,
// so 60,10,60,60,10 warns twice and never kills. After a kill the run restarts, so six 90s give
// warn, kill, warn, kill. No thread samples are set, so the thread is 0.
INSTANTIATE_TEST_SUITE_P(
    Runs, CpuRuleTest,
    testing::Values(
        CpuCase{"burst_shorter_than_window", 50, {60, 70, 10}, {{"warning", 60, 0, ""}}},
        CpuCase{
            "sustained_for_window", 50, {60, 70, 80}, {{"warning", 60, 0, ""}, {"cpu", 80, 0, ""}}},
        CpuCase{"two_bursts_warn_twice",
                50,
                {60, 10, 60, 60, 10},
                {{"warning", 60, 0, ""}, {"warning", 60, 0, ""}}},
        CpuCase{"at_the_limit_is_not_over", 50, {50, 50, 50, 50}, {}},
        CpuCase{"limit_zero_is_off", 0, {90, 90, 90, 90}, {}},
        CpuCase{"window_starts_again_after_a_kill",
                50,
                {90, 90, 90, 90, 90, 90},
                {{"warning", 90, 0, ""},
                 {"cpu", 90, 0, ""},
                 {"warning", 90, 0, ""},
                 {"cpu", 90, 0, ""}}}),
    [](const testing::TestParamInfo<CpuCase>& param_info) {
      // Each instance is named after its label, so a failure names the case.
      return std::string(param_info.param.label);
    });

// Set without the lock, which is safe here because this monitor has no thread.
TEST_F(MonitorRulesTest, HighCpuNamesTheThreadThatUsedMostSinceTheLastLook) {
  monitor_->SetMaxCpu(50);
  // Thread 77 is busy in the last second, thread 5 was busy earlier.
  source_->threads = {{5, 900000}, {77, 100000}};
  Step(90);
  source_->threads = {{5, 1000000}, {77, 500000}};
  Step(90);
  // Against the previous step, thread 77 gained 900,000 µs, thread 5 none and the new thread 78
  // only 10. The kill on this third step names 77. At the second step thread 5 had the larger
  // total but 77 the larger gain.
  source_->threads = {{5, 1000000}, {77, 1400000}, {78, 10}};
  Step(90);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{"warning", 90, 0, ""}, {"cpu", 90, 77, ""}}));
}

// With no thread samples ReadThreads fails, and the kill reports thread 0.
TEST_F(MonitorRulesTest, HighCpuWithoutThreadsNamesNone) {
  monitor_->SetMaxCpu(50);
  for (int i = 0; i < 3; ++i) Step(99);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{"warning", 99, 0, ""}, {"cpu", 99, 0, ""}}));
}

struct MemoryCase {
  const char* label;
  int limit;
  int factor;
  std::vector<int> mem;
  std::vector<Event> expected;
};

class MemoryRuleTest : public MonitorRulesTest, public testing::WithParamInterface<MemoryCase> {};

// The limit is scaled by the factor: 50 MB × 8 gives 400. Each step uses no CPU, so only the
// memory rule can fire.
TEST_P(MemoryRuleTest, KillsOnlyAfterTheWindow) {
  const MemoryCase& c = GetParam();
  ResourceMonitorOptions options;
  options.memory_factor = c.factor;
  Build(options);
  monitor_->SetMaxMem(c.limit);
  EXPECT_EQ(monitor_->GetMaxMem(), c.limit * c.factor);
  for (int mem : c.mem) Step(0, mem);
  EXPECT_EQ(events_.Take(), c.expected);
  EXPECT_EQ(monitor_->GetLastCheckMem(), c.mem.back());
}

// Memory also needs 3 samples over in a row: 53,6,53,53,6,53 never gets past two. With factor 8,
// 400 sits at the scaled limit and is not over, while three samples of 401 kill once.
INSTANTIATE_TEST_SUITE_P(
    Runs, MemoryRuleTest,
    testing::Values(
        // One large message raises the resident set for a sample and is freed again.
        MemoryCase{"transient_spikes_never_kill", 50, 1, {53, 6, 53, 53, 6, 53}, {}},
        MemoryCase{"sustained_kills_once", 50, 1, {70, 70, 70}, {{"mem", 70, 0, ""}}},
        MemoryCase{"at_the_limit_is_not_over", 50, 1, {50, 50, 50, 50}, {}},
        MemoryCase{"limit_zero_is_off", 0, 1, {900, 900, 900}, {}},
        MemoryCase{"factor_scales_the_limit", 50, 8, {300, 399, 400, 400}, {}},
        MemoryCase{"over_the_scaled_limit", 50, 8, {401, 401, 401}, {{"mem", 401, 0, ""}}}),
    [](const testing::TestParamInfo<MemoryCase>& param_info) {
      return std::string(param_info.param.label);
    });

// The descriptor window is 1: 1024 equals the limit and is silent, and the very next sample at
// 1025 reports.
TEST_F(MonitorRulesTest, DescriptorsOverTheLimitAreToldAtOnce) {
  monitor_->SetMaxFdCount(1024);
  Step(0, 6, 1024);
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_EQ(monitor_->GetLastCheckFd(), 1024);
  Step(0, 6, 1025);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{"fd", 1025, 0, ""}}));
}

// Timeouts of 0 and 86401 seconds give no hang event here, however long the steps run. Registering
// thread 5 at the start time counts as its first beat.
TEST_F(MonitorRulesTest, ASilentThreadHangsOnceAndABeatWatchesItAgain) {
  monitor_->SetThreadHeartbeat(5, "scanner", 2);
  monitor_->SetThreadHeartbeat(6, "ignored", 0);
  monitor_->SetThreadHeartbeat(7, "ignored", 86401);
  Step(0);  // 1 s silent
  // The beat lands half a second later, at 1.5 s, so the following steps fall 1, 2 and 3 s after
  // it.
  now_ms_ += 500;
  monitor_->SetThreadHeartbeat(5, "scanner", 2);  // beat
  Step(0);                                        // 1 s after the beat
  Step(0);                                        // 2 s: still in time
  EXPECT_TRUE(events_.Take().empty());
  // At 3 s the 2 s timeout is exceeded. The next two steps add nothing, so a hang is reported once
  // per beat.
  Step(0);  // 3 s: hung
  Step(0);
  Step(0);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{"hang", 5, 0, "scanner"}}));

  // A new beat watches the thread again, now with a 1 s timeout. The first step is 1 s after it
  // and in time, the second at 2 s hangs.
  monitor_->SetThreadHeartbeat(5, "scanner", 1);
  Step(0);
  Step(0);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{"hang", 5, 0, "scanner"}}));

  // Removing the thread right after its beat means nothing is reported even at 2 s of silence.
  monitor_->SetThreadHeartbeat(5, "scanner", 1);
  monitor_->RemoveThreadHeartbeat(5);
  Step(0);
  Step(0);
  EXPECT_TRUE(events_.Take().empty());
}

TEST_F(MonitorRulesTest, TimeTheProcessStoodStillIsNoThreadsSilence) {
  // A debugger or a frozen cgroup stops every thread, the monitor's too: after 8 s stopped a
  // healthy thread has not beaten, but neither has the monitor sampled.
  monitor_->SetThreadHeartbeat(5, "scanner", 3);
  // With a 3 s timeout this step is 1 s after the registration beat.
  Step(0);          // 1 s after the beat
  now_ms_ += 8000;  // stopped
  // This sample comes 9 s after the last with a 1 s interval. 8 s of that counts as stolen, which
  // leaves 1 s more of silence, 2 s in all.
  Step(0);          // the late sample: 2 s of silence that counts
  Step(0);          // 3 s: still in time
  EXPECT_TRUE(events_.Take().empty());
  Step(0);  // 4 s: a thread that stays silent after the pause still hangs
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{"hang", 5, 0, "scanner"}}));
}

// A gap counts as stolen only well past its interval, and then the whole gap less one interval
// counts. With 5,000 ms, 7,400 gives 0 and 7,600 gives 2,600; with 200 ms, 700 gives 0 and 701
// gives 501; a zero gap gives 0.
TEST(MonitorStolenTimeTest, OnlyASampleFarLaterThanItsIntervalCounts) {
  struct Case {
    uint64_t gap_ms;
    int64_t interval_ms;
    uint64_t stolen_ms;
  };
  for (const Case& c : {Case{5000, 5000, 0}, Case{7400, 5000, 0}, Case{7600, 5000, 2600},
                        Case{13000, 5000, 8000}, Case{200, 200, 0}, Case{700, 200, 0},
                        Case{701, 200, 501}, Case{8200, 200, 8000}, Case{0, 200, 0}}) {
    SCOPED_TRACE(std::to_string(c.gap_ms) + " ms after, interval " + std::to_string(c.interval_ms));
    EXPECT_EQ(MonitorStolenMs(c.gap_ms, c.interval_ms), c.stolen_ms);
  }
}

// While crash_in_progress answers true, every finding arrives as OnIgnoredEvent with the reason
// text. The values show the first argument's use: 1 carries the CPU figure 90, 2 memory 70, 3 the
// thread id 9 and 5 the descriptor count 200. No warning shows up, only findings that would have
// fired.
TEST_F(MonitorRulesTest, FindingsDuringACrashAreOnlyIgnoredEvents) {
  monitor_->SetMaxCpu(50);
  monitor_->SetMaxMem(50);
  monitor_->SetMaxFdCount(100);
  monitor_->SetThreadHeartbeat(9, "worker", 1);
  crashing_ = true;
  Step(90, 70, 200);
  Step(90, 70, 200);
  Step(90, 70, 200);
  const std::string reason = "crash in progress";
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{"ignored", 5, 200, reason},
                                                {"ignored", 5, 200, reason},
                                                {"ignored", 3, 9, reason},
                                                {"ignored", 1, 90, reason},
                                                {"ignored", 2, 70, reason},
                                                {"ignored", 5, 200, reason}}));
  // The measurements go on.
  EXPECT_EQ(monitor_->GetLastCheckCpu(), 90);
  EXPECT_EQ(monitor_->GetLastCheckMem(), 70);
}

// Once ReadProcess fails, samples are skipped. The 90 MB readings never count toward the memory
// window, and the last figure stays at the 20 MB read before.
TEST_F(MonitorRulesTest, UnreadableSamplesAreSkipped) {
  monitor_->SetMaxMem(50);
  Step(0, 20);
  source_->readable = false;
  Step(0, 90);
  Step(0, 90);
  Step(0, 90);
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_EQ(monitor_->GetLastCheckMem(), 20);
}

// ---- The thread

TEST(ResourceMonitorThreadTest, SamplesOnItsNamedThreadUntilStopped) {
  // No clock or start_thread is set here, so the monitor samples on its own thread every 5 ms.
  auto source = std::make_shared<FakeSource>();
  ResourceMonitorOptions options;
  options.source = source;
  options.interval_ms = 5;
  CResourceMonitor monitor(options);
  RecordingEvents events;
  // Starting without an event sink, or stopping a monitor that never started, fails without side
  // effects.
  EXPECT_FALSE(monitor.StartMonitor(nullptr));
  EXPECT_FALSE(monitor.StopMonitor());
  ASSERT_TRUE(monitor.StartMonitor(&events));
  // Waits up to about 2 s for three samples rather than a fixed time, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 2000 && events.samples.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(events.samples.load(), 3);
  EXPECT_TRUE(monitor.StopMonitor());
  EXPECT_EQ(events.sample_thread_name, "res_monitor");
  const int after_stop = events.samples.load();
  // No sample arrives in 30 ms after StopMonitor returns, so stopping has ended the sampling.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(events.samples.load(), after_stop);
  EXPECT_FALSE(monitor.StopMonitor());

  // Stopped from inside an event, then started again.
  events.SetOnSample([&monitor] { monitor.StopMonitor(); });
  ASSERT_TRUE(monitor.StartMonitor(&events));
  for (int i = 0; i < 2000 && events.samples.load() == after_stop; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(events.samples.load(), after_stop + 1);
  // Cleared first, or the restarted thread would stop itself again on its first sample.
  events.SetOnSample(nullptr);
  ASSERT_TRUE(monitor.StartMonitor(&events));
  for (int i = 0; i < 2000 && events.samples.load() < after_stop + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(events.samples.load(), after_stop + 3);
}

// ---- The interval

TEST(MonitorIntervalTest, OnlyWholeNumbersInRangeAreTaken) {
  struct Case {
    const char* text;
    bool taken;
    int64_t ms;
  };
  // Only plain decimal whole numbers from 50 to 600000 are taken. Leading spaces, suffixes, signs,
  // empty text and figures too large for the type are refused, and ms stays 0.
  for (const Case& c : {Case{"200", true, 200}, Case{"50", true, 50}, Case{"600000", true, 600000},
                        Case{"49", false, 0}, Case{"600001", false, 0}, Case{"", false, 0},
                        Case{"abc", false, 0}, Case{"12ms", false, 0}, Case{"-5", false, 0},
                        Case{" 100", false, 0}, Case{"99999999999999999999", false, 0}}) {
    SCOPED_TRACE(c.text);
    int64_t ms = 0;
    EXPECT_EQ(ParseMonitorInterval(c.text, ms), c.taken);
    EXPECT_EQ(ms, c.ms);
  }
}

TEST(MonitorIntervalTest, TheEnvironmentSetsTheDefaultInterval) {
  struct Case {
    const char* value;  // null: unset
    int64_t configured;
    int64_t expected;
  };
  // Unset, junk and out-of-range values (10) leave the 5000 ms default. A valid value (250)
  // replaces it, and an interval set in the options (40) wins over the variable.
  for (const Case& c : {Case{nullptr, 0, 5000}, Case{"250", 0, 250}, Case{"junk", 0, 5000},
                        Case{"10", 0, 5000}, Case{"250", 40, 40}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    SetVariable("ORVANE_MONITOR_INTERVAL_MS", c.value);
    ResourceMonitorOptions options;
    options.interval_ms = c.configured;
    options.start_thread = false;
    EXPECT_EQ(CResourceMonitor(options).interval_ms(), c.expected);
  }
  // Unset at the end so later tests see the default.
  SetVariable("ORVANE_MONITOR_INTERVAL_MS", nullptr);
}

// ---- The CPUs the percentages are taken over

TEST(EffectiveCpusTest, AffinityAndQuotaBoundTheOnlineCpus) {
  struct Case {
    const char* label;
    int online;
    int affinity;
    int64_t quota_us;
    int64_t period_us;
    int cpus;
  };
  // A quota is rounded up to whole CPUs, 1.5 to 2 and 0.5 to 1. The result is the smallest of
  // online, affinity and quota, with 0 meaning not known. A zero online count still gives 1, so
  // percentages never divide by zero.
  for (const Case& c : {Case{"nothing known", 8, 0, 0, 0, 8}, Case{"affinity", 8, 2, 0, 0, 2},
                        Case{"affinity wider than online", 4, 64, 0, 0, 4},
                        Case{"quota of 1.5 CPUs", 8, 0, 150000, 100000, 2},
                        Case{"quota of half a CPU", 8, 0, 50000, 100000, 1},
                        Case{"quota and affinity: the tighter", 8, 3, 400000, 100000, 3},
                        Case{"quota above the machine", 2, 0, 800000, 100000, 2},
                        Case{"no online figure", 0, 0, 0, 0, 1}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EffectiveCpuCount(c.online, c.affinity, c.quota_us, c.period_us), c.cpus);
  }
}

TEST(EffectiveCpusTest, CgroupTextsAreRead) {
  struct MaxCase {
    const char* text;
    bool quota;
    int64_t quota_us;
    int64_t period_us;
  };
  // cpu.max holds quota then period. "max" means no quota, and a zero quota or a non-numeric
  // period is refused with both outputs left 0.
  for (const MaxCase& c : {MaxCase{"150000 100000\n", true, 150000, 100000},
                           MaxCase{"max 100000\n", false, 0, 0}, MaxCase{"", false, 0, 0},
                           MaxCase{"0 100000", false, 0, 0}, MaxCase{"50000 x", false, 0, 0}}) {
    SCOPED_TRACE(c.text);
    int64_t quota = 0;
    int64_t period = 0;
    EXPECT_EQ(ParseCgroupCpuMax(c.text, quota, period), c.quota);
    EXPECT_EQ(quota, c.quota_us);
    EXPECT_EQ(period, c.period_us);
  }
  int64_t quota = 0;
  int64_t period = 0;
  // A cgroup v1 quota of -1 means no limit and is refused.
  EXPECT_FALSE(ParseCgroupCfsQuota("-1\n", "100000\n", quota, period));
  EXPECT_TRUE(ParseCgroupCfsQuota("250000\n", "100000\n", quota, period));
  EXPECT_EQ(quota, 250000);
  EXPECT_EQ(period, 100000);

  const std::string v1 = "12:pids:/a\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n";
  const std::string v2 = "0::/system.slice/agent.service\n";
  std::string path;
  // "cpu" matches within the v1 list "cpu,cpuacct". An empty controller name matches only the v2
  // line "0::" with its empty list, and the v2 text has no line for "cpu".
  EXPECT_TRUE(CgroupPathOf(v1, "cpu", path));
  EXPECT_EQ(path, "/docker/abc");
  EXPECT_FALSE(CgroupPathOf(v1, "", path));
  EXPECT_FALSE(CgroupPathOf(v1, "cpuset", path));
  EXPECT_TRUE(CgroupPathOf(v2, "", path));
  EXPECT_EQ(path, "/system.slice/agent.service");
  EXPECT_FALSE(CgroupPathOf(v2, "cpu", path));
}

// ---- The /proc source

TEST(ProcSampleSourceTest, MeasuresThisProcess) {
  // No source is set, so the monitor reads this process through the platform's own source.
  ResourceMonitorOptions options;
  options.start_thread = false;
  options.interval_ms = 1000;
  CResourceMonitor monitor(options);
  RecordingEvents events;
  ASSERT_TRUE(monitor.StartMonitor(&events));
  monitor.SampleOnce();
  const int fds = monitor.GetLastCheckFd();
  // Under Wine, whose GetProcessHandleCount answers 0, the handles are counted in the system's
  // handle table instead.
  EXPECT_GE(fds, 3);
  EXPECT_GT(monitor.GetLastCheckMem(), 0);

  std::vector<Descriptor> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(OpenDescriptor());
  // Half a second of one busy thread: on N CPUs about 100/N percent of the machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // volatile makes each increment a real store, so the loop truly keeps one thread busy for half a
  // second.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  monitor.SampleOnce();
  // Closed only after the sample, so that sample counted all five.
  for (Descriptor d : opened) CloseDescriptor(d);
  EXPECT_EQ(monitor.GetLastCheckFd(), fds + 5);
  EXPECT_GT(monitor.GetLastCheckCpu(), 0);
  EXPECT_LE(monitor.GetLastCheckCpu(), 100);

  std::vector<ThreadCpuSample> threads;
  // The calling thread has just spun for half a second, so it must appear with CPU time above
  // zero.
  ASSERT_TRUE(CreateProcResourceSampleSource()->ReadThreads(threads));
  bool found_self = false;
  for (const ThreadCpuSample& t : threads) {
    if (t.thread_id == zvt::CThreadUtil::GetCurrOsThreadId()) found_self = t.cpu_time_us > 0;
  }
  EXPECT_TRUE(found_self);
}

}  // namespace
