#include "timer_service_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "common_util_service_impl.h"
#include "orvane/service_provider.h"
#include "service_log.h"
#include "zvt/service_registry.h"

namespace {

constexpr const char kSourceTag[] = "src/timer_service_impl";
// Source positions that the log lines carry, as operators know them from the log.
constexpr int32_t kStartTimerFuncCheckLine = 160;
constexpr int32_t kStartTimerCheckLine = 172;
constexpr int32_t kStopFailedLine = 231;

constexpr int64_t kFirstTimerId = 100;
// A new timer is refused while more than this many are live, so at most one more can exist.
constexpr size_t kMaxLiveTimers = 10000;
// Intervals are 1 ms up to one day, exclusive.
constexpr int64_t kIntervalLimitMs = 1000LL * 60 * 60 * 24;
// The heap is rebuilt once it holds this many more records than there are live timers.
constexpr size_t kPurgeSlack = 10000;

// Due times are compared as a signed 32-bit difference, which stays exact while the two values
// are less than about 24 days apart; intervals are shorter than one day.
int32_t DueDifference(int64_t a, int64_t b) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)));
}

[[noreturn]] void AbortOnBadArguments(int32_t line, const char* format) {
  ServiceLog(2, kSourceTag, line, true, format, kSourceTag, line);
  std::abort();
}

// The common-utility service is registered before the timer service is started. Should it be
// missing anyway, the thread still needs its id, which comes from the same library function.
RefPtr<ICommonUtil_Service> CommonUtil(ServiceProvider* registry) {
  return orvane::GetServiceAs<ICommonUtil_Service>(registry, orvane::kCommonUtilServiceName);
}

int64_t CurrentOsThreadId(ServiceProvider* registry) {
  RefPtr<ICommonUtil_Service> util = CommonUtil(registry);
  return util ? util->GetCurrentOsThreadId() : zvt::CThreadUtil::GetCurrOsThreadId();
}

// Orders the heap so that the smallest due time, taken as unsigned, is on top.
struct LaterDue {
  template <class Ptr>
  bool operator()(const Ptr& a, const Ptr& b) const {
    return static_cast<uint64_t>(a->due) > static_cast<uint64_t>(b->due);
  }
};

}  // namespace

TimerServiceImpl::TimerServiceImpl(TimerServiceOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock
                            : std::function<uint64_t()>(&CommonUtilServiceImpl::TickCountMs)) {}

TimerServiceImpl::~TimerServiceImpl() {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    stopping_ = true;
  }
  wakeup_.Broadcast();
  waitForThreadFinish();
  // The thread has returned, so no record is firing; queue_ frees the rest.
}

const char* TimerServiceImpl::GetName() { return orvane::kTimerServiceName; }

bool TimerServiceImpl::Start() {
  if (IsThreadRunning()) return true;
  return startThread();
}

int64_t TimerServiceImpl::StartTimer(ITimerHandler* handler, int64_t intervalMs) {
  if (handler == nullptr || intervalMs <= 0 || intervalMs >= kIntervalLimitMs) {
    AbortOnBadArguments(kStartTimerCheckLine,
                        "abort file:%s line:%d content:timer != NULL && duration > 0 && "
                        "duration < 1000*60*60*24");
  }
  RecordPtr record(new TimerRecord());
  record->interval = intervalMs;
  record->handler = handler;
  return AddRecord(std::move(record));
}

int64_t TimerServiceImpl::StartTimerFunc(TimerFunc func, int64_t intervalMs, void* userData) {
  if (func == nullptr || intervalMs <= 0 || intervalMs >= kIntervalLimitMs) {
    AbortOnBadArguments(kStartTimerFuncCheckLine,
                        "abort file:%s line:%d content:cb != NULL && duration > 0 && "
                        "duration < 1000*60*60*24");
  }
  RecordPtr record(new TimerRecord());
  record->interval = intervalMs;
  record->func = func;
  record->user_data = userData;
  record->flags.store(TimerRecord::kFunctionForm, std::memory_order_relaxed);
  return AddRecord(std::move(record));
}

int64_t TimerServiceImpl::AddRecord(RecordPtr record) {
  record->due = static_cast<int64_t>(clock_()) + record->interval;

  zvt::CMutexLockUtil lock(&mutex_);
  if (timers_.size() > kMaxLiveTimers) return -1;  // `record` is freed on return

  if (next_id_ == std::numeric_limits<int64_t>::max()) next_id_ = kFirstTimerId;
  record->id = next_id_++;
  timers_[record->id] = record.get();

  // Only a record that becomes the earliest changes how long the thread has to wait.
  if (queue_.empty() || DueDifference(record->due, Top().due) < 0) wakeup_.Signal();
  const int64_t id = record->id;
  PushRecord(std::move(record));
  return id;
}

