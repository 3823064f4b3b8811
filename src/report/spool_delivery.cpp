/*
 * Runs the delivery thread's loop: each pass is the caller's function, and between passes the
 * thread waits on one condition variable that Stop, ReportSpooled and ReportPosted broadcast after
 * setting their flag under the mutex. The flags are cleared before each pass, so a notice that
 * arrives during a pass is seen once the pass ends.
 */
#include "spool_delivery.h"

#include <algorithm>
#include <utility>

namespace orvane {

namespace {
constexpr const char kThreadName[] = "report_spool";
}  // namespace

CSpoolDelivery::CSpoolDelivery(Pass pass, SpoolDeliveryOptions options)
    : pass_(std::move(pass)), options_(options) {}

CSpoolDelivery::~CSpoolDelivery() { Stop(); }

bool CSpoolDelivery::Start() {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    // Clearing stop_ lets a stopped delivery start again.
    stop_ = false;
  }
  return startThread();
}

void CSpoolDelivery::Stop() {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    stop_ = true;
  }
  wake_.Broadcast();
  waitForThreadFinish();
}

void CSpoolDelivery::ReportSpooled() {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    spooled_ = true;
  }
  wake_.Broadcast();
}

void CSpoolDelivery::ReportPosted() {
  {
    zvt::CMutexLockUtil lock(&mutex_);
    deliver_now_ = true;
  }
  wake_.Broadcast();
}

uint64_t CSpoolDelivery::PassesDone() {
  zvt::CMutexLockUtil lock(&mutex_);
  return passes_;
}

bool CSpoolDelivery::Stopping() {
  zvt::CMutexLockUtil lock(&mutex_);
  return stop_;
}

void CSpoolDelivery::run() {
  zvt::CThreadUtil::SetThreadName(kThreadName);
  int64_t wait_ms = options_.retry_ms;
  for (;;) {
    {
      zvt::CMutexLockUtil lock(&mutex_);
      if (stop_) return;
      deliver_now_ = false;
      spooled_ = false;
    }
    const SpoolPass result = pass_([this] { return Stopping(); });

    zvt::CCondVarLockUtil lock(&mutex_, &wake_);
    ++passes_;
    // Reports wait when the pass stopped at a failure, or when one was spooled during the pass
    // (the pass may have listed the spool before it arrived).
    bool waiting = result == SpoolPass::kWaiting || spooled_;
    if (!waiting) wait_ms = options_.retry_ms;
    bool retry_due = false;
    while (!stop_ && !deliver_now_ && !retry_due) {
      // A report spooled while the thread sleeps untimed turns the sleep into a timed wait of the
      // current length.
      if (!waiting && spooled_) waiting = true;
      if (waiting) {
        // Wait returns false on a timeout, which counts as a due retry only when no stop or post
        // notice came in at the same moment.
        retry_due = !lock.Wait(wait_ms) && !stop_ && !deliver_now_;
      } else {
        lock.Wait();
      }
    }
    if (stop_) return;
    if (deliver_now_) {
      wait_ms = options_.retry_ms;
    } else {
      // Only a due retry doubles the wait, 60000, 120000, 240000 ms and so on up to max_retry_ms;
      // a post notice resets it to retry_ms.
      wait_ms = std::min(wait_ms * 2, options_.max_retry_ms);
    }
  }
}

}  // namespace orvane
