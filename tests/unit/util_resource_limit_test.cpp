// IResourceLimitUtil: the control-group limits, first on hierarchies of plain directories laid
// out like cgroup v1, v2 and a hybrid system, then (where this machine lets the test) on the
// real control groups. On Windows: the job object, its checks, and (where the system keeps
// job limits) the limits on child processes.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/file_helpers.h"
#include "fixtures/temp_dir.h"
#include "zvt/resource_limit_util.h"
#include "zvt/tool_util.h"

namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

#if !defined(_WIN32)

// The pid written into every fake cgroup.procs and passed as options.pid. Reading a group's
// cgroup.procs afterwards shows whether the util moved this pid there, and no real process is
// touched.
constexpr uint32_t kFakePid = 4242;

using orvane_test::ReadFile;
using orvane_test::WriteFileCreatingDirs;

// Each layout picks the mount lines and group entries the fake writes. kV1 mounts separate cpu and
// memory hierarchies, kV2 one unified hierarchy and kHybrid both. kNone mounts neither and puts
// the process in the root group. kMissingParent has v1 mounts whose group "/gone" has no
// directory.
enum class Layout { kV1, kV2, kHybrid, kNone, kMissingParent };

// A hierarchy of plain directories: the mount table and the process's group file name them,
// the process sits in group "/svc/agent" of each controller.
class FakeHierarchy {
 public:
  // Everything is written under the temporary root before the util is created, so the util reads a
  // complete mount table and group file. The options point it at these files instead of the
  // system's and fix the pid and the CPU count; a count of 0 makes it ask the system, as the
  // online-CPU test shows.
  FakeHierarchy(Layout layout, int cpus) {
    std::string mounts;
    std::string groups;
    // kMissingParent names a group path that is never created, so the util finds controllers but
    // nowhere to write.
    const std::string v1_path = layout == Layout::kMissingParent ? "/gone" : "/svc/agent";
    if (layout == Layout::kV1 || layout == Layout::kHybrid || layout == Layout::kMissingParent) {
      // Mount lines follow the mount table's format: device, mount point, type, options (where v1
      // lists its controllers), then two zeros.
      mounts += "cgroup " + dir_ / "cpu" + " cgroup rw,nosuid,cpu,cpuacct 0 0\n";
      mounts += "cgroup " + dir_ / "memory" + " cgroup rw,memory 0 0\n";
      // Group file lines are id:controllers:path. The v1 lines name their controllers; the v2 line
      // below has id 0 and an empty list.
      groups += "5:memory:" + v1_path + "\n2:cpu,cpuacct:" + v1_path + "\n";
      if (layout != Layout::kMissingParent) {
        // Each parent group starts out listing the fake pid, as the kernel would.
        WriteFileCreatingDirs(dir_ / "cpu/svc/agent/cgroup.procs", std::to_string(kFakePid) + "\n");
        WriteFileCreatingDirs(dir_ / "memory/svc/agent/cgroup.procs",
                              std::to_string(kFakePid) + "\n");
      }
    }
    // Hybrid adds this unified mount next to the v1 mounts. Which hierarchy the util uses then
    // depends on the controllers file written below.
    if (layout == Layout::kV2 || layout == Layout::kHybrid) {
      mounts += "cgroup2 " + dir_ / "unified" + " cgroup2 rw,nsdelegate 0 0\n";
      groups += "0::/svc/agent\n";
      // The hybrid system's unified hierarchy offers no CPU or memory controller.
      WriteFileCreatingDirs(dir_ / "unified/svc/agent/cgroup.controllers",
                            layout == Layout::kV2 ? "cpuset cpu io memory pids\n" : "hugetlb\n");
      WriteFileCreatingDirs(dir_ / "unified/svc/agent/cgroup.procs",
                            std::to_string(kFakePid) + "\n");
    }
    // Replaces any entries: the process sits at the root of a v2 tree that no mount line names, so
    // no controller is found.
    if (layout == Layout::kNone) groups = "0::/\n";
    WriteFileCreatingDirs(dir_ / "mounts", mounts);
    WriteFileCreatingDirs(dir_ / "cgroup", groups);
    zvt::ResourceLimitOptions options;
    options.mounts_file = dir_ / "mounts";
    options.cgroup_file = dir_ / "cgroup";
    options.pid = kFakePid;
    options.online_cpus = cpus;
    util_ = zvt::CreateResourceLimitUtil(options);
  }

  zvt::IResourceLimitUtil* util() { return util_.get(); }
  // Turns a path relative to the fake root into the absolute form the util reports, so group paths
  // can be compared directly.
  std::string Path(const std::string& relative) const { return dir_ / relative; }
  std::string Read(const std::string& relative) const { return ReadFile(dir_ / relative); }

  // cgroupfs drops the control files with the directory; plain directories need them gone.
  static void EmptyGroup(const std::string& group) {
    // Removes each entry one level deep; it is only called on groups whose subdirectories are
    // already gone.
    for (const auto& entry : fs::directory_iterator(group)) fs::remove(entry.path());
  }

 private:
  // util_ is declared after dir_, so it is destroyed before the directory it reads from.
  TempDir dir_{"orvane_cgroup"};
  std::unique_ptr<zvt::IResourceLimitUtil> util_;
};

// expected_quota is 100000 × cpus × percent / 100 over a 100000 µs period. For example, 2 CPUs at
// 50% give 100000, 4 at 10% give 40000, and 1 at 1% gives 1000.
struct CpuCase {
  const char* label;
  Layout layout;
  int cpus;
  int percent;
  int expected_quota;
  const char* group;        // relative to the fake root
  const char* limit_file;   // relative to the group
  const char* limit_text;   // what the limit file holds afterwards
  const char* lifted_text;  // after RemoveCpuLimit
};

