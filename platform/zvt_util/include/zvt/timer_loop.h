// The main-thread timer loop and its timer objects.
//
//   class Reconnect : public zvt::CTimerEvent { void OnTimer(uint64_t id) override { ... } };
//   uint64_t id = reconnect.startTimer(10000, 0xFFFFFFFF);   // every 10 s, "forever"
//   zvt::CTimerLoop::exec();                                 // on the main thread
//
// OnTimer runs on the thread inside CTimerLoop::exec(). startTimer and killTimer may be called
// from any thread, also from inside OnTimer. exec() sleeps until the next timer is due (no
// polling). A CTimerEvent kills its own timers when destroyed and waits for a running OnTimer
// of its own to return (unless it is destroyed from inside that OnTimer).
#ifndef ZVT_TIMER_LOOP_H_
#define ZVT_TIMER_LOOP_H_

#include <cstdint>

namespace zvt {

class CTimerEvent {
 public:
  CTimerEvent() = default;
  virtual ~CTimerEvent();
  CTimerEvent(const CTimerEvent&) = delete;
  CTimerEvent& operator=(const CTimerEvent&) = delete;

  // Starts a timer that calls OnTimer every `period_ms` milliseconds, `count` times
  // (0xFFFFFFFF: without end). Returns the timer id, 0 when the arguments are invalid
  // (period 0, count 0).
  uint64_t startTimer(uint32_t period_ms, uint32_t count);
  // Stops the timer; false when the id is not a live timer of this object.
  bool killTimer(uint64_t id);

  virtual void OnTimer(uint64_t id) = 0;
};

class CTimerLoop {
 public:
  // Runs the loop on the calling thread until quit() is called. Returns 0.
  static int exec();
  // Makes exec() return after the event in progress (for tests and orderly ends).
  static void quit();
  // Test seam: the loop's clock in monotonic milliseconds.
  static uint64_t NowMs();
};

// The library's tick clock: a 64-bit millisecond value kept current by the library, read
// under a reader-writer lock. GetInstance() is never null once the library is loaded.
class CGetTickClock {
 public:
  static CGetTickClock* GetInstance();
  // Monotonic milliseconds since an arbitrary start.
  int64_t GetTickCount();
  // Copies the current value under the read lock (what the common-utility service reads).
  int64_t ReadLocked();

 private:
  CGetTickClock() = default;
};

}  // namespace zvt

#endif  // ZVT_TIMER_LOOP_H_
