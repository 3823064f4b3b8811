#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common_util_service_impl.h"
#include "fixtures/recording_log_service.h"
#include "orvane/log_service.h"
#include "service_log.h"
#include "timer_id_table.h"
#include "timer_service_impl.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace {

using std::chrono::milliseconds;

constexpr int64_t kLongestInterval = 86399999;
// Upper bound for anything a test waits for; reaching it is a failure, not a measurement.
constexpr auto kPatience = std::chrono::seconds(30);

using orvane_test::RecordingLogService;

// Shared state that the timer thread changes and the test thread waits on.
class Board {
 public:
  void Update(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    cv_.notify_all();
  }
  // True when `ready` held within kPatience.
  bool WaitFor(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kPatience, ready);
  }
  template <class T>
  T Read(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Runs a std::function<void(int64_t)> as a TimerFunc; the function is the user data.
using Callback = std::function<void(int64_t)>;
void InvokeCallback(int64_t id, void* data) { (*static_cast<Callback*>(data))(id); }

int64_t StartCallback(TimerServiceImpl* timers, int64_t interval_ms, Callback* callback) {
  return timers->StartTimerFunc(&InvokeCallback, interval_ms, callback);
}

class RecordingHandler final : public ITimerHandler {
 public:
  explicit RecordingHandler(Board* board, std::vector<int64_t>* fired)
      : board_(board), fired_(fired) {}
  void OnTimerFired(int64_t timerId) override {
    board_->Update([&] { fired_->push_back(timerId); });
  }

 private:
  Board* const board_;
  std::vector<int64_t>* const fired_;
};

class TimerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RecordingLogService::Install());
    ASSERT_TRUE(RegisterCommonUtilService(&registry_));
  }

  void TearDown() override { RecordingLogService::Uninstall(); }

  // Options whose registry is this test's own.
  TimerServiceOptions Options() {
    TimerServiceOptions options;
    options.registry = &registry_;
    return options;
  }

  // Options whose clock stands still at `now_` unless the test moves it, so every due time is
  // exact, with a 1 ms idle wait.
  TimerServiceOptions FrozenClockOptions() {
    TimerServiceOptions options = Options();
    options.clock = [this] { return now_.load(); };
    options.idle_wait_ms = 1;
    return options;
  }

  static bool Logged(int32_t level, const std::string& text) {
    return RecordingLogService::Count(level, text) > 0;
  }

  zvt::ServiceRegistry registry_;
  // The frozen clock of FrozenClockOptions(), in ms.
  std::atomic<uint64_t> now_{1000000};
};

TEST_F(TimerServiceTest, RegistrationKeepsTheFirstService) {
  ASSERT_TRUE(RegisterTimerService(&registry_));
  RefPtr<IService> first = registry_.GetService(orvane::kTimerServiceName);
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->GetName(), "timer_service");
  EXPECT_EQ(first->GetVersion(), 0x01000000u);
  ASSERT_TRUE(RegisterTimerService(&registry_));
  EXPECT_EQ(registry_.GetService(orvane::kTimerServiceName), first);
}

TEST_F(TimerServiceTest, IdsStartAt100AndAreNeverReused) {
  Board board;
  std::vector<int64_t> fired;
  RecordingHandler handler(&board, &fired);
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(Options()));

  EXPECT_EQ(timers->StartTimer(&handler, 1000), 100);
  EXPECT_EQ(timers->StartTimerFunc(&InvokeCallback, 1000, nullptr), 101);
  EXPECT_TRUE(timers->KillTimer(100, 0));
  EXPECT_FALSE(timers->KillTimer(100, 0));  // killed already
  EXPECT_FALSE(timers->KillTimer(99, 0));   // never given
  EXPECT_EQ(timers->StartTimer(&handler, 1000), 102);
}

TEST_F(TimerServiceTest, FiresDueTimersInDueOrder) {
  const TimerServiceOptions options = FrozenClockOptions();
  Board board;
  std::vector<int64_t> fired;
  RecordingHandler handler(&board, &fired);
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));

  const int64_t intervals[] = {500, 100, 400, 200, 300};
  std::vector<int64_t> ids;
  for (int64_t interval : intervals) ids.push_back(timers->StartTimer(&handler, interval));
  const std::vector<int64_t> expected = {ids[1], ids[3], ids[4], ids[2], ids[0]};

  now_ += 1000;  // all due; each next call is due 100 ms or more in the future
  ASSERT_TRUE(timers->Start());
  ASSERT_TRUE(board.WaitFor([&] { return fired.size() >= expected.size(); }));
  EXPECT_EQ(board.Read(fired), expected);
}

