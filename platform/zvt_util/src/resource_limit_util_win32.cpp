// IResourceLimitUtil on a Windows job object. One job, named after the group name, serves both
// the CPU and the memory limits (like one cgroup v2 directory): CPU rate control with a hard
// cap (Windows 8 and later), a commit limit on the whole job, and a working-set ceiling for
// the reclaim level. What the system offers is found out once by setting each limit on an
// unnamed job of no process and reading it back, so a system that takes a setting without
// keeping it counts as one without it.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resource_limit_base.h"
#include "security_win32.h"
#include "text_win32.h"
#include "zvt/lock_util.h"
#include "zvt/resource_limit_util.h"
#include "zvt/thread_annotations.h"

namespace zvt {
namespace {

using resource_limit::ClampToInt;
using resource_limit::kCpuPeriodUs;
using resource_limit::kMiB;

// Job names share the session's object namespace with every other kind of named object.
constexpr const char kJobNamePrefix[] = "OrvaneLimits_";
// The working-set floor that goes with a ceiling (the system wants both).
constexpr SIZE_T kMinimumWorkingSet = SIZE_T{1} << 20;

int LastError() { return static_cast<int>(::GetLastError()); }

bool QueryCpuRate(HANDLE job, JOBOBJECT_CPU_RATE_CONTROL_INFORMATION* info) {
  *info = JOBOBJECT_CPU_RATE_CONTROL_INFORMATION{};
  return ::QueryInformationJobObject(job, JobObjectCpuRateControlInformation, info, sizeof(*info),
                                     nullptr) != 0;
}

bool QueryLimits(HANDLE job, JOBOBJECT_EXTENDED_LIMIT_INFORMATION* info) {
  *info = JOBOBJECT_EXTENDED_LIMIT_INFORMATION{};
  return ::QueryInformationJobObject(job, JobObjectExtendedLimitInformation, info, sizeof(*info),
                                     nullptr) != 0;
}

bool SetLimits(HANDLE job, JOBOBJECT_EXTENDED_LIMIT_INFORMATION* info) {
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, info, sizeof(*info)) !=
         0;
}

// What this system lets a process do with job limits: kLimitOk, kLimitNoController or
// kLimitNotWritable, for the CPU and the memory limits.
struct Availability {
  int cpu = kLimitNoController;
  int memory = kLimitNoController;
};

Availability Probe() {
  Availability found;
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    const int status =
        ::GetLastError() == ERROR_ACCESS_DENIED ? kLimitNotWritable : kLimitNoController;
    found.cpu = found.memory = status;
    return found;
  }
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION cpu{};
  cpu.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  cpu.CpuRate = 5000;
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION cpu_back{};
  if (::SetInformationJobObject(job, JobObjectCpuRateControlInformation, &cpu, sizeof(cpu)) &&
      QueryCpuRate(job, &cpu_back) &&
      (cpu_back.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
      cpu_back.CpuRate == cpu.CpuRate) {
    found.cpu = kLimitOk;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION memory{};
  memory.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_JOB_MEMORY;
  memory.JobMemoryLimit = static_cast<SIZE_T>(256 * kMiB);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION memory_back{};
  if (SetLimits(job, &memory) && QueryLimits(job, &memory_back) &&
      (memory_back.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0 &&
      memory_back.JobMemoryLimit == memory.JobMemoryLimit) {
    found.memory = kLimitOk;
  }
  ::CloseHandle(job);
  return found;
}

class CResourceLimitUtil final : public resource_limit::ResourceLimitBase {
 public:
  explicit CResourceLimitUtil(ResourceLimitOptions options)
      : ResourceLimitBase(std::move(options)) {}
  ~CResourceLimitUtil() override {
    // The job lives on as long as a process is in it; only this handle goes.
    if (job_ != nullptr) ::CloseHandle(job_);
  }
  CResourceLimitUtil(const CResourceLimitUtil&) = delete;
  CResourceLimitUtil& operator=(const CResourceLimitUtil&) = delete;

  int ApplyCpuLimit(int percent, int* detail) override {
    MutexLock lock(&mutex_);
    int scratch = 0;
    int& out = detail != nullptr ? *detail : scratch;
    out = 0;
    if (percent < 1 || percent > 100) return kLimitBadArgument;
    int status = Usable(Available().cpu);
    if (status != kLimitOk) return status;
    status = OpenJob(&out);
    if (status != kLimitOk) return status;
    // The rate is in hundredths of a percent of all the machine's processors together.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    rate.CpuRate = static_cast<DWORD>(percent) * 100;
    if (!::SetInformationJobObject(job_, JobObjectCpuRateControlInformation, &rate, sizeof(rate))) {
      out = LastError();
      return kLimitWriteFailed;
    }
    cpu_applied_ = true;
    const int error = MoveInto(Pid());
    if (error != 0) {
      out = error;
      return kLimitWriteFailed;
    }
    moved_ = true;
    // The same figure as on Linux: the share of a 100 ms period over all processors.
    out = static_cast<int>(kCpuPeriodUs * OnlineCpus() * percent / 100);
    return kLimitOk;
  }

  int RemoveCpuLimit() override {
    MutexLock lock(&mutex_);
    if (!cpu_applied_) return kLimitBadArgument;
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    return ::SetInformationJobObject(job_, JobObjectCpuRateControlInformation, &rate, sizeof(rate))
               ? kLimitOk
               : kLimitWriteFailed;
  }

  void CpuLimitStatus(int* code) override {
    MutexLock lock(&mutex_);
    const int status = Available().cpu;
    if (code != nullptr && status != kLimitOk) *code = status;
  }

  int CpuLimitPercent() override {
    MutexLock lock(&mutex_);
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (!cpu_applied_ || !QueryCpuRate(job_, &rate)) return -1;
    if ((rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0 || rate.CpuRate == 0) {
      return -1;
    }
    return ClampToInt((static_cast<int64_t>(rate.CpuRate) + 50) / 100);
  }

  std::string CpuGroupPath() override {
    MutexLock lock(&mutex_);
    return Available().cpu == kLimitOk ? JobName() : std::string();
  }

  std::string MemoryGroupPath() override {
    MutexLock lock(&mutex_);
    return Available().memory == kLimitOk ? JobName() : std::string();
  }

  // Windows has no control groups.
  int CgroupVersion() override { return 0; }

  // Windows does not count the periods a job's CPU use was held back.
  int CpuThrottledCount() override { return -1; }

  int64_t MemoryUsageBytes() override {
    MutexLock lock(&mutex_);
    if (!memory_applied_) return -1;
    // The commit charge of the job's processes, the figure the job's limit is kept on.
    std::vector<ULONG_PTR> ids;
    if (!JobProcessIds(&ids)) return -1;
    int64_t total = 0;
    for (ULONG_PTR id : ids) {
      HANDLE process =
          ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
      if (process == nullptr) continue;
      PROCESS_MEMORY_COUNTERS counters{};
      counters.cb = sizeof(counters);
      if (::GetProcessMemoryInfo(process, &counters, sizeof(counters))) {
        total += static_cast<int64_t>(counters.PagefileUsage);
      }
      ::CloseHandle(process);
    }
    return total;
  }

  int MemoryLimitMb() override {
    MutexLock lock(&mutex_);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!memory_applied_ || !QueryLimits(job_, &limits)) return -1;
    if ((limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_JOB_MEMORY) == 0) return -1;
    return ClampToInt(static_cast<int64_t>(limits.JobMemoryLimit) / kMiB);
  }

  int RemoveMemoryLimit() override {
    MutexLock lock(&mutex_);
    if (!memory_applied_) return kLimitBadArgument;
    return LiftMemoryLimits() ? kLimitOk : kLimitWriteFailed;
  }

  int LeaveGroup() override {
    MutexLock lock(&mutex_);
    if (!cpu_applied_ && !memory_applied_ && !moved_) return kLimitOk;  // nothing was applied
    // Windows cannot take a process out of a job: the limits are lifted instead, and the
    // status says that the process is still in the job.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION no_rate{};
    const bool cpu_lifted =
        !cpu_applied_ || ::SetInformationJobObject(job_, JobObjectCpuRateControlInformation,
                                                   &no_rate, sizeof(no_rate)) != 0;
    const bool memory_lifted = !memory_applied_ || LiftMemoryLimits();
    if (cpu_lifted) cpu_applied_ = false;
    if (memory_lifted) memory_applied_ = false;
    return kLimitWriteFailed;
  }

  int Value() override {
    MutexLock lock(&mutex_);
    return static_cast<int>(OnlineCpus());
  }

  // Windows does not count how often a job ran into its limit for a reader to ask.
  int MemoryLimitHits() override { return -1; }

  int ApplyMemoryLimit(int first_mb, int second, int third) override {
    MutexLock lock(&mutex_);
    if (first_mb <= 0) return kLimitBadArgument;
    // The job's limit counts committed memory wherever it is kept, RAM or page file: there is
    // no separate budget for swap to set.
    if (third > 0) return kLimitBadArgument;
    int status = Usable(Available().memory);
    if (status != kLimitOk) return status;
    int error = 0;
    status = OpenJob(&error);
    if (status != kLimitOk) return status;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!QueryLimits(job_, &limits)) return kLimitWriteFailed;
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
    limits.JobMemoryLimit = static_cast<SIZE_T>(int64_t{first_mb} * kMiB);
    if (second > 0) {
      // The reclaim level: each process of the job keeps at most this much in RAM; the
      // system pages out the rest.
      limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_WORKINGSET;
      limits.BasicLimitInformation.MaximumWorkingSetSize =
          static_cast<SIZE_T>(int64_t{second} * kMiB);
      limits.BasicLimitInformation.MinimumWorkingSetSize = kMinimumWorkingSet;
    }
    if (!SetLimits(job_, &limits)) return kLimitWriteFailed;
    memory_applied_ = true;
    if (MoveInto(Pid()) != 0) return kLimitWriteFailed;
    moved_ = true;
    return kLimitOk;
  }

  void MemoryLimitStatus(int* code, bool refresh) override {
    MutexLock lock(&mutex_);
    if (refresh) probed_ = false;
    const int status = Available().memory;
    if (code != nullptr && status != kLimitOk) *code = status;
  }

  int Forward(int value, int* code) override {
    MutexLock lock(&mutex_);
    int scratch = 0;
    int& out = code != nullptr ? *code : scratch;
    out = 0;
    if (value < 0 || job_ == nullptr || (!cpu_applied_ && !memory_applied_)) {
      return kLimitBadArgument;
    }
    const uint32_t pid = value == 0 ? Pid() : static_cast<uint32_t>(value);
    out = MoveInto(pid);
    return out == 0 ? kLimitOk : kLimitWriteFailed;
  }

 private:
  uint32_t Pid() const {
    return options_.pid != 0 ? options_.pid : static_cast<uint32_t>(::GetCurrentProcessId());
  }

  int64_t OnlineCpus() const {
    if (options_.online_cpus > 0) return options_.online_cpus;
    const DWORD cpus = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return cpus > 0 ? cpus : 1;
  }

  const Availability& Available() ZVT_REQUIRES(mutex_) {
    if (!probed_) {
      if (options_.assume_job_limits) {
        available_.cpu = available_.memory = kLimitOk;
      } else {
        available_ = Probe();
      }
      probed_ = true;
    }
    return available_;
  }

  int Usable(int availability) const ZVT_REQUIRES(mutex_) {
    if (availability != kLimitOk) return availability;
    if (name_.empty()) return kLimitBadGroupName;
    return kLimitOk;
  }

  std::string JobName() const ZVT_REQUIRES(mutex_) {
    return name_.empty() ? std::string() : std::string(kJobNamePrefix) + name_;
  }

  // Creates the job of the current group name, or opens it when another process of ours
  // created it. The job is this user's: only the user, SYSTEM and the Administrators may open
  // it (whoever could would end or throttle the processes in it). A job of that name owned by
  // anyone else was made to catch us and is refused (kLimitNotWritable, ERROR_ACCESS_DENIED).
  // A job already held under another name stays in use: the process is in it.
  int OpenJob(int* error) ZVT_REQUIRES(mutex_) {
    if (job_ != nullptr) return kLimitOk;
    std::wstring wide;
    if (!os::NarrowToWide(JobName(), &wide)) return kLimitBadGroupName;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = os::PrivateObjectSecurity();
    attributes.bInheritHandle = FALSE;
    if (attributes.lpSecurityDescriptor == nullptr) {
      *error = LastError();
      return kLimitWriteFailed;
    }
    HANDLE job = ::CreateJobObjectW(&attributes, wide.c_str());
    const DWORD code = ::GetLastError();
    if (job == nullptr) {
      *error = static_cast<int>(code);
      return *error == ERROR_ACCESS_DENIED ? kLimitNotWritable : kLimitWriteFailed;
    }
    // An existing job keeps the security it was created with.
    if (code == ERROR_ALREADY_EXISTS && !os::KernelObjectOwnedByTrusted(job)) {
      ::CloseHandle(job);
      *error = ERROR_ACCESS_DENIED;
      return kLimitNotWritable;
    }
    job_ = job;
    return kLimitOk;
  }

  // Puts process `pid` into the job. 0 or the error code.
  int MoveInto(uint32_t pid) ZVT_REQUIRES(mutex_) {
    HANDLE process = ::OpenProcess(
        PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return LastError();
    BOOL inside = FALSE;
    int error = 0;
    if (!::IsProcessInJob(process, job_, &inside)) {
      error = LastError();
    } else if (!inside && !::AssignProcessToJobObject(job_, process)) {
      error = LastError();
    }
    ::CloseHandle(process);
    return error;
  }

  bool LiftMemoryLimits() ZVT_REQUIRES(mutex_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!QueryLimits(job_, &limits)) return false;
    limits.BasicLimitInformation.LimitFlags &=
        ~static_cast<DWORD>(JOB_OBJECT_LIMIT_JOB_MEMORY | JOB_OBJECT_LIMIT_WORKINGSET);
    limits.JobMemoryLimit = 0;
    limits.BasicLimitInformation.MinimumWorkingSetSize = 0;
    limits.BasicLimitInformation.MaximumWorkingSetSize = 0;
    return SetLimits(job_, &limits);
  }

  bool JobProcessIds(std::vector<ULONG_PTR>* ids) ZVT_REQUIRES(mutex_) {
    // The list is a count header followed by the ids; grow until everything fits.
    for (size_t room = 64; room <= 65536; room *= 4) {
      std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR));
      auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
      const BOOL ok = ::QueryInformationJobObject(job_, JobObjectBasicProcessIdList, list,
                                                  static_cast<DWORD>(buffer.size()), nullptr);
      if (!ok && ::GetLastError() != ERROR_MORE_DATA) return false;
      if (ok && list->NumberOfProcessIdsInList == list->NumberOfAssignedProcesses) {
        ids->assign(list->ProcessIdList, list->ProcessIdList + list->NumberOfProcessIdsInList);
        return true;
      }
    }
    return false;
  }

  bool probed_ ZVT_GUARDED_BY(mutex_) = false;
  Availability available_ ZVT_GUARDED_BY(mutex_);
  // The job the applies created or opened; null before the first.
  HANDLE job_ ZVT_GUARDED_BY(mutex_) = nullptr;
  bool cpu_applied_ ZVT_GUARDED_BY(mutex_) = false;
  bool memory_applied_ ZVT_GUARDED_BY(mutex_) = false;
  // The process of the options is in the job (for good).
  bool moved_ ZVT_GUARDED_BY(mutex_) = false;
};

}  // namespace

std::unique_ptr<IResourceLimitUtil> CreateResourceLimitUtil(ResourceLimitOptions options) {
  return std::make_unique<CResourceLimitUtil>(std::move(options));
}

IResourceLimitUtil* GetResourceLimitUtil() {
  // Leaked on purpose, like the process utility: other threads may use it during exit.
  static IResourceLimitUtil* const instance =
      CreateResourceLimitUtil(ResourceLimitOptions()).release();
  return instance;
}

}  // namespace zvt
