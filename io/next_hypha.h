#ifndef HYPHAE_NEXT_HYPHA_H_
#define HYPHAE_NEXT_HYPHA_H_

// The next hypha, listed ahead: the parent's next subdirectory, taken from
// those opened ahead while the current hypha's last documents are read. It
// is listed then, and, when it is a hypha with nothing to go into first,
// its candidates' directories are opened in the batch of those documents,
// so that a run of hyphae costs one submission each. It is the walk's when
// the walk enters it, and its group when the walk asks for its candidates;
// anything else gives it up.
//
// Invariants, checked after every operation in the checked build:
// - kNone: it holds nothing (a group handed over is the caller's at once).
//   kTaken: its directory is held as the caller's in the ledger, the
//   subdirectory at `entry` of `parentLevel`, listed and classified in its
//   record (or `listError` says why not, and there is no group); the walk
//   stands in `parentLevel` or in the hypha below it. kEntered: that
//   directory is the deepest level now, its record handed over with it,
//   and only the group is held.
// - Its record has nothing opened ahead.
// - The group's first `groupSize` candidates are its plan's first; each
//   holds its directory once the batch's open of it is claimed, its record
//   idle then, or its record tells what the batch did with its open (idle:
//   the batch had no room, and it is opened when asked for).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/candidates.h"
#include "io/descent.h"
#include "io/directory_record.h"
#include "io/ledger.h"
#include "io/prefetch.h"
#include "io/rules.h"
#include "sys/fs.h"

class NextHypha {
 public:
  NextHypha(FileSystem& fs, Ledger& ledger, Descent& descent,
            Prefetch& prefetch)
      : fs_(fs),
        ledger_(ledger),
        descent_(descent),
        prefetch_(prefetch),
        record_(std::make_unique<DirectoryRecord>()) {}
  NextHypha(const NextHypha&) = delete;
  NextHypha& operator=(const NextHypha&) = delete;

  // Takes the subdirectory at `entry` of `parentLevel`, the next the walk
  // enters there, when it was opened ahead, and lists and classifies it;
  // when it is a hypha with nothing to go into first, puts the opens of
  // its candidates' directories in the batch, each added to `waiting`.
  // Whether its listing was made, and how long it took.
  bool take(size_t parentLevel, uint32_t entry, std::vector<BatchOp*>& waiting,
            std::chrono::steady_clock::duration& listingTook);
  // Whether it was taken as a hypha whose candidates come next.
  bool opensGroup() const {
    const DirectoryPlan& plan = record_->listed.plan;
    return stage_ == Stage::kTaken && !listError_ && plan.isHypha() &&
           plan.descents.empty();
  }
  int fd() const { return dir_.fd; }
  // Its listing and plan, once taken.
  const ListedDirectory& directory() const { return record_->listed; }
  // The group's directories the batch opened are the caller's from now on.
  void claimOpens();
  // Whether it is `entry` of `level`, taken and not entered.
  bool isTaken(size_t level, uint32_t entry) const {
    return stage_ == Stage::kTaken && parentLevel_ == level && entry_ == entry;
  }
  // Enters it, the subdirectory `name`, as the deepest level; its record
  // takes the place of `level`, the level's own record its.
  Error enter(std::string_view name, std::unique_ptr<DirectoryRecord>& level);
  // Whether its group is what the walk asks for, the candidates of `level`
  // from the first: the group's size, to be taken from group() now; or 0,
  // and it is given up.
  size_t handOver(size_t level);
  std::vector<Candidate>& group() { return group_; }
  // The walk leaves `level`: given up unless the walk can still get to it.
  void leaving(size_t level);
  // Gives it up: what it holds is closed.
  void drop();

 private:
  enum class Stage {
    kNone,
    kTaken,    // listed ahead, not entered
    kEntered,  // entered, its opened group not asked for yet
  };

  // Aborts when an invariant is broken, the descent `depth` deep: what it
  // is, or what it will be once the walk has left a level.
#ifdef HYPHAE_CHECK_DESCENT
  void check(size_t depth) const;
#else
  void check(size_t) const {}
#endif
  void check() const {
    check(descent_.depth());
  }

  FileSystem& fs_;
  Ledger& ledger_;
  Descent& descent_;
  Prefetch& prefetch_;
  Stage stage_ = Stage::kNone;
  size_t parentLevel_ = 0;
  uint32_t entry_ = 0;  // in the parent's listing
  Descent::Child dir_;
  Error listError_;  // of its listing ahead
  std::unique_ptr<DirectoryRecord> record_;
  std::vector<Candidate> group_;  // kept for reuse, with their buffers
  size_t groupSize_ = 0;
};

#endif  // HYPHAE_NEXT_HYPHA_H_
