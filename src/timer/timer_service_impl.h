// TimerServiceImpl: the "timer_service", periodic timers run on one thread named "Timer".
//
//   RefPtr<TimerServiceImpl> timers(new TimerServiceImpl());
//   timers->Start();
//   int64_t id = timers->StartTimerFunc(&Poll, 1000, context);  // Poll runs every 1 s
//   ...
//   timers->KillTimer(id, 0);  // once true, Poll is not running and will not run again
//
// Timers are kept in a hierarchical timing wheel (TimerWheel) by due time, so scheduling a call
// takes constant time whatever the number of timers. The thread fires the earliest due timer
// with no lock held and schedules its next call one interval after the callback returned, so a
// slow callback never runs twice at once and never queues up calls. Timers due at the same
// millisecond fire in the order they were scheduled. A callback that throws is logged at level 2
// with its timer id and stays scheduled like one that returned. Killing a timer marks it and
// leaves its entry in the wheel; the thread drops it when the wheel reaches it, and purges the
// wheel once killed records outnumber the live timers by 10,000 (a kill that crosses that line
// wakes the thread for it), so a kill never searches and the wheel stays bounded. A killed record
// that is the last of its wheel slot is taken over by the next timer scheduled into that slot,
// so a churn of start-and-kill leaves no killed records behind.
//
// The thread sleeps until the wheel's earliest entry is due, at most the idle wait; a start wakes
// it only when the wheel was empty or the new timer is due before that moment.
//
// Storage: each live timer occupies a slot of a pool that grows to the largest number of timers
// live at once and is reused through a free list; an id table (TimerIdTable) maps ids to slots.
// A wheel entry is the due time and a ticket (slot and the slot's generation). A kill frees the
// slot at once and advances its generation, which turns the timer's wheel entry into a killed
// record: the entry no longer matches its slot, even after the slot was given to a new timer.
// So a start and a kill each take the lock once and, with the pool warm, allocate nothing. The
// pool, the id table and the wheel's entry pool keep the size of their busiest moment (with
// 10,001 timers and 10,000 killed records queued, under 2 MB on a 64-bit build).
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
#include <vector>

#include "orvane/timer_service.h"
#include "timer_id_table.h"
#include "timer_wheel.h"
#include "zvt/lock_util.h"
#include "zvt/service_registry.h"
#include "zvt/thread_util.h"

namespace orvane {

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

  // Number of records in the wheel, killed ones included.
  size_t QueuedRecordsForTesting();

 private:
  // A pool slot: the timer that occupies it, or a free slot on the free list.
  struct TimerRecord {
    static constexpr uint32_t kFunctionForm = 1u << 0;

    int64_t id = -1;  // -1 while the slot is free
    int64_t interval = 0;
    TimerFunc func = nullptr;          // function form
    ITimerHandler* handler = nullptr;  // handler form; not owned
    void* user_data = nullptr;         // function form only
    // Advanced each time the slot is freed; only the low kGenerationBits are kept.
    uint64_t generation = 0;
    // Bit 0: function form (else handler form).
    uint32_t flags = 0;
    uint32_t next_free = TimerIdTable::kAbsent;  // while free: the next free slot
  };

  // Tells the wheel which tickets are killed records: a ticket is the slot's generation, shifted
  // left by kSlotBits, and the slot index; it is killed once its slot's generation has moved on.
  // Used under mutex_ only.
  struct KilledTicket {
    const std::vector<TimerRecord>& pool;
    bool operator()(uint64_t ticket) const;
  };

  // What the thread needs to call a timer, copied out of its slot under the lock.
  struct Call {
    int64_t id;
    uint64_t ticket;
    TimerFunc func;
    ITimerHandler* handler;
    void* user_data;
    bool function_form;
  };

  ~TimerServiceImpl() override;

  void run() override;

  // Schedules a timer whose target fields are set in `fields`; its id, or -1 when too many
  // timers are live.
  int64_t AddRecord(const TimerRecord& fields);
  // Calls the target with no lock held, then reschedules the timer unless it was killed.
  void FireRecord(const Call& call);
  // Drops killed records from the wheel once they outnumber the live ones by the purge slack.
  void PurgeKilled();

  // Slot pool.
  uint32_t AllocateSlot() ZVT_REQUIRES(mutex_);
  void FreeSlot(uint32_t slot) ZVT_REQUIRES(mutex_);
  uint64_t TicketOf(uint32_t slot) const ZVT_REQUIRES(mutex_);

  // Constant after construction.
  const TimerServiceOptions options_;
  const std::function<uint64_t()> clock_;

  // Written once by the timer thread before its first pass; read by KillTimer.
  std::atomic<int64_t> thread_id_{-1};

  // wakeup_ is signalled when a record is queued into an empty wheel or is due before the
  // waiting thread means to wake, when kills have piled up enough killed records for a purge,
  // or when the service is being destroyed.
  zvt::CMutexUtil mutex_;
  zvt::CCondVarUtil wakeup_;
  int64_t next_id_ ZVT_GUARDED_BY(mutex_) = 100;
  // The id counter has wrapped around, so a new id may still be live and is skipped then.
  bool ids_wrapped_ ZVT_GUARDED_BY(mutex_) = false;
  bool stopping_ ZVT_GUARDED_BY(mutex_) = false;
  // The thread was woken for a purge it has not made yet.
  bool purge_requested_ ZVT_GUARDED_BY(mutex_) = false;
  // The id of the timer whose callback is running or about to run, -1 when none.
  int64_t firing_id_ ZVT_GUARDED_BY(mutex_) = -1;
  // Live timers: id to slot of pool_.
  TimerIdTable timers_ ZVT_GUARDED_BY(mutex_);
  std::vector<TimerRecord> pool_ ZVT_GUARDED_BY(mutex_);
  uint32_t free_slot_ ZVT_GUARDED_BY(mutex_) = TimerIdTable::kAbsent;
  // Every scheduled timer by due time, killed ones not yet dropped included.
  TimerWheel wheel_ ZVT_GUARDED_BY(mutex_);
  // When the waiting thread means to wake (clock value); 0 while it does not wait.
  uint64_t wake_at_ ZVT_GUARDED_BY(mutex_) = 0;
};

// Creates and registers the "timer_service" in `registry` unless one is registered already
// (its thread is started later through Start). True when one is registered afterwards.
bool RegisterTimerService(ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_TIMER_TIMER_SERVICE_IMPL_H_
