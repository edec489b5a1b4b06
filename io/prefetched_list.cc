/*
 * Appends groups of descriptors to the eviction list and verifies its links. The links are slot
 * numbers, not pointers, so they stay right when the vector of slots grows.
 */
#include "io/prefetched_list.h"

size_t PrefetchedList::hold(std::span<const int> fds,
                            std::vector<Slot>& slots) {
  slots.assign(fds.size(), kNoSlot);
  size_t held = 0;
  // The furthest ahead is needed last: it goes first.
  for (size_t i = fds.size(); i-- > 0;) {
    if (fds[i] < 0) continue;
    Slot slot;
    if (freeSlots_.empty()) {
      slot = static_cast<Slot>(slots_.size());
      slots_.emplace_back();
    } else {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    }
    // Holding {7, -1, 9} in an empty list links 9, then 7: 9 is evicted first, and slots[1] stays
    // kNoSlot.
    slots_[slot] = {fds[i], last_, kNoSlot};
    if (last_ != kNoSlot) {
      slots_[last_].next = slot;
    } else {
      first_ = slot;
    }
    last_ = slot;
    slots[i] = slot;
    held++;
  }
  open_ += held;
  return held;
}

#ifdef HYPHAE_CHECK_DESCENT
void PrefetchedList::check() const {
  if (!checkedInFull(open_, checks_)) return;
  auto fail = [](const char* what) {
    invariantBroken("prefetched list", what);
  };
  size_t listed = 0;
  Slot prev = kNoSlot;
  for (Slot slot = first_; slot != kNoSlot; slot = slots_[slot].next) {
    if (slots_[slot].fd < 0) fail("a slot listed without its descriptor");
    if (slots_[slot].prev != prev) fail("the list out of step");
    prev = slot;
    if (++listed > slots_.size()) fail("the list runs in a loop");
  }
  // For an empty list prev is still kNoSlot, so last_ must be too.
  if (prev != last_) fail("the list ends elsewhere");
  if (listed != open_) fail("open is not what is listed");
}
#endif
