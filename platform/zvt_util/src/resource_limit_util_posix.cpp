// IResourceLimitUtil on Linux control groups (cgroup v2, else the v1 cpu and memory
// controllers).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "resource_limit_base.h"
#include "zvt/lock_util.h"
#include "zvt/resource_limit_util.h"
#include "zvt/thread_annotations.h"

namespace zvt {
namespace {

using resource_limit::ClampToInt;
using resource_limit::kCpuPeriodUs;
using resource_limit::kMiB;

// v1 reports "no limit" as a number close to INT64_MAX; anything above 1 PiB counts as none.
constexpr int64_t kNoLimitAbove = int64_t{1} << 50;

// Splits at every separator and keeps empty parts, so "a,,b" gives "a", "", "b". getline drops a
// final empty part, which the check below restores: "a," gives "a" and "". An empty text gives no
// parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// Matches whole tokens only, so "cpuset,cpuacct" does not hold "cpu", which a substring search
// would wrongly find.
bool HasToken(const std::string& list, char separator, const std::string& token) {
  for (const std::string& part : Split(list, separator)) {
    if (part == token) return true;
  }
  return false;
}

// Reads the whole file; an empty file succeeds and yields "".
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

// Writes `text` into a control file. O_CREAT lets the same code run on a plain directory
// tree (tests); on a cgroup file system a missing control file stays an error. Returns 0 or
// the error number.
int WriteText(const std::string& path, const std::string& text) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_TRUNC drops the old content,
  // so a shorter value leaves no leftover tail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = written < 0 ? errno : 0;
  ::close(fd);
  if (error != 0) return error;
  // One write call is made; a short write is reported as EIO and is not retried.
  return static_cast<size_t>(written) == text.size() ? 0 : EIO;
}

// The first number of a control file ("max" and unreadable files give false).
bool ReadNumber(const std::string& path, int64_t* value) {
  std::string text;
  if (!ReadText(path, &text)) return false;
  std::istringstream in(text);
  // Only the leading number counts; "max" or an empty file makes the extraction fail and gives
  // false.
  return static_cast<bool>(in >> *value);
}

// The value after `key` in a "key value" per line file (cpu.stat, memory.events).
bool ReadKeyedNumber(const std::string& path, const std::string& key, int64_t* value) {
  std::ifstream in(path);
  std::string name;
  int64_t number = 0;
  // Pairs are read in order; a value that is not a number stops the scan, so keys after it are not
  // found. When nothing matches, *value keeps whatever the caller set.
  while (in >> name >> number) {
    if (name == key) {
      *value = number;
      return true;
    }
  }
  return false;
}

// Where one controller lives for this process.
struct ControllerPlace {
  int version = 0;        // 2, 1 or 0 (not available)
  std::string parent;     // the directory of the group the process was in at the first look
  bool writable = false;  // a child group can be created there
};

// Each instance keeps at most one cpu group and one memory group. Every public method takes mutex_
// first, which the helpers marked ZVT_REQUIRES depend on. Cpu() or Memory() read the controller
// places the first time they are needed.
class CResourceLimitUtil final : public resource_limit::ResourceLimitBase {
 public:
  explicit CResourceLimitUtil(ResourceLimitOptions options)
      : ResourceLimitBase(std::move(options)) {}