TEST_F(TimerServiceTest, NewEarliestTimerWakesTheWaitingThread) {
  // With an idle wait of an hour, only the wake-up can make the short timer fire in time.
  Board board;
  size_t queued_at_wait = 0;
  TimerServiceOptions options = Options();
  options.idle_wait_ms = 60 * 60 * 1000;
  options.before_wait_for_testing = [&](size_t queued, size_t) {
    board.Update([&] { queued_at_wait = queued; });
  };
  int fast_calls = 0;
  Callback never = [](int64_t) {};
  Callback fast = [&](int64_t) { board.Update([&] { ++fast_calls; }); };
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));

  ASSERT_TRUE(timers->Start());
  ASSERT_GT(StartCallback(timers.get(), kLongestInterval, &never), 0);
  // The hook runs under the service lock right before the wait, so once it has seen the long
  // timer, the next StartTimer can only get in while the thread is waiting.
  ASSERT_TRUE(board.WaitFor([&] { return queued_at_wait == 1; }));
  ASSERT_GT(StartCallback(timers.get(), 1, &fast), 0);
  EXPECT_TRUE(board.WaitFor([&] { return fast_calls > 0; }));
}

TEST_F(TimerServiceTest, SlowCallbackRefiresOneIntervalAfterItReturned) {
  constexpr int64_t kInterval = 20;
  constexpr int kCalls = 4;
  Board board;
  std::vector<std::pair<uint64_t, uint64_t>> calls;  // start and end of each call
  TimerServiceImpl* service = nullptr;
  Callback slow = [&](int64_t) {
    const uint64_t start = service->NowMs();
    std::this_thread::sleep_for(milliseconds(kInterval + 10));  // outlasts the interval
    const uint64_t end = service->NowMs();
    board.Update([&] { calls.emplace_back(start, end); });
  };
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(Options()));
  service = timers.get();

  ASSERT_TRUE(timers->Start());
  const int64_t id = StartCallback(timers.get(), kInterval, &slow);
  ASSERT_TRUE(board.WaitFor([&] { return calls.size() >= kCalls; }));
  EXPECT_TRUE(timers->KillTimer(id, 0));

  const auto seen = board.Read(calls);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].first, seen[i - 1].second + kInterval) << "call " << i;
  }
}

