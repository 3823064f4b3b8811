#include "timer_wheel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

using namespace orvane;  // the program under test

namespace {

constexpr uint64_t kDayMs = 24ull * 60 * 60 * 1000;

// Tickets in this set are dead (killed timers).
struct DeadSet {
  const std::set<uint64_t>* dead;
  bool operator()(uint64_t ticket) const { return dead->count(ticket) != 0; }
};

// Pops everything due at `now`.
std::vector<TimerWheel::Entry> PopAll(TimerWheel* wheel, uint64_t now, const DeadSet& dead) {
  std::vector<TimerWheel::Entry> popped;
  TimerWheel::Entry entry{};
  while (wheel->PopDue(now, dead, &entry)) popped.push_back(entry);
  return popped;
}

// Against a reference ordered by (due, insertion), with dues across every level, far beyond the
// top ring's reach and before the position, kills, and the clock moving in steps of every size.
// Each entry must come out exactly at the first clock reading at or after its due time, in
// (due, insertion) order, and NextCheck must never lie after the earliest live due time.
TEST(TimerWheelTest, PopsEveryLiveEntryAtItsDueTimeInOrder) {
  struct Case {
    const char* name;
    uint64_t start;           // the clock when the wheel is made
    uint64_t max_delay;       // dues are drawn up to this far ahead
    uint64_t max_step;        // the clock moves by 1 .. max_step per round
    bool step_to_next_check;  // or moves to NextCheck when that is nearer
  };
  const Case cases[] = {
      {"short timers, 1 ms steps", 1000000, 300, 1, false},
      {"level boundaries, small steps", (1ull << 30) - 5000, 70000, 7, false},
      {"up to a day, big steps", 123456789, kDayMs, 3000000, false},
      {"up to a day, woken at each check", 5, kDayMs, kDayMs, true},
      {"far beyond the top ring", 987654321, 40 * kDayMs, 20 * kDayMs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(777);
    TimerWheel wheel(c.start);
    std::set<uint64_t> dead;
    const DeadSet is_dead{&dead};
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> reference;  // (due, seq) -> ticket
    uint64_t now = c.start;
    uint64_t seq = 0;
    uint64_t next_ticket = 1;
    for (int round = 0; round < 3000; ++round) {
      // A few inserts; now and then one due before the position (a late reading of the clock).
      for (int i = static_cast<int>(random() % 4); i > 0; --i) {
        uint64_t due = now + 1 + random() % c.max_delay;
        if (random() % 50 == 0) due = now - random() % 3;
        const uint64_t ticket = next_ticket++;
        wheel.Insert(due, ticket, is_dead);
        reference[{due, seq++}] = ticket;
      }
      // A kill now and then.
      if (!reference.empty() && random() % 3 == 0) {
        auto it = reference.begin();
        std::advance(it, static_cast<long>(random() % reference.size()));
        dead.insert(it->second);
        reference.erase(it);
      }
      const uint64_t check = wheel.NextCheck();
      if (!reference.empty()) {
        ASSERT_LE(check, reference.begin()->first.first) << "round " << round;
      }
      uint64_t step = 1 + random() % c.max_step;
      if (c.step_to_next_check && check != TimerWheel::kNever && check > now) {
        step = std::min(step, check - now);
      }
      now += step;
      std::vector<uint64_t> expected;
      while (!reference.empty() && reference.begin()->first.first <= now) {
        expected.push_back(reference.begin()->second);
        reference.erase(reference.begin());
      }
      std::vector<uint64_t> got;
      for (const TimerWheel::Entry& entry : PopAll(&wheel, now, is_dead)) {
        got.push_back(entry.ticket);
      }
      ASSERT_EQ(got, expected) << "round " << round << ", now " << now;
      if (!reference.empty()) {
        ASSERT_GT(wheel.NextCheck(), now) << "round " << round;
      }
    }
    // Everything left comes out once its time has come.
    std::vector<uint64_t> expected;
    for (const auto& item : reference) expected.push_back(item.second);
    std::vector<uint64_t> got;
    for (const TimerWheel::Entry& entry : PopAll(&wheel, now + 50 * kDayMs, is_dead)) {
      got.push_back(entry.ticket);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(wheel.size(), 0u);
    EXPECT_EQ(wheel.NextCheck(), TimerWheel::kNever);
  }
}

// The thread sleeps until NextCheck: it names the earliest due time itself, not the start of the
// slot that holds it, so a lone timer on a high level costs one wake-up, not one per level.
TEST(TimerWheelTest, NextCheckIsTheEarliestDueTimeOnEveryLevel) {
  std::set<uint64_t> dead;
  const DeadSet is_dead{&dead};
  const uint64_t start = 5000000;
  const uint64_t delays[] = {1, 63, 64, 5000, 300000, 20000000, kDayMs - 1};
  for (uint64_t delay : delays) {
    SCOPED_TRACE(delay);
    TimerWheel wheel(start);
    wheel.Insert(start + delay + 7, 2, is_dead);
    wheel.Insert(start + delay, 1, is_dead);  // the earlier one second, in the same slot or not
    EXPECT_EQ(wheel.NextCheck(), start + delay);
    // Looking at the wheel in between moves nothing earlier than it is due.
    EXPECT_TRUE(PopAll(&wheel, start + delay / 2, is_dead).empty());
    EXPECT_EQ(wheel.NextCheck(), start + delay);
    EXPECT_EQ(PopAll(&wheel, start + delay, is_dead).size(), 1u);
    EXPECT_EQ(wheel.NextCheck(), start + delay + 7);
  }
  // Beyond a turn of the top ring (about 12 days), the check comes earlier, never later.
  TimerWheel wheel(start);
  wheel.Insert(start + 40 * kDayMs, 1, is_dead);
  EXPECT_LE(wheel.NextCheck(), start + 40 * kDayMs);
}

// A 32-bit tick count wraps round after 49.7 days: every entry queued before becomes due at once,
// in due order, and entries inserted after the wrap run on the new count.
TEST(TimerWheelTest, ClockThatWentBackMakesEverythingQueuedDue) {
  std::set<uint64_t> dead;
  const DeadSet is_dead{&dead};
  const uint64_t before_wrap = 0xFFFFFFFFull - 1000;
  TimerWheel wheel(before_wrap);
  wheel.Insert(before_wrap + 5000000, 3, is_dead);
  wheel.Insert(before_wrap + 500, 1, is_dead);
  wheel.Insert(before_wrap + 70000, 2, is_dead);
  EXPECT_TRUE(PopAll(&wheel, before_wrap + 100, is_dead).empty());

  const uint64_t after_wrap = 200;
  std::vector<uint64_t> got;
  for (const TimerWheel::Entry& entry : PopAll(&wheel, after_wrap, is_dead)) {
    got.push_back(entry.ticket);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3}));
  wheel.Insert(after_wrap + 100, 4, is_dead);
  EXPECT_EQ(wheel.NextCheck(), after_wrap + 100);
  EXPECT_TRUE(PopAll(&wheel, after_wrap + 99, is_dead).empty());
  EXPECT_EQ(PopAll(&wheel, after_wrap + 100, is_dead).size(), 1u);
}

// Entries due at the same millisecond, inserted while the position moves, land on different
// levels and meet in one slot through cascades: they come out in insertion order.
TEST(TimerWheelTest, SameDueTimeKeepsInsertionOrderAcrossCascades) {
  std::set<uint64_t> dead;
  const DeadSet is_dead{&dead};
  const uint64_t start = 1000000;
  const uint64_t due = start + 300000;  // three levels up from the start
  TimerWheel wheel(start);
  std::vector<uint64_t> inserted;
  uint64_t ticket = 1;
  for (uint64_t now = start; now < due; now += 997) {
    ASSERT_TRUE(PopAll(&wheel, now, is_dead).empty());
    wheel.Insert(due, ticket, is_dead);
    inserted.push_back(ticket++);
  }
  std::vector<uint64_t> got;
  for (const TimerWheel::Entry& entry : PopAll(&wheel, due, is_dead)) {
    EXPECT_EQ(entry.due, due);
    got.push_back(entry.ticket);
  }
  EXPECT_EQ(got, inserted);
}

// Killed entries are dropped where the wheel meets them: in a slot that cascades, long before
// their due time; a purge drops the rest; an insert takes the place of a killed entry at the end
// of its slot, so a churn of start-and-kill does not grow the wheel.
TEST(TimerWheelTest, KilledEntriesAreDroppedAtCascadeByPurgeAndByTheNextInsert) {
  std::set<uint64_t> dead;
  const DeadSet is_dead{&dead};
  const uint64_t start = 0;
  TimerWheel wheel(start);
  // Ten entries in one level-2 slot (4096 ms wide), due 10,000 .. 10,009; every other one killed.
  for (uint64_t i = 0; i < 10; ++i) wheel.Insert(10000 + i, 100 + i, is_dead);
  for (uint64_t i = 0; i < 10; i += 2) dead.insert(100 + i);
  ASSERT_EQ(wheel.size(), 10u);
  EXPECT_EQ(wheel.NextCheck(), 10000u);  // a killed entry's due time, which is harmless
  // The slot starts at 8192: reaching it cascades the slot and drops the killed five.
  EXPECT_TRUE(PopAll(&wheel, 8192, is_dead).empty());
  EXPECT_EQ(wheel.size(), 5u);
  std::vector<uint64_t> got;
  for (const TimerWheel::Entry& entry : PopAll(&wheel, 10009, is_dead)) got.push_back(entry.ticket);
  EXPECT_EQ(got, (std::vector<uint64_t>{101, 103, 105, 107, 109}));

  // Churn: each start lands after the killed entry before it and takes its place.
  uint64_t ticket = 1000;
  for (int i = 0; i < 1000; ++i) {
    wheel.Insert(kDayMs, ticket, is_dead);
    dead.insert(ticket++);
  }
  EXPECT_EQ(wheel.size(), 1u);

  // Killed entries in the middle of slots stay until a purge.
  for (uint64_t i = 0; i < 100; ++i) wheel.Insert(20000 + i * 1000, 5000 + i, is_dead);
  for (uint64_t i = 0; i < 100; i += 3) dead.insert(5000 + i);
  EXPECT_EQ(wheel.size(), 101u);
  wheel.Purge(is_dead);
  EXPECT_EQ(wheel.size(), 66u);
  got.clear();
  for (const TimerWheel::Entry& entry : PopAll(&wheel, 2 * kDayMs, is_dead)) {
    got.push_back(entry.ticket);
  }
  EXPECT_EQ(got.size(), 66u);
  for (uint64_t ticket_seen : got) EXPECT_EQ(dead.count(ticket_seen), 0u);
}

}  // namespace
