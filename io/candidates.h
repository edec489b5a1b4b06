#ifndef HYPHAE_CANDIDATES_H_
#define HYPHAE_CANDIDATES_H_

// Candidate groups: the revision candidates of the current directory,
// checked as many at once as the ledger's room holds. A group's
// directories are opened in one batch and listed, then the documents their
// listings show as regular files are read in one batch, each from its own
// candidate's directory, with the directory's own document when it is the
// last group.
//
// Invariants, checked after every operation in the checked build:
// - The group is candidates [first, first + size) of the directory's plan,
//   records [0, size); size 0 when there is none. `current` is the record
//   of the one the walk was handed (SIZE_MAX when none), one in the group,
//   whose directory stays open until the next call.
// - A candidate's directory is open, held in the ledger as the caller's,
//   from its open until the candidate is done with or the group ends; no
//   other record holds one. One whose open or listing failed holds none
//   and keeps the error.
// - A record is in the batch only for the read of its candidate's
//   document, from that candidate's open directory in the group, or for
//   that of the directory's own; once the batch is done with it, it tells
//   how the read went until the candidate is started again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/descent.h"
#include "io/ledger.h"
#include "io/rules.h"
#include "sys/fs.h"

// A revision candidate of a group.
struct Candidate {
  std::string_view name;
  Descent::Child dir;
  Error error;  // of its open or listing
  Listing listing;
  CandidatePlan plan;  // of its listing
  BatchOp read;        // serves its directory's open first
  std::vector<char> buffer;

  // As the candidate `candidateName` of a new group, nothing done yet.
  void start(std::string_view candidateName) {
    name = candidateName;
    dir = {};
    error = {};
    read.state = BatchOp::State::kIdle;
  }
};

// The most revision candidates open at once, in a group: half the ring's
// 64 records (uring.cc), so that the next hypha's opens go in the same
// submission. On 300 hyphae of 64 revisions each, warm, with the ring, 8
// took 2.7% longer and 64 as long within noise (alternate.py); the bench
// trees have three revisions a hypha.
inline constexpr size_t kMostCandidatesAtOnce = 32;

class CandidateGroups {
 public:
  CandidateGroups(FileSystem& fs, Ledger& ledger, Descent& descent);
  CandidateGroups(const CandidateGroups&) = delete;
  CandidateGroups& operator=(const CandidateGroups&) = delete;

  // A directory just entered: no group, nothing read ahead.
  void reset();
  // Whether the candidate `index` of the plan is in the group.
  bool holds(size_t index) const {
    return size_ > 0 && index >= first_ && index < first_ + size_;
  }
  // Opens the group of the candidates of `level` from `first` on.
  void open(size_t level, const Listing& listing, const DirectoryPlan& plan,
            size_t first);
  // Takes `opened`, `size` candidates from the first whose directories were
  // opened in the batch (or alone), as the group; opens what they lack.
  void takeOpened(size_t level, const Listing& listing,
                  const DirectoryPlan& plan, std::vector<Candidate>& opened,
                  size_t size);
  // Lists the directories of the group.
  void list();
  // Whether the group ends the candidates of `plan`.
  bool isLast(const DirectoryPlan& plan) const {
    return first_ + size_ == plan.foundRevisionIds.size();
  }
  // Puts the reads of the group's documents in the batch, and that of the
  // document of `level` when `withMmJson`; each is added to `waiting`.
  void submitReads(size_t level, bool withMmJson,
                   std::vector<BatchOp*>& waiting);
  // The candidate `index` of the plan is the current one: its plan, or
  // why it has none.
  Error select(size_t index, CandidatePlan& plan);
  Error readCandidateDocument(std::string_view shownPath, std::string& content);
  // The document of `level`, from the batch when it was read whole there.
  Error readDirectoryDocument(size_t level, bool listedAsRegular,
                              std::string_view shownPath, std::string& content);
  // Closes the directory of the current candidate.
  void closeCurrent();
  // Closes every directory the group still holds, and ends it.
  void close();

 private:
  void openGroup(size_t level);
  void settle(size_t level);
  void listCandidate(Candidate& candidate);
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  FileSystem& fs_;
  Ledger& ledger_;
  Descent& descent_;
  size_t pageSize_;
  std::vector<Candidate> group_;  // kept for reuse, with their buffers
  size_t first_ = 0;
  size_t size_ = 0;
  size_t current_ = SIZE_MAX;
  BatchOp mmJsonRead_;
  std::vector<char> mmJsonBuffer_;
  std::vector<BatchOp*> waiting_;
};

#endif  // HYPHAE_CANDIDATES_H_
