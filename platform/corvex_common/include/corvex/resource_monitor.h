// CResourceMonitor: watches this process's CPU use, resident memory, open descriptors and the
// heartbeats of registered threads on a thread of its own ("res_monitor"), and tells an
// IResourceMonitorEvent when a limit is passed.
//
//   CResourceMonitor monitor;
//   monitor.SetMaxCpu(10);          // percent of the whole machine
//   monitor.SetMaxMem(50);          // MiB resident
//   monitor.SetMaxFdCount(1024);
//   monitor.StartMonitor(&events);  // samples every 5 s until StopMonitor or destruction
//
// Measures (docs/monitor.md gives the reasons):
// - CPU: the process's user + system time between two samples over the wall time between
//   them times the number of CPUs the process may use (the online CPUs, bounded by its
//   affinity mask and a control-group quota: corvex/effective_cpus.h), in percent: 100 means
//   every such CPU busy, so one busy thread on a 4-CPU machine reads 25.
// - Memory: resident set size in MiB (rounded down).
// - Descriptors: the number of open file descriptors.
// Rules, each over consecutive samples (a sample not over the limit starts the count again):
// - CPU over the limit: OnHighCpuWarning on the first such sample; OnHighCpu with the busiest
//   thread after kCpuWindow samples in a row. A shorter burst gives the warning only.
// - Memory over the limit (times the sanitizer factor below) for kMemoryWindow samples in a
//   row: OnHighMemory. One large message that is freed again never counts twice.
// - Descriptors over the limit for kFdWindow samples in a row: OnMaxFd.
// - Heartbeats: a thread registered with SetThreadHeartbeat(id, name, seconds) must call it
//   again within `seconds`; each call is a beat. A thread silent for longer gets one
//   OnTheadHang(id, name); a later beat watches it again.
//   A sample that comes far later than its interval (MonitorStolenMs: the whole process was
//   stopped, by a debugger, a frozen cgroup or a paused VM) gives no hang verdict for the time
//   the process stood still: every beat is moved forward by that time.
// A limit of 0 or below switches its rule off. While the process is crashing
// (zvt::IsCrashInProgress) findings go to OnIgnoredEvent instead of their events.
//
// Threads: every operation may be called from any thread. Events are called on the monitor's
// thread (or on the caller of SampleOnce) with no lock held, so they may call the monitor,
// StopMonitor included. The destructor stops and joins the thread; it must not run inside an
// event.
#ifndef CORVEX_RESOURCE_MONITOR_H_
#define CORVEX_RESOURCE_MONITOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

// What the monitor calls; the slot order is fixed (destructor first).
class IResourceMonitorEvent {
 public:
  virtual ~IResourceMonitorEvent() = default;
  // The first sample of a run over the CPU limit; `cpu` in percent of the machine.
  virtual void OnHighCpuWarning(int cpu) = 0;
  // CPU over the limit for the whole window; `thread_id` the OS id of the thread that used
  // most CPU over the last sample, 0 when it could not be told.
  virtual void OnHighCpu(int64_t cpu, int64_t thread_id) = 0;
  // Resident memory over the limit for the whole window; `mem` in MiB.
  virtual void OnHighMemory(int mem) = 0;
  // A finding the monitor did not act on (while the process is crashing): `kind` is 1 CPU,
  // 2 memory, 3 heartbeat, 5 descriptors; `value` the measured value (the thread id for a
  // heartbeat); `reason` why it was not acted on.
  virtual void OnIgnoredEvent(int64_t kind, int64_t value, std::string reason) = 0;
  // Open descriptors over the limit for the whole window.
  virtual void OnMaxFd(int count) = 0;
  // A registered thread did not beat in time.
  virtual void OnTheadHang(uint64_t thread_id, const std::string& name) = 0;
  // After every sample, with the CPU percent measured (-1 for the first sample, which only
  // sets the base). Does nothing unless overridden.
  virtual void OnSample(int32_t cpu) {}
};

// The cumulative counters of this process at one moment.
struct ProcessSample {
  uint64_t cpu_time_us = 0;  // user + system time of all threads, since the process started
  int64_t resident_kib = 0;
  int32_t open_fds = 0;
};

