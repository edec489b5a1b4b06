#ifndef HYPHAE_SCHEDULER_H_
#define HYPHAE_SCHEDULER_H_

// The scan's I/O: when and how every directory is opened and listed, every
// revision candidate checked and every document read, below a walk that
// only asks for them in its own order.
//
//   walk ──asks──> Scheduler ── routes each question to its part:
//        <─handed─   │  a directory's listing and plan, from its record:
//                    │  DirectoryRecord (directory_record.h), one a level,
//                    │  with the cursors and what was opened ahead for it
//                    │
//                    ├── Prefetch (prefetch.h): subdirectories opened ahead
//                    ├── CandidateGroups (candidates.h): revision candidates
//                    ├── NextHypha (next_hypha.h): the next hypha, listed
//                    │   ahead
//                    ├── ColdWarming (cold_warming.h): the disk, told
//                    ├── LookAhead (look_ahead.h): directories ahead,
//                    │   warmed while the disk is read
//                    └── Descent (descent.h): the levels
//                             │ every part asks it for room, never the
//                             v other way round
//                          Ledger (ledger.h) ──> Batch, FileSystem
//
// The walk asks plain questions (enter this directory and list it, list
// this revision candidate, read its document, read this directory's
// document, leave). Each directory is listed and classified here, once:
// the walk is handed its listing and plan, and names what it asks for by
// its index in them. From the plan the parts decide everything else, and
// nothing of it shows in what the walk gets back:
// - which subdirectories to open ahead, in one batch, within half the room;
// - how the revision candidates go in groups the ledger's capacity can
//   hold, each group's directories opened in one batch, listed, and then
//   the documents their listings show as regular files read in one batch;
// - with a hypha's last documents, the hypha the walk goes to next: taken
//   from those opened ahead, listed, and its candidates' directories
//   opened in the same batch, so that a run of hyphae costs one submission
//   each;
// - when listings come from the disk, and what to warm ahead of the walk.
// The ledger holds, counts and closes every descriptor, and decides which
// to evict when the system has none left. Anything a batch did not do
// whole is done again the plain way, which gives the exact result, error
// included.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/candidates.h"
#include "io/cold_warming.h"
#include "io/descent.h"
#include "io/directory_record.h"
#include "io/ledger.h"
#include "io/look_ahead.h"
#include "io/next_hypha.h"
#include "io/prefetch.h"
#include "io/rules.h"
#include "io/walk_io.h"
#include "sys/fs.h"

class Scheduler : public WalkIo {
 public:
  explicit Scheduler(FileSystem& fs, IoSettings settings = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler() override;

  // WalkIo
  Error enterRoot(const std::string& path,
                  const ListedDirectory*& directory) override;
  Error enter(uint32_t entry, const ListedDirectory*& directory) override;
  void leave() override;
  // The candidate's directory stays open until the next call.
  Error listCandidate(size_t candidate, CandidatePlan& plan) override;
  Error readCandidateDocument(std::string_view shownPath,
                              std::string& content) override;
  Error readDirectoryDocument(std::string_view shownPath,
                              std::string& content) override;

  const Ledger& ledger() const { return ledger_; }
  size_t depth() const { return descent_.depth(); }

 private:
  DirectoryRecord& current() { return *directories_[descent_.depth() - 1]; }
  // The place of the record of `level`, which has one from now on.
  std::unique_ptr<DirectoryRecord>& recordOf(size_t level);
  // The record of `level`, just entered: nothing asked in it yet.
  DirectoryRecord& startLevel(size_t level);
  // Enters a directory through `enter`, a call of the descent, and lists
  // and classifies it.
  template <class Enter>
  Error enterAndList(Enter enter);
  // Enters `entry` of `level`, opened ahead if it was.
  Error enterSubdirectory(size_t level, uint32_t entry);
  // Hands the walk the deepest level, listed and classified.
  const ListedDirectory& handOver();
  void warmAhead(size_t level);
  void checkGroup(size_t first);
  // With the current hypha's last documents, read when `last`.
  void readGroup(size_t level, bool last, bool withMmJson);
  void takeNextHypha(size_t level);

  Ledger ledger_;
  Descent descent_;
  // The record of every level of the descent, and of levels left, kept
  // for reuse with their buffers.
  DirectoryRecords directories_;
  Prefetch prefetch_;
  CandidateGroups groups_;
  NextHypha next_;
  ColdWarming warming_;
  LookAhead lookAhead_;
  std::vector<BatchOp*> waiting_;
};

#endif  // HYPHAE_SCHEDULER_H_