// A callback that throws is logged with its timer id and keeps firing on its schedule; the
// timer thread (and this test's process) goes on.
TEST_F(TimerServiceTest, ThrowingCallbackIsLoggedAndKeepsFiring) {
  enum class Form { kFunction, kHandler };
  struct Case {
    const char* name;
    Form form;
    bool standard;     // throws a std::exception (else an int)
    const char* what;  // the text logged after the id
  };
  const Case cases[] = {
      {"function, std::exception", Form::kFunction, true, "boom"},
      {"function, int", Form::kFunction, false, "unknown exception"},
      {"handler, std::exception", Form::kHandler, true, "boom"},
      {"handler, int", Form::kHandler, false, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogService::Clear();
    Board board;
    int calls = 0;
    Callback thrower = [&](int64_t) {
      board.Update([&] { ++calls; });
      if (c.standard) throw std::runtime_error("boom");
      throw 7;
    };
    struct ThrowingHandler final : ITimerHandler {
      Callback* callback;
      void OnTimerFired(int64_t id) override { (*callback)(id); }
    } handler;
    handler.callback = &thrower;
    RefPtr<TimerServiceImpl> timers(new TimerServiceImpl());
    ASSERT_TRUE(timers->Start());

    const int64_t id = c.form == Form::kFunction ? StartCallback(timers.get(), 1, &thrower)
                                                 : timers->StartTimer(&handler, 1);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(board.WaitFor([&] { return calls >= 3; })) << "the timer stopped firing";
    EXPECT_TRUE(timers->KillTimer(id, 0));
    EXPECT_GE(RecordingLogService::Count(
                  orvane::kLogError,
                  "TimerServiceImpl timer " + std::to_string(id) + " callback threw: " + c.what),
              2);
  }
}

TEST_F(TimerServiceTest, CallbackKillingItsOwnTimerIsNeverCalledAgain) {
  // A short poll makes a wrong self-wait fail quickly instead of after 12.5 s.
  TimerServiceOptions options = Options();
  options.kill_poll_period_ms = 1;
  Board board;
  int self_calls = 0;
  int ticks = 0;
  int ticks_at_kill = -1;
  bool kill_result = false;
  TimerServiceImpl* service = nullptr;
  Callback self_killing = [&](int64_t id) {
    const bool killed = service->KillTimer(id, 0);
    board.Update([&] {
      ++self_calls;
      kill_result = killed;
      ticks_at_kill = ticks;
    });
  };
  // Fires every 1 ms beside it: a few of its calls after the kill prove that the killed timer,
  // also due every 1 ms, would have been called again by now.
  Callback tick = [&](int64_t) { board.Update([&] { ++ticks; }); };
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));
  service = timers.get();

  const int64_t self_id = StartCallback(timers.get(), 1, &self_killing);
  StartCallback(timers.get(), 1, &tick);
  ASSERT_TRUE(timers->Start());
  ASSERT_TRUE(board.WaitFor([&] { return ticks_at_kill >= 0 && ticks >= ticks_at_kill + 5; }));

  EXPECT_TRUE(board.Read(kill_result));
  EXPECT_EQ(board.Read(self_calls), 1);
  EXPECT_FALSE(timers->KillTimer(self_id, 0));
}

TEST_F(TimerServiceTest, KillFromAnotherThreadReturnsAfterTheCallbackReturned) {
  TimerServiceOptions options = Options();
  options.kill_poll_period_ms = 5;  // bound 1.25 s, well beyond the callback's 200 ms
  Board board;
  bool entered = false;
  std::atomic<bool> returned{false};
  Callback sleeper = [&](int64_t) {
    board.Update([&] { entered = true; });
    std::this_thread::sleep_for(milliseconds(200));
    returned = true;
  };
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));

  const int64_t id = StartCallback(timers.get(), 1, &sleeper);
  ASSERT_TRUE(timers->Start());
  ASSERT_TRUE(board.WaitFor([&] { return entered; }));
  EXPECT_TRUE(timers->KillTimer(id, 0));
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(Logged(3, "TimerServiceImpl stop timer failed!"));
}

TEST_F(TimerServiceTest, KillGivesUpOnACallbackThatOutlastsThePoll) {
  TimerServiceOptions options = Options();
  options.kill_poll_period_ms = 1;
  options.kill_poll_count = 5;
  Board board;
  int blocker_calls = 0;
  bool released = false;
  int ticks = 0;
  Callback blocker = [&](int64_t) {
    board.Update([&] { ++blocker_calls; });
    board.WaitFor([&] { return released; });
  };
  Callback tick = [&](int64_t) { board.Update([&] { ++ticks; }); };
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));

  const int64_t id = StartCallback(timers.get(), 1, &blocker);
  ASSERT_TRUE(timers->Start());
  ASSERT_TRUE(board.WaitFor([&] { return blocker_calls == 1; }));

  EXPECT_FALSE(timers->KillTimer(id, 0));
  EXPECT_TRUE(Logged(3, "TimerServiceImpl stop timer failed!"));

  // The timer stays killed: once the callback returns it is not called again.
  board.Update([&] { released = true; });
  StartCallback(timers.get(), 1, &tick);
  ASSERT_TRUE(board.WaitFor([&] { return ticks >= 5; }));
  EXPECT_EQ(board.Read(blocker_calls), 1);
  EXPECT_FALSE(timers->KillTimer(id, 0));
}

TEST_F(TimerServiceTest, RefusesTheTimerAfterTenThousandAndOneLive) {
  Callback never = [](int64_t) {};
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(Options()));  // not started: nothing fires

  int64_t last_id = 0;
  for (int i = 0; i < 10001; ++i) {
    last_id = StartCallback(timers.get(), kLongestInterval, &never);
    ASSERT_GT(last_id, 0) << "timer " << i;
  }
  EXPECT_EQ(StartCallback(timers.get(), kLongestInterval, &never), -1);
  // A refused timer takes no id; a kill makes room for one more.
  ASSERT_TRUE(timers->KillTimer(last_id, 0));
  EXPECT_EQ(StartCallback(timers.get(), 1, &never), last_id + 1);
  EXPECT_EQ(StartCallback(timers.get(), 1, &never), -1);
}

