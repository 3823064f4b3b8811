/*
 * CResourceMonitor samples the process's CPU use, resident memory and open descriptors from an
 * IResourceSampleSource, compares them with the limits set through its setters, and reports runs
 * of samples over each limit, plus threads whose heartbeat went quiet, to an
 * IResourceMonitorEvent. StartMonitor starts a thread in Run, which calls SampleOnce once per
 * interval until StopMonitor sets stopping_ and signals wake_. mutex_ guards the limits, last
 * readings, heartbeats, event_ and thread state. sample_mutex_ serialises SampleOnce and the state
 * it keeps between samples. Events are called without mutex_ held, so they may call the setters or
 * StopMonitor.
 */
#include "corvex/resource_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "zvt/crash_state.h"
#include "zvt/env_util.h"
#include "zvt/log_message.h"
#include "zvt/thread_util.h"

namespace {

constexpr const char kThreadName[] = "res_monitor";
constexpr const char kIntervalVariable[] = "ORVANE_MONITOR_INTERVAL_MS";
// Heartbeat timeouts are accepted in 1..86400 seconds.
constexpr int64_t kMaxHeartbeatSeconds = 86400;
// Kind codes passed to OnIgnoredEvent for findings that are suppressed during a crash.
constexpr int64_t kKindCpu = 1;
constexpr int64_t kKindMemory = 2;
constexpr int64_t kKindHeartbeat = 3;
constexpr int64_t kKindFd = 5;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The interval in force and, when the environment named one that was not taken, its text.
std::pair<int64_t, std::string> ChooseInterval(int64_t configured) {
  // A positive configured interval wins, and the environment is not read.
  if (configured > 0) return {configured, std::string()};
  // Read while the monitor is built, before its thread exists.
  std::string text;
  // Unset variable: the default with no text; "250": 250 with no text; "abc" or "20": the default,
  // and the text is kept for StartMonitor's warning.
  int64_t ms = ResourceMonitorOptions::kDefaultIntervalMs;
  if (!zvt::CEnvUtil::GetSetting(kIntervalVariable, &text) ||
      ParseMonitorInterval(text.c_str(), ms)) {
    return {ms, std::string()};
  }
  return {ResourceMonitorOptions::kDefaultIntervalMs, text};
}

// A window of zero or less counts as one, so a single sample over the limit is enough.
int AtLeastOne(int window) { return window < 1 ? 1 : window; }

}  // namespace

// Only plain decimal digits are taken, with no sign or spaces, and leading zeros are allowed.
// Because the maximum is checked after every digit, a long digit string is refused before value
// can overflow.
bool ParseMonitorInterval(const char* text, int64_t& ms) {
  if (text == nullptr || *text == '\0') return false;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > ResourceMonitorOptions::kMaxIntervalMs) return false;
  }
  if (value < ResourceMonitorOptions::kMinIntervalMs) return false;
  ms = value;
  return true;
}

// Example with interval 1000 and a slack of 500 (kMonitorLateSlackMs at most 500): a gap of 1400
// gives 0, and a gap of 5000 gives 4000 ms stolen.
uint64_t MonitorStolenMs(uint64_t gap_ms, int64_t interval_ms) {
  // A non-positive interval counts as 0, so the slack is kMonitorLateSlackMs alone.
  const uint64_t interval = interval_ms > 0 ? static_cast<uint64_t>(interval_ms) : 0;
  uint64_t slack = interval / 2;
  if (slack < static_cast<uint64_t>(kMonitorLateSlackMs)) slack = kMonitorLateSlackMs;
  if (gap_ms <= interval + slack) return 0;
  return gap_ms - interval;
}

// Each option left empty falls back to the /proc sample source, the steady clock or zvt's crash
// check.
CResourceMonitor::CResourceMonitor(ResourceMonitorOptions options)
    : options_(std::move(options)),
      source_(options_.source
                  ? options_.source
                  : std::shared_ptr<IResourceSampleSource>(CreateProcResourceSampleSource())),
      clock_ms_(options_.clock_ms ? options_.clock_ms : std::function<uint64_t()>(&SteadyMs)),
      crash_in_progress_(options_.crash_in_progress
                             ? options_.crash_in_progress
                             : std::function<bool()>(&zvt::IsCrashInProgress)),
      interval_ms_(ChooseInterval(options_.interval_ms).first),
      rejected_interval_(ChooseInterval(options_.interval_ms).second) {}

