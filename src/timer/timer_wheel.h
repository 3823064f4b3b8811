// TimerWheel: the timer service's queue of scheduled calls, a hierarchical timing wheel.
//
//   TimerWheel wheel(clock());
//   wheel.Insert(clock() + 250, ticket, is_dead);       // constant time
//   TimerWheel::Entry due;
//   while (wheel.PopDue(clock(), is_dead, &due)) Fire(due.ticket);
//   Sleep(wheel.NextCheck() - clock());                 // never later than the earliest due
//
// An entry is a due time (the clock's milliseconds) and a ticket, an opaque number that the
// caller's `is_dead(ticket)` judges: a dead entry (a killed timer) is dropped wherever the wheel
// meets it, and an insert whose list ends in a dead entry takes that entry's place, so a churn of
// start-and-kill leaves nothing behind. Entries that nobody meets stay until Purge.
//
// Layout: five levels of 64 slots. Level 0 holds one millisecond per slot, level k 64^k of them;
// an entry sits on the lowest level whose slot span, aligned as the wheel's position is, holds
// its due time (the top level is a ring and takes anything further away: an entry more than a
// turn of the ring ahead comes round early and is placed again). When the position enters
// a higher slot, its entries cascade into the lower levels; a level-0 slot whose millisecond has
// come moves to the ready list. A bit per slot tells which slots hold entries, so inserting,
// advancing past empty slots and finding the next slot to look at take constant time. Each slot
// is a FIFO list, and a cascade keeps the order, so entries due at the same millisecond come out
// in the order they were inserted.
//
// Entries live in one pool that grows to the largest number held at once and is reused through
// a free list; nothing is allocated once it is warm. Not thread-safe: the timer service calls it
// under its lock.
#ifndef ORVANE_SRC_TIMER_TIMER_WHEEL_H_
#define ORVANE_SRC_TIMER_TIMER_WHEEL_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvane {

class TimerWheel {
 public:
  struct Entry {
    uint64_t due;
    uint64_t ticket;
  };

  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  // The wheel's position starts at `now`: entries due before it are due at once.
  explicit TimerWheel(uint64_t now) : base_(now) {}

  // Entries held, dead ones not yet dropped included.
  size_t size() const { return size_; }

  // Schedules `ticket` for `due`. An entry due before the wheel's position goes to the ready
  // list, in due order.
  template <class IsDead>
  void Insert(uint64_t due, uint64_t ticket, const IsDead& is_dead) {
    if (due < base_) {
      InsertReady(due, ticket);
      return;
    }
    const unsigned level = LevelOf(due);
    const unsigned index = SlotOf(due, level);
    List& list = slots_[level][index];
    if (list.tail != kNil && is_dead(nodes_[list.tail].ticket)) {
      nodes_[list.tail].due = due;
      nodes_[list.tail].ticket = ticket;
      if (due < list.min_due) list.min_due = due;
      return;
    }
    Append(&list, NewNode(due, ticket));
    occupied_[level] |= uint64_t{1} << index;
  }

  // Moves the position past `now` and takes the earliest live entry due at or before `now` into
  // `*entry`; false when none is due. Dead entries met on the way are dropped. A clock that went
  // back (a 32-bit tick count wrapping round) makes every entry due at once, in due order, and
  // the wheel goes on from `now`.
  template <class IsDead>
  bool PopDue(uint64_t now, const IsDead& is_dead, Entry* entry) {
    if (now != kNever && now + 1 >= base_) {
      Advance(now + 1, is_dead);
    } else if (now != kNever) {
      Advance(kNever, is_dead);
      base_ = now + 1;
    }
    while (ready_.head != kNil) {
      const uint32_t node = ready_.head;
      ready_.head = nodes_[node].next;
      if (ready_.head == kNil) ready_.tail = kNil;
      const Entry popped{nodes_[node].due, nodes_[node].ticket};
      FreeNode(node);
      if (is_dead(popped.ticket)) continue;
      *entry = popped;
      return true;
    }
    return false;
  }

