#include "zvt/thread_util.h"

#include <cstdlib>
#include <ctime>
#include <map>

#include "thread_os.h"

namespace zvt {
namespace {

// Process-wide tables keyed by OS thread id. Leaked on purpose: threads may name themselves
// while static destructors run at exit.
struct ThreadTables {
  CReadWriteLockUtil mutex;
  std::map<int64_t, std::string> names ZVT_GUARDED_BY(mutex);
  std::map<int64_t, uint64_t> native_ids ZVT_GUARDED_BY(mutex);
};

ThreadTables& Tables() {
  static ThreadTables* tables = new ThreadTables();
  return *tables;
}

// Forgets the calling thread's entries when the thread ends, so the tables hold live threads
// only: a plugin that starts threads in a loop does not grow them, and a thread that later gets
// the same OS id (ids are reused) does not inherit a stale name. Armed by the first entry the
// thread makes; runs as the thread's thread-local objects are destroyed, when its id is still
// its own.
class ThreadEntriesEraser {
 public:
  void Arm(int64_t os_thread_id) {
    os_thread_id_ = os_thread_id;
    armed_ = true;
  }
  ~ThreadEntriesEraser() {
    if (!armed_) return;
    ThreadTables& tables = Tables();
    CWriteLockUtil lock(&tables.mutex);
    tables.names.erase(os_thread_id_);
    tables.native_ids.erase(os_thread_id_);
  }

 private:
  int64_t os_thread_id_ = 0;
  bool armed_ = false;
};

thread_local ThreadEntriesEraser t_entries_eraser;

}  // namespace

CThreadUtil::~CThreadUtil() {
  MutexLock lock(&mutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id() || IsThreadRunning()) {
      thread_.detach();
    } else {
      thread_.join();  // run() has returned; joining cannot block for long
    }
  }
}

bool CThreadUtil::startThread() {
  MutexLock lock(&mutex_);
  if (IsThreadRunning()) return false;
  if (thread_.joinable()) thread_.join();  // the previous run() has returned
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&CThreadUtil::Body, this);
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void CThreadUtil::Body() {
  run();
  running_.store(false, std::memory_order_release);
}

void CThreadUtil::waitForThreadFinish() {
  std::thread to_join;
  {
    MutexLock lock(&mutex_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    to_join = std::move(thread_);
  }
  to_join.join();
}

void CThreadUtil::SetThreadName(const std::string& name) {
  const int64_t id = GetCurrOsThreadId();
  {
    ThreadTables& tables = Tables();
    CWriteLockUtil lock(&tables.mutex);
    tables.names[id] = name;
  }
  t_entries_eraser.Arm(id);
  os::SetCurrentThreadOsName(name);
}

std::string CThreadUtil::GetThreadName(int64_t os_thread_id) {
  ThreadTables& tables = Tables();
  CReadLockUtil lock(&tables.mutex);
  auto it = tables.names.find(os_thread_id);
  return it == tables.names.end() ? std::string() : it->second;
}

int64_t CThreadUtil::GetCurrOsThreadId() { return os::CurrentOsThreadId(); }

void CThreadUtil::SetPthreadId() {
  const int64_t id = GetCurrOsThreadId();
  {
    ThreadTables& tables = Tables();
    CWriteLockUtil lock(&tables.mutex);
    tables.native_ids[id] = os::CurrentNativeThreadHandle();
  }
  t_entries_eraser.Arm(id);
}

void CThreadUtil::RemovePthreadId() {
  ThreadTables& tables = Tables();
  CWriteLockUtil lock(&tables.mutex);
  tables.native_ids.erase(GetCurrOsThreadId());
}

bool CThreadUtil::IsPthreadIdRegistered(int64_t os_thread_id) {
  ThreadTables& tables = Tables();
  CReadLockUtil lock(&tables.mutex);
  return tables.native_ids.count(os_thread_id) != 0;
}

void CThreadUtil::InitThreadRandom() {
  std::srand(static_cast<unsigned>(std::time(nullptr)) ^
             static_cast<unsigned>(GetCurrOsThreadId()));
}

}  // namespace zvt
