// Locks of the utility library.
//
//   zvt::Mutex mutex_;
//   zvt::CondVar changed_{&mutex_};
//   { zvt::MutexLock lock(&mutex_); while (!ready_) changed_.Wait(); ... }
//
// Mutex is the plain lock: taking it again on the thread that holds it deadlocks. CondVar
// waits on one Mutex, which the caller holds; it is released while waiting and held again on
// return.
//
//   zvt::CMutexUtil mutex_;
//   { zvt::CMutexLockUtil lock(&mutex_); ... }
//
// CMutexUtil may be taken again by the thread that holds it (it is recursive). CCondVarUtil
// waits with a time limit; the mutex given to CCondVarLockUtil is held except while waiting.
// The classes carry clang's capability annotations (thread_annotations.h), so members marked
// ZVT_GUARDED_BY(mutex_) are checked in the clang preset.
#ifndef ZVT_LOCK_UTIL_H_
#define ZVT_LOCK_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "zvt/thread_annotations.h"

namespace zvt {

class ZVT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ZVT_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZVT_RELEASE() { mutex_.unlock(); }
  // Tells the analysis the caller holds the lock (where it cannot see that); checks nothing.
  void AssertHeld() ZVT_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` for the scope. Unlock and Lock give it up and take it again inside the scope;
// the destructor releases it only when held.
class ZVT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ZVT_ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() ZVT_RELEASE() {
    if (held_) mutex_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void Unlock() ZVT_RELEASE() {
    held_ = false;
    mutex_->Unlock();
  }
  void Lock() ZVT_ACQUIRE() {
    mutex_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mutex_;
  bool held_ = true;
};

// A condition variable bound to one Mutex. Every wait needs that mutex held (the analysis
// cannot tie the two together, so that is the caller's part); spurious wake-ups happen, so
// callers wait in a loop on their own state.
class CondVar {
 public:
  explicit CondVar(Mutex* mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_->mutex_, std::adopt_lock);
    cond_.wait(lock);
    lock.release();  // still held; the caller's lock releases it
  }

  // Waits up to `timeout`. False when it ran out, true otherwise.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_->mutex_, std::adopt_lock);
    const std::cv_status status = cond_.wait_for(lock, timeout);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  // Waits until `deadline`. False when it has passed, true otherwise.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_->mutex_, std::adopt_lock);
    const std::cv_status status = cond_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  void Signal() { cond_.notify_one(); }
  void SignalAll() { cond_.notify_all(); }

 private:
  Mutex* const mutex_;
  std::condition_variable cond_;
};

class ZVT_CAPABILITY("mutex") CMutexUtil {
 public:
  CMutexUtil() = default;
  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;
  void Lock() ZVT_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZVT_RELEASE() { mutex_.unlock(); }
  bool TryLock() ZVT_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  std::recursive_mutex& native() { return mutex_; }

 private:
  std::recursive_mutex mutex_;
};

// Holds `mutex` for the scope.
class ZVT_SCOPED_CAPABILITY CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil* mutex) ZVT_ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~CMutexLockUtil() ZVT_RELEASE() { mutex_->Unlock(); }
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil* const mutex_;
};

class CCondVarUtil {
 public:
  CCondVarUtil() = default;
  CCondVarUtil(const CCondVarUtil&) = delete;
  CCondVarUtil& operator=(const CCondVarUtil&) = delete;
  void Signal() { cond_.notify_one(); }
  void Broadcast() { cond_.notify_all(); }
  std::condition_variable_any& native() { return cond_; }

 private:
  std::condition_variable_any cond_;
};

// Takes `mutex` for the scope; Wait releases it while waiting on `condvar`.
class ZVT_SCOPED_CAPABILITY CCondVarLockUtil {
 public:
  CCondVarLockUtil(CMutexUtil* mutex, CCondVarUtil* condvar) ZVT_ACQUIRE(mutex)
      : mutex_(mutex), condvar_(condvar) {
    mutex_->Lock();
  }
  ~CCondVarLockUtil() ZVT_RELEASE() { mutex_->Unlock(); }
  CCondVarLockUtil(const CCondVarLockUtil&) = delete;
  CCondVarLockUtil& operator=(const CCondVarLockUtil&) = delete;

  // Waits for a Signal, with no time limit (spurious wake-ups count as signals).
  void Wait() {
    std::unique_lock<std::recursive_mutex> lock(mutex_->native(), std::adopt_lock);
    condvar_->native().wait(lock);
    lock.release();  // still held; the destructor unlocks
  }

  // Waits up to `ms` milliseconds for a Signal. True when signalled, false on time-out
  // (spurious wake-ups count as signals; callers re-check their state either way).
  bool Wait(int64_t ms) {
    std::unique_lock<std::recursive_mutex> lock(mutex_->native(), std::adopt_lock);
    const auto status = condvar_->native().wait_for(lock, std::chrono::milliseconds(ms));
    lock.release();  // still held; the destructor unlocks
    return status == std::cv_status::no_timeout;
  }

 private:
  CMutexUtil* const mutex_;
  CCondVarUtil* const condvar_;
};

class ZVT_CAPABILITY("shared_mutex") CReadWriteLockUtil {
 public:
  CReadWriteLockUtil() = default;
  CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
  CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;
  void Lock() ZVT_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZVT_RELEASE() { mutex_.unlock(); }
  void LockShared() ZVT_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() ZVT_RELEASE_SHARED() { mutex_.unlock_shared(); }
  std::shared_mutex& native() { return mutex_; }

 private:
  std::shared_mutex mutex_;
};

class ZVT_SCOPED_CAPABILITY CReadLockUtil {
 public:
  explicit CReadLockUtil(CReadWriteLockUtil* lock) ZVT_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_->LockShared();
  }
  ~CReadLockUtil() ZVT_RELEASE() { lock_->UnlockShared(); }
  CReadLockUtil(const CReadLockUtil&) = delete;
  CReadLockUtil& operator=(const CReadLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const lock_;
};

class ZVT_SCOPED_CAPABILITY CWriteLockUtil {
 public:
  explicit CWriteLockUtil(CReadWriteLockUtil* lock) ZVT_ACQUIRE(lock) : lock_(lock) {
    lock_->Lock();
  }
  ~CWriteLockUtil() ZVT_RELEASE() { lock_->Unlock(); }
  CWriteLockUtil(const CWriteLockUtil&) = delete;
  CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const lock_;
};

}  // namespace zvt

#endif  // ZVT_LOCK_UTIL_H_
