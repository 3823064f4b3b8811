#include "zvt/process_util.h"

#include <string>

#include "util_os.h"

namespace zvt {
namespace {

class CProcessUtil final : public IProcessUtil {
 public:
  uint32_t GetCurrentProcessId() override { return os::CurrentProcessId(); }

  uint32_t GetParentProcessId(uint32_t pid) override {
    os::ProcessFacts facts;
    return os::ReadProcessFacts(pid, &facts) ? facts.parent_pid : 0;
  }

  bool IsProcessRunning(uint32_t pid) override {
    os::ProcessFacts facts;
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
    if (!os::ReadProcessFacts(pid, &facts) || !os::ReadBootTime(&boot_seconds, &ticks_per_second))
      return -1;
    return boot_seconds + static_cast<int64_t>(facts.start_ticks) / ticks_per_second;
  }

  int64_t GetProcessOwnerUid(uint32_t pid) override {
    int64_t uid = -1;
    return os::ReadProcessOwnerUid(pid, &uid) ? uid : -1;
  }

  int64_t GetProcessResidentKib(uint32_t pid) override {
    os::ProcessFacts facts;
    return os::ReadProcessFacts(pid, &facts) ? facts.resident_kib : -1;
  }

  int32_t GetProcessHandleCount(uint32_t pid) override {
    int32_t count = -1;
    return os::CountProcessDescriptors(pid, &count) ? count : -1;
  }
};

}  // namespace

IProcessUtil* GetProcessUtil() {
  // Leaked on purpose: exit handlers and other threads may ask for it while statics are torn
  // down.
  static IProcessUtil* const instance = new CProcessUtil();
  return instance;
}

}  // namespace zvt
