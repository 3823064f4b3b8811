// IResourceLimitUtil: operating-system limits on this process's CPU and memory, reached
// through the process-wide GetResourceLimitUtil().
//
//   zvt::IResourceLimitUtil* limits = zvt::GetResourceLimitUtil();
//   limits->SetGroupName("scanner");
//   int detail = 0;
//   if (limits->ApplyCpuLimit(20, &detail) == 0) { ... }   // at most 20 % of the machine
//   limits->LeaveGroup();                                  // back where the process was
//
// The limits are control groups: the process is moved into a child group, named by
// SetGroupName, of the group it was in when the object first looked (so nothing outside that
// subtree is touched). Cgroup v2 is used where the unified hierarchy offers the controller,
// else the v1 "cpu" and "memory" controllers; where neither is mounted or writable every
// operation fails cleanly with a status code and logs nothing.
//
// On Windows the group is a job object named "OrvaneLimits_" + the group name, which serves
// both limits (the group paths answer that name): CPU rate control with a hard cap (Windows 8
// and later), JOB_OBJECT_LIMIT_JOB_MEMORY for the hard memory limit (committed memory of all
// the job's processes), and a working-set ceiling per process for the reclaim level. A swap
// budget of its own does not exist there (kLimitBadArgument); throttle and limit-hit counts
// are unknown (-1); CgroupVersion is 0; the options' mount and cgroup files are not read. A
// process can never leave a job: LeaveGroup lifts the limits and answers kLimitWriteFailed.
// A limit the system accepts but does not keep (Wine) counts as kLimitNoController.
//
// Callers reach the operations by their position in the virtual table, counted from 1 with the
// destructor first, so the order below is fixed; later operations are only appended. Results
// named "status" are 0 on success or one of the ResourceLimitStatus codes. Every operation
// may be called from any thread (one lock inside).
#ifndef ZVT_RESOURCE_LIMIT_UTIL_H_
#define ZVT_RESOURCE_LIMIT_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>

