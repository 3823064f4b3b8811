// The main-thread timer loop and its timer objects.
//
//   class Reconnect : public zvt::CTimerEvent {
//     ~Reconnect() override { killAllTimers(); }   // before the members OnTimer uses go
//     void OnTimer(uint64_t id) override { ... }
//   };
//   uint64_t id = reconnect.startTimer(10000, 0xFFFFFFFF);   // every 10 s, "forever"
//   zvt::CTimerLoop::exec();                                 // on the main thread
//
// OnTimer runs on the thread inside CTimerLoop::exec(). startTimer and killTimer may be called
// from any thread, also from inside OnTimer. exec() sleeps on a condition variable until the
// next timer is due or the timers change (no polling). A timer that fell behind (the loop was
// busy) fires once and then keeps its period from that moment; missed periods are not made up.
//
// Hazard: the base destructor runs after the derived object's members are gone, so a derived
// class whose OnTimer touches its own members calls killAllTimers() first in its destructor.
#ifndef ZVT_TIMER_LOOP_H_
#define ZVT_TIMER_LOOP_H_

#include <cstdint>

#include "zvt/lock_util.h"

namespace zvt {

class CTimerEvent {
 public:
  // A count that never runs out.
  static constexpr uint32_t kEndless = 0xFFFFFFFFu;

  CTimerEvent() = default;
  // Kills this object's timers and waits for its running OnTimer, as killAllTimers().
  virtual ~CTimerEvent();
  CTimerEvent(const CTimerEvent&) = delete;
  CTimerEvent& operator=(const CTimerEvent&) = delete;

  // Starts a timer that calls OnTimer every `period_ms` milliseconds, `count` times
  // (kEndless: without end), the first call one period from now. Returns the timer id (unique
  // in the process, never 0), 0 when the arguments are invalid (period 0, count 0).
  uint64_t startTimer(uint32_t period_ms, uint32_t count);
  // Stops the timer: OnTimer is not called for it again (a call already running goes on).
  // False when the id is not a live timer of this object (also after its count ran out).
  bool killTimer(uint64_t id);
  // Kills every timer of this object and waits until an OnTimer of this object that is
  // running on the loop thread has returned (does not wait when called from inside it).
  void killAllTimers();

  virtual void OnTimer(uint64_t id) = 0;
};

class CTimerLoop {
 public:
  // Runs the loop on the calling thread until quit() is called. Returns 0; -1 at once when
  // another thread is inside exec() already. Timers keep running between two exec() calls and
  // are delivered by the next one.
  static int exec();
  // Makes the running exec() return after the event in progress, or the next exec() return at
  // once when none is running (for tests and orderly ends).
  static void quit();
  // The loop's clock: monotonic milliseconds.
  static uint64_t NowMs();
  // Test seam: how often exec() has woken from its wait, over the life of the process.
  static uint64_t WakeupCountForTesting();
};

// The library's tick clock: one 64-bit millisecond value shared by the process, refreshed from
// the monotonic clock on every read and kept under a reader-writer lock, so that no thread ever
// reads a smaller value than one read before. GetInstance() is never null.
class CGetTickClock {
 public:
  static CGetTickClock* GetInstance();
  // Monotonic milliseconds since an arbitrary start (the value of CTimerLoop::NowMs()).
  int64_t GetTickCount();
  // Refreshes the shared value under the lock and returns a copy of it.
  int64_t ReadLocked();

 private:
  CGetTickClock() = default;

  CReadWriteLockUtil lock_;
  int64_t value_ ZVT_GUARDED_BY(lock_) = 0;
};

}  // namespace zvt

#endif  // ZVT_TIMER_LOOP_H_