// A started service, waiting for an hour, with one live timer due in an hour and 10,000 more
// due later, whose ids are in `later`. The hook reports what the thread sees before each wait.
class PurgeTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    TimerServiceOptions options = Options();
    options.idle_wait_ms = 60 * 60 * 1000;
    options.before_wait_for_testing = [this](size_t queued, size_t) {
      board_.Update([&] { queued_at_wait_ = queued; });
    };
    timers_ = new TimerServiceImpl(options);
    ASSERT_GT(StartCallback(timers_.get(), 60 * 60 * 1000, &never_), 0);
    for (int i = 0; i < 10000; ++i) {
      later_.push_back(StartCallback(timers_.get(), 2 * 60 * 60 * 1000, &never_));
    }
    ASSERT_TRUE(timers_->Start());
    // From here on the thread waits, so only a signal makes it look at the heap again.
    ASSERT_TRUE(board_.WaitFor([&] { return queued_at_wait_ == 10001; }));
  }
  void TearDown() override {
    timers_ = nullptr;
    TimerServiceTest::TearDown();
  }

  Board board_;
  size_t queued_at_wait_ = 0;
  Callback never_ = [](int64_t) {};
  RefPtr<TimerServiceImpl> timers_;
  std::vector<int64_t> later_;
};

TEST_F(PurgeTest, KillThatPilesUpTenThousandKilledRecordsGetsThemPurged) {
  // 10,001 queued >= 1 live + 10,000: the last kill wakes the thread, which rebuilds the heap.
  for (int64_t id : later_) ASSERT_TRUE(timers_->KillTimer(id, 0));
  EXPECT_TRUE(board_.WaitFor([&] { return queued_at_wait_ == 1; }));
}

TEST_F(PurgeTest, FewerKilledRecordsStayQueued) {
  // 10,001 queued < 2 live + 10,000: no purge. A new earliest timer forces a pass to show it.
  for (int i = 0; i < 9999; ++i) ASSERT_TRUE(timers_->KillTimer(later_[i], 0));
  ASSERT_GT(StartCallback(timers_.get(), 30 * 60 * 1000, &never_), 0);
  EXPECT_TRUE(board_.WaitFor([&] { return queued_at_wait_ == 10002; }));
}

TEST_F(TimerServiceTest, AcceptsIntervalsFromOneMsToJustUnderADay) {
  Callback never = [](int64_t) {};
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(Options()));
  EXPECT_GT(StartCallback(timers.get(), 1, &never), 0);
  EXPECT_GT(StartCallback(timers.get(), kLongestInterval, &never), 0);
}

// Killed timers give their storage to the next timers at once; their ids stay dead.
TEST_F(TimerServiceTest, KilledIdNeverReachesTheTimerStartedAfterIt) {
  const TimerServiceOptions options = FrozenClockOptions();
  Board board;
  std::vector<int64_t> fired;
  RecordingHandler handler(&board, &fired);
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));

  // `killed` is queued first and stays queued after the kill; `successor` is started right
  // after the kill and is due much later.
  const int64_t killed = timers->StartTimer(&handler, 100);
  const int64_t marker = timers->StartTimer(&handler, 200);
  ASSERT_TRUE(timers->KillTimer(killed, 0));
  const int64_t successor = timers->StartTimer(&handler, 500);
  EXPECT_FALSE(timers->KillTimer(killed, 0));  // the stale id does not kill its successor

  // The killed timer's due time passes before the marker's; nothing else is due.
  now_ += 300;
  ASSERT_TRUE(timers->Start());
  ASSERT_TRUE(board.WaitFor([&] { return !fired.empty(); }));
  EXPECT_EQ(board.Read(fired), std::vector<int64_t>{marker});

  EXPECT_TRUE(timers->KillTimer(successor, 0));
  EXPECT_TRUE(timers->KillTimer(marker, 0));
  EXPECT_FALSE(timers->KillTimer(killed, 0));
}

