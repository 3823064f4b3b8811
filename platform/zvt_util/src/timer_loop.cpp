#include "zvt/timer_loop.h"

#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "zvt/lock_util.h"
#include "zvt/log_message.h"
#include "zvt/thread_annotations.h"

namespace zvt {
namespace {

struct TimerRecord {
  CTimerEvent* owner;
  uint32_t period_ms;
  uint32_t remaining;  // CTimerEvent::kEndless never counts down
  uint64_t due_ms;
};

// The process's one timer table and the state of the thread inside exec(). Leaked on purpose:
// timer objects with static storage may be destroyed after any static of ours.
struct Loop {
  Mutex mutex;
  CondVar wake{&mutex};   // the timers changed, or quit() was called
  CondVar fired{&mutex};  // an OnTimer call returned

  std::map<uint64_t, TimerRecord> timers ZVT_GUARDED_BY(mutex);
  // (due_ms, id), earliest first
  std::set<std::pair<uint64_t, uint64_t>> queue ZVT_GUARDED_BY(mutex);
  uint64_t next_id ZVT_GUARDED_BY(mutex) = 1;
  bool quit ZVT_GUARDED_BY(mutex) = false;
  bool running ZVT_GUARDED_BY(mutex) = false;
  std::thread::id loop_thread ZVT_GUARDED_BY(mutex);
  // Whose OnTimer runs right now, if any.
  CTimerEvent* firing_owner ZVT_GUARDED_BY(mutex) = nullptr;
  uint64_t wakeups ZVT_GUARDED_BY(mutex) = 0;
};

Loop& TheLoop() {
  static Loop* const loop = new Loop();
  return *loop;
}

void Erase(Loop& loop, std::map<uint64_t, TimerRecord>::iterator it) ZVT_REQUIRES(loop.mutex) {
  loop.queue.erase({it->second.due_ms, it->first});
  loop.timers.erase(it);
}

}  // namespace

CTimerEvent::~CTimerEvent() { killAllTimers(); }

uint64_t CTimerEvent::startTimer(uint32_t period_ms, uint32_t count) {
  if (period_ms == 0 || count == 0) return 0;
  const uint64_t due = CTimerLoop::NowMs() + period_ms;
  Loop& loop = TheLoop();
  MutexLock lock(&loop.mutex);
  const uint64_t id = loop.next_id++;
  loop.timers[id] = TimerRecord{this, period_ms, count, due};
  loop.queue.insert({due, id});
  loop.wake.SignalAll();
  return id;
}

bool CTimerEvent::killTimer(uint64_t id) {
  Loop& loop = TheLoop();
  MutexLock lock(&loop.mutex);
  auto it = loop.timers.find(id);
  if (it == loop.timers.end() || it->second.owner != this) return false;
  Erase(loop, it);
  loop.wake.SignalAll();
  return true;
}

void CTimerEvent::killAllTimers() {
  Loop& loop = TheLoop();
  MutexLock lock(&loop.mutex);
  for (;;) {
    for (auto it = loop.timers.begin(); it != loop.timers.end();) {
      auto next = std::next(it);
      if (it->second.owner == this) Erase(loop, it);
      it = next;
    }
    loop.wake.SignalAll();
    // The loop thread calling this from inside our own OnTimer must not wait for itself.
    if (std::this_thread::get_id() == loop.loop_thread || loop.firing_owner != this) return;
    // The running OnTimer may start new timers of ours: sweep again once it has returned.
    loop.fired.Wait();
  }
}

int CTimerLoop::exec() {
  Loop& loop = TheLoop();
  MutexLock lock(&loop.mutex);
  if (loop.running) return -1;
  loop.running = true;
  loop.loop_thread = std::this_thread::get_id();

  while (!loop.quit) {
    if (loop.queue.empty()) {
      loop.wake.Wait();
      ++loop.wakeups;
      continue;
    }
    const uint64_t now = NowMs();
    const auto [due, id] = *loop.queue.begin();
    if (due > now) {
      loop.wake.WaitFor(std::chrono::milliseconds(due - now));
      ++loop.wakeups;
      continue;
    }

    loop.queue.erase(loop.queue.begin());
    auto it = loop.timers.find(id);
    TimerRecord& record = it->second;
    CTimerEvent* const owner = record.owner;
    if (record.remaining != CTimerEvent::kEndless && --record.remaining == 0) {
      loop.timers.erase(it);
    } else {
      // Keep the rhythm when on time; after a stall, one late call and a fresh period.
      uint64_t next = due + record.period_ms;
      if (next <= now) next = now + record.period_ms;
      record.due_ms = next;
      loop.queue.insert({next, id});
    }

    loop.firing_owner = owner;
    lock.Unlock();
    try {
      owner->OnTimer(id);
    } catch (const std::exception& e) {
      CLogMessage::GetInstance()->log(ZVT_LOG_ERROR, "zvt/timer_loop", __LINE__,
                                      "OnTimer of timer %llu threw: %s",
                                      static_cast<unsigned long long>(id), e.what());
    } catch (...) {
      CLogMessage::GetInstance()->log(ZVT_LOG_ERROR, "zvt/timer_loop", __LINE__,
                                      "OnTimer of timer %llu threw",
                                      static_cast<unsigned long long>(id));
    }
    lock.Lock();
    loop.firing_owner = nullptr;
    loop.fired.SignalAll();
  }

  loop.quit = false;
  loop.running = false;
  loop.loop_thread = std::thread::id();
  return 0;
}

void CTimerLoop::quit() {
  Loop& loop = TheLoop();
  MutexLock lock(&loop.mutex);
  loop.quit = true;
  loop.wake.SignalAll();
}

uint64_t CTimerLoop::NowMs() {
  // steady_clock is CLOCK_MONOTONIC on Linux; its condition-variable waits use the same clock.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t CTimerLoop::WakeupCountForTesting() {
  Loop& loop = TheLoop();
  MutexLock lock(&loop.mutex);
  return loop.wakeups;
}

CGetTickClock* CGetTickClock::GetInstance() {
  static CGetTickClock* const instance = new CGetTickClock();
  return instance;
}

int64_t CGetTickClock::GetTickCount() { return static_cast<int64_t>(CTimerLoop::NowMs()); }

int64_t CGetTickClock::ReadLocked() {
  const int64_t now = GetTickCount();
  CWriteLockUtil lock(&lock_);
  if (now > value_) value_ = now;
  return value_;
}

}  // namespace zvt
