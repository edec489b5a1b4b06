#ifndef HYPHAE_PREFETCHED_LIST_H_
#define HYPHAE_PREFETCHED_LIST_H_

// The descriptors opened ahead (prefetched) that the ledger holds, each in a
// slot its holder names it by, the open ones linked in the order they are
// evicted: the groups in the order they were held, each from its last (the
// furthest ahead, needed last). It only keeps the order: the ledger counts
// the descriptors and closes what it evicts.
//
// Invariant, checked by check() in the checked build:
// - The list runs from first_ to last_ through every slot that has a
//   descriptor, once each, with its links agreeing both ways, and through
//   nothing else; `open_` is its length.
// - A slot whose descriptor was evicted is kept, with none, until its
//   holder takes it; a slot taken is free for the next group.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/checked.h"

class PrefetchedList {
 public:
  using Slot = uint32_t;
  static constexpr Slot kNoSlot = UINT32_MAX;

  // The slots with a descriptor.
  size_t open() const { return open_; }
  // Holds the descriptors `fds` as one group, after every group held
  // before: `slots[i]` that of `fds[i]`, kNoSlot where fds[i] < 0. How many
  // it holds.
  size_t hold(std::span<const int> fds, std::vector<Slot>& slots);
  // The descriptor of `slot`, -1 once evicted.
  int fd(Slot slot) const { return slots_[slot].fd; }
  // The descriptor of `slot` (or -1 once evicted), no longer listed; the
  // slot is free.
  int take(Slot slot) {
    const int fd = slots_[slot].fd;
    if (fd >= 0) {
      unlink(slot);
      open_--;
    }
    slots_[slot] = {};
    freeSlots_.push_back(slot);
    return fd;
  }
  // The descriptor to evict first; -1 when none is listed.
  int first() const { return first_ == kNoSlot ? -1 : slots_[first_].fd; }
  // The descriptor to evict first, no longer listed, its slot kept without
  // it for its holder to take; -1 when none is listed.
  int evictFirst() {
    if (first_ == kNoSlot) return -1;
    const Slot slot = first_;
    const int fd = slots_[slot].fd;
    unlink(slot);
    slots_[slot].fd = -1;
    open_--;
    return fd;
  }
  // Aborts when the invariant is broken; nothing at all where unchecked.
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

 private:
  // A slot, linked in the order of eviction while it has a descriptor.
  struct Entry {
    int fd = -1;
    Slot prev = kNoSlot;
    Slot next = kNoSlot;
  };

  void unlink(Slot slot) {
    Entry& entry = slots_[slot];
    if (entry.prev != kNoSlot) {
      slots_[entry.prev].next = entry.next;
    } else {
      first_ = entry.next;
    }
    if (entry.next != kNoSlot) {
      slots_[entry.next].prev = entry.prev;
    } else {
      last_ = entry.prev;
    }
    entry.prev = entry.next = kNoSlot;
  }

  std::vector<Entry> slots_;
  std::vector<Slot> freeSlots_;
  Slot first_ = kNoSlot;  // evicted first
  Slot last_ = kNoSlot;
  size_t open_ = 0;
#ifdef HYPHAE_CHECK_DESCENT
  mutable size_t checks_ = 0;
#endif
};

#endif  // HYPHAE_PREFETCHED_LIST_H_