TEST_F(TimerServiceTest, EveryLiveIdIsKilledExactlyOnceInAnyOrder) {
  constexpr int kTimers = 10001;
  struct Case {
    const char* name;
    std::function<std::vector<int>()> order;  // indexes into the started ids
  };
  const Case cases[] = {
      {"in start order",
       [] {
         std::vector<int> order;
         for (int i = 0; i < kTimers; ++i) order.push_back(i);
         return order;
       }},
      {"in reverse",
       [] {
         std::vector<int> order;
         for (int i = kTimers - 1; i >= 0; --i) order.push_back(i);
         return order;
       }},
      {"every 7th first, then the rest from the middle outwards",
       [] {
         std::vector<int> order;
         for (int i = 0; i < kTimers; i += 7) order.push_back(i);
         const int mid = kTimers / 2;
         for (int d = 0; d <= mid; ++d) {
           if ((mid - d) % 7 != 0) order.push_back(mid - d);
           if (d > 0 && mid + d < kTimers && (mid + d) % 7 != 0) order.push_back(mid + d);
         }
         return order;
       }},
  };
  Callback never = [](int64_t) {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(Options()));  // not started
    std::vector<int64_t> ids;
    for (int i = 0; i < kTimers; ++i) ids.push_back(StartCallback(timers.get(), 1000, &never));
    const std::vector<int> order = c.order();
    ASSERT_EQ(order.size(), ids.size());
    for (int index : order) {
      ASSERT_TRUE(timers->KillTimer(ids[index], 0)) << "id " << ids[index];
      ASSERT_FALSE(timers->KillTimer(ids[index], 0)) << "id " << ids[index];
    }
    // Every slot is free again: a full set of new timers fits, with new ids.
    int64_t last = ids.back();
    for (int i = 0; i < kTimers; ++i) {
      const int64_t id = StartCallback(timers.get(), 1000, &never);
      ASSERT_EQ(id, ++last);
    }
    EXPECT_EQ(StartCallback(timers.get(), 1000, &never), -1);
    for (int64_t id : ids) EXPECT_FALSE(timers->KillTimer(id, 0));
  }
}

TEST_F(TimerServiceTest, TimersDueAtTheSameTimeFireOnceEachUnlessKilled) {
  const TimerServiceOptions options = FrozenClockOptions();
  Board board;
  std::vector<int64_t> fired;
  RecordingHandler handler(&board, &fired);
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));

  constexpr int kTimers = 1000;
  std::vector<int64_t> live;
  for (int i = 0; i < kTimers; ++i) {
    const int64_t id = timers->StartTimer(&handler, 100);
    if (i % 3 == 0) {
      ASSERT_TRUE(timers->KillTimer(id, 0));
    } else {
      live.push_back(id);
    }
  }
  // Due after all of them: once it has fired, every earlier due call has been made.
  const int64_t marker = timers->StartTimer(&handler, 150);

  now_ += 150;  // all due; each next call is due 100 ms after this, later than the marker
  ASSERT_TRUE(timers->Start());
  ASSERT_TRUE(board.WaitFor([&] { return !fired.empty() && fired.back() == marker; }));

  std::vector<int64_t> seen = board.Read(fired);
  seen.pop_back();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, live);
}

// The callback kills its own timer and starts a new one, which takes over the freed storage
// while the old callback is still running: the old timer must not be rescheduled into it.
TEST_F(TimerServiceTest, TimerStartedInPlaceOfItsKillerKeepsItsOwnSchedule) {
  const TimerServiceOptions options = FrozenClockOptions();
  Board board;
  int replacing_calls = 0;
  bool kill_result = false;
  int64_t successor_id = -1;
  std::vector<int64_t> fired;
  RecordingHandler recorder(&board, &fired);
  TimerServiceImpl* service = nullptr;
  Callback replacing = [&](int64_t id) {
    const bool killed = service->KillTimer(id, 0);
    const int64_t started = service->StartTimer(&recorder, 200);
    board.Update([&] {
      ++replacing_calls;
      kill_result = killed;
      successor_id = started;
    });
  };
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(options));
  service = timers.get();

  const int64_t replacing_id = StartCallback(timers.get(), 100, &replacing);
  const int64_t marker = timers->StartTimer(&recorder, 400);
  now_ += 100;  // only the replacing timer is due; its successor is due at +300
  ASSERT_TRUE(timers->Start());
  ASSERT_TRUE(board.WaitFor([&] { return replacing_calls == 1; }));
  EXPECT_TRUE(board.Read(kill_result));
  const int64_t successor = board.Read(successor_id);
  ASSERT_GT(successor, marker);

  // The successor is due once before the marker; its next call is due after this.
  now_ += 300;
  ASSERT_TRUE(board.WaitFor([&] { return !fired.empty() && fired.back() == marker; }));
  EXPECT_EQ(board.Read(fired), (std::vector<int64_t>{successor, marker}));
  EXPECT_EQ(board.Read(replacing_calls), 1);
  EXPECT_FALSE(timers->KillTimer(replacing_id, 0));
  EXPECT_TRUE(timers->KillTimer(successor, 0));
}

