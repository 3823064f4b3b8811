/*
 * Answers questions about processes by id: parent, liveness, executable path, times, memory,
 * owner, children and name lookups. Each query goes through one or two os:: readers, and a failed
 * read becomes a sentinel: 0 for a parent, -1 for a number, or an empty string or list.
 * GetProcessUtil creates one CProcessUtil on its first call and hands it out from then on. The
 * instance keeps no state between calls, so every query reads the system afresh. Methods that take
 * a 64-bit id first check it with ValidPid and then narrow it to the 32-bit id the os:: calls
 * take.
 */
#include "zvt/process_util.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util_os.h"

namespace zvt {
namespace {

class CProcessUtil final : public IProcessUtil {
 public:
  uint32_t GetCurrentProcessId() override { return os::CurrentProcessId(); }

  uint32_t GetParentProcessId(uint32_t pid) override {
    os::ProcessFacts facts;
    // A failed read gives 0, the same value as a parent id of 0.
    return os::ReadProcessFacts(pid, &facts) ? facts.parent_pid : 0;
  }

  bool IsProcessRunning(uint32_t pid) override {
    os::ProcessFacts facts;
    // A process in state 'Z' or 'X' can still be read but counts as not running;
    // FindProcessesByName and GetChildProcessIds apply the same rule.
    return os::ReadProcessFacts(pid, &facts) && facts.state != 'Z' && facts.state != 'X';
  }

  std::string GetProcessExePath(uint32_t pid) override {
    std::string path;
    return os::ReadProcessExePath(pid, &path) ? path : std::string();
  }

  int32_t GetProcessThreadCount(uint32_t pid) override {
    os::ProcessFacts facts;
    return os::ReadProcessFacts(pid, &facts) ? facts.threads : -1;
  }

  int64_t GetProcessStartTime(uint32_t pid) override {
    os::ProcessFacts facts;
    int64_t boot_seconds = 0;
    int64_t ticks_per_second = 0;
    // The detailed facts and the boot clock must both be read; any failure gives -1.
    if (!os::ReadProcessFacts(pid, &facts) || !facts.detailed ||
        !os::ReadBootTime(&boot_seconds, &ticks_per_second))
      return -1;
    // Start ticks are turned into whole seconds and added to the boot time: boot time 1000, 250
    // start ticks and 100 ticks a second give 1002, because integer division drops the half
    // second.
    return boot_seconds + static_cast<int64_t>(facts.start_ticks) / ticks_per_second;
  }

  int64_t GetProcessOwnerUid(uint32_t pid) override {
    int64_t uid = -1;
    return os::ReadProcessOwnerUid(pid, &uid) ? uid : -1;
  }

  int64_t GetProcessResidentKib(uint32_t pid) override {
    os::ProcessFacts facts;
    // Memory figures exist only when the facts are detailed, so a process that was found but read
    // without detail still gives -1.
    return os::ReadProcessFacts(pid, &facts) && facts.detailed ? facts.resident_kib : -1;
  }

  int32_t GetProcessHandleCount(uint32_t pid) override {
    int32_t count = -1;
    return os::CountProcessDescriptors(pid, &count) ? count : -1;
  }

  std::string GetProcessName(uint64_t pid) override {
    std::string name;
    // ValidPid runs first, so an id outside 1..UINT32_MAX never reaches the 32-bit reader.
    return ValidPid(pid) && os::ReadProcessComm(Narrow(pid), &name) ? name : std::string();
  }

  std::string GetProcessWorkingDir(uint64_t pid) override {
    std::string path;
    return ValidPid(pid) && os::ReadProcessCwd(Narrow(pid), &path) ? path : std::string();
  }

  int64_t GetProcessSessionId(uint64_t pid) override {
    os::ProcessFacts facts;
    return ReadFacts(pid, &facts) && facts.session >= 0 ? facts.session : -1;
  }

  std::vector<uint64_t> FindProcessesByName(const std::string& image_name, int max_count,
                                            bool include_self) override {
    std::vector<uint32_t> pids;
    if (image_name.empty() || !os::ListProcessIds(&pids)) return {};
    const uint32_t self = os::CurrentProcessId();
    // (start ticks, pid) of each match, so the newest can be put first.
    std::vector<std::pair<uint64_t, uint32_t>> found;
    for (uint32_t pid : pids) {
      // The caller's own process is skipped unless include_self is set.
      if (pid == self && !include_self) continue;
      std::string path;
      if (!os::ReadProcessExePath(pid, &path)) continue;
      // The match is exact and case sensitive on the file name alone, with any " (deleted)" mark
      // removed, so an image_name that holds a directory part never matches.
      if (ExecutableName(path) != image_name) continue;
      os::ProcessFacts facts;
      // Gone meanwhile, or a zombie: nothing left to find.
      if (!os::ReadProcessFacts(pid, &facts) || facts.state == 'Z' || facts.state == 'X') continue;
      found.emplace_back(facts.start_ticks, pid);
    }
    // Pairs compare by start ticks first, so the descending sort puts the newest process first; on
    // equal ticks the larger pid comes first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    // A max_count of zero or less keeps every match; otherwise the oldest past the count are
    // dropped, so five matches with max_count 2 keep the two newest.
    if (max_count > 0 && found.size() > static_cast<size_t>(max_count)) {
      found.resize(static_cast<size_t>(max_count));
    }
    std::vector<uint64_t> ids;
    ids.reserve(found.size());
    for (const auto& match : found) ids.push_back(match.second);
    return ids;
  }

