#include "timer_service_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "common_util_service_impl.h"
#include "host_facts.h"
#include "orvane/service_provider.h"
#include "service_log.h"
#include "zvt/service_registry.h"

namespace orvane {

namespace {

constexpr const char* kSourceTag = source_tag::kTimerService;
// Source positions that the log lines carry, as operators know them from the log.
constexpr int32_t kStartTimerFuncCheckLine = 160;
constexpr int32_t kStartTimerCheckLine = 172;
constexpr int32_t kStopFailedLine = 231;

constexpr int64_t kFirstTimerId = 100;
// A new timer is refused while more than this many are live, so at most one more can exist.
constexpr size_t kMaxLiveTimers = 10000;
// Intervals are 1 ms up to one day, exclusive.
constexpr int64_t kIntervalLimitMs = 1000LL * 60 * 60 * 24;
// Killed records are purged from the wheel once it holds this many more than there are live
// timers.
constexpr size_t kPurgeSlack = 10000;
// A wheel entry's ticket holds the slot index in its low bits and the slot's generation above.
// Slots are only taken by live timers, so there are never more than kMaxLiveTimers + 1 of them.
constexpr unsigned kSlotBits = 16;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
constexpr uint64_t kGenerationMask = ~uint64_t{0} >> kSlotBits;
static_assert(kMaxLiveTimers + 1 <= kSlotMask, "every slot index fits in a ticket");

// The common-utility service is registered before the timer service is started. Should it be
// missing anyway, the thread still needs its id, which comes from the same library function.
RefPtr<ICommonUtil_Service> CommonUtil(ServiceProvider* registry) {
  return orvane::GetServiceAs<ICommonUtil_Service>(registry, orvane::kCommonUtilServiceName);
}

int64_t CurrentOsThreadId(ServiceProvider* registry) {
  RefPtr<ICommonUtil_Service> util = CommonUtil(registry);
  return util ? util->GetCurrentOsThreadId() : zvt::CThreadUtil::GetCurrOsThreadId();
}

}  // namespace

TimerServiceImpl::TimerServiceImpl(TimerServiceOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock
                            : std::function<uint64_t()>(&CommonUtilServiceImpl::TickCountMs)),
      wheel_(clock_()) {}

TimerServiceImpl::~TimerServiceImpl() {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    stopping_ = true;
  }
  wakeup_.Broadcast();
  waitForThreadFinish();
  // The thread has returned, so no callback is running; the members free the rest.
}

const char* TimerServiceImpl::GetName() { return orvane::kTimerServiceName; }

bool TimerServiceImpl::Start() {
  if (IsThreadRunning()) return true;
  return startThread();
}

int64_t TimerServiceImpl::StartTimer(ITimerHandler* handler, int64_t intervalMs) {
  if (handler == nullptr || intervalMs <= 0 || intervalMs >= kIntervalLimitMs) {
    ServiceAbort(kSourceTag, kStartTimerCheckLine,
                 "timer != NULL && duration > 0 && duration < 1000*60*60*24");
  }
  TimerRecord fields;
  fields.interval = intervalMs;
  fields.handler = handler;
  return AddRecord(fields);
}

int64_t TimerServiceImpl::StartTimerFunc(TimerFunc func, int64_t intervalMs, void* userData) {
  if (func == nullptr || intervalMs <= 0 || intervalMs >= kIntervalLimitMs) {
    ServiceAbort(kSourceTag, kStartTimerFuncCheckLine,
                 "cb != NULL && duration > 0 && duration < 1000*60*60*24");
  }
  TimerRecord fields;
  fields.interval = intervalMs;
  fields.func = func;
  fields.user_data = userData;
  fields.flags = TimerRecord::kFunctionForm;
  return AddRecord(fields);
}

int64_t TimerServiceImpl::AddRecord(const TimerRecord& fields) {
  const uint64_t due = clock_() + static_cast<uint64_t>(fields.interval);

  zvt::CMutexLockUtil lock(&mutex_);
  if (timers_.size() > kMaxLiveTimers) return -1;

  int64_t id;
  do {
    if (next_id_ == std::numeric_limits<int64_t>::max()) {
      next_id_ = kFirstTimerId;
      ids_wrapped_ = true;
    }
    id = next_id_++;
  } while (ids_wrapped_ && timers_.Find(id) != TimerIdTable::kAbsent);

  const uint32_t slot = AllocateSlot();
  TimerRecord& record = pool_[slot];
  record.id = id;
  record.interval = fields.interval;
  record.func = fields.func;
  record.handler = fields.handler;
  record.user_data = fields.user_data;
  record.flags = fields.flags;
  timers_.Insert(id, slot);

  // Only a first timer, or one due before the waiting thread means to wake, changes how long it
  // has to wait.
  const bool first = wheel_.size() == 0;
  wheel_.Insert(due, TicketOf(slot), KilledTicket{pool_});
  if (first || due < wake_at_) {
    wake_at_ = 0;  // one signal is enough; the thread decides anew once it runs
    wakeup_.Signal();
  }
  return id;
}