// A frozen-clock service whose thread counts its passes, for tests that move the clock and need
// to know that the thread has looked at the new time.
class SteppedClockTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    TimerServiceOptions options = FrozenClockOptions();
    options.before_wait_for_testing = [this](size_t, size_t) { board_.Update([&] { ++passes_; }); };
    timers_ = new TimerServiceImpl(options);
    start_ = now_.load();
  }
  void TearDown() override {
    timers_ = nullptr;
    TimerServiceTest::TearDown();
  }

  // Sets the clock to `t` and returns once a whole pass of the thread has seen it (the pass that
  // ran while it changed may have read the old time, the one after cannot).
  bool SettleAt(uint64_t t) {
    now_ = t;
    const uint64_t seen = board_.Read(passes_);
    return board_.WaitFor([&] { return passes_ >= seen + 2; });
  }

  // The distinct ids fired so far.
  std::set<int64_t> FiredIds() {
    const std::vector<int64_t> fired = board_.Read(fired_);
    return std::set<int64_t>(fired.begin(), fired.end());
  }

  Board board_;
  uint64_t passes_ = 0;
  std::vector<int64_t> fired_;
  RecordingHandler handler_{&board_, &fired_};
  RefPtr<TimerServiceImpl> timers_;
  uint64_t start_ = 0;
};

// Timers on every level of the wheel, one killed while it waits in a slot that cascades: each
// live one fires when the clock reaches its due time and not a millisecond before.
TEST_F(SteppedClockTest, TimersOnEveryLevelFireExactlyWhenTheClockReachesThem) {
  struct Case {
    const char* name;
    int64_t interval;
    bool killed;
  };
  const Case cases[] = {
      {"1 ms", 1, false},
      {"end of the first level", 63, false},
      {"second level", 64, false},
      {"across a second-level span", 4097, false},
      {"third level", 300000, false},
      {"killed in a slot that cascades", 300001, true},
      {"beside the killed one", 300002, false},
      {"fourth level", 20000000, false},
      {"longest interval, top level", kLongestInterval, false},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(timers_->StartTimer(&handler_, c.interval));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (cases[i].killed) {
      ASSERT_TRUE(timers_->KillTimer(ids[i], 0));
    }
  }
  ASSERT_TRUE(timers_->Start());

  std::set<int64_t> expected;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const uint64_t due = start_ + static_cast<uint64_t>(cases[i].interval);
    ASSERT_TRUE(SettleAt(due - 1));
    EXPECT_EQ(FiredIds(), expected) << "fired early";
    if (cases[i].killed) continue;
    ASSERT_TRUE(SettleAt(due));
    expected.insert(ids[i]);
    EXPECT_EQ(FiredIds(), expected);
  }
}

// Timers due at the same millisecond fire in the order they were started, also when one was
// started long before the others and has come down the wheel meanwhile.
TEST_F(SteppedClockTest, TimersDueAtTheSameTimeFireInStartOrder) {
  constexpr int64_t kLong = 300000;
  const int64_t first = timers_->StartTimer(&handler_, kLong);
  const int64_t second = timers_->StartTimer(&handler_, kLong);
  ASSERT_TRUE(timers_->Start());
  ASSERT_TRUE(SettleAt(start_ + kLong - 10));
  const int64_t third = timers_->StartTimer(&handler_, 10);
  const int64_t fourth = timers_->StartTimer(&handler_, 10);
  ASSERT_TRUE(SettleAt(start_ + kLong));
  EXPECT_EQ(board_.Read(fired_), (std::vector<int64_t>{first, second, third, fourth}));
}