class CpuLimitTest : public testing::TestWithParam<CpuCase> {};

// Walks one case through status, group path, applying the quota, the files it leaves, reading it
// back and lifting it again.
TEST_P(CpuLimitTest, WritesTheQuotaMovesTheProcessAndReadsItBack) {
  const CpuCase& c = GetParam();
  FakeHierarchy fake(c.layout, c.cpus);
  zvt::IResourceLimitUtil* util = fake.util();
  int code = 0;
  // A status of 0 means the layout offers a writable CPU controller; the kNone and kMissingParent
  // layouts give the non-zero codes tested further down.
  util->CpuLimitStatus(&code);
  EXPECT_EQ(code, 0);
  util->SetGroupName("scan");
  // The group is the child named by SetGroupName under the process's own group. That is under
  // cpu/svc/agent for v1 and hybrid, and under unified/svc/agent for v2.
  EXPECT_EQ(util->CpuGroupPath(), fake.Path(c.group));

  // -7 matches no expected quota, so the check below proves that detail was written.
  int detail = -7;
  ASSERT_EQ(util->ApplyCpuLimit(c.percent, &detail), zvt::kLimitOk);
  EXPECT_EQ(detail, c.expected_quota);
  const std::string group = std::string(c.group) + "/";
  // v1 takes the quota alone in cpu.cfs_quota_us. v2's cpu.max takes quota and period, "50000
  // 100000" for 25% of 2 CPUs.
  EXPECT_EQ(fake.Read(group + c.limit_file), c.limit_text);
  EXPECT_EQ(fake.Read(group + "cgroup.procs"), std::to_string(kFakePid));
  EXPECT_EQ(util->CpuLimitPercent(), c.percent);

  ASSERT_EQ(util->RemoveCpuLimit(), zvt::kLimitOk);
  // Lifting writes -1 on v1, and "max" with the period kept on v2. CpuLimitPercent then reports
  // -1, as before any limit.
  EXPECT_EQ(fake.Read(group + c.limit_file), c.lifted_text);
  EXPECT_EQ(util->CpuLimitPercent(), -1);
}

// The hybrid case mounts v2 too, but its unified group offers only hugetlb, so the quota lands in
// the v1 cpu hierarchy.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CpuLimitTest,
    testing::Values(CpuCase{"v1_half_of_two", Layout::kV1, 2, 50, 100000, "cpu/svc/agent/scan",
                            "cpu.cfs_quota_us", "100000", "-1"},
                    CpuCase{"v1_tenth_of_four", Layout::kV1, 4, 10, 40000, "cpu/svc/agent/scan",
                            "cpu.cfs_quota_us", "40000", "-1"},
                    CpuCase{"v1_least_of_one", Layout::kV1, 1, 1, 1000, "cpu/svc/agent/scan",
                            "cpu.cfs_quota_us", "1000", "-1"},
                    CpuCase{"hybrid_uses_v1", Layout::kHybrid, 2, 25, 50000, "cpu/svc/agent/scan",
                            "cpu.cfs_quota_us", "50000", "-1"},
                    CpuCase{"v2_quarter_of_two", Layout::kV2, 2, 25, 50000,
                            "unified/svc/agent/scan", "cpu.max", "50000 100000", "max 100000"}),
    [](const testing::TestParamInfo<CpuCase>& param_info) {
      // Labels become the test names, so they may only hold characters valid in an identifier.
      return std::string(param_info.param.label);
    });

// On v2 both limits share one group, so the parent's cgroup.subtree_control is written for each
// controller. A plain file keeps only the latest write, so each check sees just the controller
// enabled by the call before it.
TEST(ResourceLimitTest, V2HandsTheControllersDownAndShareOneGroup) {
  FakeHierarchy fake(Layout::kV2, 2);
  zvt::IResourceLimitUtil* util = fake.util();
  EXPECT_EQ(util->CgroupVersion(), 2);
  util->SetGroupName("scan");
  int detail = 0;
  ASSERT_EQ(util->ApplyCpuLimit(50, &detail), zvt::kLimitOk);
  EXPECT_EQ(fake.Read("unified/svc/agent/cgroup.subtree_control"), "+cpu");
  // Figures are in MiB: 300 × 1048576 = 314572800 goes into memory.max and 200 gives 209715200 in
  // memory.high. On v2 the third figure alone, 100, gives 104857600 in memory.swap.max.
  ASSERT_EQ(util->ApplyMemoryLimit(300, 200, 100), zvt::kLimitOk);
  EXPECT_EQ(fake.Read("unified/svc/agent/cgroup.subtree_control"), "+memory");
  EXPECT_EQ(util->MemoryGroupPath(), util->CpuGroupPath());
  EXPECT_EQ(fake.Read("unified/svc/agent/scan/memory.max"), "314572800");
  EXPECT_EQ(fake.Read("unified/svc/agent/scan/memory.high"), "209715200");
  EXPECT_EQ(fake.Read("unified/svc/agent/scan/memory.swap.max"), "104857600");
  EXPECT_EQ(util->MemoryLimitMb(), 300);

  // The counters are written by hand as the kernel would write them. MemoryLimitHits takes the
  // "max" line of memory.events (9, not high 4 or oom 1), CpuThrottledCount the nr_throttled line
  // of cpu.stat (6), and MemoryUsageBytes reads memory.current.
  WriteFileCreatingDirs(fake.Path("unified/svc/agent/scan/memory.events"),
                        "low 0\nhigh 4\nmax 9\noom 1\n");
  WriteFileCreatingDirs(fake.Path("unified/svc/agent/scan/cpu.stat"),
                        "usage_usec 10\nnr_periods 20\nnr_throttled 6\n");
  WriteFileCreatingDirs(fake.Path("unified/svc/agent/scan/memory.current"), "7340032\n");
  EXPECT_EQ(util->MemoryLimitHits(), 9);
  EXPECT_EQ(util->CpuThrottledCount(), 6);
  EXPECT_EQ(util->MemoryUsageBytes(), 7340032);

  // Lifts the memory limit only; the CPU limit in the same group stays.
  ASSERT_EQ(util->RemoveMemoryLimit(), zvt::kLimitOk);
  EXPECT_EQ(fake.Read("unified/svc/agent/scan/memory.max"), "max");
  EXPECT_EQ(util->MemoryLimitMb(), -1);

  // Without this the control files would keep LeaveGroup from deleting the plain directory.
  FakeHierarchy::EmptyGroup(fake.Path("unified/svc/agent/scan"));
  // LeaveGroup writes the pid back into the parent's cgroup.procs and removes the group directory.
  EXPECT_EQ(util->LeaveGroup(), zvt::kLimitOk);
  EXPECT_FALSE(fs::exists(fake.Path("unified/svc/agent/scan")));
  EXPECT_EQ(fake.Read("unified/svc/agent/cgroup.procs"), std::to_string(kFakePid));
}

