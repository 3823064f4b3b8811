// ProbeTimers: the probe's periodic timers and the events they send.
//
//   int64_t id = timers.Start(200);      // every 200 ms: {"type":"probe_event","data":
//                                        //   {"event":"timer","timer_id":id,"n":1}}, n = 2, ...
//   timers.Kill(id);
//
// Every firing sends one "probe_event" through the IPC service, with n counting that timer's
// firings from 1. Start and Kill run on the dispatcher thread, OnTimerFired on the host's
// "Timer" thread; the firing counts are guarded by mutex_. The object must outlive every
// timer it started (the probe never destroys it).
#ifndef ORVANE_PLUGINS_PROBE_PROBE_TIMERS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_TIMERS_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "orvane/service_provider.h"
#include "orvane/timer_service.h"

namespace probe {

class ProbeTimers final : public ITimerHandler {
 public:
  // The interval range the timer service accepts; it aborts the process on anything else, so
  // the probe checks first.
  static constexpr int64_t kMinIntervalMs = 1;
  static constexpr int64_t kMaxIntervalMs = 86'399'999;

  explicit ProbeTimers(ServiceProvider* provider) : provider_(provider) {}

  // The timer id (from 100); -1 when the timer service refused (10,001 live timers); 0 when
  // there is no timer service. The interval must lie in kMinIntervalMs..kMaxIntervalMs.
  int64_t Start(int64_t interval_ms);
  // KillTimer's result: false when the id is not live or its running callback did not return
  // in time; also false when there is no timer service.
  bool Kill(int64_t timer_id);

  void OnTimerFired(int64_t timer_id) override;

 private:
  // Constant after construction
  ServiceProvider* const provider_;

  std::mutex mutex_;
  std::map<int64_t, int64_t> firings_;  // guarded by mutex_: timer id -> firings so far
};

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_TIMERS_H_
