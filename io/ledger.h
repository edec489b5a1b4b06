#ifndef HYPHAE_LEDGER_H_
#define HYPHAE_LEDGER_H_

// Every descriptor the scan holds, in one count against one capacity.
//
// The capacity is taken from the process's limit at the start. Whoever
// opens asks the ledger for room first; every descriptor given up goes back
// through it, closed at once or through the batch. A close handed to the
// batch keeps its place in the count until it completes: room comes back
// with its completion only. An open handed to the batch counts from its
// submission. When the ledger is full it makes room out of what it holds
// itself: it first waits for closes under way, then evicts the descriptors
// held only for speed, opened ahead (prefetched), in the order of their
// list (prefetched_list.h): the groups in the order they were held, each
// from its last; a group held later belongs to a level no nearer the root.
// When neither is left it says so, and its caller gives up one of its own
// and asks again: the descent evicts its levels, nearest the root first
// (descent.h). An evicted prefetched descriptor is gone; its holder learns
// so by asking (prefetchedFd). The ledger never calls anyone back.
//
// The ledger counts and closes. What it holds is not a count of its own
// but the sum of the parts that hold descriptors: the callers', counted
// here, the prefetched list, which keeps the order of what was opened
// ahead, and the batch's descriptors (batch_descriptors.h), counted apart.
// Neither part calls back into the ledger.
//
// Invariant, checked after every operation in the checked build:
//   held = the callers' (handed out by open() or claim(), until close():
//          the descent's levels among them) + open prefetched + those the
//          batch holds (opens in it, opens it finished and nobody claimed,
//          closes in it, and those lost)
// - `held` stays within the capacity, which is at least 2: a directory and
//   what is opened from it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/checked.h"
#include "io/batch_descriptors.h"
#include "io/prefetched_list.h"
#include "sys/fs.h"

class Ledger {
 public:
  using Slot = PrefetchedList::Slot;
  static constexpr Slot kNoSlot = PrefetchedList::kNoSlot;
  // No capacity is smaller: entering a level takes its parent's descriptor
  // and its own, reading a file its level's and the file's.
  static constexpr size_t kLeastCapacity = 2;

  // Without a batch, every descriptor is closed at once.
  explicit Ledger(FileSystem& fs, Batch* batch = nullptr);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  size_t capacity() const { return capacity_; }
  size_t held() const {
    return callers_ + prefetched_.open() + batched_.held();
  }
  size_t room() const {
    const size_t held = this->held();
    return capacity_ > held ? capacity_ - held : 0;
  }
  // The descriptors handed out to callers, and those opened ahead and
  // still open: what the parts' own checks count against.
  size_t callersHeld() const { return callers_; }
  size_t prefetchedHeld() const { return prefetched_.open(); }

  // Makes room for one descriptor more out of what it holds itself: waits
  // for a close under way, else evicts what was opened ahead, until there
  // is room. False when it is full and neither is left: the caller gives
  // up a descriptor of its own and asks again.
  bool makeRoom();
  // Runs `open`, a call that opens one descriptor (or returns -errno), where
  // makeRoom() made room. The descriptor is the caller's until close().
  template <class Open>
  int open(Open open) {
    const int fd = open();
    if (fd >= 0) {
      callers_++;
      check();
    }
    return fd;
  }
  // The system refused an open with EMFILE or ENFILE. True when room was
  // made for another try: a close under way waited for, or else, what is
  // held now being the most there is room for, the capacity shrunk to it
  // and one opened ahead evicted. False when the caller must give up one of
  // its own first.
  bool refused();
  // Gives up a descriptor of the caller's.
  void close(int fd);

  // Descriptors of the caller's, opened ahead, held in the order of
  // eviction as one group: `slots[i]` that of `fds[i]`, kNoSlot where
  // fds[i] < 0.
  void holdPrefetched(std::span<const int> fds, std::vector<Slot>& slots) {
    callers_ -= prefetched_.hold(fds, slots);
    check();
  }
  // The descriptor of `slot`, -1 once evicted.
  int prefetchedFd(Slot slot) const { return prefetched_.fd(slot); }
  // The caller's from now on (or -1 once evicted); the slot is gone.
  int takePrefetched(Slot slot);
  // Gives it up; the slot is gone.
  void dropPrefetched(Slot slot);

  // The batch, through which closes go while it works.
  Batch* batch() const { return batched_.batch(); }
  bool batching() const { return batched_.batching(); }
  // Submits `op`, an open: counted from now on, until it fails or its
  // descriptor is claimed. False, with nothing counted, when there is no
  // room in the ledger or in the batch.
  bool submitOpen(BatchOp& op);
  // The descriptor `op` opened, the caller's from now on, and `op` idle
  // again; -1, `op` untouched, when it opened none.
  int claim(BatchOp& op);
  // Sends what the batch took, closes held back included.
  void send() { batched_.send(); }
  // Takes what the batch has finished; with `wait`, until `op` has.
  void collect(const BatchOp* op, bool wait) {
    batched_.collect(op, wait);
    check();
  }
  // Waits until every operation of `ops` has finished.
  void await(std::span<BatchOp* const> ops);

 private:
  // Evicts the first opened ahead; false when there is none.
  bool evictPrefetched();
  // Closes a held descriptor, now or through the batch. Its holder counts
  // it off after: what is held is what is open whenever the system is
  // called.
  void closeHeld(int fd);
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  FileSystem& fs_;
  size_t capacity_;
  // The parts of what is held, named by the invariant.
  size_t callers_ = 0;
  PrefetchedList prefetched_;
  BatchDescriptors batched_;
};

#endif  // HYPHAE_LEDGER_H_
