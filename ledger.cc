#include "ledger.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace {

// No capacity is smaller: entering a level takes its parent's descriptor
// and its own, reading a file its level's and the file's.
constexpr size_t kLeastCapacity = 2;
// A larger limit is left to others: past this many open levels, reopening
// an evicted one costs less than the memory of holding them all.
constexpr size_t kMostCapacity = 4096;
// Closes queued beyond this many are sent on their way.
constexpr size_t kClosesHeldBack = 16;

}  // namespace

Ledger::Ledger(FileSystem& fs, Batch* batch)
    : fs_(fs),
      batch_(batch),
      capacity_(
          std::clamp(fs.descriptorRoom(), kLeastCapacity, kMostCapacity)) {}

Ledger::~Ledger() {
  if (!batch_) return;
  // Nothing the batch holds may outlive the records it points at.
  batch_->send();
  while (BatchOp* op = batch_->finished(true)) onFinished(*op);
}

// ---------------------------------------------------------------------------
// Room

bool Ledger::makeRoom(int pinned) {
  return awaitCloses() || evictOne(pinned);
}

bool Ledger::evictOne(int pinned) {
  if (first_ != kNoSlot) {
    const Slot slot = first_;
    const int fd = slots_[slot].fd;
    unlink(slot);
    slots_[slot].fd = -1;
    prefetched_--;
    closeHeld(fd);
    return true;
  }
  const size_t from = firstOpenLevel();
  for (size_t i = from; i < depth_; i++) {
    Level& level = levels_[i];
    if (level.fd < 0 || level.fd == pinned) continue;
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
  if (closing_ == 0) return false;
  const size_t before = closing_;
  while (closing_ == before) {
    BatchOp* op = batch_->finished(true);
    if (!op) break;
    onFinished(*op);
  }
  queued_ = 0;  // finished() sent them
  return closing_ < before;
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
    // What has finished gives its room in the batch back.
    pump(nullptr, false);
    if (batch_->room(BatchOp::Kind::kClose) > 0) {
      if (freeCloseOps_.empty()) {
        closeOps_.emplace_back();
        freeCloseOps_.push_back(&closeOps_.back());
      }
      BatchOp& op = *freeCloseOps_.back();
      op.kind = BatchOp::Kind::kClose;
      op.fd = fd;
      if (batch_->submit(op)) {
        freeCloseOps_.pop_back();
        closing_++;
        if (++queued_ >= kClosesHeldBack) send();
        return;  // still held until it completes
      }
    }
  }
  fs_.close(fd);
  held_--;
}

// ---------------------------------------------------------------------------
// Levels

void Ledger::pushLevel(int fd, bool noteId) {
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

void Ledger::holdPrefetched(std::span<const int> fds,
                            std::vector<Slot>& slots) {
  slots.assign(fds.size(), kNoSlot);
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
    slots_[slot] = {fds[i], last_, kNoSlot};
    if (last_ != kNoSlot) {
      slots_[last_].next = slot;
    } else {
      first_ = slot;
    }
    last_ = slot;
    slots[i] = slot;
    callers_--;
    prefetched_++;
  }
  check();
}

int Ledger::takePrefetched(Slot slot) {
  const int fd = slots_[slot].fd;
  if (fd >= 0) {
    unlink(slot);
    prefetched_--;
    callers_++;
  }
  freeSlot(slot);
  check();
  return fd;
}

void Ledger::dropPrefetched(Slot slot) {
  const int fd = slots_[slot].fd;
  if (fd >= 0) {
    unlink(slot);
    prefetched_--;
    closeHeld(fd);
  }
  freeSlot(slot);
  check();
}

void Ledger::unlink(Slot slot) {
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

void Ledger::freeSlot(Slot slot) {
  slots_[slot] = {};
  freeSlots_.push_back(slot);
}

// ---------------------------------------------------------------------------
// The batch

bool Ledger::submitOpen(BatchOp& op) {
  assert(op.kind == BatchOp::Kind::kOpen);
  if (room() == 0 || !batch_->submit(op)) return false;
  held_++;
  opening_++;
  check();
  return true;
}

int Ledger::claim(BatchOp& op) {
  if (op.state != BatchOp::State::kDone || op.result < 0) return -1;
  op.state = BatchOp::State::kIdle;
  unclaimed_--;
  callers_++;
  check();
  return static_cast<int>(op.result);
}

void Ledger::send() {
  batch_->send();
  queued_ = 0;
}

void Ledger::onFinished(BatchOp& op) {
  switch (op.kind) {
    case BatchOp::Kind::kClose:
      closing_--;
      if (op.state == BatchOp::State::kLost) {
        lost_++;
      } else {
        // One that never reached the system is made here.
        if (op.state == BatchOp::State::kNotDone) fs_.close(op.fd);
        held_--;
      }
      op.state = BatchOp::State::kIdle;
      freeCloseOps_.push_back(&op);
      break;
    case BatchOp::Kind::kOpen:
      opening_--;
      if (op.state == BatchOp::State::kLost) {
        lost_++;
      } else if (op.state == BatchOp::State::kDone && op.result >= 0) {
        unclaimed_++;
      } else {
        held_--;
      }
      break;
    case BatchOp::Kind::kReadFile:
    case BatchOp::Kind::kWarm:
      // Its owner looks at its state.
      break;
  }
}

void Ledger::collect(const BatchOp* op, bool wait) {
  pump(op, wait);
  check();
}

void Ledger::pump(const BatchOp* op, bool wait) {
  while (!op || op->state == BatchOp::State::kTaken) {
    BatchOp* finished = batch_->finished(wait);
    if (!finished) {
      // A batch hands back all it took before it says it has none.
      assert(!op || op->state != BatchOp::State::kTaken);
      return;
    }
    onFinished(*finished);
  }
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
  auto fail = [](const char* what) {
    std::fprintf(stderr, "hyphae: ledger invariant broken: %s\n", what);
    std::abort();
  };
  if (capacity_ < kLeastCapacity) fail("capacity below the least");
  if (held_ > capacity_) fail("more held than the capacity");
  if (openLevels_ + prefetched_ + callers_ + opening_ + unclaimed_ + closing_ +
          lost_ !=
      held_) {
    fail("held is not the sum of its parts");
  }
  if (queued_ > closing_) fail("more closes queued than in the batch");
  if (firstOpen_ > depth_) fail("firstOpen beyond the depth");
  // Deep descents and long lists are counted in full now and then, lest
  // checking cost the square of their size.
  if ((depth_ > 512 || prefetched_ > 512) && ++checks_ % 256) return;
  size_t open = 0;
  for (size_t i = 0; i < depth_; i++) {
    if (levels_[i].fd < 0) continue;
    open++;
    if (i < firstOpen_) fail("an open level below firstOpen");
  }
  if (open != openLevels_) fail("openLevels is not the open levels");
  size_t listed = 0;
  Slot prev = kNoSlot;
  for (Slot slot = first_; slot != kNoSlot; slot = slots_[slot].next) {
    if (slots_[slot].fd < 0) fail("a prefetched slot listed without its fd");
    if (slots_[slot].prev != prev) fail("the prefetched list out of step");
    prev = slot;
    if (++listed > slots_.size()) fail("the prefetched list runs in a loop");
  }
  if (prev != last_) fail("the prefetched list ends elsewhere");
  if (listed != prefetched_) fail("prefetched is not what is listed");
}
#endif