bool TimerServiceImpl::KillTimer(int64_t timerId, int32_t /*reserved*/) {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    uint32_t slot = TimerIdTable::kAbsent;
    if (!timers_.Erase(timerId, &slot)) return false;
    // The slot is free for the next timer at once; its wheel entry, if any, is a killed record
    // from now on, and a running callback is not rescheduled.
    FreeSlot(slot);
    // Killed records stay queued until the thread drops them. Under a churn of start-and-kill
    // they would pile up until the thread's next pass, which may be a whole idle wait away;
    // wake it once they are enough for a purge.
    if (!purge_requested_ && wheel_.size() >= timers_.size() + kPurgeSlack) {
      purge_requested_ = true;
      wakeup_.Signal();
    }
    if (firing_id_ != timerId) return true;
  }

  // The callback is running. From inside it, waiting would wait for ourselves; FireRecord
  // sees the kill once the callback returns.
  if (CurrentOsThreadId(options_.registry) == thread_id_.load(std::memory_order_acquire))
    return true;

  for (int32_t check = 1;; ++check) {
    {
      zvt::CMutexLockUtil lock(&mutex_);
      if (firing_id_ != timerId) return true;
    }
    if (check >= options_.kill_poll_count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.kill_poll_period_ms));
  }
  ServiceLogText(orvane::kLogWarning, kSourceTag, kStopFailedLine,
                 "TimerServiceImpl stop timer failed!");
  return false;
}

uint64_t TimerServiceImpl::NowMs() { return clock_(); }

size_t TimerServiceImpl::QueuedRecordsForTesting() {
  zvt::CMutexLockUtil lock(&mutex_);
  return wheel_.size();
}

void TimerServiceImpl::run() {
  {
    RefPtr<ICommonUtil_Service> util = CommonUtil(options_.registry);
    if (util) util->SetCurrentThreadName("Timer");
  }
  thread_id_.store(CurrentOsThreadId(options_.registry), std::memory_order_release);

  for (;;) {
    PurgeKilled();

    Call call{};
    bool fire = false;
    {
      zvt::CCondVarLockUtil lock(&mutex_, &wakeup_);
      if (stopping_) return;
      const uint64_t now = clock_();
      TimerWheel::Entry entry{};
      if (wheel_.PopDue(now, KilledTicket{pool_}, &entry)) {
        const TimerRecord& record = pool_[static_cast<size_t>(entry.ticket & kSlotMask)];
        call = Call{record.id,        entry.ticket,
                    record.func,      record.handler,
                    record.user_data, (record.flags & TimerRecord::kFunctionForm) != 0};
        firing_id_ = record.id;
        fire = true;
      } else if (!purge_requested_) {
        // A purge requested since this pass began is made by the next pass, without waiting.
        // The wheel names its earliest due time (or an earlier one, see NextCheck); either way
        // the next pass decides what is due.
        const uint64_t next = wheel_.NextCheck();
        int64_t wait_ms = options_.idle_wait_ms;
        if (next != TimerWheel::kNever) {
          wait_ms = next > now ? static_cast<int64_t>(std::min<uint64_t>(
                                     next - now, static_cast<uint64_t>(options_.idle_wait_ms)))
                               : 0;
        }
        wake_at_ = now + static_cast<uint64_t>(wait_ms);
        if (options_.before_wait_for_testing) {
          options_.before_wait_for_testing(wheel_.size(), timers_.size());
        }
        // Woken or timed out, the next pass decides what is due.
        lock.Wait(wait_ms);
        wake_at_ = 0;
      }
    }
    if (fire) FireRecord(call);
  }
}

void TimerServiceImpl::FireRecord(const Call& call) {
  // A plugin's exception must not end the timer thread (and with it the process). The timer
  // stays scheduled: the next call comes one interval later, as after a normal return.
  try {
    if (call.function_form) {
      call.func(call.id, call.user_data);
    } else {
      call.handler->OnTimerFired(call.id);
    }
  } catch (const std::exception& error) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "TimerServiceImpl timer %lld callback threw: %s", static_cast<long long>(call.id),
               error.what());
  } catch (...) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "TimerServiceImpl timer %lld callback threw: unknown exception",
               static_cast<long long>(call.id));
  }

  const uint64_t now = clock_();
  zvt::CMutexLockUtil lock(&mutex_);
  firing_id_ = -1;
  // Killed meanwhile: the slot was freed by the kill and may hold a new timer by now.
  const KilledTicket killed{pool_};
  if (killed(call.ticket)) return;
  // The next period counts from the end of the callback. No signal: only this thread waits.
  const uint64_t interval =
      static_cast<uint64_t>(pool_[static_cast<size_t>(call.ticket & kSlotMask)].interval);
  wheel_.Insert(now + interval, call.ticket, killed);
}

void TimerServiceImpl::PurgeKilled() {
  zvt::CMutexLockUtil lock(&mutex_);
  purge_requested_ = false;  // this pass serves any request, purge or not
  if (wheel_.size() < timers_.size() + kPurgeSlack) return;
  wheel_.Purge(KilledTicket{pool_});
}

uint32_t TimerServiceImpl::AllocateSlot() {
  if (free_slot_ == TimerIdTable::kAbsent) {
    pool_.emplace_back();
    return static_cast<uint32_t>(pool_.size() - 1);
  }
  const uint32_t slot = free_slot_;
  free_slot_ = pool_[slot].next_free;
  return slot;
}

void TimerServiceImpl::FreeSlot(uint32_t slot) {
  TimerRecord& record = pool_[slot];
  record.id = -1;
  record.generation = (record.generation + 1) & kGenerationMask;
  record.next_free = free_slot_;
  free_slot_ = slot;
}

inline uint64_t TimerServiceImpl::TicketOf(uint32_t slot) const {
  return (pool_[slot].generation << kSlotBits) | slot;
}

bool TimerServiceImpl::KilledTicket::operator()(uint64_t ticket) const {
  const TimerRecord& record = pool[static_cast<size_t>(ticket & kSlotMask)];
  return ((record.generation << kSlotBits) | (ticket & kSlotMask)) != ticket;
}

bool RegisterTimerService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kTimerServiceName)) return true;
  TimerServiceOptions options;
  options.registry = registry;
  RefPtr<IService> service(new TimerServiceImpl(options));
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