  // On return, detail holds the error number after a failed write, the quota in microseconds after
  // success, and 0 in any other case; a null detail is redirected to a local.
  int ApplyCpuLimit(int percent, int* detail) override {
    MutexLock lock(&mutex_);
    int scratch = 0;
    int& out = detail != nullptr ? *detail : scratch;
    out = 0;
    if (percent < 1 || percent > 100) return kLimitBadArgument;
    // The controller must be present and writable, and the name valid, before any directory is
    // made.
    const ControllerPlace& place = Cpu();
    int status = Usable(place);
    if (status != kLimitOk) return status;
    status = CreateGroup(place, "cpu", &cpu_group_, &out);
    if (status != kLimitOk) return status;
    const std::string group = cpu_group_;
    // At least 1 % of one CPU: 1 ms per period, the smallest quota the kernel takes.
    const int64_t quota = kCpuPeriodUs * OnlineCpus() * percent / 100;
    int error = 0;
    if (place.version == 2) {
      error =
          WriteText(group + "/cpu.max", std::to_string(quota) + " " + std::to_string(kCpuPeriodUs));
    } else {
      // On v1 the period is written first, and the quota is written only if that write succeeded.
      error = WriteText(group + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUs));
      if (error == 0) error = WriteText(group + "/cpu.cfs_quota_us", std::to_string(quota));
    }
    // The process is moved in only after every limit write has succeeded; a failure leaves the
    // directory in place and the process where it was.
    if (error == 0) error = MoveInto(group, Pid());
    if (error != 0) {
      out = error;
      return kLimitWriteFailed;
    }
    out = static_cast<int>(quota);
    return kLimitOk;
  }

  int RemoveCpuLimit() override {
    MutexLock lock(&mutex_);
    if (cpu_group_.empty()) return kLimitBadArgument;
    // Only the quota is lifted, to "max" on v2 or -1 on v1; the group and the process in it stay.
    const int error = Cpu().version == 2 ? WriteText(cpu_group_ + "/cpu.max",
                                                     "max " + std::to_string(kCpuPeriodUs))
                                         : WriteText(cpu_group_ + "/cpu.cfs_quota_us", "-1");
    return error == 0 ? kLimitOk : kLimitWriteFailed;
  }

  void CpuLimitStatus(int* code) override {
    MutexLock lock(&mutex_);
    // Looks again on each call, so changes to mounts or permissions show up. *code is written only
    // when the controller is unusable, so callers must preset it.
    Look();
    const int status = Usable(cpu_);
    if (code != nullptr && status != kLimitOk) *code = status;
  }

  int CpuLimitPercent() override {
    MutexLock lock(&mutex_);
    if (cpu_group_.empty()) return -1;
    int64_t quota = -1;
    int64_t period = kCpuPeriodUs;
    if (Cpu().version == 2) {
      std::string text;
      if (!ReadText(cpu_group_ + "/cpu.max", &text)) return -1;
      std::istringstream in(text);
      std::string quota_text;
      in >> quota_text >> period;
      // "max" is how v2 reports that no quota is set.
      if (quota_text == "max") return -1;
      std::istringstream number(quota_text);
      if (!(number >> quota)) return -1;
    } else if (!ReadNumber(cpu_group_ + "/cpu.cfs_quota_us", &quota) ||
               !ReadNumber(cpu_group_ + "/cpu.cfs_period_us", &period)) {
      return -1;
    }
    if (quota <= 0 || period <= 0) return -1;
    // Reverses the apply and rounds to the nearest percent: quota 200000, period 100000 and 4 CPUs
    // give (20000000 + 200000) / 400000 = 50.
    return ClampToInt((quota * 100 + period * OnlineCpus() / 2) / (period * OnlineCpus()));
  }

  std::string CpuGroupPath() override {
    MutexLock lock(&mutex_);
    // Returns the path the group would have, whether or not it was created, and "" when there is
    // no controller or no valid name.
    return GroupPath(Cpu());
  }

  std::string MemoryGroupPath() override {
    MutexLock lock(&mutex_);
    return GroupPath(Memory());
  }

  int CgroupVersion() override {
    MutexLock lock(&mutex_);
    // Reports the cpu controller's version only; the memory controller can sit on another version.
    return Cpu().version;
  }

  int CpuThrottledCount() override {
    MutexLock lock(&mutex_);
    int64_t count = -1;
    // Gives -1 when no cpu group was created or when cpu.stat has no nr_throttled line.
    if (cpu_group_.empty() || !ReadKeyedNumber(cpu_group_ + "/cpu.stat", "nr_throttled", &count))
      return -1;
    return ClampToInt(count);
  }