struct MemoryCase {
  const char* label;
  // first is the hard limit in MiB, second the soft limit and third the swap allowance. The cases
  // show that zero or negative second and third figures leave their files unwritten.
  int first, second, third;
  const char* limit;  // memory.limit_in_bytes
  const char* soft;   // memory.soft_limit_in_bytes, "" = untouched
  const char* memsw;  // memory.memsw.limit_in_bytes, "" = untouched
};

class MemoryLimitV1Test : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryLimitV1Test, WritesTheSettingsThatAreAsked) {
  const MemoryCase& c = GetParam();
  FakeHierarchy fake(Layout::kV1, 2);
  zvt::IResourceLimitUtil* util = fake.util();
  int code = 0;
  util->MemoryLimitStatus(&code, false);
  EXPECT_EQ(code, 0);
  util->SetGroupName("scan");
  ASSERT_EQ(util->ApplyMemoryLimit(c.first, c.second, c.third), zvt::kLimitOk);
  const std::string group = "memory/svc/agent/scan/";
  EXPECT_EQ(fake.Read(group + "memory.limit_in_bytes"), c.limit);
  EXPECT_EQ(fake.Read(group + "memory.soft_limit_in_bytes"), c.soft);
  EXPECT_EQ(fake.Read(group + "memory.memsw.limit_in_bytes"), c.memsw);
  EXPECT_EQ(fake.Read(group + "cgroup.procs"), std::to_string(kFakePid));
  EXPECT_EQ(util->MemoryLimitMb(), c.first);
  // v1 counts limit hits in memory.failcnt, which the util reads as a plain number.
  WriteFileCreatingDirs(fake.Path(group + "memory.failcnt"), "3\n");
  EXPECT_EQ(util->MemoryLimitHits(), 3);
}

// In all_three, the v1 memsw limit covers memory plus swap, so it is first + third: (200 + 50) ×
// 1048576 = 262144000. The soft limit is 150 → 157286400. In negatives_leave, -1 and -5 behave
// like 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, MemoryLimitV1Test,
    testing::Values(MemoryCase{"hard_only", 200, 0, 0, "209715200", "", ""},
                    MemoryCase{"negatives_leave", 200, -1, -5, "209715200", "", ""},
                    MemoryCase{"all_three", 200, 150, 50, "209715200", "157286400", "262144000"}),
    [](const testing::TestParamInfo<MemoryCase>& param_info) {
      return std::string(param_info.param.label);
    });

TEST(ResourceLimitTest, WithoutControllersEveryOperationFailsCleanly) {
  struct Case {
    Layout layout;
    int status;
  };
  // kNone has no controller at all, while kMissingParent has controllers but no group to write.
  // Either way every entry point gives the same status. Remove and Forward answer
  // kLimitBadArgument because nothing was applied, the getters return -1, and LeaveGroup succeeds
  // with nothing to undo.
  for (const Case& c : {Case{Layout::kNone, zvt::kLimitNoController},
                        Case{Layout::kMissingParent, zvt::kLimitNotWritable}}) {
    SCOPED_TRACE(c.status);
    FakeHierarchy fake(c.layout, 2);
    zvt::IResourceLimitUtil* util = fake.util();
    int code = 0;
    util->CpuLimitStatus(&code);
    EXPECT_EQ(code, c.status);
    code = 0;
    util->MemoryLimitStatus(&code, true);
    EXPECT_EQ(code, c.status);
    int detail = 0;
    EXPECT_EQ(util->ApplyCpuLimit(20, &detail), c.status);
    EXPECT_EQ(util->ApplyMemoryLimit(200, 0, 0), c.status);
    EXPECT_EQ(util->RemoveCpuLimit(), zvt::kLimitBadArgument);
    EXPECT_EQ(util->RemoveMemoryLimit(), zvt::kLimitBadArgument);
    EXPECT_EQ(util->Forward(0, &code), zvt::kLimitBadArgument);
    EXPECT_EQ(util->CpuLimitPercent(), -1);
    EXPECT_EQ(util->MemoryLimitMb(), -1);
    EXPECT_EQ(util->MemoryUsageBytes(), -1);
    EXPECT_EQ(util->LeaveGroup(), zvt::kLimitOk);  // nothing was created
  }
  // Without controllers the version is 0 and the group path is empty.
  FakeHierarchy none(Layout::kNone, 2);
  EXPECT_EQ(none.util()->CgroupVersion(), 0);
  EXPECT_EQ(none.util()->CpuGroupPath(), "");
}

