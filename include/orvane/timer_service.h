// ITimerService: periodic timers run on the host's "Timer" thread.
//
// A callback runs again `intervalMs` after the previous call returned, until KillTimer.
// KillTimer from another thread waits (bounded, about 12.5 s) for a running callback to
// return; from inside the callback it returns at once. All operations are thread-safe.
#ifndef ORVANE_TIMER_SERVICE_H_
#define ORVANE_TIMER_SERVICE_H_

#include <cstdint>

#include "orvane/service.h"

class ITimerHandler {
 public:
  virtual void OnTimerFired(int64_t timerId) = 0;

 protected:
  ~ITimerHandler() = default;
};

using TimerFunc = void (*)(int64_t timerId, void* userData);

class ITimerService : public IService {
 public:
  virtual bool Start() = 0;
  // The timer id (from 100), or -1 when 10,001 timers are live already. A null target or an
  // interval outside 1..86,399,999 ms aborts the process.
  virtual int64_t StartTimer(ITimerHandler* handler, int64_t intervalMs) = 0;
  virtual int64_t StartTimerFunc(TimerFunc func, int64_t intervalMs, void* userData) = 0;
  // False when the id is not live, or when a running callback did not return in time.
  virtual bool KillTimer(int64_t timerId, int32_t reserved) = 0;
  virtual uint64_t NowMs() = 0;

 protected:
  ~ITimerService() override = default;
};

#endif  // ORVANE_TIMER_SERVICE_H_