struct ThreadCpuSample {
  int64_t thread_id = 0;     // the OS thread id
  uint64_t cpu_time_us = 0;  // user + system time of that thread
};

// Where the samples come from. The default reads /proc/self; tests feed their own values.
class IResourceSampleSource {
 public:
  virtual ~IResourceSampleSource() = default;
  // False when the process's counters cannot be read (the sample is skipped).
  virtual bool ReadProcess(ProcessSample& out) = 0;
  // Every thread of the process; false when they cannot be listed.
  virtual bool ReadThreads(std::vector<ThreadCpuSample>& out) = 0;
  // The CPUs the percentages are taken over (at least 1): those the process may use.
  virtual int OnlineCpus() = 0;
};

// The system's source for this process: /proc/self on Linux (stat, statm, fd/, task/*/stat);
// on Windows the process and thread times, the working set and the handle count.
std::unique_ptr<IResourceSampleSource> CreateProcResourceSampleSource();

// Sanitizer runtimes keep shadow memory and freed blocks (quarantine) resident; an idle host
// under them measures 21-23 MiB instead of about 6. Their builds multiply the memory limit by
// this factor so that the limit keeps its meaning relative to the process's own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kMonitorMemoryFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kMonitorMemoryFactor = 8;
#else
inline constexpr int kMonitorMemoryFactor = 1;
#endif
#else
inline constexpr int kMonitorMemoryFactor = 1;
#endif

struct ResourceMonitorOptions {
  static constexpr int64_t kDefaultIntervalMs = 5000;
  // The range ORVANE_MONITOR_INTERVAL_MS may set.
  static constexpr int64_t kMinIntervalMs = 50;
  static constexpr int64_t kMaxIntervalMs = 600000;
  static constexpr int kCpuWindow = 6;
  static constexpr int kMemoryWindow = 3;
  static constexpr int kFdWindow = 1;

  // Time between samples; 0 = ORVANE_MONITOR_INTERVAL_MS when it is a whole number in
  // kMinIntervalMs..kMaxIntervalMs, else kDefaultIntervalMs.
  int64_t interval_ms = 0;
  // Consecutive samples over a limit before its event (at least 1).
  int cpu_window = kCpuWindow;
  int memory_window = kMemoryWindow;
  int fd_window = kFdWindow;
  // The memory limit is multiplied by this.
  int memory_factor = kMonitorMemoryFactor;
  // Null = CreateProcResourceSampleSource().
  std::shared_ptr<IResourceSampleSource> source;
  // Monotonic milliseconds; empty = std::chrono::steady_clock.
  std::function<uint64_t()> clock_ms;
  // Empty = zvt::IsCrashInProgress.
  std::function<bool()> crash_in_progress;
  // False: StartMonitor only installs the event and the caller drives SampleOnce (tests).
  bool start_thread = true;
};

// Reads an interval in milliseconds: a whole decimal number in the allowed range. False (and
// `ms` untouched) for anything else.
bool ParseMonitorInterval(const char* text, int64_t& ms);

// How long the monitor could not run between two samples `gap_ms` apart when it meant to
// sample every `interval_ms`. A sample later than the interval by more than half an interval
// and at least kMonitorLateSlackMs means the process (or the machine) stood still: the whole
// gap beyond the interval is returned. 0 for a sample on time; ordinary scheduling delays and
// slow samples stay under the slack.
inline constexpr int64_t kMonitorLateSlackMs = 500;
uint64_t MonitorStolenMs(uint64_t gap_ms, int64_t interval_ms);

class CResourceMonitor {
 public:
  explicit CResourceMonitor(ResourceMonitorOptions options = ResourceMonitorOptions());
  ~CResourceMonitor();
  CResourceMonitor(const CResourceMonitor&) = delete;
  CResourceMonitor& operator=(const CResourceMonitor&) = delete;