TEST(ResourceLimitTest, RefusedGroupNamesNeverReachThePath) {
  FakeHierarchy fake(Layout::kV1, 2);
  zvt::IResourceLimitUtil* util = fake.util();
  // "orvane" is the name before any SetGroupName.
  EXPECT_EQ(util->GroupName(), "orvane");
  const std::string too_long(65, 'a');
  // These names are refused: empty, containing a slash or "..", a lone ".", containing whitespace
  // or a newline, or longer than 64 characters. A refused name clears the stored one to "", so the
  // Apply calls fail with kLimitBadGroupName rather than falling back to an earlier name.
  for (const std::string& name : {std::string(), std::string("a/b"), std::string(".."),
                                  std::string("../up"), std::string("x..y"), std::string("."),
                                  std::string("two words"), std::string("a\nb"), too_long}) {
    SCOPED_TRACE(name);
    util->SetGroupName(name);
    EXPECT_EQ(util->GroupName(), "");
    int detail = 0;
    EXPECT_EQ(util->ApplyCpuLimit(20, &detail), zvt::kLimitBadGroupName);
    EXPECT_EQ(util->ApplyMemoryLimit(100, 0, 0), zvt::kLimitBadGroupName);
  }
  // Only the parent's own files are there: no directory was made anywhere.
  std::vector<std::string> entries;
  // Collects every directory under the cpu hierarchy; only the two parents made by the fake may be
  // there.
  for (const auto& entry : fs::recursive_directory_iterator(fake.Path("cpu"))) {
    if (entry.is_directory()) entries.push_back(entry.path().string());
  }
  EXPECT_EQ(entries, (std::vector<std::string>{fake.Path("cpu/svc"), fake.Path("cpu/svc/agent")}));
  // 64 characters is accepted, one fewer than the refused name above.
  util->SetGroupName(std::string(64, 'b'));
  EXPECT_EQ(util->GroupName(), std::string(64, 'b'));
}

TEST(ResourceLimitTest, ArgumentsOutOfRangeAreRefused) {
  FakeHierarchy fake(Layout::kV1, 2);
  zvt::IResourceLimitUtil* util = fake.util();
  // Percent must lie in 1..100. A refusal also resets detail from 5 to 0.
  for (int percent : {0, -1, 101}) {
    int detail = 5;
    EXPECT_EQ(util->ApplyCpuLimit(percent, &detail), zvt::kLimitBadArgument) << percent;
    EXPECT_EQ(detail, 0);
  }
  // A hard memory limit of 0 is refused whatever the other figures are, and no refusal creates the
  // default group.
  EXPECT_EQ(util->ApplyMemoryLimit(0, 10, 10), zvt::kLimitBadArgument);
  EXPECT_FALSE(fs::exists(fake.Path("cpu/svc/agent/orvane")));
  EXPECT_FALSE(fs::exists(fake.Path("memory/svc/agent/orvane")));
}

TEST(ResourceLimitTest, ForwardMovesAnotherProcessIntoEveryGroupAndLeaveMovesBack) {
  FakeHierarchy fake(Layout::kV1, 2);
  zvt::IResourceLimitUtil* util = fake.util();
  int code = 9;
  // Forward needs an applied limit; before one exists it is refused.
  EXPECT_EQ(util->Forward(77, &code), zvt::kLimitBadArgument);
  int detail = 0;
  ASSERT_EQ(util->ApplyCpuLimit(30, &detail), zvt::kLimitOk);
  ASSERT_EQ(util->ApplyMemoryLimit(100, 0, 0), zvt::kLimitOk);
  // A negative pid is refused. 77 goes into cgroup.procs of both the CPU and the memory group, and
  // pid 0 writes the util's own pid, kFakePid here.
  EXPECT_EQ(util->Forward(-1, &code), zvt::kLimitBadArgument);
  EXPECT_EQ(util->Forward(77, &code), zvt::kLimitOk);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fake.Read("cpu/svc/agent/orvane/cgroup.procs"), "77");
  EXPECT_EQ(fake.Read("memory/svc/agent/orvane/cgroup.procs"), "77");
  EXPECT_EQ(util->Forward(0, &code), zvt::kLimitOk);
  EXPECT_EQ(fake.Read("cpu/svc/agent/orvane/cgroup.procs"), std::to_string(kFakePid));

  // A group that still holds something cannot be removed: the status says so.
  WriteFileCreatingDirs(fake.Path("cpu/svc/agent/orvane/child/cgroup.procs"), "");
  EXPECT_EQ(util->LeaveGroup(), zvt::kLimitWriteFailed);
  // The child directory and the control files must both be gone before the second LeaveGroup can
  // remove the groups.
  fs::remove_all(fake.Path("cpu/svc/agent/orvane/child"));
  FakeHierarchy::EmptyGroup(fake.Path("cpu/svc/agent/orvane"));
  FakeHierarchy::EmptyGroup(fake.Path("memory/svc/agent/orvane"));
  EXPECT_EQ(util->LeaveGroup(), zvt::kLimitOk);
  EXPECT_FALSE(fs::exists(fake.Path("cpu/svc/agent/orvane")));
  EXPECT_FALSE(fs::exists(fake.Path("memory/svc/agent/orvane")));
  EXPECT_EQ(fake.Read("cpu/svc/agent/cgroup.procs"), std::to_string(kFakePid));
  EXPECT_EQ(fake.Read("memory/svc/agent/cgroup.procs"), std::to_string(kFakePid));
}