  // The time to look again: the earliest due time held (a killed entry's included), or, when
  // the earliest entries are more than a turn of the top ring ahead, the end of the top slot
  // they wait in. Never later than the earliest live entry; kNever when empty.
  uint64_t NextCheck() const {
    if (ready_.head != kNil) return nodes_[ready_.head].due;
    for (unsigned level = 0; level < kTop; ++level) {
      if (occupied_[level] != 0) return slots_[level][FirstSlot(level)].min_due;
    }
    if (occupied_[kTop] == 0) return kNever;
    // A top slot may hold entries a whole turn (or more) ahead, due after those of later slots;
    // its own span ends before any entry of a later slot is due.
    const uint64_t end = SlotStart(kTop) + (uint64_t{1} << kTopShift);
    const uint64_t earliest = slots_[kTop][FirstSlot(kTop)].min_due;
    return earliest < end ? earliest : end;
  }

  // Drops every dead entry.
  template <class IsDead>
  void Purge(const IsDead& is_dead) {
    PurgeList(&ready_, is_dead);
    for (unsigned level = 0; level < kLevels; ++level) {
      for (unsigned index = 0; index < kSlots; ++index) {
        List& list = slots_[level][index];
        if (list.head == kNil) continue;
        PurgeList(&list, is_dead);
        if (list.head == kNil) occupied_[level] &= ~(uint64_t{1} << index);
      }
    }
  }

 private:
  static constexpr unsigned kBits = 6;
  static constexpr unsigned kSlots = 1u << kBits;
  static constexpr unsigned kLevels = 5;
  static constexpr unsigned kTop = kLevels - 1;
  static constexpr unsigned kTopShift = kTop * kBits;
  static constexpr uint32_t kNil = 0xffffffffu;

  struct Node {
    uint64_t due;
    uint64_t ticket;
    uint32_t next;
  };
  struct List {
    uint32_t head = kNil;
    uint32_t tail = kNil;
    uint64_t min_due = kNever;  // of the entries in it, or earlier (after a takeover)
  };

  static unsigned HighestBit(uint64_t x) { return 63u - static_cast<unsigned>(__builtin_clzll(x)); }

  // The lowest level whose slot, aligned with the position, holds `due` (>= base_).
  unsigned LevelOf(uint64_t due) const {
    const uint64_t differing = due ^ base_;
    if (differing < kSlots) return 0;
    const unsigned level = HighestBit(differing) / kBits;
    return level < kTop ? level : kTop;
  }

  static unsigned SlotOf(uint64_t due, unsigned level) {
    return static_cast<unsigned>(due >> (level * kBits)) & (kSlots - 1);
  }

  // How many slots after the position's own slot the earliest occupied slot of the top ring
  // lies (1 .. 64, the own slot counting as a whole turn ahead); its bitmap is not empty.
  unsigned TopSlotsAhead() const {
    const uint64_t bits = occupied_[kTop];
    const unsigned own = static_cast<unsigned>(base_ >> kTopShift) & (kSlots - 1);
    const unsigned turn = (own + 1) & (kSlots - 1);
    const uint64_t rotated = turn == 0 ? bits : (bits >> turn) | (bits << (kSlots - turn));
    return static_cast<unsigned>(__builtin_ctzll(rotated)) + 1;
  }

  // The earliest occupied slot of `level`, whose bitmap is not empty.
  unsigned FirstSlot(unsigned level) const {
    if (level == kTop) {
      return static_cast<unsigned>((base_ >> kTopShift) + TopSlotsAhead()) & (kSlots - 1);
    }
    return static_cast<unsigned>(__builtin_ctzll(occupied_[level]));
  }

  // Start of the earliest occupied slot of `level`, whose bitmap is not empty. Below the top,
  // every occupied slot lies after the position's own slot in the same span. The top is a ring:
  // its occupied slots lie after the position's slot going round, which is never after the due
  // time of an entry in them.
  uint64_t SlotStart(unsigned level) const {
    if (level == kTop) return ((base_ >> kTopShift) + TopSlotsAhead()) << kTopShift;
    const unsigned span_shift = (level + 1) * kBits;
    const uint64_t first = FirstSlot(level);
    return (base_ >> span_shift << span_shift) | (first << (level * kBits));
  }