// StopMonitor ends the sampling thread before the members that Run uses are destroyed.
CResourceMonitor::~CResourceMonitor() { StopMonitor(); }

void CResourceMonitor::SetMaxCpu(int percent) {
  zvt::MutexLock lock(&mutex_);
  max_cpu_ = percent;
}

void CResourceMonitor::SetMaxMem(int mb) {
  zvt::MutexLock lock(&mutex_);
  max_mem_ = mb;
}

void CResourceMonitor::SetMaxFdCount(int count) {
  zvt::MutexLock lock(&mutex_);
  max_fd_ = count;
}

int CResourceMonitor::GetMaxCpu() {
  zvt::MutexLock lock(&mutex_);
  return max_cpu_;
}

int CResourceMonitor::GetMaxMem() {
  zvt::MutexLock lock(&mutex_);
  // This is the scaled limit, the same figure SampleOnce compares memory with.
  return max_mem_ * options_.memory_factor;
}

int CResourceMonitor::GetMaxFdCount() {
  zvt::MutexLock lock(&mutex_);
  return max_fd_;
}

// A null event is refused. The ignored-interval warning is logged at most once, even over several
// starts.
bool CResourceMonitor::StartMonitor(IResourceMonitorEvent* event) {
  if (event == nullptr) return false;
  zvt::MutexLock lock(&mutex_);
  event_ = event;
  if (!interval_logged_ && !rejected_interval_.empty()) {
    interval_logged_ = true;
    zvt::CLogMessage::GetInstance()->WriteLogMessage(
        std::string(kIntervalVariable) + " \"" + rejected_interval_ +
            "\" ignored: not a whole number of milliseconds in 50..600000; sampling every " +
            std::to_string(interval_ms_) + " ms",
        zvt::ZVT_LOG_WARNING);
  }
  // When already running, only the event is replaced. With start_thread off, the monitor is marked
  // running but no thread is started.
  if (running_ || !options_.start_thread) {
    running_ = true;
    return true;
  }
  if (thread_.joinable()) {
    // A thread told to stop from inside an event has ended (or is about to): collect it.
    std::thread old = std::move(thread_);
    // The lock is dropped while joining, because the ending thread takes mutex_ in Run's last
    // lines.
    lock.Unlock();
    old.join();
    lock.Lock();
  }
  // Reset before the new thread starts, or it would leave its first wait at once.
  stopping_ = false;
  try {
    thread_ = std::thread(&CResourceMonitor::Run, this);
  } catch (const std::system_error&) {
    // running_ stays false, so a later StartMonitor can try again.
    event_ = nullptr;
    return false;
  }
  running_ = true;
  return true;
}

bool CResourceMonitor::StopMonitor() {
  std::thread finished;
  {
    zvt::MutexLock lock(&mutex_);
    // Returns false when the monitor was not running.
    if (!running_) return false;
    running_ = false;
    stopping_ = true;
    event_ = nullptr;
    // Wakes Run from its wait so the stop is seen at once rather than after the interval.
    wake_.SignalAll();
    // From inside an event the thread cannot wait for itself; it ends after the event returns
    // and the next StartMonitor or the destructor collects it.
    if (std::this_thread::get_id() == thread_id_) return true;
    finished = std::move(thread_);
  }
  // The join runs outside mutex_, since Run needs that lock to finish.
  if (finished.joinable()) finished.join();
  return true;
}

int CResourceMonitor::GetLastCheckCpu() {
  zvt::MutexLock lock(&mutex_);
  return last_cpu_;
}

int CResourceMonitor::GetLastCheckMem() {
  zvt::MutexLock lock(&mutex_);
  return last_mem_;
}

int CResourceMonitor::GetLastCheckFd() {
  zvt::MutexLock lock(&mutex_);
  return last_fd_;
}