TEST(ResourceLimitTest, ValueIsTheNumberOfOnlineCpus) {
  FakeHierarchy three(Layout::kV1, 3);
  EXPECT_EQ(three.util()->Value(), 3);
  // online_cpus of 0 falls back to the system's online-processor count.
  FakeHierarchy system(Layout::kV1, 0);
  EXPECT_EQ(system.util()->Value(), static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // GetResourceLimitUtil hands out the same object on every call.
  EXPECT_EQ(zvt::GetResourceLimitUtil(), zvt::GetResourceLimitUtil());
}

// ---- The real control groups of this machine

bool WaitUntilGone(pid_t pid) {
  // Polls every 20 ms up to 1500 times, about 30 seconds. kill with signal 0 only checks that the
  // pid exists and fails once it is gone.
  for (int i = 0; i < 1500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class RealCgroupTest : public testing::Test {
 protected:
  // Uses the machine's real hierarchy with default options and skips unless both statuses are 0.
  // The group name carries the pid so that runs in parallel never share a group.
  void SetUp() override {
    util_ = zvt::CreateResourceLimitUtil(zvt::ResourceLimitOptions());
    int cpu = 0;
    int memory = 0;
    util_->CpuLimitStatus(&cpu);
    util_->MemoryLimitStatus(&memory, true);
    if (cpu != 0 || memory != 0) {
      GTEST_SKIP() << "control groups not writable here (cpu status " << cpu << ", memory status "
                   << memory << ")";
    }
    // original_ stays empty when SetUp skips, which tells TearDown there is nothing to restore.
    original_ = ReadFile("/proc/self/cgroup");
    util_->SetGroupName("orvane_test_" + std::to_string(::getpid()));
  }
  // Back where the process was, whatever the test did, so no group is removed under it.
  void TearDown() override {
    if (util_ && !original_.empty()) {
      EXPECT_EQ(util_->LeaveGroup(), zvt::kLimitOk);
      EXPECT_EQ(ReadFile("/proc/self/cgroup"), original_);
    }
  }

  std::unique_ptr<zvt::IResourceLimitUtil> util_;
  std::string original_;
};

TEST_F(RealCgroupTest, LimitsApplyToThisProcessAndAChildAndAreLeftAgain) {
  int detail = 0;
  // On failure detail carries the errno.
  ASSERT_EQ(util_->ApplyCpuLimit(50, &detail), zvt::kLimitOk) << "errno " << detail;
  const std::string cpu_group = util_->CpuGroupPath();
  const std::string name = util_->GroupName();
  // /proc/self/cgroup naming the group shows the kernel really moved this process.
  EXPECT_NE(ReadFile("/proc/self/cgroup").find(name), std::string::npos);
  EXPECT_EQ(util_->CpuLimitPercent(), 50);
  EXPECT_GE(util_->CpuThrottledCount(), 0);

  ASSERT_EQ(util_->ApplyMemoryLimit(1024, 0, 0), zvt::kLimitOk);
  EXPECT_EQ(util_->MemoryLimitMb(), 1024);
  EXPECT_GT(util_->MemoryUsageBytes(), 0);

  uint64_t child = 0;
  ASSERT_TRUE(zvt::CToolUtil::StartProcess("/bin/sleep", "", {"30"}, child, ""));
  int code = 0;
  // Forward puts the child into every group the util created, which the child's own /proc entry
  // then shows.
  EXPECT_EQ(util_->Forward(static_cast<int>(child), &code), zvt::kLimitOk) << code;
  EXPECT_NE(ReadFile("/proc/" + std::to_string(child) + "/cgroup").find(name), std::string::npos);
  ::kill(static_cast<pid_t>(child), SIGKILL);
  // The child is killed and awaited before the group is left, since a group still holding a
  // process cannot be removed.
  ASSERT_TRUE(WaitUntilGone(static_cast<pid_t>(child)));

  EXPECT_EQ(util_->RemoveCpuLimit(), zvt::kLimitOk);
  EXPECT_EQ(util_->CpuLimitPercent(), -1);
  EXPECT_EQ(util_->LeaveGroup(), zvt::kLimitOk);
  EXPECT_FALSE(fs::exists(cpu_group));
  EXPECT_EQ(ReadFile("/proc/self/cgroup"), original_);
}

#else  // _WIN32

// NOLINTNEXTLINE(concurrency-mt-unsafe): no thread changes the environment
const bool kUnderWine = std::getenv("ORVANE_UNDER_WINE") != nullptr;

// Absolute path of the helper program whose "sleep" and "alloc" commands these tests use.
std::string ChildProgram() { return fs::absolute(UTIL_CHILD_PROGRAM_PATH).string(); }

bool WaitForFile(const std::string& path) {
  // Polls every 10 ms up to 3000 times, about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child program that sleeps until it is killed.
class Sleeper {
 public:
  // "sleep 60" keeps the child alive well past any test. If starting fails pid_ stays 0, which
  // each test asserts against.
  Sleeper() { zvt::CToolUtil::StartProcess(ChildProgram(), "", {"sleep", "60"}, pid_, ""); }
  ~Sleeper() {
    // The child may already be gone; then OpenProcess fails and nothing is done.
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_));
    if (process == nullptr) return;
    ::TerminateProcess(process, 9);
    ::CloseHandle(process);
  }
  // Copying is deleted so each child is terminated by one destructor only.
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  uint64_t pid_ = 0;
};

// Whether process `pid` is in the job named `job_name`, asked of the system directly.
bool InJob(const std::string& job_name, uint32_t pid) {
  HANDLE job = ::OpenJobObjectA(JOB_OBJECT_QUERY, FALSE, job_name.c_str());
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // If either handle fails to open, inside stays FALSE, so a job that does not exist reads as "not
  // in it".
  BOOL inside = FALSE;
  if (job != nullptr && process != nullptr) ::IsProcessInJob(process, job, &inside);
  if (process != nullptr) ::CloseHandle(process);
  if (job != nullptr) ::CloseHandle(job);
  return inside != FALSE;
}

// The job-memory flag as the job itself holds it.
bool JobHasMemoryLimit(const std::string& job_name) {
  HANDLE job = ::OpenJobObjectA(JOB_OBJECT_QUERY, FALSE, job_name.c_str());
  // Zero-initialised so that a failed query reads as no flags set.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  const bool read =
      job != nullptr && ::QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                                    sizeof(limits), nullptr);
  if (job != nullptr) ::CloseHandle(job);
  return read && (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0;
}

// Wine takes job limits without keeping them (a memory limit reads back as none) and has no CPU
// rate control, so there both count as missing.
TEST(ResourceLimitTest, TheSystemsJobLimitsAreFoundOut) {
  // On Windows CgroupVersion is 0, and each group path is the job name "OrvaneLimits_" plus the
  // group name, or empty where that limit is missing.
  std::unique_ptr<zvt::IResourceLimitUtil> util = zvt::CreateResourceLimitUtil({});
  int cpu = 0;
  int memory = 0;
  util->CpuLimitStatus(&cpu);
  util->MemoryLimitStatus(&memory, true);
  EXPECT_EQ(cpu, kUnderWine ? zvt::kLimitNoController : zvt::kLimitOk);
  EXPECT_EQ(memory, kUnderWine ? zvt::kLimitNoController : zvt::kLimitOk);
  EXPECT_EQ(util->CgroupVersion(), 0);
  EXPECT_EQ(util->CpuGroupPath(), cpu == 0 ? "OrvaneLimits_orvane" : "");
  EXPECT_EQ(util->MemoryGroupPath(), memory == 0 ? "OrvaneLimits_orvane" : "");
}

TEST(ResourceLimitTest, BeforeAnyLimitEveryOperationFailsCleanly) {
  std::unique_ptr<zvt::IResourceLimitUtil> util = zvt::CreateResourceLimitUtil({});
  // Forward clears code to 0 even while refusing; every counter reports -1 before a limit exists.
  int code = 9;
  EXPECT_EQ(util->RemoveCpuLimit(), zvt::kLimitBadArgument);
  EXPECT_EQ(util->RemoveMemoryLimit(), zvt::kLimitBadArgument);
  EXPECT_EQ(util->Forward(0, &code), zvt::kLimitBadArgument);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(util->CpuLimitPercent(), -1);
  EXPECT_EQ(util->MemoryLimitMb(), -1);
  EXPECT_EQ(util->MemoryUsageBytes(), -1);
  EXPECT_EQ(util->CpuThrottledCount(), -1);
  EXPECT_EQ(util->MemoryLimitHits(), -1);
  EXPECT_EQ(util->LeaveGroup(), zvt::kLimitOk);  // nothing was applied
}

TEST(ResourceLimitTest, RefusedGroupNamesAndArgumentsNeverReachAJob) {
  Sleeper child;
  ASSERT_NE(child.pid(), 0u);
  zvt::ResourceLimitOptions options;
  // The target is a sleeping child, so a job made by mistake would take it in and the last checks
  // would see it. The backslash is refused here as well.
  options.pid = child.pid();
  std::unique_ptr<zvt::IResourceLimitUtil> util = zvt::CreateResourceLimitUtil(options);
  int cpu = 0;
  int memory = 0;
  util->CpuLimitStatus(&cpu);
  util->MemoryLimitStatus(&memory, false);
  EXPECT_EQ(util->GroupName(), "orvane");
  const std::string too_long(65, 'a');
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\\b"),
                                  std::string(".."), std::string("x..y"), std::string("."),
                                  std::string("two words"), std::string("a\nb"), too_long}) {
    SCOPED_TRACE(name);
    util->SetGroupName(name);
    EXPECT_EQ(util->GroupName(), "");
    EXPECT_EQ(util->CpuGroupPath(), "");
    int detail = 0;
    // Where the system has no such limit, that answer comes first.
    EXPECT_EQ(util->ApplyCpuLimit(20, &detail), cpu != 0 ? cpu : zvt::kLimitBadGroupName);
    EXPECT_EQ(util->ApplyMemoryLimit(100, 0, 0), memory != 0 ? memory : zvt::kLimitBadGroupName);
  }
  // A valid name, so the refusals below come from the arguments alone.
  util->SetGroupName("orvane_refused_" + std::to_string(::GetCurrentProcessId()));
  for (int percent : {0, -1, 101}) {
    int detail = 5;
    EXPECT_EQ(util->ApplyCpuLimit(percent, &detail), zvt::kLimitBadArgument) << percent;
    EXPECT_EQ(detail, 0);
  }
  EXPECT_EQ(util->ApplyMemoryLimit(0, 10, 0), zvt::kLimitBadArgument);
  // A job counts committed memory wherever it is kept: no separate swap budget.
  EXPECT_EQ(util->ApplyMemoryLimit(100, 0, 10), zvt::kLimitBadArgument);
  // Opening the job by name must fail, which shows that no refused call created it.
  const std::string job = "OrvaneLimits_" + util->GroupName();
  EXPECT_EQ(::OpenJobObjectA(JOB_OBJECT_QUERY, FALSE, job.c_str()), nullptr);
  EXPECT_FALSE(InJob(job, child.pid()));
}

