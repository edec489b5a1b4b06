/*
 * Opens a level's next subdirectories in one batch and parks their descriptors in ledger slots
 * until the walk asks for them. Each level's record pairs listing entries with slots and has a
 * cursor, nextAhead: hold() fills it, take() moves the cursor on, drop() gives back the rest. The
 * ledger may evict a waiting descriptor in between, so has() asks for it again each time.
 */
#include "io/prefetch.h"

#include <algorithm>

namespace {

// At most half the ring's 64 records (uring.cc). Warm, with the ring, 8,
// 32 and 128 took the same time within 1.5% on wide-2000 and nested-30000
// (alternate.py).
constexpr size_t kMostAhead = 32;

}  // namespace

Prefetch::~Prefetch() {
  for (size_t level = 0; level < directories_.size(); level++) drop(level);
}

void Prefetch::openAhead(size_t level, std::span<const uint32_t> descents) {
  const int parentFd = descent_.heldDirectory(level);
  if (!descent_.batchesWithinMount() || parentFd < 0) return;
  // Half the room stays free for what is opened meanwhile.
  const size_t count =
      std::min({descents.size(), ledger_.room() / 2, kMostAhead,
                ledger_.batch()->room(BatchOp::Kind::kOpen)});
  if (count < 2) return;
  const Listing& listing = directories_[level]->listed.listing;
  // Sized before any submit, as waiting_ points into ops_ until the batch is awaited.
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
  // A failed open stays in as -1, so that fds_ and the descents still match index by index.
  hold(level, descents.first(count), fds_);
}

void Prefetch::hold(size_t level, std::span<const uint32_t> entries,
                    std::span<const int> fds) {
  // Emptying the level first gives its old slots back and puts the cursor at 0, where the new
  // entries begin.
  drop(level);
  ledger_.holdPrefetched(fds, slots_);
  std::vector<DirectoryRecord::Ahead>& ahead = directories_[level]->ahead;
  for (size_t i = 0; i < entries.size(); i++) {
    // One that failed is opened again when it is entered, which says why.
    if (slots_[i] == Ledger::kNoSlot) continue;
    ahead.push_back({entries[i], slots_[i]});
  }
  check();
}

bool Prefetch::has(size_t level) const {
  const DirectoryRecord& directory = *directories_[level];
  // Past an evicted one, none waits.
  return directory.nextAhead < directory.ahead.size() &&
         ledger_.prefetchedFd(directory.ahead[directory.nextAhead].slot) >= 0;
}

int Prefetch::take(size_t level, uint32_t entry) {
  int fd = -1;
  // With 4, 6 and 9 waiting, asking for 6 gives up 4, returns the descriptor of 6 and leaves 9.
  // Asking for 7 gives up all three and returns -1, so entries must be asked for in the walk's
  // order.
  while (fd < 0 && has(level)) {
    DirectoryRecord& directory = *directories_[level];
    const DirectoryRecord::Ahead ahead = directory.ahead[directory.nextAhead++];
    if (ahead.entry == entry) {
      fd = ledger_.takePrefetched(ahead.slot);
    } else {
      // Passed over: it will not be asked for.
      ledger_.dropPrefetched(ahead.slot);
    }
  }
  // The level may still list evicted entries here. Their slots are kept until given back, which
  // drop() does.
  if (!has(level)) drop(level);
  check();
  return fd;
}

int Prefetch::takeNext(size_t level, uint32_t entry) {
  if (!has(level)) return -1;
  const DirectoryRecord& directory = *directories_[level];
  // Tested before take(), which would give up the entries ahead of a later match.
  if (directory.ahead[directory.nextAhead].entry != entry) return -1;
  return take(level, entry);  // the next one: none passed over
}

void Prefetch::drop(size_t level) {
  DirectoryRecord& directory = *directories_[level];
  // Entries before nextAhead gave their slots back when they were taken or passed over; doing it
  // again could free a slot that has since been given to another.
  for (size_t i = directory.nextAhead; i < directory.ahead.size(); i++) {
    ledger_.dropPrefetched(directory.ahead[i].slot);
  }
  directory.ahead.clear();
  directory.nextAhead = 0;
  check();
}

#ifdef HYPHAE_CHECK_DESCENT
void Prefetch::check() const {
  if (!checkedInFull(directories_.size(), checks_)) return;
  auto fail = [](const char* what) { invariantBroken("prefetch", what); };
  size_t open = 0;
  checkedSlots_.clear();
  for (size_t level = 0; level < directories_.size(); level++) {
    const DirectoryRecord& directory = *directories_[level];
    const std::vector<DirectoryRecord::Ahead>& ahead = directory.ahead;
    if (directory.nextAhead > ahead.size()) fail("next beyond the entries");
    if (directory.nextAhead == ahead.size()) continue;
    if (level >= descent_.depth()) fail("a level left still holds some");
    if (descent_.released(level)) fail("a released level still holds some");
    bool evicted = false;
    for (size_t i = directory.nextAhead; i < ahead.size(); i++) {
      const Ledger::Slot slot = ahead[i].slot;
      checkedSlots_.push_back(slot);
      if (ledger_.prefetchedFd(slot) < 0) {
        evicted = true;
      } else if (evicted) {
        fail("an open one after an evicted one");
      } else {
        open++;
      }
    }
  }
  // Compared over all levels together, this shows both a descriptor the records lost and one the
  // ledger did not count.
  if (open != ledger_.prefetchedHeld()) {
    fail("the ledger's prefetched are not those waiting");
  }
  // Sorting puts equal slots side by side, where adjacent_find sees them.
  std::sort(checkedSlots_.begin(), checkedSlots_.end());
  if (std::adjacent_find(checkedSlots_.begin(), checkedSlots_.end()) !=
      checkedSlots_.end()) {
    fail("a slot waiting twice");
  }
}
#endif
