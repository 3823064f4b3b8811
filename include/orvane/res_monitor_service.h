// IResMonitorService: the limits the host keeps itself within (CPU, memory, open handles,
// thread heartbeats), the last measurements, and operating-system resource limits.
//
//   RefPtr<IResMonitorService> mon =
//       orvane::GetServiceAs<IResMonitorService>(provider, orvane::kResMonitorServiceName);
//   mon->SetThreadHeartbeat(tid, "scanner", 60);   // the host ends itself if "scanner" hangs
//   mon->SetMaxFdCount(2048);
//
// Passing a CPU, memory, handle or heartbeat limit ends the process after a kill report;
// a CPU warning only counts and notifies the listener. Operations may be called from any
// thread; the listener is called on the monitor's thread.
#ifndef ORVANE_RES_MONITOR_SERVICE_H_
#define ORVANE_RES_MONITOR_SERVICE_H_

#include <cstdint>
#include <string>

#include "orvane/service.h"

namespace orvane {
// The notice code passed to IResMonitorListener for a high-CPU warning.
inline constexpr int32_t kResNoticeHighCpuWarning = 8;
}  // namespace orvane

// Implemented by a plugin that wants to hear about warnings. Not owned by the service: it
// must outlive its installation.
class IResMonitorListener {
 public:
  virtual void OnResMonitorNotice(int code, const std::string& title,
                                  const std::string& detail) = 0;

 protected:
  ~IResMonitorListener() = default;
};

class IResMonitorService : public IService {
 public:
  // The monitor's answer; false when the monitor thread could not start.
  virtual bool StartMonitor() = 0;
  virtual bool StopMonitor() = 0;
  // Watches the heartbeat of thread `id` under `name`; `value` goes to the monitor unchanged.
  virtual void SetThreadHeartbeat(unsigned int id, const std::string& name, int value) = 0;
  virtual void RemoveThreadHeartbeat(unsigned int id) = 0;
  virtual bool IsCpuLimitApplied() = 0;
  // Applies an operating-system CPU limit of `percent` (0: the default, 10) to the process
  // group `name`. True when the limit is in force.
  virtual bool ApplyCpuLimit(const std::string& name, int percent) = 0;
  // Asks the limit utility for its status into `*code` (set to 0 first); true when it stayed 0.
  virtual bool CpuLimitUtilStatus(int* code) = 0;
  virtual void SetMaxCpu(int percent) = 0;
  // The monitor receives value / 1024 (rounded toward zero); the host's default is 51200.
  virtual void SetMaxMem(int value) = 0;
  virtual int GetHighCpuWarningCount() = 0;
  virtual int GetLastCheckMem() = 0;
  virtual int GetLastCheckCpu() = 0;
  // Counts below 10 are ignored.
  virtual void SetMaxFdCount(int count) = 0;
  // False for null (the old listener stays); true otherwise.
  virtual bool SetWarningListener(IResMonitorListener* listener) = 0;
  // The limit utility's value, asked once per process and kept.
  virtual int LimitUtilValue() = 0;
  virtual bool IsSecondLimitApplied() = 0;
  // `first` at or below 0 becomes 200. True when the limit is in force.
  virtual bool ApplySecondLimit(const std::string& name, int first, int second, int third) = 0;
  // Sets `*code` to 0, then lets the limit utility fill it.
  virtual void SecondLimitUtilCall(int* code) = 0;
  // Passed to the limit utility unchanged; its status (0 on success) comes back.
  virtual int LimitUtilForward(int value, int* code) = 0;
  // The number of open handles (file descriptors on Linux) of this process; -1 when they
  // cannot be counted.
  virtual int64_t QueryOwnProcess() = 0;

 protected:
  ~IResMonitorService() override = default;
};

#endif  // ORVANE_RES_MONITOR_SERVICE_H_
