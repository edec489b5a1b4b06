#include "io/ledger.h"

#include <algorithm>

namespace {

// A larger limit is left to others: past this many open levels, reopening
// an evicted one costs less than the memory of holding them all. Measured
// warm, with the ring, on a chain of 6,000 hyphae one in another (every
// level needed again after its descent): 0.276 s at 4,096 (1,911 levels
// opened again), 0.292 s at 1,024 (4,983), 0.271 s at 16,384 (none).
constexpr size_t kMostCapacity = 4096;

}  // namespace

Ledger::Ledger(FileSystem& fs, Batch* batch)
    : fs_(fs),
      capacity_(std::clamp(fs.descriptorRoom(), kLeastCapacity, kMostCapacity)),
      batched_(fs, batch) {}

// ---------------------------------------------------------------------------
// Room

bool Ledger::makeRoom() {
  while (held() >= capacity_) {
    if (!batched_.awaitCloses() && !evictPrefetched()) return false;
  }
  return true;
}

bool Ledger::refused() {
  // Closes under way free descriptors the system still counts.
  if (batched_.awaitCloses()) return true;
  // The process or the system holds more than the capacity allowed for.
  capacity_ = std::max(held(), kLeastCapacity);
  return evictPrefetched();
}

bool Ledger::evictPrefetched() {
  const int fd = prefetched_.first();
  if (fd < 0) return false;
  closeHeld(fd);
  prefetched_.evictFirst();
  return true;
}

// ---------------------------------------------------------------------------
// Closes

void Ledger::close(int fd) {
  closeHeld(fd);
  callers_--;
  check();
}

void Ledger::closeHeld(int fd) {
  // One handed to the batch is still held until it completes.
  if (batching() && batched_.submitClose(fd)) return;
  fs_.close(fd);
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
  if (const int fd = prefetched_.fd(slot); fd >= 0) closeHeld(fd);
  prefetched_.take(slot);
  check();
}

// ---------------------------------------------------------------------------
// The batch

bool Ledger::submitOpen(BatchOp& op) {
  if (room() == 0 || !batched_.submitOpen(op)) return false;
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
  // A part that gave back more than it held shows here, wrapped round.
  if (callers_ > capacity_ || prefetched_.open() > capacity_ ||
      batched_.held() > capacity_) {
    fail("a part holds more than the capacity");
  }
  if (held() > capacity_) fail("more held than the capacity");
  prefetched_.check();
  batched_.check();
}
#endif
