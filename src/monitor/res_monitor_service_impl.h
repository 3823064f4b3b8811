// CResMonitorServiceImpl: the "res_monitor_service". It owns the agent-common library's
// CResourceMonitor, receives its findings as the IResourceMonitorEvent, and applies
// operating-system limits through the utility library's IResourceLimitUtil.
//
//   RegisterResMonitorService();                                // start step 13
//   GetServiceAs<IResMonitorService>(registry, "res_monitor_service")->StartMonitor();
//
// A CPU warning is counted, logged at level 3 and passed to the listener. Every other finding
// ends the process: a level-2 line naming the measured value and the limit, a kill report
// (ReportKillInfo: code, text, the named thread's stack), a 2 s pause, Terminate. The kill
// texts, as the report carries them:
//   1  "cpu high, <thread name>:<thread id> cpu_max:<cpu>"     stack of that thread
//   2  "mem is high (<MiB>)"                                   no stack
//   3  "<thread name>"                                         stack of the hung thread
//   5  "fd_max: <count>"                                       no stack
//
// Threads: the event operations run on the monitor's thread, the others on plugin or startup
// threads. The warning count and the listener pointer and the two applied flags are atomics;
// there is no lock of its own.
#ifndef ORVANE_SRC_MONITOR_RES_MONITOR_SERVICE_IMPL_H_
#define ORVANE_SRC_MONITOR_RES_MONITOR_SERVICE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "corvex/resource_monitor.h"
#include "orvane/res_monitor_service.h"
#include "zvt/resource_limit_util.h"
#include "zvt/service_registry.h"

namespace orvane {

// What the kill path and the limits reach outside the service. Empty members mean the real
// thing; tests fill them.
struct ResMonitorServiceOptions {
  // The monitor's interval, windows, sample source and clock.
  ResourceMonitorOptions monitor;
  // The pause between the kill report and the end, in seconds; empty = CToolUtil::sleep.
  std::function<void(uint32_t seconds)> pause;
  // Ends the process; empty = CToolUtil::Terminate with orvane::kResourceKillExitCode. A
  // test's function returns.
  std::function<void()> terminate;
  // Whether the crash path is running; empty = zvt::IsCrashInProgress. The kill path does not
  // end the process while it runs: the crash ends it, by its own signal, when it is done.
  std::function<bool()> crash_in_progress;
  // Sends the kill report; empty = ReportKillInfo of the exception report.
  std::function<bool(const std::string& kill_info, int kill_reason, const std::string& trace_back)>
      report_kill;
  // The stack of an OS thread id; empty = orvane::GetThreadStack.
  std::function<bool(uint64_t thread_id, std::string& out)> thread_stack;
  // The name kept for an OS thread id; empty = CThreadUtil::GetThreadName.
  std::function<std::string(int64_t thread_id)> thread_name;
  // Raises the open-descriptor limit; empty = CToolUtil::RaiseOpenFileLimit.
  std::function<int64_t(int64_t count)> raise_fd_limit;
  // Not owned; null = zvt::GetResourceLimitUtil().
  zvt::IResourceLimitUtil* limit_util = nullptr;
};

class CResMonitorServiceImpl final : public IResMonitorService, public IResourceMonitorEvent {
 public:
  static constexpr int32_t kDefaultCpuLimit = 10;
  static constexpr int32_t kDefaultMemLimit = 51200;  // divided by 1024 for the monitor
  static constexpr int32_t kDefaultFdLimit = 1024;
  static constexpr int32_t kDefaultSecondLimit = 200;
  static constexpr int32_t kMinFdCount = 10;
  // The open-descriptor limit is raised this far above the monitored count, so that the
  // process can pass the count (and be seen doing so) before the system refuses it anything.
  // When the hard limit does not allow that much, the rule watches this far below the limit
  // instead (it keeps room for the monitor's own reads and the kill report).
  static constexpr int32_t kFdLimitHeadroom = 64;
  static constexpr uint32_t kKillPauseSeconds = 2;

  explicit CResMonitorServiceImpl(ResMonitorServiceOptions options = ResMonitorServiceOptions());

  const char* GetName() override;
  bool StartMonitor() override;
  bool StopMonitor() override;
  void SetThreadHeartbeat(unsigned int id, const std::string& name, int value) override;
  void RemoveThreadHeartbeat(unsigned int id) override;
  bool IsCpuLimitApplied() override;
  bool ApplyCpuLimit(const std::string& name, int percent) override;
  bool CpuLimitUtilStatus(int* code) override;
  void SetMaxCpu(int percent) override;
  void SetMaxMem(int value) override;
  int GetHighCpuWarningCount() override;
  int GetLastCheckMem() override;
  int GetLastCheckCpu() override;
  void SetMaxFdCount(int count) override;
  bool SetWarningListener(IResMonitorListener* listener) override;
  int LimitUtilValue() override;
  bool IsSecondLimitApplied() override;
  bool ApplySecondLimit(const std::string& name, int first, int second, int third) override;
  void SecondLimitUtilCall(int* code) override;
  int LimitUtilForward(int value, int* code) override;
  int64_t QueryOwnProcess() override;

  // IResourceMonitorEvent
  void OnHighCpuWarning(int cpu) override;
  void OnHighCpu(int64_t cpu, int64_t thread_id) override;
  void OnHighMemory(int mem) override;
  void OnIgnoredEvent(int64_t kind, int64_t value, std::string reason) override;
  void OnMaxFd(int count) override;
  void OnTheadHang(uint64_t thread_id, const std::string& name) override;

  // The open descriptors at the last sample (the probe shows it).
  int GetLastCheckFd();
  // The monitor, for tests that drive SampleOnce.
  CResourceMonitor& MonitorForTesting() { return monitor_; }
  // Forgets that LimitUtilValue has been asked in this process.
  static void ResetLimitValueForTesting();

 private:
  ~CResMonitorServiceImpl() override;

  // The stack of `thread_id`, "" when it cannot be captured (or for 0).
  std::string GetThreadStack(uint64_t thread_id);
  // Report, pause, end.
  void Kill(const std::string& text, int reason, const std::string& stack);

  // Constant after construction
  const ResMonitorServiceOptions options_;
  zvt::IResourceLimitUtil* const limit_util_;

  CResourceMonitor monitor_;
  std::atomic<bool> cpu_limit_applied_{false};
  const int32_t default_cpu_limit_ = kDefaultCpuLimit;
  const int32_t default_mem_limit_ = kDefaultMemLimit;
  std::atomic<int32_t> warning_count_{0};
  std::atomic<IResMonitorListener*> listener_{nullptr};
  std::atomic<bool> second_limit_applied_{false};
  // Set once the descriptor limit has been found too low for a count (warned once).
  std::atomic<bool> fd_limit_warned_{false};
  // Filled by the first LimitUtilValue of the process (a process-wide flag records it).
  std::atomic<int32_t> limit_value_{0};
};

// Creates and registers the service in `registry` unless "res_monitor_service" is registered
// already. True when one is registered afterwards.
bool RegisterResMonitorService(ServiceProvider* registry = GetServiceProvider(),
                               ResMonitorServiceOptions options = ResMonitorServiceOptions());

}  // namespace orvane

#endif  // ORVANE_SRC_MONITOR_RES_MONITOR_SERVICE_IMPL_H_
