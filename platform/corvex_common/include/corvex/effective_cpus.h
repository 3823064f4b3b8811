// The number of CPUs a process may really use, which the resource monitor takes its CPU
// percentages over: the online CPUs, fewer when the affinity mask allows fewer, fewer again
// when a control-group CPU quota allows less time than that. The functions here only read
// texts and numbers handed in; the sample sources (resource_sample_*.cpp) read the system.
//
//   int64_t quota = 0, period = 0;
//   ParseCgroupCpuMax("150000 100000", quota, period);      // quota 150000, period 100000
//   EffectiveCpuCount(8, 4, quota, period);                  // 2: 1.5 CPUs of time, rounded up
#ifndef CORVEX_EFFECTIVE_CPUS_H_
#define CORVEX_EFFECTIVE_CPUS_H_

#include <cstdint>
#include <string>

// The CPUs of `online` that the process may use, at least 1. `affinity` is the number of CPUs
// in the process's affinity mask (0 or less: not known). `quota_us` of CPU time per `period_us`
// of wall time is the tightest control-group quota (either 0 or less: none); a quota of 1.5
// CPUs counts as 2, so one thread that uses all of a 1-CPU quota reads 100 %, never more.
int EffectiveCpuCount(int online, int affinity, int64_t quota_us, int64_t period_us);

// A cgroup v2 `cpu.max` text: "<quota> <period>" or "max <period>". True with both numbers for
// a quota; false for "max" (no quota) and for anything it cannot read.
bool ParseCgroupCpuMax(const std::string& text, int64_t& quota_us, int64_t& period_us);

// The cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us` texts. True with both numbers for a
// quota; false for -1 (no quota) and for anything it cannot read.
bool ParseCgroupCfsQuota(const std::string& quota_text, const std::string& period_text,
                         int64_t& quota_us, int64_t& period_us);

// The path of this process's control group in `proc_self_cgroup` (the text of
// /proc/self/cgroup): the line "0::<path>" for `controller` "" (the unified hierarchy), else
// the line whose controller list holds `controller` ("cpu" finds "4:cpu,cpuacct:<path>").
// False when there is no such line.
bool CgroupPathOf(const std::string& proc_self_cgroup, const std::string& controller,
                  std::string& path);

#endif  // CORVEX_EFFECTIVE_CPUS_H_