void CResourceMonitor::SetThreadHeartbeat(unsigned int thread_id, const std::string& name,
                                          int value) {
  // An out-of-range value is ignored and any existing entry is kept; 0 does not remove a
  // heartbeat.
  if (value < 1 || value > kMaxHeartbeatSeconds) return;
  const uint64_t now = clock_ms_();
  zvt::MutexLock lock(&mutex_);
  // Registering again restarts the timer and allows a new hang report.
  Heartbeat& beat = heartbeats_[thread_id];
  beat.name = name;
  beat.timeout_ms = int64_t{value} * 1000;
  beat.last_beat_ms = now;
  beat.fired = false;
}

void CResourceMonitor::RemoveThreadHeartbeat(unsigned int thread_id) {
  zvt::MutexLock lock(&mutex_);
  heartbeats_.erase(thread_id);
}

int CResourceMonitor::GetThreadHeartbeatSeconds(unsigned int thread_id) {
  zvt::MutexLock lock(&mutex_);
  const auto beat = heartbeats_.find(thread_id);
  // 0 means no heartbeat is registered for that thread.
  return beat == heartbeats_.end() ? 0 : static_cast<int>(beat->second.timeout_ms / 1000);
}

void CResourceMonitor::Run() {
  zvt::CThreadUtil::SetThreadName(kThreadName);
  {
    zvt::MutexLock lock(&mutex_);
    thread_id_ = std::this_thread::get_id();
  }
  for (;;) {
    // The first sample is taken as soon as the thread starts.
    SampleOnce();
    zvt::MutexLock lock(&mutex_);
    // The deadline is set after sampling, so each period is the interval plus the time the sample
    // took.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
    // Waits again on the same deadline while WaitUntil returns true and no stop was asked.
    while (!stopping_ && wake_.WaitUntil(deadline)) {
    }
    if (stopping_) break;
  }
  zvt::MutexLock lock(&mutex_);
  thread_id_ = std::thread::id();
}

// Returns the thread that used the most CPU time since the previous call, or 0 when the threads
// cannot be read. On a tie the first thread listed is kept.
int64_t CResourceMonitor::BusiestThread() {
  std::vector<ThreadCpuSample> threads;
  if (!source_->ReadThreads(threads)) {
    previous_threads_.clear();
    return 0;
  }
  int64_t busiest = 0;
  uint64_t most = 0;
  std::map<int64_t, uint64_t> current;
  for (const ThreadCpuSample& thread : threads) {
    current[thread.thread_id] = thread.cpu_time_us;
    // A thread born since the last look used all of its time since then.
    const auto before = previous_threads_.find(thread.thread_id);
    const uint64_t earlier = before == previous_threads_.end() ? 0 : before->second;
    // A counter that went backwards counts as 0 used.
    const uint64_t used = thread.cpu_time_us >= earlier ? thread.cpu_time_us - earlier : 0;
    if (busiest == 0 || used > most) {
      busiest = thread.thread_id;
      most = used;
    }
  }
  previous_threads_ = std::move(current);
  return busiest;
}