// The id table against a reference map, with ids spread widely so that probe runs form,
// overlap and wrap around the end of the array, through several growths and back to empty.
TEST(TimerIdTableTest, AgreesWithAMapUnderRandomInsertsAndErases) {
  struct Case {
    const char* name;
    int64_t id_range;  // ids are drawn from 1 .. id_range
    size_t target;     // the table grows to about this many ids, then drains
  };
  const Case cases[] = {
      {"dense ids", 3000, 2000},
      {"ids spread over 2^40", int64_t{1} << 40, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<int64_t> any_id(1, c.id_range);
    TimerIdTable table;
    std::map<int64_t, uint32_t> reference;
    std::vector<int64_t> probes;  // ids looked up after each step: stored ones and others
    uint32_t next_slot = 0;

    auto check_all = [&] {
      ASSERT_EQ(table.size(), reference.size());
      for (const auto& entry : reference) ASSERT_EQ(table.Find(entry.first), entry.second);
      for (int64_t id : probes) {
        auto it = reference.find(id);
        ASSERT_EQ(table.Find(id), it == reference.end() ? TimerIdTable::kAbsent : it->second);
      }
    };

    for (int phase = 0; phase < 2; ++phase) {
      const bool growing = phase == 0;
      for (int step = 0; step < 20000; ++step) {
        if (!growing && reference.empty()) break;
        const bool insert =
            growing ? (reference.size() < c.target && step % 3 != 2) : (step % 4 == 3);
        if (insert) {
          const int64_t id = any_id(random);
          if (reference.count(id) != 0) continue;
          table.Insert(id, next_slot);
          reference[id] = next_slot++;
        } else if (!reference.empty()) {
          // Erase a stored id (picked near a random one) or, now and then, one never stored.
          auto it = reference.lower_bound(any_id(random));
          if (it == reference.end()) it = reference.begin();
          const int64_t id = step % 5 == 0 ? -it->first : it->first;
          uint32_t slot = TimerIdTable::kAbsent;
          const bool erased = table.Erase(id, &slot);
          if (id > 0) {
            ASSERT_TRUE(erased) << "id " << id;
            ASSERT_EQ(slot, it->second);
            reference.erase(it);
            probes.push_back(id);
          } else {
            ASSERT_FALSE(erased);
          }
        }
        if (step % 1000 == 0) check_all();
      }
      check_all();
    }
    EXPECT_EQ(table.Find(0), TimerIdTable::kAbsent);
  }
}

using TimerServiceDeathTest = TimerServiceTest;

TEST_F(TimerServiceDeathTest, BadArgumentsAbortWithTheFailedCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The recording log service echoes only level-2 lines to stderr, so a match is an error line.
  const std::string handler_text =
      "abort file:src/timer_service_impl line:172 content:timer != NULL && "
      "duration > 0 && duration < 1000\\*60\\*60\\*24";
  const std::string func_text =
      "abort file:src/timer_service_impl line:160 content:cb != NULL && "
      "duration > 0 && duration < 1000\\*60\\*60\\*24";
  struct Case {
    bool function_form;
    bool null_target;
    int64_t interval;
  };
  const Case cases[] = {
      {false, true, 10}, {false, false, 0}, {false, false, -5}, {false, false, 86400000},
      {true, true, 10},  {true, false, 0},  {true, false, -5},  {true, false, 86400000},
  };
  Board board;
  std::vector<int64_t> fired;
  RecordingHandler handler(&board, &fired);
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl(Options()));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function form " << c.function_form << ", null "
                                    << c.null_target << ", interval " << c.interval);
    if (c.function_form) {
      TimerFunc func = c.null_target ? nullptr : &InvokeCallback;
      EXPECT_DEATH(timers->StartTimerFunc(func, c.interval, nullptr), func_text);
    } else {
      ITimerHandler* target = c.null_target ? nullptr : &handler;
      EXPECT_DEATH(timers->StartTimer(target, c.interval), handler_text);
    }
  }
}

}  // namespace
