/*
 * Bridges a resource monitor and an OS limit utility. The monitor's findings come back through the
 * IResourceMonitorEvent callbacks on this object, and limit requests go to an IResourceLimitUtil.
 * Every outside action is reached through options_, which WithDefaults fills before any member
 * reads it: pausing, ending the process, checking for a crash, reporting, capturing stacks, naming
 * threads and raising the descriptor limit. StartMonitor sets the default thresholds before it
 * hands this object to the monitor. A CPU warning is only counted and passed on. The CPU, memory,
 * descriptor and hang findings log a line and then go through Kill, which reports, pauses, waits
 * out any crash in progress and terminates.
 */
#include "res_monitor_service_impl.h"

#include <algorithm>
#include <new>
#include <utility>

#include "exception_report.h"
#include "exit_status.h"
#include "host_facts.h"
#include "orvane/exception_report_service.h"
#include "orvane/log_service.h"
#include "orvane/service_provider.h"
#include "service_log.h"
#include "stack_backtrace.h"
#include "zvt/crash_state.h"
#include "zvt/lock_util.h"
#include "zvt/process_host.h"
#include "zvt/process_util.h"
#include "zvt/thread_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

constexpr const char* kSourceTag = source_tag::kResMonitorService;

// LimitUtilValue asks the limit utility once per process, whichever service object asks.
zvt::Mutex g_limit_value_mutex;
bool g_limit_value_asked ZVT_GUARDED_BY(g_limit_value_mutex) = false;

// Replaces each empty option with the host function, so later code calls every member without a
// null check; a null limit_util becomes zvt::GetResourceLimitUtil().
ResMonitorServiceOptions WithDefaults(ResMonitorServiceOptions options) {
  if (!options.pause) options.pause = [](uint32_t seconds) { zvt::CToolUtil::sleep(seconds); };
  if (!options.terminate) {
    options.terminate = [] { zvt::CToolUtil::Terminate(orvane::kResourceKillExitCode); };
  }
  if (!options.crash_in_progress) options.crash_in_progress = &zvt::IsCrashInProgress;
  if (!options.report_kill) options.report_kill = &ReportKillInfo;
  if (!options.thread_stack) {
    options.thread_stack = [](uint64_t thread_id, std::string& out) {
      return orvane::GetThreadStack(thread_id, out);
    };
  }
  if (!options.thread_name) options.thread_name = &zvt::CThreadUtil::GetThreadName;
  if (!options.raise_fd_limit) options.raise_fd_limit = &zvt::CToolUtil::RaiseOpenFileLimit;
  if (options.limit_util == nullptr) options.limit_util = zvt::GetResourceLimitUtil();
  return options;
}

}  // namespace

// options_ is declared before limit_util_ and monitor_, so both are initialised from the options
// after WithDefaults has filled them.
CResMonitorServiceImpl::CResMonitorServiceImpl(ResMonitorServiceOptions options)
    : options_(WithDefaults(std::move(options))),
      limit_util_(options_.limit_util),
      monitor_(options_.monitor) {}

CResMonitorServiceImpl::~CResMonitorServiceImpl() = default;

const char* CResMonitorServiceImpl::GetName() { return orvane::kResMonitorServiceName; }

bool CResMonitorServiceImpl::StartMonitor() {
  ServiceLogText(orvane::kLogInfo, kSourceTag, __LINE__, "Resource monitor start");
  monitor_.SetMaxCpu(default_cpu_limit_);
  // The default of 51200 is divided by 1024, so the monitor gets 50; SetMaxMem divides the same
  // way, so callers use one unit throughout.
  monitor_.SetMaxMem(default_mem_limit_ / 1024);
  // Goes through SetMaxFdCount, so the open-file limit is raised toward 1024 + 64 = 1088 before
  // sampling starts.
  SetMaxFdCount(kDefaultFdLimit);
  return monitor_.StartMonitor(this);
}

bool CResMonitorServiceImpl::StopMonitor() { return monitor_.StopMonitor(); }

void CResMonitorServiceImpl::SetThreadHeartbeat(unsigned int id, const std::string& name,
                                                int value) {
  monitor_.SetThreadHeartbeat(id, name, value);
}

void CResMonitorServiceImpl::RemoveThreadHeartbeat(unsigned int id) {
  monitor_.RemoveThreadHeartbeat(id);
}

bool CResMonitorServiceImpl::IsCpuLimitApplied() { return cpu_limit_applied_.load(); }

