// The timer loop is one per process: every test runs exec() on its own thread (the test
// thread), leaves no timer behind, and ends exec() through quit().
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zvt/timer_loop.h"
#include "zvt/tool_util.h"

namespace {

using zvt::CTimerEvent;
using zvt::CTimerLoop;

// Calls a function from OnTimer and records every call.
class FunctionTimer : public CTimerEvent {
 public:
  explicit FunctionTimer(std::function<void(FunctionTimer*, uint64_t)> on_timer = nullptr)
      : on_timer_(std::move(on_timer)) {}
  ~FunctionTimer() override { killAllTimers(); }

  void OnTimer(uint64_t id) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(id);
      threads_.push_back(std::this_thread::get_id());
    }
    if (on_timer_) on_timer_(this, id);
  }
  std::vector<uint64_t> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  const std::function<void(FunctionTimer*, uint64_t)> on_timer_;
  std::mutex mutex_;
  std::vector<uint64_t> calls_;
  std::vector<std::thread::id> threads_;
};

// Ends exec() `after_ms` from now.
class Quitter : public CTimerEvent {
 public:
  explicit Quitter(uint32_t after_ms) { startTimer(after_ms, 1); }
  ~Quitter() override { killAllTimers(); }
  void OnTimer(uint64_t) override { CTimerLoop::quit(); }
};

// Runs exec() on the calling thread; a guard timer ends a test that would otherwise hang.
class TimerLoopTest : public testing::Test {
 protected:
  void RunLoop() {
    FunctionTimer guard([this](FunctionTimer*, uint64_t) {
      timed_out_ = true;
      CTimerLoop::quit();
    });
    guard.startTimer(20000, 1);
    EXPECT_EQ(CTimerLoop::exec(), 0);
    ASSERT_FALSE(timed_out_) << "the loop did not end by itself";
  }

  bool timed_out_ = false;
};

TEST_F(TimerLoopTest, IdsAndArguments) {
  FunctionTimer a, b;
  EXPECT_EQ(a.startTimer(0, 1), 0u);
  EXPECT_EQ(a.startTimer(10, 0), 0u);
  const uint64_t first = a.startTimer(60000, 1);
  const uint64_t second = b.startTimer(60000, CTimerEvent::kEndless);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_FALSE(a.killTimer(second));  // not a's timer
  EXPECT_TRUE(a.killTimer(first));
  EXPECT_FALSE(a.killTimer(first));  // gone
  EXPECT_FALSE(a.killTimer(0));
}

TEST_F(TimerLoopTest, CountedTimerFiresCountTimesOnTheLoopThread) {
  std::unique_ptr<Quitter> end;
  FunctionTimer counted([&end](FunctionTimer* self, uint64_t) {
    // Started from inside OnTimer: leave a little time in which a fourth call would show.
    if (self->calls().size() == 3) end = std::make_unique<Quitter>(60);
  });
  const uint64_t id = counted.startTimer(5, 3);
  RunLoop();
  EXPECT_EQ(counted.calls(), (std::vector<uint64_t>{id, id, id}));
  for (const std::thread::id& thread : counted.threads()) {
    EXPECT_EQ(thread, std::this_thread::get_id());
  }
  EXPECT_FALSE(counted.killTimer(id));  // its count ran out
}

TEST_F(TimerLoopTest, TimersFireInTheOrderTheyAreDue) {
  std::vector<int> order;
  FunctionTimer late([&order](FunctionTimer*, uint64_t) {
    order.push_back(2);
    CTimerLoop::quit();
  });
  FunctionTimer early([&order](FunctionTimer*, uint64_t) { order.push_back(1); });
  late.startTimer(80, 1);
  early.startTimer(10, 1);
  RunLoop();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(TimerLoopTest, KillFromInsideOnTimer) {
  std::unique_ptr<Quitter> end;
  FunctionTimer endless([&end](FunctionTimer* self, uint64_t id) {
    if (self->calls().size() == 2) {
      EXPECT_TRUE(self->killTimer(id));
      end = std::make_unique<Quitter>(60);
    }
  });
  endless.startTimer(5, CTimerEvent::kEndless);
  RunLoop();
  EXPECT_EQ(endless.calls().size(), 2u);
}

TEST_F(TimerLoopTest, KillAndQuitFromAnotherThread) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t calls = 0;
  FunctionTimer endless([&](FunctionTimer*, uint64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    changed.notify_all();
  });
  const uint64_t id = endless.startTimer(5, CTimerEvent::kEndless);
  size_t calls_at_kill = 0;
  std::thread killer([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return calls >= 3; });
      calls_at_kill = calls;
    }
    EXPECT_TRUE(endless.killTimer(id));
    zvt::CToolUtil::msleep(60);  // time in which a live 5 ms timer would fire again
    CTimerLoop::quit();
  });
  RunLoop();
  killer.join();
  // One call may have been under way while the kill happened; none may start after it.
  EXPECT_LE(endless.calls().size(), calls_at_kill + 1);
}

