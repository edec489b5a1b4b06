#ifndef HYPHAE_LEDGER_H_
#define HYPHAE_LEDGER_H_

// Every descriptor the scan holds, in one count against one capacity.
//
// The capacity is taken from the process's limit at the start. Whoever
// opens asks the ledger for room first; every descriptor given up goes back
// through it, closed at once or through the batch. A close handed to the
// batch keeps its place in the count until it completes: room comes back
// with its completion only. An open handed to the batch counts from its
// submission. When the ledger is full it first waits for closes under way,
// then evicts, in one order:
// - descriptors held only for speed, opened ahead (prefetched), in the
//   order of their list (prefetched_list.h): the groups in the order they
//   were held, each from its last; a group held later belongs to a level no
//   nearer the root;
// - then the open level nearest the root, except the one the open is made
//   from (pinned). Its identity is noted first when its holder asks, so
//   that what is opened again in its place can be checked.
// An evicted descriptor is gone; its holder learns so by asking (levelFd,
// prefetchedFd). The ledger never calls anyone back.
//
// The ledger alone keeps the count and the capacity. The prefetched list
// keeps the order of what was opened ahead, and the batch's descriptors
// (batch_descriptors.h) are counted apart as well: each tells the ledger
// what it takes or gives back, and neither calls back into it.
//
// Invariant, checked after every operation in the checked build:
//   held = open levels + open prefetched + the callers' (handed out by
//          open() or claim(), until close()) + those the batch holds (opens
//          in it, opens it finished and nobody claimed, closes in it, and
//          those lost)
// - `held` stays within the capacity, which is at least 2: a directory and
//   what is opened from it.
// - Every level below `firstOpen` is closed.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "batch_descriptors.h"
#include "checked.h"
#include "fs.h"
#include "prefetched_list.h"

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
  size_t held() const { return held_; }
  size_t room() const { return capacity_ > held_ ? capacity_ - held_ : 0; }
  // The descriptors handed out to callers, and those opened ahead and
  // still open: what the parts' own checks count against.
  size_t callersHeld() const { return callers_; }
  size_t prefetchedHeld() const { return prefetched_.open(); }

  // Runs `open`, a call that opens one descriptor (or returns -errno), once
  // there is room, never evicting `pinned`. The descriptor is the caller's
  // until close(). When the system refuses with EMFILE or ENFILE, what is
  // held is the most there is room for: the capacity shrinks to it.
  template <class Open>
  int open(int pinned, Open open);
  // Gives up a descriptor of the caller's.
  void close(int fd);

  // The levels of the descent, from the root down, each with the
  // descriptor of its directory or -1.
  // A descriptor of the caller's becomes that of a new deepest level;
  // `noteId`: its identity is noted before it is evicted.
  void pushLevel(int fd, bool noteId);
  // Leaves the deepest level: its descriptor is given up.
  void popLevel();
  // A descriptor of the caller's becomes that of the closed level `depth`.
  void reopenLevel(size_t depth, int fd);
  // Gives up the descriptor of `depth`.
  void closeLevel(size_t depth);
  int levelFd(size_t depth) const { return levels_[depth].fd; }
  size_t levelCount() const { return depth_; }
  // No level below it is open.
  size_t firstOpenLevel();
  // The identity noted when `depth` was evicted.
  bool notedId(size_t depth, FileId& id) const;
  // Its identity is known elsewhere: nothing is noted for it.
  void stopNoting(size_t depth) { levels_[depth].noteId = false; }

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
    held_ -= batched_.collect(op, wait);
    check();
  }
  // Waits until every operation of `ops` has finished.
  void await(std::span<BatchOp* const> ops);

 private:
  struct Level {
    int fd = -1;
    bool noteId = false;
    bool idNoted = false;
    FileId id{};
  };

  bool makeRoom(int pinned);
  bool evictOne(int pinned);
  // Waits for the closes under way; false when there are none.
  bool awaitCloses();
  // Closes a held descriptor, now or through the batch.
  void closeHeld(int fd);
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  FileSystem& fs_;
  size_t capacity_;
  size_t held_ = 0;
  // Parts of held_, named by the invariant, besides those of prefetched_
  // and batched_.
  size_t openLevels_ = 0;
  size_t callers_ = 0;
  std::vector<Level> levels_;
  size_t depth_ = 0;
  size_t firstOpen_ = 0;
  PrefetchedList prefetched_;
  BatchDescriptors batched_;
#ifdef HYPHAE_CHECK_DESCENT
  mutable size_t checks_ = 0;
#endif
};

template <class Open>
int Ledger::open(int pinned, Open open) {
  // What fails the open when no room can be made: the capacity is kept even
  // when nothing can be evicted, and after the system refused, its refusal.
  int refused = -EMFILE;
  for (;;) {
    while (held_ >= capacity_) {
      if (!makeRoom(pinned)) return refused;
    }
    const int fd = open();
    if (fd >= 0) {
      held_++;
      callers_++;
      check();
      return fd;
    }
    if (fd != -EMFILE && fd != -ENFILE) return fd;
    refused = fd;
    // Closes under way free descriptors the system still counts.
    if (awaitCloses()) continue;
    // The process or the system holds more than the capacity allowed for:
    // what is held now is the most there is room for.
    capacity_ = std::max(held_, kLeastCapacity);
    if (!evictOne(pinned)) return fd;
  }
}

#endif  // HYPHAE_LEDGER_H_