bool CResMonitorServiceImpl::ApplyCpuLimit(const std::string& name, int percent) {
  // A percent of 0 means the default of 10.
  if (percent == 0) percent = default_cpu_limit_;
  limit_util_->SetGroupName(name);
  int detail = 0;
  // Success is a zero return from the utility, and detail is discarded. Only success sets the flag
  // that SetMaxCpu checks.
  const bool applied = limit_util_->ApplyCpuLimit(percent, &detail) == 0;
  if (applied) cpu_limit_applied_.store(true);
  return applied;
}

// The code is zeroed first, so a utility that leaves it untouched reads as healthy.
bool CResMonitorServiceImpl::CpuLimitUtilStatus(int* code) {
  *code = 0;
  limit_util_->CpuLimitStatus(code);
  return *code == 0;
}

void CResMonitorServiceImpl::SetMaxCpu(int percent) {
  // The OS limit is re-applied only after an ApplyCpuLimit has succeeded, and its result is
  // ignored. The monitor threshold changes either way.
  if (cpu_limit_applied_.load()) {
    int scratch = 0;
    limit_util_->ApplyCpuLimit(percent, &scratch);
  }
  monitor_.SetMaxCpu(percent);
}

void CResMonitorServiceImpl::SetMaxMem(int value) { monitor_.SetMaxMem(value / 1024); }

int CResMonitorServiceImpl::GetHighCpuWarningCount() { return warning_count_.load(); }

int CResMonitorServiceImpl::GetLastCheckMem() { return monitor_.GetLastCheckMem(); }

int CResMonitorServiceImpl::GetLastCheckCpu() { return monitor_.GetLastCheckCpu(); }

int CResMonitorServiceImpl::GetLastCheckFd() { return monitor_.GetLastCheckFd(); }

void CResMonitorServiceImpl::SetMaxFdCount(int count) {
  // Counts below 10 change nothing: neither the OS limit nor the monitor threshold is touched.
  if (count < kMinFdCount) return;
  // Linux has no stdio stream limit; what keeps a process from opening `count` files is the
  // open-descriptor limit, so that one is raised instead.
  const int64_t wanted = int64_t{count} + kFdLimitHeadroom;
  // A negative result skips the adjustment. For count 1024, wanted is 1088; a hard limit of 1024
  // makes watched 960, and a limit of 50 gives 50 - 64 < 10, so the floor of 10 applies.
  const int64_t allowed = options_.raise_fd_limit(wanted);
  int watched = count;
  if (allowed >= 0 && allowed < wanted) {
    // The hard limit keeps the process below count + headroom: a leak would run into the
    // limit before the count is passed, and the rule would never fire. Watch what the limit
    // allows instead, with the same headroom left for the kill report.
    watched = static_cast<int>(std::max<int64_t>(kMinFdCount, allowed - kFdLimitHeadroom));
    // exchange lets only the first low-limit finding of this object log the warning.
    if (!fd_limit_warned_.exchange(true)) {
      ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
                 "descriptor limit %lld is below %d + %d: the descriptor rule watches %d",
                 static_cast<long long>(allowed), count, kFdLimitHeadroom, watched);
    }
  }
  monitor_.SetMaxFdCount(watched);
}

bool CResMonitorServiceImpl::SetWarningListener(IResMonitorListener* listener) {
  if (listener == nullptr) return false;
  listener_.store(listener);
  return true;
}

// Only the first call in the process queries the utility, under the mutex; every later call
// returns the stored value.
int CResMonitorServiceImpl::LimitUtilValue() {
  zvt::MutexLock lock(&g_limit_value_mutex);
  if (!g_limit_value_asked) {
    g_limit_value_asked = true;
    limit_value_.store(limit_util_->Value());
  }
  return limit_value_.load();
}

// Clears only the flag; limit_value_ keeps its value until the next ask overwrites it.
void CResMonitorServiceImpl::ResetLimitValueForTesting() {
  zvt::MutexLock lock(&g_limit_value_mutex);
  g_limit_value_asked = false;
}

bool CResMonitorServiceImpl::IsSecondLimitApplied() { return second_limit_applied_.load(); }

bool CResMonitorServiceImpl::ApplySecondLimit(const std::string& name, int first, int second,
                                              int third) {
  // A first value of 0 or below means the default of 200; second and third pass through unchanged.
  if (first <= 0) first = kDefaultSecondLimit;
  limit_util_->SetGroupName(name);
  const bool applied = limit_util_->ApplyMemoryLimit(first, second, third) == 0;
  if (applied) second_limit_applied_.store(true);
  return applied;
}

void CResMonitorServiceImpl::SecondLimitUtilCall(int* code) {
  *code = 0;
  limit_util_->MemoryLimitStatus(code, true);
}