bool TimerServiceImpl::KillTimer(int64_t timerId, int32_t /*reserved*/) {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    auto it = timers_.find(timerId);
    if (it == timers_.end()) return false;
    TimerRecord* record = it->second;
    record->flags.fetch_or(TimerRecord::kKilled, std::memory_order_relaxed);
    timers_.erase(it);
    // Killed records stay queued until the thread drops them. Under a churn of start-and-kill
    // they would pile up until the thread's next pass, which may be a whole idle wait away;
    // wake it once they are enough for a purge.
    if (!purge_requested_ && queue_.size() >= timers_.size() + kPurgeSlack) {
      purge_requested_ = true;
      wakeup_.Signal();
    }
    // Not running: the thread frees it when it reaches the top of the heap, or in a purge.
    if (record != firing_) return true;
  }

  // The callback is running. From inside it, waiting would wait for ourselves; FireRecord
  // frees the record once the callback returns.
  if (CurrentOsThreadId(options_.registry) == thread_id_.load(std::memory_order_acquire))
    return true;

  for (int32_t check = 1;; ++check) {
    {
      zvt::CMutexLockUtil lock(&mutex_);
      // Compared by id: the record itself may have been freed and its memory reused.
      if (firing_ == nullptr || firing_->id != timerId) return true;
    }
    if (check >= options_.kill_poll_count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.kill_poll_period_ms));
  }
  ServiceLog(3, kSourceTag, kStopFailedLine, false, "TimerServiceImpl stop timer failed!");
  return false;
}

uint64_t TimerServiceImpl::NowMs() { return clock_(); }

size_t TimerServiceImpl::QueuedRecordsForTesting() {
  zvt::CMutexLockUtil lock(&mutex_);
  return queue_.size();
}

void TimerServiceImpl::run() {
  {
    RefPtr<ICommonUtil_Service> util = CommonUtil(options_.registry);
    if (util) util->SetCurrentThreadName("Timer");
  }
  thread_id_.store(CurrentOsThreadId(options_.registry), std::memory_order_release);

  for (;;) {
    PurgeKilled();

    RecordPtr to_fire;
    {
      zvt::CCondVarLockUtil lock(&mutex_, &wakeup_);
      if (stopping_) return;
      const int64_t now = static_cast<int64_t>(clock_());
      while (!queue_.empty() && Top().killed()) PopRecord();  // frees it

      int64_t wait_ms = options_.idle_wait_ms;
      if (!queue_.empty()) {
        const int32_t until_due = DueDifference(Top().due, now);
        if (until_due <= 0) {
          to_fire = PopRecord();
          firing_ = to_fire.get();
        } else {
          wait_ms = std::min<int64_t>(until_due, options_.idle_wait_ms);
        }
      }
      // A purge requested since this pass began is made by the next pass, without waiting.
      if (!to_fire && !purge_requested_) {
        if (options_.before_wait_for_testing) {
          options_.before_wait_for_testing(queue_.size(), timers_.size());
        }
        // Woken or timed out, the next pass decides what is due.
        lock.Wait(wait_ms);
      }
    }
    if (to_fire) FireRecord(std::move(to_fire));
  }
}

void TimerServiceImpl::FireRecord(RecordPtr record) {
  // A plugin's exception must not end the timer thread (and with it the process). The timer
  // stays scheduled: the next call comes one interval later, as after a normal return.
  try {
    if (record->function_form()) {
      record->func(record->id, record->user_data);
    } else {
      record->handler->OnTimerFired(record->id);
    }
  } catch (const std::exception& error) {
    ServiceLog(2, kSourceTag, __LINE__, true, "TimerServiceImpl timer %lld callback threw: %s",
               static_cast<long long>(record->id), error.what());
  } catch (...) {
    ServiceLog(2, kSourceTag, __LINE__, true,
               "TimerServiceImpl timer %lld callback threw: unknown exception",
               static_cast<long long>(record->id));
  }

  const int64_t now = static_cast<int64_t>(clock_());
  zvt::CMutexLockUtil lock(&mutex_);
  firing_ = nullptr;
  if (record->killed()) return;  // killed meanwhile: freed here
  // The next period counts from the end of the callback. No signal: only this thread waits.
  record->due = now + record->interval;
  PushRecord(std::move(record));
}

void TimerServiceImpl::PurgeKilled() {
  std::vector<RecordPtr> discarded;
  {
    zvt::CMutexLockUtil lock(&mutex_);
    purge_requested_ = false;  // this pass serves any request, purge or not
    if (queue_.size() < timers_.size() + kPurgeSlack) return;
    auto first_killed = std::partition(queue_.begin(), queue_.end(),
                                       [](const RecordPtr& r) { return !r->killed(); });
    discarded.assign(std::make_move_iterator(first_killed), std::make_move_iterator(queue_.end()));
    queue_.erase(first_killed, queue_.end());
    std::make_heap(queue_.begin(), queue_.end(), LaterDue());
  }
  // `discarded` frees the killed records here, outside the lock.
}

void TimerServiceImpl::PushRecord(RecordPtr record) {
  queue_.push_back(std::move(record));
  std::push_heap(queue_.begin(), queue_.end(), LaterDue());
}

TimerServiceImpl::RecordPtr TimerServiceImpl::PopRecord() {
  std::pop_heap(queue_.begin(), queue_.end(), LaterDue());
  RecordPtr record = std::move(queue_.back());
  queue_.pop_back();
  return record;
}

bool RegisterTimerService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kTimerServiceName)) return true;
  TimerServiceOptions options;
  options.registry = registry;
  RefPtr<IService> service(new TimerServiceImpl(options));
  return registry->RegisterService(service) == 0;
}