TEST(ResourceLimitTest, ValueIsTheNumberOfOnlineCpus) {
  zvt::ResourceLimitOptions three;
  three.online_cpus = 3;
  EXPECT_EQ(zvt::CreateResourceLimitUtil(three)->Value(), 3);
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  EXPECT_EQ(zvt::CreateResourceLimitUtil({})->Value(), static_cast<int>(info.dwNumberOfProcessors));
  EXPECT_EQ(zvt::GetResourceLimitUtil(), zvt::GetResourceLimitUtil());
}

TEST(ResourceLimitTest, LimitsApplyToProcessesOfTheJobAndAreLifted) {
  if (kUnderWine) GTEST_SKIP() << "Wine keeps no job limits";
  Sleeper first;
  Sleeper second;
  ASSERT_NE(first.pid(), 0u);
  ASSERT_NE(second.pid(), 0u);
  zvt::ResourceLimitOptions options;
  // first is the target; second stays outside until Forward.
  options.pid = first.pid();
  std::unique_ptr<zvt::IResourceLimitUtil> util = zvt::CreateResourceLimitUtil(options);
  util->SetGroupName("orvane_test_" + std::to_string(::GetCurrentProcessId()));
  // MemoryGroupPath already names the job before any limit exists.
  const std::string job = util->MemoryGroupPath();
  EXPECT_EQ(job, "OrvaneLimits_" + util->GroupName());

  // 512 MiB hard, 256 soft and no swap. Applying also puts first into the job.
  ASSERT_EQ(util->ApplyMemoryLimit(512, 256, 0), zvt::kLimitOk);
  EXPECT_TRUE(InJob(job, first.pid()));
  EXPECT_EQ(util->MemoryLimitMb(), 512);
  EXPECT_GT(util->MemoryUsageBytes(), 0);
  int detail = 0;
  ASSERT_EQ(util->ApplyCpuLimit(30, &detail), zvt::kLimitOk) << detail;
  // The CPU rate is a 100000 period scaled by the CPU count, so with 4 CPUs it is 100000 × 4 × 30
  // / 100 = 120000.
  EXPECT_EQ(detail, 100000 * util->Value() * 30 / 100);
  EXPECT_EQ(util->CpuLimitPercent(), 30);
  EXPECT_EQ(util->RemoveCpuLimit(), zvt::kLimitOk);
  EXPECT_EQ(util->CpuLimitPercent(), -1);

  int code = 0;
  EXPECT_FALSE(InJob(job, second.pid()));
  EXPECT_EQ(util->Forward(static_cast<int>(second.pid()), &code), zvt::kLimitOk) << code;
  EXPECT_TRUE(InJob(job, second.pid()));

  // A process cannot leave a job: the limits go, the status says the process stayed.
  EXPECT_EQ(util->LeaveGroup(), zvt::kLimitWriteFailed);
  // The job and its member remain, but its memory flag has been cleared.
  EXPECT_FALSE(JobHasMemoryLimit(job));
  EXPECT_TRUE(InJob(job, first.pid()));
}