  // Moves the position to `target`: level-0 slots before it go to the ready list, slots above
  // that start at or before it cascade.
  template <class IsDead>
  void Advance(uint64_t target, const IsDead& is_dead) {
    for (;;) {
      unsigned level = 0;
      while (level < kLevels && occupied_[level] == 0) ++level;
      if (level == kLevels) break;
      const uint64_t start = SlotStart(level);
      if (level == 0 ? start >= target : start > target) break;
      if (start > base_) base_ = start;
      const unsigned index = SlotOf(start, level);
      List list = slots_[level][index];
      slots_[level][index] = List();
      occupied_[level] &= ~(uint64_t{1} << index);
      if (level == 0) {
        AppendList(&ready_, list);
        base_ = start + 1;
        continue;
      }
      for (uint32_t node = list.head; node != kNil;) {
        const uint32_t next = nodes_[node].next;
        if (is_dead(nodes_[node].ticket)) {
          FreeNode(node);
        } else {
          Place(node);
        }
        node = next;
      }
    }
    if (target > base_) base_ = target;
  }

  // Puts a node that is on no list onto the slot (or the ready list) its due time belongs to.
  void Place(uint32_t node) {
    const uint64_t due = nodes_[node].due;
    nodes_[node].next = kNil;
    if (due < base_) {
      InsertReadyNode(node);
      return;
    }
    const unsigned level = LevelOf(due);
    const unsigned index = SlotOf(due, level);
    Append(&slots_[level][index], node);
    occupied_[level] |= uint64_t{1} << index;
  }

  void InsertReady(uint64_t due, uint64_t ticket) { InsertReadyNode(NewNode(due, ticket)); }

  // Keeps the ready list in due order, a node after those due at the same time.
  void InsertReadyNode(uint32_t node) {
    const uint64_t due = nodes_[node].due;
    if (ready_.head == kNil || nodes_[ready_.tail].due <= due) {
      Append(&ready_, node);
      return;
    }
    uint32_t* link = &ready_.head;
    while (nodes_[*link].due <= due) link = &nodes_[*link].next;
    nodes_[node].next = *link;
    *link = node;
  }

  void Append(List* list, uint32_t node) {
    if (nodes_[node].due < list->min_due) list->min_due = nodes_[node].due;
    if (list->tail == kNil) {
      list->head = node;
    } else {
      nodes_[list->tail].next = node;
    }
    list->tail = node;
  }

  // Moves the nodes of `from` behind those of `to`.
  void AppendList(List* to, const List& from) {
    if (from.head == kNil) return;
    if (to->tail == kNil) {
      to->head = from.head;
    } else {
      nodes_[to->tail].next = from.head;
    }
    to->tail = from.tail;
  }

  template <class IsDead>
  void PurgeList(List* list, const IsDead& is_dead) {
    List kept;
    for (uint32_t node = list->head; node != kNil;) {
      const uint32_t next = nodes_[node].next;
      if (is_dead(nodes_[node].ticket)) {
        FreeNode(node);
      } else {
        nodes_[node].next = kNil;
        Append(&kept, node);
      }
      node = next;
    }
    *list = kept;
  }

  // A node on no list yet.
  uint32_t NewNode(uint64_t due, uint64_t ticket) {
    ++size_;
    uint32_t node;
    if (free_ != kNil) {
      node = free_;
      free_ = nodes_[node].next;
    } else {
      node = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[node] = Node{due, ticket, kNil};
    return node;
  }

  // Puts a node that the caller has unlinked onto the free list.
  void FreeNode(uint32_t node) {
    --size_;
    nodes_[node].next = free_;
    free_ = node;
  }

  // Every entry due before base_ is on the ready list; all others are in the slots.
  uint64_t base_;
  size_t size_ = 0;  // nodes not on the free list
  List ready_;
  uint64_t occupied_[kLevels] = {};
  List slots_[kLevels][kSlots];
  std::vector<Node> nodes_;
  uint32_t free_ = kNil;
};

}  // namespace orvane

#endif  // ORVANE_SRC_TIMER_TIMER_WHEEL_H_