  void SetMaxCpu(int percent);
  // `mb` MiB of resident memory (the limit in force is `mb` times the memory factor).
  void SetMaxMem(int mb);
  void SetMaxFdCount(int count);
  // Starts sampling and calls `event` (not owned; it must outlive the monitoring) from now
  // on. False for null or when the thread could not be started; true also when it already
  // ran (the new event replaces the old).
  bool StartMonitor(IResourceMonitorEvent* event);
  // Stops sampling; returns once the thread has ended (at once when called from an event).
  // False when the monitor was not running.
  bool StopMonitor();
  // The last measurements: CPU percent, resident MiB, open descriptors (0 before the first).
  int GetLastCheckCpu();
  int GetLastCheckMem();
  int GetLastCheckFd();
  // Registers a beat of thread `thread_id`: it must beat again within `value` seconds
  // (1..86400; other values are ignored).
  void SetThreadHeartbeat(unsigned int thread_id, const std::string& name, int value);
  void RemoveThreadHeartbeat(unsigned int thread_id);
  // The seconds thread `thread_id` may stay silent; 0 when it is not watched.
  int GetThreadHeartbeatSeconds(unsigned int thread_id);

  // The limits in force (memory after the factor) and the interval.
  int GetMaxCpu();
  int GetMaxMem();
  int GetMaxFdCount();
  int64_t interval_ms() const { return interval_ms_; }

  // Takes one sample and acts on it, on the calling thread.
  void SampleOnce();

 private:
  struct Heartbeat {
    std::string name;
    int64_t timeout_ms = 0;
    uint64_t last_beat_ms = 0;
    bool fired = false;
  };

  void Run();
  // The thread that used most CPU since the previous over-limit sample; 0 when unknown.
  int64_t BusiestThread() ZVT_REQUIRES(sample_mutex_);

  // Constant after construction
  const ResourceMonitorOptions options_;
  const std::shared_ptr<IResourceSampleSource> source_;
  const std::function<uint64_t()> clock_ms_;
  const std::function<bool()> crash_in_progress_;
  const int64_t interval_ms_;
  // Set when ORVANE_MONITOR_INTERVAL_MS was set but not taken; logged by StartMonitor.
  const std::string rejected_interval_;

  zvt::Mutex mutex_;
  zvt::CondVar wake_{&mutex_};
  std::thread thread_ ZVT_GUARDED_BY(mutex_);
  std::thread::id thread_id_ ZVT_GUARDED_BY(mutex_);
  bool running_ ZVT_GUARDED_BY(mutex_) = false;
  bool stopping_ ZVT_GUARDED_BY(mutex_) = false;
  bool interval_logged_ ZVT_GUARDED_BY(mutex_) = false;
  IResourceMonitorEvent* event_ ZVT_GUARDED_BY(mutex_) = nullptr;
  int max_cpu_ ZVT_GUARDED_BY(mutex_) = 0;
  int max_mem_ ZVT_GUARDED_BY(mutex_) = 0;
  int max_fd_ ZVT_GUARDED_BY(mutex_) = 0;
  int last_cpu_ ZVT_GUARDED_BY(mutex_) = 0;
  int last_mem_ ZVT_GUARDED_BY(mutex_) = 0;
  int last_fd_ ZVT_GUARDED_BY(mutex_) = 0;
  std::map<unsigned int, Heartbeat> heartbeats_ ZVT_GUARDED_BY(mutex_);

  // Touched only by the sampling (one SampleOnce at a time, serialised by sample_mutex_).
  zvt::Mutex sample_mutex_;
  bool has_previous_ ZVT_GUARDED_BY(sample_mutex_) = false;
  ProcessSample previous_ ZVT_GUARDED_BY(sample_mutex_);
  uint64_t previous_ms_ ZVT_GUARDED_BY(sample_mutex_) = 0;
  int cpu_over_ ZVT_GUARDED_BY(sample_mutex_) = 0;
  int memory_over_ ZVT_GUARDED_BY(sample_mutex_) = 0;
  int fd_over_ ZVT_GUARDED_BY(sample_mutex_) = 0;
  std::map<int64_t, uint64_t> previous_threads_ ZVT_GUARDED_BY(sample_mutex_);
};

#endif  // CORVEX_RESOURCE_MONITOR_H_