// In a child process of its own, which puts itself into a job of 64 MiB: a program it starts
// belongs to the job too and cannot commit 200 MiB; once the limit is lifted, it can.
void AllocateUnderAJobLimit() {
  TempDir dir("orvane_job");
  // Default options, so the util targets this death-test child itself, and the programs it starts
  // land in the same job.
  std::unique_ptr<zvt::IResourceLimitUtil> util = zvt::CreateResourceLimitUtil({});
  util->SetGroupName("orvane_alloc_" + std::to_string(::GetCurrentProcessId()));
  // Exit code 2 fails the EXPECT_EXIT, which wants 0.
  if (util->ApplyMemoryLimit(64, 0, 0) != zvt::kLimitOk) std::_Exit(2);
  // Starts the helper asking it to commit 200 MiB and write its verdict to a file. It waits for
  // the file and returns its first line, or "no result".
  auto allocate = [&dir](const std::string& result) {
    uint64_t pid = 0;
    if (!zvt::CToolUtil::StartProcess(ChildProgram(), "", {"alloc", dir / result, "200"}, pid,
                                      "") ||
        !WaitForFile(dir / result)) {
      return std::string("no result");
    }
    std::ifstream in(dir / result);
    std::string text;
    std::getline(in, text);
    return text;
  };
  const std::string limited = allocate("limited");
  // Lifts the limit on the same job the process is still in, so the second helper joins the job
  // without its limit.
  util->RemoveMemoryLimit();
  const std::string lifted = allocate("lifted");
  // This stderr line is what the death test matches against "limited failed, lifted ok".
  std::fprintf(stderr, "limited %s, lifted %s\n", limited.c_str(), lifted.c_str());
  // _Exit ends the child at once, skipping destructors and the test framework's shutdown.
  std::_Exit(0);
}

std::string SidString(PSID sid) {
  char* text = nullptr;
  // Returns "unreadable" when conversion fails; otherwise the system-allocated text is copied and
  // freed with LocalFree.
  if (!::ConvertSidToStringSidA(sid, &text)) return "unreadable";
  std::string result = text;
  ::LocalFree(text);
  return result;
}

std::string OwnUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  // 512 bytes hold the TOKEN_USER and its SID. If the buffer is too small the call fails and "" is
  // returned.
  std::vector<BYTE> buffer(512);
  DWORD size = 0;
  const bool read = ::GetTokenInformation(token, TokenUser, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), &size) != 0;
  ::CloseHandle(token);
  return read ? SidString(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) : "";
}

