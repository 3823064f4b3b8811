// The resource monitor's samples from /proc/self on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvex/effective_cpus.h"
#include "corvex/resource_monitor.h"

namespace {

// Reads a small /proc file into `buffer` (NUL-terminated) with plain system calls, so a
// sample costs no stream objects. False when it cannot be read.
bool ReadSmallFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t got = ::read(fd, buffer + used, size - 1 - used);
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  ::close(fd);
  buffer[used] = '\0';
  return used > 0;
}

// The text of a small file, "" when it cannot be read.
std::string SmallFileText(const std::string& path) {
  char buffer[4096];
  return ReadSmallFile(path.c_str(), buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

// Keeps the tighter of two quotas (quota per period, compared as fractions).
void KeepTighterQuota(int64_t quota, int64_t period, int64_t& best_quota, int64_t& best_period) {
  if (best_period <= 0 || quota * best_period < best_quota * period) {
    best_quota = quota;
    best_period = period;
  }
}

// The tightest CPU quota over this process's control group and the groups above it, up to the
// hierarchy's root. A path that is not visible (a v1 container sees its own group as the
// root) is walked up until one is.
void CgroupCpuQuota(int64_t& quota_us, int64_t& period_us) {
  const std::string table = SmallFileText("/proc/self/cgroup");
  std::string path;
  std::string root;
  bool unified = false;
  if (CgroupPathOf(table, "", path) && ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0) {
    root = "/sys/fs/cgroup";
    unified = true;
  } else if (CgroupPathOf(table, "cpu", path)) {
    root = ::access("/sys/fs/cgroup/cpu,cpuacct", F_OK) == 0 ? "/sys/fs/cgroup/cpu,cpuacct"
                                                             : "/sys/fs/cgroup/cpu";
  } else {
    return;
  }
  for (;;) {
    const std::string dir = root + path;
    int64_t quota = 0;
    int64_t period = 0;
    const bool limited =
        unified ? ParseCgroupCpuMax(SmallFileText(dir + "/cpu.max"), quota, period)
                : ParseCgroupCfsQuota(SmallFileText(dir + "/cpu.cfs_quota_us"),
                                      SmallFileText(dir + "/cpu.cfs_period_us"), quota, period);
    if (limited) KeepTighterQuota(quota, period, quota_us, period_us);
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path.empty() || path == "/") return;
    path.erase(slash);
  }
}

// The CPUs in this process's affinity mask; 0 when it cannot be read.
int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// utime + stime (fields 14 and 15 of a stat line, see proc(5)) in clock ticks.
bool CpuTicksOfStat(const char* text, uint64_t& ticks) {
  // The command name (field 2) may hold spaces and parentheses: count from the last ')'.
  const char* p = nullptr;
  for (const char* q = text; *q != '\0'; ++q) {
    if (*q == ')') p = q;
  }
  if (p == nullptr) return false;
  ++p;
  // After ')' come field 3 (state) onwards; skip fields 3..13.
  for (int field = 3; field <= 13; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  const unsigned long long utime = std::strtoull(p, &end, 10);
  if (end == p) return false;
  p = end;
  const unsigned long long stime = std::strtoull(p, &end, 10);
  if (end == p) return false;
  ticks = utime + stime;
  return true;
}

class ProcResourceSampleSource final : public IResourceSampleSource {
 public:
  ProcResourceSampleSource()
      : us_per_tick_(1000000 / TicksPerSecond()),
        page_kib_(::sysconf(_SC_PAGESIZE) / 1024),
        cpus_(OnlineCpusOfSystem()) {
    TakeReserve();
  }

  ~ProcResourceSampleSource() override { ReleaseReserve(); }

  ProcResourceSampleSource(const ProcResourceSampleSource&) = delete;
  ProcResourceSampleSource& operator=(const ProcResourceSampleSource&) = delete;

  // A sample needs descriptors of its own (the /proc files), and a kill that follows needs
  // more (the report's connection). When the process has none left (a plugin opened them
  // all) the reserve held since the start is given up and the sample taken again, so the
  // monitor still sees the count and the kill report still goes out. The reserve is taken
  // back once descriptors are free again. Counts leave the reserve out.
  bool ReadProcess(ProcessSample& out) override {
    if (ReadProcessOnce(out)) {
      if (reserve_held_ == 0) TakeReserve();
      return true;
    }
    if ((errno != EMFILE && errno != ENFILE) || reserve_held_ == 0) return false;
    ReleaseReserve();
    return ReadProcessOnce(out);
  }

 private:
  static constexpr int kReserveSize = 8;

  void TakeReserve() {
    while (reserve_held_ < kReserveSize) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      reserve_[reserve_held_++] = fd;
    }
  }

  void ReleaseReserve() {
    while (reserve_held_ > 0) ::close(reserve_[--reserve_held_]);
  }

  bool ReadProcessOnce(ProcessSample& out) {
    char buffer[1024];
    uint64_t ticks = 0;
    if (!ReadSmallFile("/proc/self/stat", buffer, sizeof(buffer)) ||
        !CpuTicksOfStat(buffer, ticks)) {
      return false;
    }
    out.cpu_time_us = ticks * us_per_tick_;
    if (!ReadSmallFile("/proc/self/statm", buffer, sizeof(buffer))) return false;
    unsigned long long size_pages = 0;
    unsigned long long resident_pages = 0;
    if (std::sscanf(buffer, "%llu %llu", &size_pages, &resident_pages) != 2) return false;
    out.resident_kib = static_cast<int64_t>(resident_pages) * page_kib_;
    const int32_t counted = CountDescriptors();
    if (counted < 0) return false;
    out.open_fds = counted >= reserve_held_ ? counted - reserve_held_ : 0;
    return true;
  }

 public:
  bool ReadThreads(std::vector<ThreadCpuSample>& out) override {
    out.clear();
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return false;
    char path[300];
    char buffer[1024];
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream of one's own
    while (const struct dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::snprintf(path, sizeof(path), "/proc/self/task/%s/stat", entry->d_name);
      uint64_t ticks = 0;
      // A thread that ended meanwhile is simply left out.
      if (!ReadSmallFile(path, buffer, sizeof(buffer)) || !CpuTicksOfStat(buffer, ticks)) continue;
      ThreadCpuSample sample;
      sample.thread_id = std::strtoll(entry->d_name, nullptr, 10);
      sample.cpu_time_us = ticks * us_per_tick_;
      out.push_back(sample);
    }
    ::closedir(dir);
    return !out.empty();
  }

  int OnlineCpus() override { return cpus_; }

 private:
  static uint64_t TicksPerSecond() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
  }

  // The CPUs this process may use, read once when the monitor is built: the online CPUs,
  // bounded by the affinity mask and the control groups' CPU quota. A quota the process's own
  // limit utility applies later is not counted: it is itself a share of this figure.
  static int OnlineCpusOfSystem() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    int64_t quota_us = 0;
    int64_t period_us = 0;
    CgroupCpuQuota(quota_us, period_us);
    return EffectiveCpuCount(online > 0 ? static_cast<int>(online) : 1, AffinityCpus(), quota_us,
                             period_us);
  }

  static int32_t CountDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int32_t count = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream of one's own
    while (const struct dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The listing's own descriptor is not the process's.
    return count > 0 ? count - 1 : 0;
  }

  // The reserve: descriptors on the null device, given up when the process has no others.
  int reserve_[kReserveSize] = {};
  int reserve_held_ = 0;
  // Constant after construction
  const uint64_t us_per_tick_;
  const int64_t page_kib_;
  const int cpus_;
};

}  // namespace

std::unique_ptr<IResourceSampleSource> CreateProcResourceSampleSource() {
  return std::make_unique<ProcResourceSampleSource>();
}