namespace zvt {

// Status codes of IResourceLimitUtil.
enum ResourceLimitStatus : int {
  kLimitOk = 0,
  // Neither a cgroup v2 hierarchy with the controller nor a v1 controller is mounted.
  kLimitNoController = 1,
  // The controller exists, but this process may not create groups in it.
  kLimitNotWritable = 2,
  // The group name was refused (empty, holds '/', "..", or other than [A-Za-z0-9_.-], or
  // longer than 64 characters); applies fail until a valid name is set.
  kLimitBadGroupName = 3,
  // An argument is out of range, or the operation needs a group no limit has created yet.
  kLimitBadArgument = 4,
  // The system refused a write (the detail or code output carries the error number).
  kLimitWriteFailed = 5,
};

class IResourceLimitUtil {
 public:
  // Slot 1.
  virtual ~IResourceLimitUtil() = default;
  // Slot 2: limits the group to `percent` (1..100) of the whole machine's CPU time (all online
  // CPUs together, the basis the resource monitor measures on) and moves the process into it:
  // v2 cpu.max, v1 cpu.cfs_quota_us over a 100 ms period. Status; `*detail` is the quota in
  // microseconds per period on success and the error number (0 when none) on failure.
  virtual int ApplyCpuLimit(int percent, int* detail) = 0;
  // Slot 3: lifts the CPU limit of the group (the process stays in it). Status.
  virtual int RemoveCpuLimit() = 0;
  // Slot 4: leaves `*code` as it is when CPU limits can be applied here; else sets it to
  // kLimitNoController or kLimitNotWritable.
  virtual void CpuLimitStatus(int* code) = 0;
  // Slot 5: the CPU limit in force on the group, in percent of the machine; -1 when there is
  // no group or no limit.
  virtual int CpuLimitPercent() = 0;
  // Slot 6: the name of the group the process is moved into (default "orvane"). A refused
  // name (see kLimitBadGroupName) makes later applies fail until a valid one is set.
  virtual void SetGroupName(std::string name) = 0;
  // Slot 7: the group name in use; "" after a refused one.
  virtual std::string GroupName() = 0;
  // Slot 8: the directory of the CPU group (whether or not it exists yet); "" when CPU
  // limits are not available.
  virtual std::string CpuGroupPath() = 0;
  // Slot 9: the same for the memory group.
  virtual std::string MemoryGroupPath() = 0;
  // Slot 10: the cgroup version CPU limits use here: 2, 1, or 0 when none.
  virtual int CgroupVersion() = 0;
  // Slot 11: how many periods the group's CPU use was throttled (cpu.stat nr_throttled); -1
  // when unknown.
  virtual int CpuThrottledCount() = 0;
  // Slot 12: the memory the group uses in bytes (v2 memory.current, v1
  // memory.usage_in_bytes); -1 when unknown.
  virtual int64_t MemoryUsageBytes() = 0;
  // Slot 13: the memory limit in force on the group in MiB; -1 when none.
  virtual int MemoryLimitMb() = 0;
  // Slot 14: lifts the group's memory limits (hard, reclaim level, swap). Status.
  virtual int RemoveMemoryLimit() = 0;
  // Slot 15: moves the process back into the groups it was in before the first apply and
  // removes the groups this object created. Status (kLimitOk also when none was created).
  virtual int LeaveGroup() = 0;
  // Slot 16: the number of online CPUs, the whole that CPU percentages are taken over (at
  // least 1).
  virtual int Value() = 0;
  // Slot 17: how often the group ran into its memory limit (v2 memory.events "max", v1
  // memory.failcnt); -1 when unknown.
  virtual int MemoryLimitHits() = 0;
  // Slot 18: limits the group's memory and moves the process into it: `first_mb` the hard
  // limit in MiB (> 0; v2 memory.max, v1 memory.limit_in_bytes); `second` the level in MiB at
  // which the kernel starts reclaiming from the group (v2 memory.high, v1
  // memory.soft_limit_in_bytes); `third` the swap the group may use in MiB (v2
  // memory.swap.max, v1 memory.memsw.limit_in_bytes = first + third). `second` and `third` at
  // or below 0 leave those settings as they are. Status.
  virtual int ApplyMemoryLimit(int first_mb, int second, int third) = 0;
  // Slot 19: like CpuLimitStatus, for memory limits. The layout of the hierarchies is looked
  // up once and kept; `refresh` looks again.
  virtual void MemoryLimitStatus(int* code, bool refresh) = 0;
  // Slot 20: puts process `value` (0: this process) into the groups the applies created, so a
  // child the host starts shares its limits. Status; `*code` is the error number of a failed
  // write, else 0. kLimitBadArgument when no group was created yet or `value` is negative.
  virtual int Forward(int value, int* code) = 0;
  // Operations of slot 21 onwards are appended here, in slot order.
};

// The process-wide object; never null. Not to be deleted.
IResourceLimitUtil* GetResourceLimitUtil();

// Where an IResourceLimitUtil looks; the defaults are the running system's. Tests point the
// two files at a hierarchy of plain directories of their own.
struct ResourceLimitOptions {
  // The mount table (fields: device, mount point, type, options).
  std::string mounts_file = "/proc/self/mounts";
  // The process's groups ("id:controllers:path" lines).
  std::string cgroup_file = "/proc/self/cgroup";
  // The process moved into the groups; 0 = this process.
  uint32_t pid = 0;
  // The CPUs percentages are taken over; 0 = the system's online CPUs.
  int online_cpus = 0;
  // Windows, for tests: the job limits count as available without asking the system, so that
  // the job itself is made where the system keeps no limits (Wine). Ignored elsewhere.
  bool assume_job_limits = false;
};

// A separate object with its own groups; GetResourceLimitUtil() is one with the defaults.
std::unique_ptr<IResourceLimitUtil> CreateResourceLimitUtil(ResourceLimitOptions options);

}  // namespace zvt

#endif  // ZVT_RESOURCE_LIMIT_UTIL_H_