  int64_t MemoryUsageBytes() override {
    MutexLock lock(&mutex_);
    if (memory_group_.empty()) return -1;
    int64_t bytes = -1;
    const char* leaf = Memory().version == 2 ? "/memory.current" : "/memory.usage_in_bytes";
    return ReadNumber(memory_group_ + leaf, &bytes) ? bytes : -1;
  }

  int MemoryLimitMb() override {
    MutexLock lock(&mutex_);
    if (memory_group_.empty()) return -1;
    int64_t bytes = -1;
    const char* leaf = Memory().version == 2 ? "/memory.max" : "/memory.limit_in_bytes";
    // v1 reports "no limit" as a huge number, so any value over 1 PiB, zero or negative reads as
    // -1.
    if (!ReadNumber(memory_group_ + leaf, &bytes) || bytes <= 0 || bytes > kNoLimitAbove) return -1;
    // Division rounds down: 1048575 bytes reads as 0 MB.
    return ClampToInt(bytes / kMiB);
  }

  int RemoveMemoryLimit() override {
    MutexLock lock(&mutex_);
    if (memory_group_.empty()) return kLimitBadArgument;
    int error = 0;
    if (Memory().version == 2) {
      error = WriteText(memory_group_ + "/memory.max", "max");
      if (error == 0) error = WriteText(memory_group_ + "/memory.high", "max");
      // memory.swap.max exists only when swap is accounted; a missing file is skipped and does not
      // count as a failure.
      if (error == 0 && Exists(memory_group_ + "/memory.swap.max"))
        error = WriteText(memory_group_ + "/memory.swap.max", "max");
    } else {
      // memory+swap must stay at or above the memory limit: lift it first.
      if (Exists(memory_group_ + "/memory.memsw.limit_in_bytes"))
        error = WriteText(memory_group_ + "/memory.memsw.limit_in_bytes", "-1");
      if (error == 0) error = WriteText(memory_group_ + "/memory.limit_in_bytes", "-1");
      if (error == 0) error = WriteText(memory_group_ + "/memory.soft_limit_in_bytes", "-1");
    }
    return error == 0 ? kLimitOk : kLimitWriteFailed;
  }

  int LeaveGroup() override {
    MutexLock lock(&mutex_);
    // On v2 one directory serves both controllers: leave it once.
    std::vector<std::pair<std::string*, const ControllerPlace*>> groups = {{&cpu_group_, &cpu_}};
    // On v2 both fields hold the same directory, so it is listed only once.
    if (memory_group_ != cpu_group_) groups.emplace_back(&memory_group_, &memory_);
    int status = kLimitOk;
    for (const auto& group : groups) {
      std::string& path = *group.first;
      if (path.empty()) continue;
      // The process is moved back into the parent recorded at the first look, then the directory
      // is removed; rmdir fails while any process remains. A failure keeps the path, so a later
      // call can retry.
      if (MoveInto(group.second->parent, Pid()) != 0 || ::rmdir(path.c_str()) != 0) {
        status = kLimitWriteFailed;
        continue;
      }
      path.clear();
    }
    // On v2, memory_group_ equals cpu_group_ and was left out of the list, so it is cleared here
    // once the shared directory is gone.
    if (status == kLimitOk) memory_group_.clear();
    return status;
  }

  int Value() override {
    MutexLock lock(&mutex_);
    // Returns the same online CPU count that the quota math uses.
    return static_cast<int>(OnlineCpus());
  }

  int MemoryLimitHits() override {
    MutexLock lock(&mutex_);
    if (memory_group_.empty()) return -1;
    int64_t hits = -1;
    const bool read = Memory().version == 2
                          ? ReadKeyedNumber(memory_group_ + "/memory.events", "max", &hits)
                          : ReadNumber(memory_group_ + "/memory.failcnt", &hits);
    return read ? ClampToInt(hits) : -1;
  }

