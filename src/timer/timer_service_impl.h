// TimerServiceImpl: the "timer_service", periodic timers run on one thread named "Timer".
//
//   RefPtr<TimerServiceImpl> timers(new TimerServiceImpl());
//   timers->Start();
//   int64_t id = timers->StartTimerFunc(&Poll, 1000, context);  // Poll runs every 1 s
//   ...
//   timers->KillTimer(id, 0);  // once true, Poll is not running and will not run again
//
// Timers are kept in a binary heap by due time. The thread fires the earliest due timer with no
// lock held and schedules its next call one interval after the callback returned, so a slow
// callback never runs twice at once and never queues up calls. A callback that throws is
// logged at level 2 with its timer id and stays scheduled like one that returned. Killing a timer
// marks it and leaves it in the heap; the thread frees it when it reaches the top, and rebuilds the
// heap once killed records outnumber the live timers by 10,000 (a kill that crosses that line wakes
// the thread for it), so a kill never searches the heap and the heap stays bounded.
//
// All ITimerService operations may be called from any thread, also from inside a callback.
// The service is created by RegisterTimerService and lives as long as the registry. Its
// destructor stops the thread and frees every timer; it must not run on the timer thread
// (that is, a callback must not drop the last reference to the service).
#ifndef ORVANE_SRC_TIMER_TIMER_SERVICE_IMPL_H_
#define ORVANE_SRC_TIMER_TIMER_SERVICE_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "orvane/timer_service.h"
#include "zvt/lock_util.h"
#include "zvt/service_registry.h"
#include "zvt/thread_util.h"

// The service's periods and its clock. The defaults are the production values; tests shorten
// the periods so that behaviour that takes seconds runs in milliseconds.
struct TimerServiceOptions {
  // Where the timer thread finds the common-utility service (its thread id and name).
  ServiceProvider* registry = GetServiceProvider();
  // KillTimer on a running callback checks this often, this many times, before giving up.
  int64_t kill_poll_period_ms = 50;
  int32_t kill_poll_count = 250;
  // The longest the thread sleeps when no timer is due sooner.
  int64_t idle_wait_ms = 10000;
  // Monotonic milliseconds; empty means CommonUtilServiceImpl::TickCountMs.
  std::function<uint64_t()> clock;
  // Called on the timer thread, under the service's lock, right before each wait, with the
  // number of queued records (killed ones included) and of live timers. It must not call the
  // service.
  std::function<void(size_t queued, size_t live)> before_wait_for_testing;
};

class TimerServiceImpl final : public ITimerService, public zvt::CThreadUtil {
 public:
  explicit TimerServiceImpl(TimerServiceOptions options = TimerServiceOptions());

  const char* GetName() override;

  // Starts the timer thread; true when it runs (also when it ran already).
  bool Start() override;
  int64_t StartTimer(ITimerHandler* handler, int64_t intervalMs) override;
  int64_t StartTimerFunc(TimerFunc func, int64_t intervalMs, void* userData) override;
  // Stops the timer. When its callback is running on another thread, blocks until the callback
  // returned, checking kill_poll_count times kill_poll_period_ms apart; false (and a warning in
  // the log) when it is still running after that. The timer is killed in either case.
  bool KillTimer(int64_t timerId, int32_t reserved) override;
  uint64_t NowMs() override;

  // Number of records in the heap, killed ones included.
  size_t QueuedRecordsForTesting();

 private:
  struct TimerRecord {
    static constexpr uint32_t kFunctionForm = 1u << 0;
    static constexpr uint32_t kKilled = 1u << 1;

    int64_t id = -1;
    int64_t due = -1;  // clock value of the next call
    int64_t interval = 0;
    TimerFunc func = nullptr;          // function form
    ITimerHandler* handler = nullptr;  // handler form; not owned
    void* user_data = nullptr;         // function form only
    // Bit 0: function form (else handler form), fixed at creation. Bit 1: killed, set by
    // KillTimer under mutex_. Atomic because FireRecord reads the form bit without the lock.
    std::atomic<uint32_t> flags{0};

    bool killed() const { return (flags.load(std::memory_order_relaxed) & kKilled) != 0; }
    bool function_form() const {
      return (flags.load(std::memory_order_relaxed) & kFunctionForm) != 0;
    }
  };
  using RecordPtr = std::unique_ptr<TimerRecord>;

  ~TimerServiceImpl() override;

  void run() override;

  // Schedules a new record; its id, or -1 when too many timers are live (the record is freed).
  int64_t AddRecord(RecordPtr record);
  // Calls the record's target with no lock held, then reschedules or frees it.
  void FireRecord(RecordPtr record);
  // Drops killed records from the heap once they outnumber the live ones by the purge slack.
  void PurgeKilled();

  // Heap operations.
  void PushRecord(RecordPtr record) ZVT_REQUIRES(mutex_);
  RecordPtr PopRecord() ZVT_REQUIRES(mutex_);
  const TimerRecord& Top() const ZVT_REQUIRES(mutex_) { return *queue_.front(); }

  // Constant after construction.
  const TimerServiceOptions options_;
  const std::function<uint64_t()> clock_;

  // Written once by the timer thread before its first pass; read by KillTimer.
  std::atomic<int64_t> thread_id_{-1};

  // wakeup_ is signalled when a new record becomes the earliest, when kills have piled up
  // enough killed records for a purge, or when the service is being destroyed.
  zvt::CMutexUtil mutex_;
  zvt::CCondVarUtil wakeup_;
  int64_t next_id_ ZVT_GUARDED_BY(mutex_) = 100;
  bool stopping_ ZVT_GUARDED_BY(mutex_) = false;
  // The thread was woken for a purge it has not made yet.
  bool purge_requested_ ZVT_GUARDED_BY(mutex_) = false;
  // The record whose callback is running or about to run. FireRecord owns it meanwhile.
  TimerRecord* firing_ ZVT_GUARDED_BY(mutex_) = nullptr;
  // Live timers by id; the records are owned by queue_ (or by FireRecord while firing).
  std::map<int64_t, TimerRecord*> timers_ ZVT_GUARDED_BY(mutex_);
  // Min-heap by due time: every scheduled record, killed ones not yet dropped included.
  std::vector<RecordPtr> queue_ ZVT_GUARDED_BY(mutex_);
};

// Creates and registers the "timer_service" in `registry` unless one is registered already
// (its thread is started later through Start). True when one is registered afterwards.
bool RegisterTimerService(ServiceProvider* registry = GetServiceProvider());

#endif  // ORVANE_SRC_TIMER_TIMER_SERVICE_IMPL_H_