int CResMonitorServiceImpl::LimitUtilForward(int value, int* code) {
  return limit_util_->Forward(value, code);
}

int64_t CResMonitorServiceImpl::QueryOwnProcess() {
  zvt::IProcessUtil* process = zvt::GetProcessUtil();
  // Counts the handles of this process through the process utility.
  return static_cast<int64_t>(process->GetProcessHandleCount(process->GetCurrentProcessId()));
}

// ---- Findings

// From the first line a kill writes, the process ends as a resource kill, also when a stop comes
// while it logs, reports or pauses: an operator who saw the kill line and stopped the process
// must get the kill's status.
static void EndAsResourceKill() {
  zvt::SetTerminationSignalExitCode(orvane::kResourceKillExitCode);
}

void CResMonitorServiceImpl::OnHighCpuWarning(int cpu) {
  // The count is raised before logging and before the listener runs, so GetHighCpuWarningCount
  // already includes a warning whose listener is still running.
  warning_count_.fetch_add(1);
  ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__, "High CPU Warning: %d", cpu);
  if (IResMonitorListener* listener = listener_.load()) {
    listener->OnResMonitorNotice(orvane::kResNoticeHighCpuWarning, "High CPU Warning", "");
  }
}

void CResMonitorServiceImpl::OnHighCpu(int64_t cpu, int64_t thread_id) {
  EndAsResourceKill();
  // A thread id of 0 or below gets an empty name. For thread 4321 named "scan" at cpu 95, the text
  // is "cpu high, scan:4321 cpu_max:95".
  const std::string name = thread_id > 0 ? options_.thread_name(thread_id) : std::string();
  const std::string text =
      "cpu high, " + name + ":" + std::to_string(thread_id) + " cpu_max:" + std::to_string(cpu);
  ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "kill self OnHighCpu, %s limit %d",
             text.c_str(), monitor_.GetMaxCpu());
  Kill(text, kKillHighCpu, GetThreadStack(static_cast<uint64_t>(thread_id)));
}

void CResMonitorServiceImpl::OnHighMemory(int mem) {
  EndAsResourceKill();
  const std::string text = "mem is high (" + std::to_string(mem) + ")";
  ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "kill self OnHighMemory: %s limit %d",
             text.c_str(), monitor_.GetMaxMem());
  Kill(text, kKillHighMemory, std::string());
}

// Ignored events neither log nor kill.
void CResMonitorServiceImpl::OnIgnoredEvent(int64_t /*kind*/, int64_t /*value*/,
                                            std::string /*reason*/) {}

void CResMonitorServiceImpl::OnMaxFd(int count) {
  EndAsResourceKill();
  ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "kill self OnMaxFd: %d limit %d", count,
             monitor_.GetMaxFdCount());
  Kill("fd_max: " + std::to_string(count), kKillHandleCount, std::string());
}

void CResMonitorServiceImpl::OnTheadHang(uint64_t thread_id, const std::string& name) {
  EndAsResourceKill();
  ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
             "kill self OnTheadHang: %s thread %llu limit %d s", name.c_str(),
             static_cast<unsigned long long>(thread_id),
             monitor_.GetThreadHeartbeatSeconds(static_cast<unsigned int>(thread_id)));
  Kill(name, kKillThreadHang, GetThreadStack(thread_id));
}

std::string CResMonitorServiceImpl::GetThreadStack(uint64_t thread_id) {
  std::string stack;
  if (thread_id == 0) return stack;
  // A failed capture discards any partial output, so the report carries either a whole stack or
  // none.
  if (!options_.thread_stack(thread_id, stack)) stack.clear();
  return stack;
}

// Order: the report first, then a 2 s pause, then one-second pauses for as long as a crash is in
// progress, then terminate.
void CResMonitorServiceImpl::Kill(const std::string& text, int reason, const std::string& stack) {
  options_.report_kill(text, reason, stack);
  options_.pause(kKillPauseSeconds);
  // A crash that began meanwhile (on another thread) reports itself and ends the process by
  // its signal; ending it here would cut that report short and hide the crash behind the
  // kill's status.
  while (options_.crash_in_progress()) options_.pause(1);
  // A test's terminate returns, and the handler then returns to the monitor normally.
  options_.terminate();
}

bool RegisterResMonitorService(ServiceProvider* registry, ResMonitorServiceOptions options) {
  // An existing registration counts as success, and the given options are dropped unused.
  if (registry->GetService(orvane::kResMonitorServiceName)) return true;
  // nothrow new turns an allocation failure into a false return instead of an exception.
  RefPtr<IService> service(new (std::nothrow) CResMonitorServiceImpl(std::move(options)));
  if (!service) return false;
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
