/*
 * Opens subdirectories in a batch before they are entered and hands out their descriptors in the
 * same order. Each level keeps pairs of entry index and ledger slot, with next marking the first
 * not yet consumed: openAhead fills them through hold, take and takeNext consume them, and drop
 * gives back the rest. The ledger can evict a waiting descriptor, so each slot is asked for its
 * descriptor anew.
 */
#include "prefetch.h"

#include <algorithm>

namespace {

constexpr size_t kMostAhead = 32;

}  // namespace

Prefetch::~Prefetch() {
  for (size_t level = 0; level < ahead_.size(); level++) drop(level);
}

void Prefetch::openAhead(size_t level, const Listing& listing,
                         std::span<const uint32_t> descents) {
  const int parentFd = descent_.heldDirectory(level);
  if (!descent_.batchesWithinMount() || parentFd < 0) return;
  // Half the room stays free for what is opened meanwhile.
  const size_t count =
      std::min({descents.size(), ledger_.room() / 2, kMostAhead,
                ledger_.batch()->room(BatchOp::Kind::kOpen)});
  // With 100 descents and a ledger room of 20, count is at most 10; with a room of 3 it is 1, and
  // nothing is opened ahead.
  if (count < 2) return;
  ops_.resize(count);
  waiting_.clear();
  for (size_t i = 0; i < count; i++) {
    const DirEntry& entry = listing.entries[descents[i]];
    submitSubdirectoryOpen(ledger_, ops_[i], parentFd, listing.cName(entry),
                           waiting_);
  }
  ledger_.await(waiting_);
  fds_.assign(count, -1);
  for (size_t i = 0; i < count; i++) {
    fds_[i] = ledger_.claim(ops_[i]);
    ops_[i].state = BatchOp::State::kIdle;
  }
  hold(level, descents.first(count), fds_);
}

void Prefetch::hold(size_t level, std::span<const uint32_t> entries,
                    std::span<const int> fds) {
  if (ahead_.size() <= level) ahead_.resize(level + 1);
  // Gives back what an earlier batch left on this level and resets next to 0, so that the pairs
  // appended below start at the front.
  drop(level);
  ledger_.holdPrefetched(fds, slots_);
  Ahead& ahead = ahead_[level];
  for (size_t i = 0; i < entries.size(); i++) {
    // One that failed is opened again when it is entered, which says why.
    if (slots_[i] == Ledger::kNoSlot) continue;
    ahead.entries.emplace_back(entries[i], slots_[i]);
  }
  check();
}

bool Prefetch::has(size_t level) const {
  if (level >= ahead_.size()) return false;
  const Ahead& ahead = ahead_[level];
  // Past an evicted one, none waits.
  return ahead.next < ahead.entries.size() &&
         ledger_.prefetchedFd(ahead.entries[ahead.next].second) >= 0;
}

// Consumes entries up to the one asked for. With 3, 5 and 8 waiting, asking for 5 drops 3, returns
// the descriptor of 5 and leaves 8; asking for 9 drops all three and returns -1.
int Prefetch::take(size_t level, uint32_t entry) {
  int fd = -1;
  while (fd < 0 && has(level)) {
    Ahead& ahead = ahead_[level];
    auto& [aheadEntry, slot] = ahead.entries[ahead.next++];
    if (aheadEntry == entry) {
      fd = ledger_.takePrefetched(slot);
    } else {
      ledger_.dropPrefetched(slot);  // passed over: it will not be asked for
    }
  }
  // The next one may be evicted rather than absent; dropping the level then gives back the evicted
  // slots too.
  if (!has(level)) drop(level);
  check();
  return fd;
}

// Unlike take, a mismatch costs nothing: with 5 next, asking for 3 returns -1 and 5 stays waiting.
int Prefetch::takeNext(size_t level, uint32_t entry) {
  if (!has(level)) return -1;
  const Ahead& ahead = ahead_[level];
  if (ahead.entries[ahead.next].first != entry) return -1;
  return take(level, entry);  // the next one: none passed over
}

void Prefetch::drop(size_t level) {
  if (level >= ahead_.size()) return;
  Ahead& ahead = ahead_[level];
  // Slots before next were already taken or dropped, so only the rest are given back.
  for (size_t i = ahead.next; i < ahead.entries.size(); i++) {
    ledger_.dropPrefetched(ahead.entries[i].second);
  }
  ahead.entries.clear();
  ahead.next = 0;
  check();
}

#ifdef HYPHAE_CHECK_DESCENT
void Prefetch::check() const {
  if (!checkedInFull(ahead_.size(), checks_)) return;
  auto fail = [](const char* what) { invariantBroken("prefetch", what); };
  size_t open = 0;
  checkedSlots_.clear();
  for (size_t level = 0; level < ahead_.size(); level++) {
    const Ahead& ahead = ahead_[level];
    if (ahead.next > ahead.entries.size()) fail("next beyond the entries");
    if (ahead.next == ahead.entries.size()) continue;
    if (level >= descent_.depth()) fail("a level left still holds some");
    if (descent_.released(level)) fail("a released level still holds some");
    bool evicted = false;
    for (size_t i = ahead.next; i < ahead.entries.size(); i++) {
      const Ledger::Slot slot = ahead.entries[i].second;
      checkedSlots_.push_back(slot);
      if (ledger_.prefetchedFd(slot) < 0) {
        // Evictions must form a tail, which lets has judge a level by its next entry alone.
        evicted = true;
      } else if (evicted) {
        fail("an open one after an evicted one");
      } else {
        open++;
      }
    }
  }
  if (open != ledger_.prefetchedHeld()) {
    fail("the ledger's prefetched are not those waiting");
  }
  std::sort(checkedSlots_.begin(), checkedSlots_.end());
  if (std::adjacent_find(checkedSlots_.begin(), checkedSlots_.end()) !=
      checkedSlots_.end()) {
    fail("a slot waiting twice");
  }
}
#endif