  // first_mb is the hard limit, second the high or soft limit and third the swap, all in MiB;
  // second and third are skipped when zero or less.
  int ApplyMemoryLimit(int first_mb, int second, int third) override {
    MutexLock lock(&mutex_);
    if (first_mb <= 0) return kLimitBadArgument;
    const ControllerPlace& place = Memory();
    int status = Usable(place);
    if (status != kLimitOk) return status;
    int error = 0;
    status = CreateGroup(place, "memory", &memory_group_, &error);
    if (status != kLimitOk) return status;
    const std::string& group = memory_group_;
    // The MiB product is formed in 64 bits, since INT_MAX MiB would overflow 32 bits.
    const int64_t limit = int64_t{first_mb} * kMiB;
    if (place.version == 2) {
      error = WriteText(group + "/memory.max", std::to_string(limit));
      if (error == 0 && second > 0)
        error = WriteText(group + "/memory.high", std::to_string(int64_t{second} * kMiB));
      if (error == 0 && third > 0)
        error = WriteText(group + "/memory.swap.max", std::to_string(int64_t{third} * kMiB));
    } else {
      const std::string memsw = group + "/memory.memsw.limit_in_bytes";
      // On v1, memsw limits memory and swap together, so third is added to the memory limit: 1024
      // and 256 give 1280 MiB.
      const int64_t with_swap = limit + int64_t{third > 0 ? third : 0} * kMiB;
      // memory+swap may never be below the memory limit: when the new memory limit is higher
      // than the old memory+swap limit, memory+swap goes first.
      int64_t old_memsw = 0;
      // With an old memsw of 512 MiB and a new limit of 1024 MiB, memsw is raised to 1280 first
      // and memory set second; with an old memsw of 2048 the memory limit goes first. An
      // unreadable memsw also puts memory first.
      const bool memsw_first = third > 0 && ReadNumber(memsw, &old_memsw) && old_memsw < limit;
      if (memsw_first) error = WriteText(memsw, std::to_string(with_swap));
      if (error == 0) error = WriteText(group + "/memory.limit_in_bytes", std::to_string(limit));
      if (error == 0 && third > 0 && !memsw_first)
        error = WriteText(memsw, std::to_string(with_swap));
      if (error == 0 && second > 0) {
        error = WriteText(group + "/memory.soft_limit_in_bytes",
                          std::to_string(int64_t{second} * kMiB));
      }
    }
    // The process is moved in only after every limit write has succeeded.
    if (error == 0) error = MoveInto(group, Pid());
    return error == 0 ? kLimitOk : kLimitWriteFailed;
  }

  void MemoryLimitStatus(int* code, bool refresh) override {
    MutexLock lock(&mutex_);
    // refresh forces a new look; otherwise the places cached at the first look are used.
    if (refresh || !looked_) Look();
    const int status = Usable(memory_);
    if (code != nullptr && status != kLimitOk) *code = status;
  }

  int Forward(int value, int* code) override {
    MutexLock lock(&mutex_);
    int scratch = 0;
    int& out = code != nullptr ? *code : scratch;
    out = 0;
    // A value of 0 means this instance's own pid; a negative value, or having created no group
    // yet, is refused.
    if (value < 0 || (cpu_group_.empty() && memory_group_.empty())) return kLimitBadArgument;
    const uint32_t pid = value == 0 ? Pid() : static_cast<uint32_t>(value);
    // The cpu group is joined first, then the memory group; the first failure stops the loop and
    // reports its error number in *code.
    for (const std::string* group : {&cpu_group_, &memory_group_}) {
      if (group->empty()) continue;
      const int error = MoveInto(*group, pid);
      if (error != 0) {
        out = error;
        return kLimitWriteFailed;
      }
    }
    return kLimitOk;
  }

 private:
  static bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  uint32_t Pid() const {
    // A pid option of 0 means the calling process.
    return options_.pid != 0 ? options_.pid : static_cast<uint32_t>(::getpid());
  }

