// TimerIdTable: the timer service's index from timer id to the slot that holds the timer.
//
//   TimerIdTable ids;
//   ids.Insert(100, 7);
//   uint32_t slot = ids.Find(100);    // 7
//   ids.Erase(100, &slot);            // true, slot 7; Find(100) is TimerIdTable::kAbsent now
//
// An open-addressing hash table with linear probing over one array whose size is a power of
// two, kept at most half full. Eight consecutive ids share a group of neighbouring entries; the
// groups are spread by Fibonacci hashing (multiplication by 2^64/phi, the top bits taken), which
// scatters the consecutive and evenly spaced ids that a timer service hands out. Erase moves the
// later entries of the probe run back instead of leaving a tombstone, so lookups never slow down
// under a churn of insert-and-erase. The array only grows (by doubling), so once it has reached the
// largest number of ids held at once, neither Insert nor Erase allocates.
//
// Keys are positive ids; Find and Erase of a key <= 0 find nothing. Not thread-safe: the timer
// service calls it under its lock.
#ifndef ORVANE_SRC_TIMER_TIMER_ID_TABLE_H_
#define ORVANE_SRC_TIMER_TIMER_ID_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

class TimerIdTable {
 public:
  static constexpr uint32_t kAbsent = 0xffffffffu;

  size_t size() const { return count_; }

  // The slot stored for `id`, or kAbsent.
  uint32_t Find(int64_t id) const {
    if (id <= 0 || count_ == 0) return kAbsent;
    for (size_t i = Home(id);; i = (i + 1) & mask_) {
      const Entry& entry = entries_[i];
      if (entry.id == id) return entry.slot;
      if (entry.id == kEmpty) return kAbsent;
    }
  }

  // Stores `slot` for `id`, which must be positive and not stored yet.
  void Insert(int64_t id, uint32_t slot) {
    if ((count_ + 1) * 2 > entries_.size()) Grow();
    size_t i = Home(id);
    while (entries_[i].id != kEmpty) i = (i + 1) & mask_;
    entries_[i] = Entry{id, slot};
    ++count_;
  }

  // Removes `id`; true with its slot in `*slot` when it was stored.
  bool Erase(int64_t id, uint32_t* slot) {
    if (id <= 0 || count_ == 0) return false;
    size_t hole = Home(id);
    while (entries_[hole].id != id) {
      if (entries_[hole].id == kEmpty) return false;
      hole = (hole + 1) & mask_;
    }
    *slot = entries_[hole].slot;
    --count_;
    // Close the hole: an entry further along the run moves into it unless its home lies
    // (cyclically) after the hole, where a lookup starting at its home never passes the hole.
    for (size_t next = (hole + 1) & mask_; entries_[next].id != kEmpty; next = (next + 1) & mask_) {
      const size_t home = Home(entries_[next].id);
      const bool reachable_without_hole =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (reachable_without_hole) continue;
      entries_[hole] = entries_[next];
      hole = next;
    }
    entries_[hole] = Entry{};
    return true;
  }

 private:
  static constexpr int64_t kEmpty = 0;
  static constexpr size_t kInitialSize = 64;
  static constexpr unsigned kGroupBits = 3;
  static constexpr uint64_t kGroupMask = (uint64_t{1} << kGroupBits) - 1;

  struct Entry {
    int64_t id = kEmpty;
    uint32_t slot = kAbsent;
  };

  // Ids that differ only in their low kGroupBits share a group of neighbouring entries, so a
  // run of consecutive ids touches few cache lines; the groups are spread by the hash.
  size_t Home(int64_t id) const {
    const uint64_t group = static_cast<uint64_t>(id) >> kGroupBits;
    const uint64_t member = static_cast<uint64_t>(id) & kGroupMask;
    return static_cast<size_t>(((group * 0x9E3779B97F4A7C15ull) >> shift_ << kGroupBits) | member);
  }

  void Grow() {
    std::vector<Entry> old;
    old.swap(entries_);
    const size_t size = old.empty() ? kInitialSize : old.size() * 2;
    entries_.resize(size);
    mask_ = size - 1;
    shift_ = 64 + static_cast<int>(kGroupBits);
    for (size_t s = size; s > 1; s >>= 1) --shift_;
    count_ = 0;
    for (const Entry& entry : old) {
      if (entry.id != kEmpty) Insert(entry.id, entry.slot);
    }
  }

  std::vector<Entry> entries_;
  size_t count_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace orvane

#endif  // ORVANE_SRC_TIMER_TIMER_ID_TABLE_H_