TEST_F(TimerLoopTest, ExecSleepsUntilTheNextTimerInsteadOfPolling) {
  const uint64_t before = CTimerLoop::WakeupCountForTesting();
  FunctionTimer once([](FunctionTimer*, uint64_t) { CTimerLoop::quit(); });
  once.startTimer(300, 1);
  RunLoop();
  // One wake-up for the timer, a spare for a spurious one; polling would wake hundreds of times.
  EXPECT_LE(CTimerLoop::WakeupCountForTesting() - before, 3u);

  // With no timer due (the guard is 20 s away) the loop waits until quit() comes.
  const uint64_t idle_before = CTimerLoop::WakeupCountForTesting();
  std::thread quitter([] {
    zvt::CToolUtil::msleep(300);
    CTimerLoop::quit();
  });
  RunLoop();
  quitter.join();
  EXPECT_LE(CTimerLoop::WakeupCountForTesting() - idle_before, 2u);
}

TEST_F(TimerLoopTest, QuitBeforeExecEndsTheNextExec) {
  CTimerLoop::quit();
  RunLoop();  // returns at once instead of waiting for the guard
}

TEST_F(TimerLoopTest, SecondExecOnAnotherThreadIsRefused) {
  int second_rc = 0;
  FunctionTimer probe([&second_rc](FunctionTimer*, uint64_t) {
    std::thread other([&second_rc] { second_rc = CTimerLoop::exec(); });
    other.join();
    CTimerLoop::quit();
  });
  probe.startTimer(5, 1);
  RunLoop();
  EXPECT_EQ(second_rc, -1);
}

TEST_F(TimerLoopTest, DestructorWaitsForItsRunningOnTimer) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  std::atomic<bool> finished{false};
  auto* slow = new FunctionTimer([&](FunctionTimer*, uint64_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
    }
    zvt::CToolUtil::msleep(100);  // the destructor on the other thread must wait this out
    finished = true;
  });
  slow->startTimer(5, CTimerEvent::kEndless);
  bool finished_when_deleted = false;
  std::thread deleter([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return entered; });
    }
    delete slow;
    finished_when_deleted = finished;
    CTimerLoop::quit();
  });
  RunLoop();
  deleter.join();
  EXPECT_TRUE(finished_when_deleted);
}

// Deletes itself from inside its first OnTimer.
class SelfDeleting : public CTimerEvent {
 public:
  explicit SelfDeleting(std::unique_ptr<Quitter>* end) : end_(end) {}
  void OnTimer(uint64_t) override {
    *end_ = std::make_unique<Quitter>(60);
    delete this;  // must neither deadlock nor leave a timer that calls the freed object
  }

 private:
  std::unique_ptr<Quitter>* const end_;
};

TEST_F(TimerLoopTest, DestroyedFromInsideItsOwnOnTimer) {
  std::unique_ptr<Quitter> end;
  (new SelfDeleting(&end))->startTimer(5, CTimerEvent::kEndless);
  RunLoop();
  EXPECT_NE(end, nullptr);
}

TEST(TickClockTest, NeverGoesBackAcrossThreads) {
  zvt::CGetTickClock* clock = zvt::CGetTickClock::GetInstance();
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock, zvt::CGetTickClock::GetInstance());
  std::vector<std::thread> readers;
  std::atomic<int> backwards{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([clock, &backwards] {
      int64_t last = 0;
      for (int i = 0; i < 2000; ++i) {
        const int64_t before = clock->GetTickCount();
        const int64_t value = clock->ReadLocked();
        if (value < last || value < before) ++backwards;
        last = value;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(clock->GetTickCount(), 0);
}

}  // namespace