  int64_t OnlineCpus() const {
    // A positive online_cpus option takes precedence over sysconf; a failed sysconf counts as one
    // CPU, so divisions by the count never divide by zero.
    if (options_.online_cpus > 0) return options_.online_cpus;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cpus > 0 ? cpus : 1;
  }

  // Both accessors look only once; later calls reuse the cached place until Look runs again.
  const ControllerPlace& Cpu() ZVT_REQUIRES(mutex_) {
    if (!looked_) Look();
    return cpu_;
  }
  const ControllerPlace& Memory() ZVT_REQUIRES(mutex_) {
    if (!looked_) Look();
    return memory_;
  }

  // Reads the mount table and the process's groups. The parent directories are fixed at the
  // first look (later looks keep them, so a process already moved into its own group is not
  // nested deeper).
  void Look() ZVT_REQUIRES(mutex_) {
    std::string mounts_text;
    std::string groups_text;
    // An unreadable file leaves its text empty, which makes every controller come out as version
    // 0.
    ReadText(options_.mounts_file, &mounts_text);
    ReadText(options_.cgroup_file, &groups_text);
    std::string v2_mount;
    std::string cpu_v1_mount;
    std::string memory_v1_mount;
    for (const std::string& line : Split(mounts_text, '\n')) {
      std::istringstream fields(line);
      std::string device, mount_point, type, flags;
      // A mount line needs at least four fields (device, mount point, type, options); shorter
      // lines are skipped. Only the first mount of each kind is kept.
      if (!(fields >> device >> mount_point >> type >> flags)) continue;
      if (type == "cgroup2" && v2_mount.empty()) v2_mount = mount_point;
      if (type != "cgroup") continue;
      if (HasToken(flags, ',', "cpu") && cpu_v1_mount.empty()) cpu_v1_mount = mount_point;
      if (HasToken(flags, ',', "memory") && memory_v1_mount.empty()) memory_v1_mount = mount_point;
    }
    std::string v2_path, cpu_v1_path, memory_v1_path;
    for (const std::string& line : Split(groups_text, '\n')) {
      const size_t first = line.find(':');
      const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      // The v2 line has hierarchy "0" and an empty controller list, as in "0::/a"; v1 lines name
      // their controllers, as in "4:cpu,cpuacct:/a". A later line for the same controller replaces
      // an earlier one.
      if (line.compare(0, first, "0") == 0 && controllers.empty()) v2_path = path;
      if (HasToken(controllers, ',', "cpu")) cpu_v1_path = path;
      if (HasToken(controllers, ',', "memory")) memory_v1_path = path;
    }
    const bool first_look = !looked_;
    looked_ = true;
    ControllerPlace cpu = Place("cpu", v2_mount, v2_path, cpu_v1_mount, cpu_v1_path);
    ControllerPlace memory = Place("memory", v2_mount, v2_path, memory_v1_mount, memory_v1_path);
    // Once ApplyCpuLimit has moved the process into parent/name, a new look would find that group
    // as the parent, and the next create would nest name inside it; keeping the first parent
    // prevents this.
    if (!first_look && cpu.version == cpu_.version) cpu.parent = cpu_.parent;
    if (!first_look && memory.version == memory_.version) memory.parent = memory_.parent;
    // Writability is judged with access(W_OK) on the parent, the directory where mkdir will run.
    cpu.writable = cpu.version != 0 && ::access(cpu.parent.c_str(), W_OK) == 0;
    memory.writable = memory.version != 0 && ::access(memory.parent.c_str(), W_OK) == 0;
    cpu_ = cpu;
    memory_ = memory;
  }

  static std::string Join(const std::string& mount, const std::string& path) {
    // A root group path of "/" or "" maps to the mount point itself, so no trailing "/" is added.
    if (path.empty() || path == "/") return mount;
    return mount + path;
  }

