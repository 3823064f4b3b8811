// CThreadUtil: one thread per object, running the virtual run().
//
//   class Worker : public zvt::CThreadUtil { void run() override { ... } };
//   worker.startThread();  ...  (tell run() to return)  worker.waitForThreadFinish();
//
// The owner starts the thread, tells run() to end through its own state and waits for it.
// The destructor never blocks: a thread still running at destruction is detached, so owners
// must stop and wait before they free what run() uses. The static thread-name and thread-id
// operations are process-wide and thread-safe.
#ifndef ZVT_THREAD_UTIL_H_
#define ZVT_THREAD_UTIL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

namespace zvt {

class CThreadUtil {
 public:
  CThreadUtil() = default;
  virtual ~CThreadUtil();
  CThreadUtil(const CThreadUtil&) = delete;
  CThreadUtil& operator=(const CThreadUtil&) = delete;

  // Starts run() on a new thread. False when a thread of this object runs already or the
  // system refused to create one.
  bool startThread();
  // True from startThread until run() has returned.
  bool IsThreadRunning() const { return running_.load(std::memory_order_acquire); }
  // Blocks until run() has returned (returns at once when no thread was started). Must not be
  // called from the thread itself.
  void waitForThreadFinish();

  // Names the calling thread: stored per OS thread id and, where the OS allows, given to the
  // OS (truncated to its limit). The stored name is forgotten when the thread ends.
  static void SetThreadName(const std::string& name);
  // The name stored for an OS thread id, or "" when none.
  static std::string GetThreadName(int64_t os_thread_id);
  // The calling thread's OS id (the kernel's thread id, as `ps -L` shows it).
  static int64_t GetCurrOsThreadId();
  // Records / forgets the calling thread in the thread-id table, so that other code can find
  // the native thread behind an OS thread id (IsPthreadIdRegistered). A thread that ends is
  // forgotten without RemovePthreadId.
  static void SetPthreadId();
  static void RemovePthreadId();
  static bool IsPthreadIdRegistered(int64_t os_thread_id);
  // Seeds the calling thread's random generator (rand()).
  static void InitThreadRandom();

 protected:
  // The thread body.
  virtual void run() = 0;

 private:
  void Body();

  Mutex mutex_;
  std::thread thread_ ZVT_GUARDED_BY(mutex_);
  std::atomic<bool> running_{false};
};

}  // namespace zvt

#endif  // ZVT_THREAD_UTIL_H_
