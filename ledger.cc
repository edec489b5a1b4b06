/*
 * Counts open descriptors against a capacity and decides which one goes when room runs out. Each
 * is counted in held_ and in one part: open levels, prefetched, callers or batch. Pushing a level,
 * taking a prefetched one or claiming an open only moves it between parts, so held_ stays put.
 * Giving one up ends in closeHeld(), where held_ drops at once or, through the batch, as closes
 * complete.
 */
#include "ledger.h"

#include <algorithm>
#include <cassert>

namespace {

// A larger limit is left to others: past this many open levels, reopening
// an evicted one costs less than the memory of holding them all.
constexpr size_t kMostCapacity = 4096;

}  // namespace

// Room for 10000 gives a capacity of 4096, room for 1 gives 2.
Ledger::Ledger(FileSystem& fs, Batch* batch)
    : fs_(fs),
      capacity_(std::clamp(fs.descriptorRoom(), kLeastCapacity, kMostCapacity)),
      batched_(fs, batch) {}

// ---------------------------------------------------------------------------
// Room

bool Ledger::makeRoom(int pinned) {
  return awaitCloses() || evictOne(pinned);
}

// True means a descriptor was given up, not that there is room yet: if its close went into the
// batch, held_ is unchanged, and the loop in open() comes back to wait for it.
bool Ledger::evictOne(int pinned) {
  if (const int fd = prefetched_.evictFirst(); fd >= 0) {
    closeHeld(fd);
    return true;
  }
  const size_t from = firstOpenLevel();
  for (size_t i = from; i < depth_; i++) {
    Level& level = levels_[i];
    if (level.fd < 0 || level.fd == pinned) continue;
    // The status needs the descriptor, so it is read before the close, and only once per level. If
    // it fails, idNoted stays false and notedId() reports nothing.
    if (level.noteId && !level.idNoted) {
      FileStatus s;
      if (status(fs_, level.fd, s) == 0) {
        level.id = s.id;
        level.idNoted = true;
      }
    }
    closeLevel(i);
    return true;
  }
  return false;
}

bool Ledger::awaitCloses() {
  size_t freed = 0;
  const bool closed = batched_.awaitCloses(freed);
  held_ -= freed;
  return closed;
}

// ---------------------------------------------------------------------------
// Closes

void Ledger::close(int fd) {
  callers_--;
  closeHeld(fd);
  check();
}

void Ledger::closeHeld(int fd) {
  if (batching()) {
    size_t freed = 0;
    const bool submitted = batched_.submitClose(fd, freed);
    // Submitting may hand back places even when it refuses this close, so they are taken off in
    // both cases.
    held_ -= freed;
    if (submitted) return;  // still held until it completes
  }
  fs_.close(fd);
  held_--;
}

// ---------------------------------------------------------------------------
// Levels

void Ledger::pushLevel(int fd, bool noteId) {
  // popLevel() keeps the entry in levels_, so a later push at that depth overwrites it whole,
  // noted identity included.
  if (depth_ == levels_.size()) levels_.emplace_back();
  levels_[depth_] = {fd, noteId, false, {}};
  depth_++;
  callers_--;
  openLevels_++;
  check();
}

void Ledger::popLevel() {
  closeLevel(depth_ - 1);
  depth_--;
  // With three closed levels firstOpen_ may be 3; left there after a pop, it would hide the next
  // level pushed at index 2 from eviction.
  firstOpen_ = std::min(firstOpen_, depth_);
  check();
}

void Ledger::reopenLevel(size_t depth, int fd) {
  Level& level = levels_[depth];
  assert(level.fd < 0);
  level.fd = fd;
  callers_--;
  openLevels_++;
  firstOpen_ = std::min(firstOpen_, depth);
  check();
}

void Ledger::closeLevel(size_t depth) {
  Level& level = levels_[depth];
  if (level.fd < 0) return;
  const int fd = level.fd;
  level.fd = -1;
  openLevels_--;
  closeHeld(fd);
  check();
}

// closeLevel() leaves firstOpen_ behind, and it catches up here. Returns depth_ when no level is
// open.
size_t Ledger::firstOpenLevel() {
  while (firstOpen_ < depth_ && levels_[firstOpen_].fd < 0) firstOpen_++;
  return firstOpen_;
}

bool Ledger::notedId(size_t depth, FileId& id) const {
  const Level& level = levels_[depth];
  if (!level.idNoted) return false;
  id = level.id;
  return true;
}

// ---------------------------------------------------------------------------
// Prefetched

int Ledger::takePrefetched(Slot slot) {
  const int fd = prefetched_.take(slot);
  if (fd >= 0) callers_++;
  check();
  return fd;
}

void Ledger::dropPrefetched(Slot slot) {
  const int fd = prefetched_.take(slot);
  if (fd >= 0) closeHeld(fd);
  check();
}

// ---------------------------------------------------------------------------
// The batch

bool Ledger::submitOpen(BatchOp& op) {
  if (room() == 0 || !batched_.submitOpen(op)) return false;
  held_++;
  check();
  return true;
}

int Ledger::claim(BatchOp& op) {
  int fd;
  if (!batched_.claim(op, fd)) return -1;
  callers_++;
  check();
  return fd;
}

void Ledger::await(std::span<BatchOp* const> ops) {
  send();
  for (BatchOp* op : ops) collect(op, true);
  // Whatever else has finished is taken back too, which gives its room
  // back to the batch.
  collect(nullptr, false);
}

#ifdef HYPHAE_CHECK_DESCENT
void Ledger::check() const {
  auto fail = [](const char* what) { invariantBroken("ledger", what); };
  if (capacity_ < kLeastCapacity) fail("capacity below the least");
  if (held_ > capacity_) fail("more held than the capacity");
  if (openLevels_ + prefetched_.open() + callers_ + batched_.held() != held_) {
    fail("held is not the sum of its parts");
  }
  if (firstOpen_ > depth_) fail("firstOpen beyond the depth");
  prefetched_.check();
  batched_.check();
  // The walk over all levels grows with the depth, so it is not made on every call.
  if (!checkedInFull(depth_, checks_)) return;
  size_t open = 0;
  for (size_t i = 0; i < depth_; i++) {
    if (levels_[i].fd < 0) continue;
    open++;
    if (i < firstOpen_) fail("an open level below firstOpen");
  }
  if (open != openLevels_) fail("openLevels is not the open levels");
}
#endif
