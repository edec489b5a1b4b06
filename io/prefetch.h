#ifndef HYPHAE_PREFETCH_H_
#define HYPHAE_PREFETCH_H_

// Subdirectories opened ahead (prefetched): those the walk will go into
// next, opened in one batch and held in the ledger, only for speed, until
// the walk enters them or passes them over. Each level's are kept in its
// record (directory_record.h).
//
// Invariants, checked after every operation in the checked build:
// - The record of `level` holds the subdirectories of `level` opened
//   ahead, in the order the walk goes into them; those from `nextAhead` on
//   are waiting, each with a slot of its own in the ledger, the ones still
//   open first: the ledger evicts each group from its last.
// - The ledger's open prefetched descriptors are those waiting here, all
//   levels together.
// - Only levels of the descent hold any, and only the deepest is given
//   more: a level's are dropped before it is left or released.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "io/descent.h"
#include "io/directory_record.h"
#include "io/ledger.h"
#include "sys/fs.h"

class Prefetch {
 public:
  // `directories` holds a record for every level it is asked to open
  // ahead from, and outlives it.
  Prefetch(Ledger& ledger, Descent& descent, DirectoryRecords& directories)
      : ledger_(ledger), descent_(descent), directories_(directories) {}
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch();

  // Opens ahead, in one batch, the subdirectories `descents` of the deepest
  // level `level` (indexes in its listing), as many of them as half the
  // ledger's room allows.
  void openAhead(size_t level, std::span<const uint32_t> descents);
  // Takes descriptors of the caller's in the ledger, subdirectories of the
  // deepest level `level` opened ahead: `fds[i]` that of the entry
  // `entries[i]` of its listing, -1 where none. Whatever `level` held
  // before is dropped.
  void hold(size_t level, std::span<const uint32_t> entries,
            std::span<const int> fds);
  // Whether any of `level` is waiting.
  bool has(size_t level) const;
  // The descriptor of the entry `entry` opened ahead from `level`, the
  // caller's from now on, or -1; those waiting before it are given up.
  int take(size_t level, uint32_t entry);
  // As take(), but only when `entry` is the next one; else -1, and nothing
  // changes.
  int takeNext(size_t level, uint32_t entry);
  // Gives up what `level` holds.
  void drop(size_t level);

 private:
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  Ledger& ledger_;
  Descent& descent_;
  DirectoryRecords& directories_;
  std::vector<Ledger::Slot> slots_;
  // The batch's records and what they opened, kept for reuse.
  std::vector<BatchOp> ops_;
  std::vector<BatchOp*> waiting_;
  std::vector<int> fds_;
#ifdef HYPHAE_CHECK_DESCENT
  mutable size_t checks_ = 0;
  mutable std::vector<Ledger::Slot> checkedSlots_;
#endif
};

#endif  // HYPHAE_PREFETCH_H_