// The owner and who the access list lets in ("deny" or "other" for entries of other kinds),
// sorted, of the job `name`; "protected" is added when the list inherits nothing.
std::vector<std::string> JobSecurity(const std::string& name, std::string* owner) {
  std::vector<std::string> granted;
  // READ_CONTROL is enough to read owner and access list. A job that cannot be opened yields an
  // empty list and leaves owner untouched.
  HANDLE job = ::OpenJobObjectA(READ_CONTROL, FALSE, name.c_str());
  if (job == nullptr) return granted;
  PSID owner_sid = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(job, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_sid, nullptr,
                        &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
    *owner = SidString(owner_sid);
    // A null access list yields no entries.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        // SidStart is where the entry's SID begins.
        granted.push_back(SidString(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
      } else {
        granted.push_back(header->AceType == ACCESS_DENIED_ACE_TYPE ? "deny" : "other");
      }
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
        (control & SE_DACL_PROTECTED) != 0) {
      granted.push_back("protected");
    }
    ::LocalFree(descriptor);
  }
  ::CloseHandle(job);
  // Sorting makes the comparison independent of the order of the access entries.
  std::sort(granted.begin(), granted.end());
  return granted;
}

// Where the system keeps no job limits (Wine) the job is still made: the options say the limits
// are there. The memory group path is the job's name whatever the system keeps.
TEST(ResourceLimitTest, TheJobIsOpenOnlyToThisUserSystemAndTheAdministrators) {
  // assume_job_limits makes the util create the job even where the system keeps no limits, so its
  // security is checked under Wine too.
  Sleeper child;
  ASSERT_NE(child.pid(), 0u);
  zvt::ResourceLimitOptions options;
  options.pid = child.pid();
  options.assume_job_limits = true;
  std::unique_ptr<zvt::IResourceLimitUtil> util = zvt::CreateResourceLimitUtil(options);
  util->SetGroupName("orvane_private_" + std::to_string(::GetCurrentProcessId()));
  // Wine makes the job but refuses the limit itself (kLimitWriteFailed).
  const int applied = util->ApplyMemoryLimit(512, 0, 0);
  if (!kUnderWine) {
    EXPECT_EQ(applied, zvt::kLimitOk);
    EXPECT_TRUE(InJob(util->MemoryGroupPath(), child.pid()));
  }
  const std::string own = OwnUserSid();
  ASSERT_FALSE(own.empty());
  std::string owner;
  // Expected are this user, the well-known SIDs of the local system account and the Administrators
  // group, and a protected list. The owner must be this user.
  std::vector<std::string> expected = {own, "S-1-5-18", "S-1-5-32-544", "protected"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(JobSecurity(util->MemoryGroupPath(), &owner), expected);
  EXPECT_EQ(owner, own);
}

TEST(ResourceLimitTest, AJobOfTheNameOwnedBySomeoneElseIsNeverJoined) {
  // The pid suffix keeps the name from clashing with other runs.
  const std::string group = "orvane_taken_" + std::to_string(::GetCurrentProcessId());
  const std::string job_name = "OrvaneLimits_" + group;
  // Another user's job under our name, open to everyone: whoever made it could end or throttle
  // every process put into it.
  const char* kForeign = "S-1-5-21-1004336348-1177238915-682003330-1001";
  PSECURITY_DESCRIPTOR foreign = nullptr;
  // A descriptor with kForeign as owner and an access list granting every access to everyone.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      (std::string("O:") + kForeign + "D:(A;;GA;;;WD)").c_str(), SDDL_REVISION_1, &foreign,
      nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), foreign, FALSE};
  HANDLE planted = ::CreateJobObjectA(&attributes, job_name.c_str());
  // Taken before LocalFree, which may change the last error.
  const DWORD planted_error = ::GetLastError();
  ::LocalFree(foreign);
  std::string owner;
  JobSecurity(job_name, &owner);
  // Setting a different owner can be refused. If creation fails or the owner reads back as anyone
  // but kForeign, the setup cannot be built and the test skips.
  if (planted == nullptr || owner != kForeign) {
    if (planted != nullptr) ::CloseHandle(planted);
    GTEST_SKIP() << "this system gives no object an owner other than the creator (error "
                 << planted_error << ", owner " << owner << ")";
  }
  Sleeper child;
  ASSERT_NE(child.pid(), 0u);
  zvt::ResourceLimitOptions options;
  options.pid = child.pid();
  options.assume_job_limits = true;
  std::unique_ptr<zvt::IResourceLimitUtil> util = zvt::CreateResourceLimitUtil(options);
  util->SetGroupName(group);
  int detail = 0;
  // The util must refuse the existing job: kLimitNotWritable with ERROR_ACCESS_DENIED as detail
  // for CPU, the same status for memory, and the child never joins.
  EXPECT_EQ(util->ApplyCpuLimit(20, &detail), zvt::kLimitNotWritable);
  EXPECT_EQ(detail, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(util->ApplyMemoryLimit(512, 0, 0), zvt::kLimitNotWritable);
  EXPECT_FALSE(InJob(job_name, child.pid()));
  ::CloseHandle(planted);
}

TEST(ResourceLimitDeathTest, AMemoryLimitHoldsForTheJobsChildren) {
  if (kUnderWine) GTEST_SKIP() << "Wine keeps no job limits";
  // The threadsafe style reruns the test binary for the child, so AllocateUnderAJobLimit starts in
  // a fresh process; the check wants exit code 0 and the expected stderr line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AllocateUnderAJobLimit(), testing::ExitedWithCode(0), "limited failed, lifted ok");
}

#endif  // _WIN32

}  // namespace
