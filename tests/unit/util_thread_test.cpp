#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvt/lock_util.h"
#include "zvt/thread_util.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using zvt::CThreadUtil;

// A thread that makes its entries (a name, the thread-id record, or both), reports its OS id
// and then waits until the test lets it end.
class EntryThread {
 public:
  EntryThread(const std::string& name, bool record_id)
      : thread_([this, name, record_id] {
          if (!name.empty()) CThreadUtil::SetThreadName(name);
          if (record_id) CThreadUtil::SetPthreadId();
          std::unique_lock<std::mutex> lock(mutex_);
          id_ = CThreadUtil::GetCurrOsThreadId();
          changed_.notify_all();
          changed_.wait(lock, [this] { return release_; });
        }) {}
  ~EntryThread() { End(); }

  int64_t WaitForId() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return id_ != 0; });
    return id_;
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t id_ = 0;
  bool release_ = false;
  std::thread thread_;
};

TEST(ThreadUtilTest, EntriesLastAsLongAsTheirThread) {
  struct Case {
    const char* what;
    std::string name;
    bool record_id;
  };
  const Case cases[] = {
      {"named", "worker-1", false},
      {"recorded", "", true},
      {"named and recorded", "a thread name longer than the OS keeps", true},
  };
  for (const Case& c : cases) {
    EntryThread thread(c.name, c.record_id);
    const int64_t id = thread.WaitForId();
    EXPECT_EQ(CThreadUtil::GetThreadName(id), c.name) << c.what;
    EXPECT_EQ(CThreadUtil::IsPthreadIdRegistered(id), c.record_id) << c.what;
    thread.End();
    EXPECT_EQ(CThreadUtil::GetThreadName(id), "") << c.what;
    EXPECT_FALSE(CThreadUtil::IsPthreadIdRegistered(id)) << c.what;
  }
}

TEST(ThreadUtilTest, ThreadsStartedInALoopLeaveNoNamesBehind) {
  CThreadUtil::SetThreadName("test-main");
  std::vector<int64_t> ids;
  for (int i = 0; i < 200; ++i) {
    std::thread([&ids, i] {
      CThreadUtil::SetThreadName("loop-" + std::to_string(i));
      ids.push_back(CThreadUtil::GetCurrOsThreadId());
    }).join();
  }
  for (int64_t id : ids) EXPECT_EQ(CThreadUtil::GetThreadName(id), "") << id;
  // Only the threads that ended are forgotten.
  EXPECT_EQ(CThreadUtil::GetThreadName(CThreadUtil::GetCurrOsThreadId()), "test-main");
}

#if defined(_WIN32)
// Windows keeps the whole name (UTF-16) as the thread's description, which debuggers and
// crash tools show. The name is a narrow string like every other: in the ANSI code page.
TEST(ThreadUtilTest, WindowsThreadDescriptionIsTheFullName) {
  using GetThreadDescriptionProc = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetThreadDescriptionProc>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) GTEST_SKIP() << "no GetThreadDescription before Windows 10 1607";
  const wchar_t* wide = L"r\u00e9seau worker with a name longer than Linux keeps";
  char narrow[128];
  BOOL lost = FALSE;
  const bool utf8 = ::GetACP() == CP_UTF8;
  if (::WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow), nullptr,
                            utf8 ? nullptr : &lost) <= 0 ||
      lost) {
    GTEST_SKIP() << "the ANSI code page has no e-acute";
  }
  std::wstring description;
  std::thread([&] {
    CThreadUtil::SetThreadName(narrow);
    PWSTR text = nullptr;
    if (SUCCEEDED(get_description(::GetCurrentThread(), &text))) {
      description = text;
      ::LocalFree(text);
    }
  }).join();
  EXPECT_EQ(description, wide);
}
#endif

}  // namespace

namespace {

// The plain lock and its condition variable: a lock given up inside its scope is free for
// other threads, taken again it is released once by the scope's end, and the waits report a
// signal or a time-out as such.
TEST(MutexTest, LockGivenUpInsideItsScopeIsFreeAndTakenAgainIsReleasedOnce) {
  zvt::Mutex mutex;
  int entered = 0;
  auto enter = [&] {
    zvt::MutexLock lock(&mutex);
    ++entered;
  };
  {
    zvt::MutexLock lock(&mutex);
    lock.Unlock();
    std::thread(enter).join();  // hangs when Unlock kept the lock
    lock.Lock();
    EXPECT_EQ(entered, 1);
  }
  std::thread(enter).join();  // hangs when the scope's end did not release it
  zvt::MutexLock lock(&mutex);
  EXPECT_EQ(entered, 2);
}

TEST(MutexTest, CondVarWaitsTellASignalFromATimeOut) {
  zvt::Mutex mutex;
  zvt::CondVar changed(&mutex);
  bool ready = false;
  {
    zvt::MutexLock lock(&mutex);
    // A deadline already passed (or no time at all) ends the wait at once, as a time-out.
    EXPECT_FALSE(changed.WaitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_FALSE(changed.WaitFor(std::chrono::milliseconds(0)));
  }
  zvt::MutexLock lock(&mutex);
  // The signaller can only take the lock once the wait has given it up, so the signal comes
  // while the wait is on. Ten minutes stand for "never" here; a time-out fails the test.
  std::thread signaller([&] {
    zvt::MutexLock signaller_lock(&mutex);
    ready = true;
    changed.SignalAll();
  });
  bool signalled = true;
  while (!ready && signalled) signalled = changed.WaitFor(std::chrono::minutes(10));
  EXPECT_TRUE(ready);
  EXPECT_TRUE(signalled);
  lock.Unlock();
  signaller.join();
}

}  // namespace
