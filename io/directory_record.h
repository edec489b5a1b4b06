#ifndef HYPHAE_DIRECTORY_RECORD_H_
#define HYPHAE_DIRECTORY_RECORD_H_

// The I/O layer's record of one directory, from the listing made of it
// until the walk leaves it: its listing and plan, which the walk is handed,
// where the walk is in it, and what was opened ahead for it. The scheduler
// keeps one a level of the descent; the next hypha's is made before the
// walk enters it, and takes its level's place when the walk does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/ledger.h"
#include "io/walk_io.h"

struct DirectoryRecord {
  // A subdirectory opened ahead: its entry in the listing, and its slot in
  // the ledger.
  struct Ahead {
    uint32_t entry;
    Ledger::Slot slot;
  };

  ListedDirectory listed;
  size_t nextDescent = 0;  // in listed.plan.descents: the next one entered
  size_t warmedTo = 0;     // descents before it were warmed
  // Subdirectories opened ahead, in the order the walk goes into them;
  // those from `nextAhead` on are waiting (prefetch.h).
  std::vector<Ahead> ahead;
  size_t nextAhead = 0;
};

// One a level, each held by pointer so that it stays in place.
using DirectoryRecords = std::vector<std::unique_ptr<DirectoryRecord>>;

#endif  // HYPHAE_DIRECTORY_RECORD_H_
