#ifndef HYPHAE_SCHEDULER_H_
#define HYPHAE_SCHEDULER_H_

// The scan's I/O: when and how every directory is opened and listed, every
// revision candidate checked and every document read, below a walk that
// only asks for them in its own order.
//
//   walk ──asks──> Scheduler ──levels──> Descent ──room──> Ledger
//                      │                                     │    │
//                      └──opens, reads, warming──────────────┘    │
//                         many at once, where there is one ──> Batch
//                                                    FileSystem <──┘
//
// The walk asks plain questions (enter this directory and list it, list
// this revision candidate, read its document, read this directory's
// document, leave) and, after each listing, tells in one call what it will
// ask for in that directory. From that the scheduler decides everything
// else, and nothing of it shows in what the walk gets back:
// - which subdirectories to open ahead, in one batch, within half the room;
// - how the revision candidates go in groups the descriptors can hold, each
//   group's directories opened in one batch, listed, and then the
//   documents their listings show as regular files read in one batch, each
//   from its own candidate's directory;
// - with a page's last documents, the page the walk goes to next: taken
//   from those opened ahead, listed, and its candidates' directories
//   opened in the same batch, so that a run of pages costs one submission
//   each;
// - when listings come from the disk, and what to warm ahead of the walk;
// - how much of the ledger's room each of these may take. The ledger
//   (ledger.h) holds, counts and closes every descriptor, and decides
//   which to evict when the system has none left.
// Anything a batch did not do whole is done again the plain way, which
// gives the exact result, error included.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "descent.h"
#include "error.h"
#include "fs.h"
#include "rules.h"
#include "walk_io.h"

struct IoSettings {
  // A listing slower than this may have come from the disk.
  std::chrono::microseconds slowListing{50};
};

class Scheduler : public WalkIo {
 public:
  explicit Scheduler(FileSystem& fs, IoSettings settings = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler() override;

  // WalkIo
  Error enterRoot(const std::string& path, Listing& listing) override;
  Error enter(std::string_view name, Listing& listing) override;
  void expect(const Listing& listing, const DirectoryPlan& plan) override;
  void leave() override;
  // The candidate's directory stays open until the next call.
  Error listCandidate(std::string_view name, Listing& listing) override;
  Error readCandidateDocument(std::string_view shownPath,
                              std::string& content) override;
  Error readDirectoryDocument(std::string_view shownPath,
                              std::string& content) override;

  const Ledger& ledger() const { return ledger_; }
  size_t depth() const { return descent_.depth(); }

 private:
  // Where the walk is in one directory of the descent: cursors into the
  // plan it was handed, which stays in place until the directory is left.
  struct Expected {
    const Listing* listing = nullptr;
    const DirectoryPlan* plan = nullptr;
    size_t nextDescent = 0;    // in plan->descents
    size_t nextCandidate = 0;  // in plan->foundRevisionIds
    size_t warmedTo = 0;       // descents before it were warmed

    std::string_view descent(size_t i) const {
      return listing->name(listing->entries[plan->descents[i]]);
    }
    std::string_view candidate(size_t i) const {
      return listing->name(listing->entries[plan->foundRevisionIds[i]]);
    }
  };
  // A revision candidate of the group being checked.
  struct Candidate {
    std::string_view name;
    Descent::Child dir;
    Error error;  // of its open or listing
    Listing listing;
    CandidatePlan plan;  // of its listing
    BatchOp read;
    std::vector<char> buffer;

    // As the candidate `candidateName` of a new group, nothing done yet.
    void start(std::string_view candidateName) {
      name = candidateName;
      dir = {};
      error = {};
      read.state = BatchOp::State::kIdle;
    }
  };
  struct Warming {
    BatchOp op;
    std::string path;
  };
  // The parent's next subdirectory, taken from those opened ahead while
  // the current page's last documents are read: listed then, and, when it
  // is a page with nothing to go into first, its candidates' directories
  // opened in the batch of those documents. It is the walk's when the walk
  // enters it, and its group when the walk asks for its candidates;
  // anything else gives it up.
  struct NextPage {
    enum class Stage {
      kNone,
      kTaken,    // listed ahead, not entered
      kEntered,  // entered, its opened group not asked for yet
    };
    Stage stage = Stage::kNone;
    size_t parentLevel = 0;
    std::string_view name;  // in the parent's listing
    Descent::Child dir;
    Error listError;  // of its listing ahead
    Listing listing;
    DirectoryPlan plan;            // of its listing
    std::vector<Candidate> group;  // kept for reuse, with their buffers
    size_t groupSize = 0;
  };

  Expected& current() { return *expected_[descent_.depth() - 1]; }
  bool batching() const { return ledger_.batching(); }

  Error list(Listing& listing);
  // Enters a directory through `enter`, a call of the descent, and lists it.
  template <class Enter>
  Error enterAndList(Enter enter, Listing& listing);
  void submitSubdirectoryOpen(BatchOp& op, int dirFd, const char* name);
  void listCandidateDirectory(Candidate& candidate);
  // A directory just entered: nothing told of it yet.
  void startExpecting();
  void openAhead(size_t level, size_t firstDescent);
  void noteListing(std::chrono::steady_clock::time_point start);
  void warmAhead(size_t level);
  void warm(int dirFd, std::initializer_list<std::string_view> path);
  Warming& freeWarming();
  void checkGroup(size_t first);
  void openGroup(size_t level);
  void settleGroup(size_t level);
  // With the current page's last documents, read when `last`.
  void readGroup(size_t level, bool last, bool withMmJson);
  void takeNextPage(size_t level);
  void adoptNextPageOpens();
  Error enterNextPage(Listing& listing);
  bool takeNextGroup(size_t level);
  void dropNextPage();
  void closeCandidates();
  void closeGroup();

  FileSystem& fs_;
  Batch* batch_;
  IoSettings settings_;
  Ledger ledger_;
  Descent descent_;
  size_t pageSize_;
  // One a level, held by pointer so that each stays in place.
  std::vector<std::unique_ptr<Expected>> expected_;
  const DirectoryPlan nothingTold_;
  // The group of candidates being checked, of the current directory.
  std::vector<Candidate> group_;  // kept for reuse, with their buffers
  size_t groupFirst_ = 0;         // its first candidate's index
  size_t groupSize_ = 0;
  size_t currentCandidate_ = SIZE_MAX;  // in the group
  NextPage next_;
  BatchOp mmJsonRead_;
  std::vector<char> mmJsonBuffer_;
  std::vector<BatchOp*> waitingFor_;
  // Opens ahead.
  std::vector<BatchOp> aheadOps_;
  std::vector<std::string_view> aheadNames_;
  std::vector<int> aheadFds_;
  // Warming, when listings come from the disk; a record is free again
  // once the batch has handed its operation back.
  std::deque<Warming> warmings_;
  size_t nextWarming_ = 0;
  uint64_t listings_ = 0;
  uint64_t slowListings_ = 0;  // among the latest listings judged
  uint64_t blocksRead_ = 0;    // by the process, when last asked
  uint64_t coldUntil_ = 0;     // the listing count up to which to warm
};

#endif  // HYPHAE_SCHEDULER_H_