  static ControllerPlace Place(const std::string& controller, const std::string& v2_mount,
                               const std::string& v2_path, const std::string& v1_mount,
                               const std::string& v1_path) {
    ControllerPlace place;
    if (!v2_mount.empty()) {
      std::string offered;
      // v2 is chosen only when the group's cgroup.controllers lists this controller; otherwise v1
      // is used if a v1 mount was found, and otherwise version 0.
      const std::string dir = Join(v2_mount, v2_path);
      if (ReadText(dir + "/cgroup.controllers", &offered) &&
          HasToken(Trim(offered), ' ', controller)) {
        place.version = 2;
        place.parent = dir;
        return place;
      }
    }
    if (!v1_mount.empty()) {
      place.version = 1;
      place.parent = Join(v1_mount, v1_path);
    }
    return place;
  }

  static std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  int Usable(const ControllerPlace& place) const ZVT_REQUIRES(mutex_) {
    // The checks run in this order, so a missing controller is reported before a permission
    // problem or a bad name.
    if (place.version == 0) return kLimitNoController;
    if (!place.writable) return kLimitNotWritable;
    if (name_.empty()) return kLimitBadGroupName;
    return kLimitOk;
  }

  std::string GroupPath(const ControllerPlace& place) const ZVT_REQUIRES(mutex_) {
    // name_ is "" after an invalid SetGroupName, which yields no path.
    if (place.version == 0 || name_.empty()) return std::string();
    return place.parent + "/" + name_;
  }

  // Creates the group directory (or finds it), and on v2 makes the parent hand the controller
  // down to it. The path is recorded in `*group`. Status; `*error` the error number.
  int CreateGroup(const ControllerPlace& place, const char* controller, std::string* group,
                  int* error) ZVT_REQUIRES(mutex_) {
    const std::string path = GroupPath(place);
    // An existing directory is reused, so a repeated apply with the same name reaches the same
    // group.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = errno;
      return kLimitWriteFailed;
    }
    *group = path;
    if (place.version != 2) return kLimitOk;
    const std::string control = place.parent + "/cgroup.subtree_control";
    std::string enabled;
    // "+cpu" or "+memory" is written to subtree_control only when the parent does not already list
    // that controller there.
    if (ReadText(control, &enabled) && HasToken(Trim(enabled), ' ', controller)) return kLimitOk;
    const int written = WriteText(control, std::string("+") + controller);
    if (written != 0) {
      *error = written;
      return kLimitWriteFailed;
    }
    return kLimitOk;
  }

  static int MoveInto(const std::string& group, uint32_t pid) {
    // Writing a pid to cgroup.procs moves that whole process into the group.
    return WriteText(group + "/cgroup.procs", std::to_string(pid));
  }

  // Until the first Look, looked_ is false and cpu_ and memory_ hold only their defaults.
  bool looked_ ZVT_GUARDED_BY(mutex_) = false;
  ControllerPlace cpu_ ZVT_GUARDED_BY(mutex_);
  ControllerPlace memory_ ZVT_GUARDED_BY(mutex_);
  // The groups the applies created ("" = none yet).
  std::string cpu_group_ ZVT_GUARDED_BY(mutex_);
  std::string memory_group_ ZVT_GUARDED_BY(mutex_);
};

}  // namespace

// Each call makes an independent instance with its own groups and lock; its options stay fixed for
// its whole life.
std::unique_ptr<IResourceLimitUtil> CreateResourceLimitUtil(ResourceLimitOptions options) {
  return std::make_unique<CResourceLimitUtil>(std::move(options));
}

// Unlike CreateResourceLimitUtil, this returns one shared instance built with default options.
IResourceLimitUtil* GetResourceLimitUtil() {
  // Leaked on purpose, like the process utility: other threads may use it during exit.
  static IResourceLimitUtil* const instance =
      CreateResourceLimitUtil(ResourceLimitOptions()).release();
  return instance;
}

}  // namespace zvt
