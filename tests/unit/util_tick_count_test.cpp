// The millisecond tick: its unit, and that it never goes back, also across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zvt/tick_count.h"

namespace {

TEST(TickCountTest, AdvancesInMilliseconds) {
  const uint64_t before = zvt::GetTickCountMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t after = zvt::GetTickCountMs();
  // Windows' tick moves in steps of up to about 16 ms; the upper bound only catches a wrong
  // unit (microseconds would be 1000 times the sleep).
  EXPECT_GE(after - before, 200u - 20u);
  EXPECT_LT(after - before, 20000u);
}

TEST(TickCountTest, NeverGoesBackOnAnyThread) {
  // The threads start together, so their first calls run at the same time.
  std::atomic<bool> go{false};
  std::atomic<int> backwards{0};
  std::atomic<uint64_t> latest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      uint64_t previous = 0;
      for (int i = 0; i < 20000; ++i) {
        const uint64_t now = zvt::GetTickCountMs();
        if (now < previous) backwards.fetch_add(1);
        previous = now;
      }
      uint64_t seen = latest.load();
      while (previous > seen && !latest.compare_exchange_weak(seen, previous)) {
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(backwards.load(), 0);
  // A reading after every thread has ended is no earlier than anything they saw.
  EXPECT_GE(zvt::GetTickCountMs(), latest.load());
  EXPECT_GT(latest.load(), 0u);
}

}  // namespace