  std::vector<uint64_t> ListProcessIds() override {
    std::vector<uint32_t> pids;
    if (!os::ListProcessIds(&pids)) return {};
    return std::vector<uint64_t>(pids.begin(), pids.end());
  }

  std::vector<uint64_t> GetChildProcessIds(uint64_t pid) override {
    std::vector<uint32_t> pids;
    std::vector<uint64_t> children;
    if (!ValidPid(pid) || !os::ListProcessIds(&pids)) return children;
    for (uint32_t candidate : pids) {
      os::ProcessFacts facts;
      // Each listed process is read on its own, so one that vanished between the listing and the
      // read is skipped and the call still succeeds.
      if (!os::ReadProcessFacts(candidate, &facts) || facts.parent_pid != Narrow(pid)) continue;
      if (facts.state == 'Z' || facts.state == 'X') continue;
      children.push_back(candidate);
    }
    return children;
  }

  int64_t GetProcessCpuTimeMs(uint64_t pid) override {
    os::ProcessFacts facts;
    const int64_t ticks_per_second = os::ClockTicksPerSecond();
    if (ticks_per_second <= 0 || !ReadFacts(pid, &facts) || !facts.detailed) return -1;
    // Multiplying by 1000 before dividing keeps millisecond precision: 250 ticks at 100 a second
    // give 2500 ms.
    return static_cast<int64_t>(facts.cpu_ticks) * 1000 / ticks_per_second;
  }

  bool KillProcess(uint64_t pid) override { return os::KillProcessNow(pid); }

  int64_t GetProcessVirtualKib(uint64_t pid) override {
    os::ProcessFacts facts;
    return ReadFacts(pid, &facts) && facts.detailed ? facts.virtual_kib : -1;
  }

  std::string GetProcessImageText(uint64_t pid, bool of_parent, bool name_only) override {
    if (!ValidPid(pid)) return std::string();
    uint32_t target = Narrow(pid);
    if (of_parent) {
      os::ProcessFacts facts;
      // A parent id of 0 means there is no parent to describe, so the call returns empty and does
      // not read process 0.
      if (!os::ReadProcessFacts(target, &facts) || facts.parent_pid == 0) return std::string();
      target = facts.parent_pid;
    }
    std::string path;
    if (!os::ReadProcessExePath(target, &path)) return std::string();
    // name_only returns the same stripped file name that FindProcessesByName compares.
    return name_only ? ExecutableName(path) : path;
  }

  int64_t GetProcessGroupId(uint64_t pid) override {
    os::ProcessFacts facts;
    return ReadFacts(pid, &facts) && facts.process_group >= 0 ? facts.process_group : -1;
  }

  std::string GetProcessCommandLine(uint64_t pid) override {
    std::string bytes;
    return ValidPid(pid) && os::ReadProcessCmdline(Narrow(pid), &bytes) ? bytes : std::string();
  }

  bool IsProcessOfCurrentUser(uint64_t pid) override {
    return ValidPid(pid) && os::IsProcessOfCurrentUser(Narrow(pid));
  }

 private:
  // Ids from 1 to the 32-bit range name processes; 0 and larger values name none.
  static bool ValidPid(uint64_t pid) { return pid != 0 && pid <= UINT32_MAX; }
  // Use this only after ValidPid: unchecked, 2^32 + 5 would narrow to 5 and address a different
  // process.
  static uint32_t Narrow(uint64_t pid) { return static_cast<uint32_t>(pid); }
  static bool ReadFacts(uint64_t pid, os::ProcessFacts* facts) {
    return ValidPid(pid) && os::ReadProcessFacts(Narrow(pid), facts);
  }

  // The file name of an executable path. The kernel marks an executable that was deleted or
  // replaced after the start with " (deleted)"; the process still runs that program.
  static std::string ExecutableName(const std::string& path) {
    static const std::string kDeletedMark = " (deleted)";
    // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
    std::string name = path.substr(path.rfind('/') + 1);
    // The strict greater-than keeps a name that is exactly " (deleted)" unchanged, so stripping
    // never yields an empty name.
    if (name.size() > kDeletedMark.size() &&
        name.compare(name.size() - kDeletedMark.size(), kDeletedMark.size(), kDeletedMark) == 0) {
      name.resize(name.size() - kDeletedMark.size());
    }
    return name;
  }
};

}  // namespace

// Every call returns the same instance; the function-local static is initialized once, even when
// several threads make the first call together.
IProcessUtil* GetProcessUtil() {
  // Leaked on purpose: exit handlers and other threads may ask for it while statics are torn
  // down.
  static IProcessUtil* const instance = new CProcessUtil();
  return instance;
}

}  // namespace zvt