void CResourceMonitor::SampleOnce() {
  zvt::MutexLock sampling(&sample_mutex_);
  ProcessSample sample;
  // On a failed read nothing changes, so the next CPU figure spans both intervals.
  if (!source_->ReadProcess(sample)) return;
  const uint64_t now = clock_ms_();

  // Time the whole process stood still since the last sample is no thread's silence.
  const uint64_t stolen_ms =
      has_previous_ && now > previous_ms_ ? MonitorStolenMs(now - previous_ms_, interval_ms_) : 0;
  // Stays -1 on the first sample or when the clock did not advance; last_cpu_ then keeps its old
  // value.
  int cpu = -1;
  if (has_previous_ && now > previous_ms_) {
    const uint64_t wall_us =
        (now - previous_ms_) * 1000 *
        static_cast<uint64_t>(source_->OnlineCpus() < 1 ? 1 : source_->OnlineCpus());
    const uint64_t used_us = sample.cpu_time_us >= previous_.cpu_time_us
                                 ? sample.cpu_time_us - previous_.cpu_time_us
                                 : 0;
    // Rounded to the nearest percent. Example: a 1000 ms gap on 4 CPUs gives wall_us 4,000,000;
    // used_us 1,000,000 gives (100,000,000 + 2,000,000) / 4,000,000 = 25.
    cpu = static_cast<int>((used_us * 100 + wall_us / 2) / wall_us);
  }
  has_previous_ = true;
  previous_ = sample;
  previous_ms_ = now;
  // Whole MiB, rounded down.
  const int mem = static_cast<int>(sample.resident_kib / 1024);

  IResourceMonitorEvent* event = nullptr;
  int max_cpu = 0;
  int max_mem = 0;
  int max_fd = 0;
  std::vector<std::pair<unsigned int, std::string>> hung;
  {
    zvt::MutexLock lock(&mutex_);
    if (cpu >= 0) last_cpu_ = cpu;
    last_mem_ = mem;
    last_fd_ = sample.open_fds;
    // The event pointer and limits are copied here so the events below run without mutex_.
    event = event_;
    max_cpu = max_cpu_;
    max_mem = max_mem_ * options_.memory_factor;
    max_fd = max_fd_;
    for (auto& entry : heartbeats_) {
      Heartbeat& beat = entry.second;
      // Example: a 5000 ms timeout, last beat at 1000, now 9000 after 6000 ms stolen: the beat
      // moves to 7000, 2000 ≤ 5000, and no hang is reported.
      if (stolen_ms > 0) beat.last_beat_ms = std::min(now, beat.last_beat_ms + stolen_ms);
      // A hang is reported once, until SetThreadHeartbeat re-registers the thread.
      if (beat.fired || now < beat.last_beat_ms ||
          static_cast<int64_t>(now - beat.last_beat_ms) <= beat.timeout_ms) {
        continue;
      }
      beat.fired = true;
      hung.emplace_back(entry.first, beat.name);
    }
  }

  // Runs of samples over each limit.
  const bool cpu_over = cpu >= 0 && max_cpu > 0 && cpu > max_cpu;
  cpu_over_ = cpu_over ? cpu_over_ + 1 : 0;
  int64_t busiest = 0;
  // Per-thread times are read only while over the limit. The baseline is cleared otherwise, so the
  // first sample over the limit compares whole thread lifetimes.
  if (cpu_over) {
    busiest = BusiestThread();
  } else {
    previous_threads_.clear();
  }
  memory_over_ = max_mem > 0 && mem > max_mem ? memory_over_ + 1 : 0;
  fd_over_ = max_fd > 0 && sample.open_fds > max_fd ? fd_over_ + 1 : 0;
  // With cpu_window 3, the first sample over the limit warns and the third reports OnHighCpu. The
  // run then restarts, so a fourth sample over the limit warns again.
  const bool cpu_warning = cpu_over_ == 1;
  const bool cpu_kill = cpu_over_ >= AtLeastOne(options_.cpu_window);
  const bool memory_kill = memory_over_ >= AtLeastOne(options_.memory_window);
  const bool fd_kill = fd_over_ >= AtLeastOne(options_.fd_window);
  // A finding is told once per run; the run starts again after it.
  if (cpu_kill) cpu_over_ = 0;
  if (memory_kill) memory_over_ = 0;
  if (fd_kill) fd_over_ = 0;

  // Counters advance even with no event attached.
  if (event == nullptr) return;
  // During a crash each finding goes to OnIgnoredEvent instead and no CPU warning is sent, but
  // OnSample still runs.
  if (crash_in_progress_()) {
    const char* reason = "crash in progress";
    if (cpu_kill) event->OnIgnoredEvent(kKindCpu, cpu, reason);
    if (memory_kill) event->OnIgnoredEvent(kKindMemory, mem, reason);
    if (fd_kill) event->OnIgnoredEvent(kKindFd, sample.open_fds, reason);
    // For a heartbeat finding the thread id is passed as the value.
    for (const auto& thread : hung) event->OnIgnoredEvent(kKindHeartbeat, thread.first, reason);
    event->OnSample(cpu);
    return;
  }
  if (cpu_warning) event->OnHighCpuWarning(cpu);
  if (cpu_kill) event->OnHighCpu(cpu, busiest);
  if (memory_kill) event->OnHighMemory(mem);
  if (fd_kill) event->OnMaxFd(sample.open_fds);
  for (const auto& thread : hung) event->OnTheadHang(thread.first, thread.second);
  event->OnSample(cpu);
}
