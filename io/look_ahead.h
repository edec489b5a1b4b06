#ifndef HYPHAE_LOOK_AHEAD_H_
#define HYPHAE_LOOK_AHEAD_H_

// The look-ahead: while the tree is read from the disk, a window of the
// directories the walk will enter next, in the walk's own order, whose
// blocks are brought into the caches through the batch, many at once, so
// that the disk has many reads to serve while the walk works on one
// directory. It only warms: nothing it reads is handed to the walk, which
// lists and reads everything itself, as it would without it, and finds it
// in the caches. A directory renamed, removed or replaced ahead, or a
// fault ahead, changes nothing but how long the walk waits.
//
// A directory ahead goes through three steps:
//   known    its name was seen in a listing (the walk's, or one made ahead),
//   warming  a lookup of its mm.json, which opens nothing, is in the
//            batch: it reads the directory's inode and its blocks in the
//            kernel's workers, beside the walk,
//   listed   once that lookup is done, it is listed here (its blocks are in
//            the caches: a listing costs no wait), opened and closed at
//            once; the subdirectories the walk enters become known, and
//            so do its documents.
// Directories are warmed earliest in the walk's order first, each one's
// place being the indices of the descents that lead to it.
//
// A directory's documents (its own and its revision candidates') are read
// once the walk is done with everything below it, so they have a place of
// their own in the order: after the directory's last descendant, before
// its next sibling (its place with kDocumentsPlace appended). They are
// warmed when the window gets there, like a directory, and count in the
// lead until the walk goes past. Warmed when the directory was listed, a
// hypha's documents waited for its whole subtree: in a 256 MiB memory
// cgroup on nested-30000, 8,700 pages of documents had left the cache by
// then and were read again, against 2,500 warmed at their place (pages
// put in the page cache, traced), and the scan took 3.9-4.2 s against
// 3.6-3.7 s.
//
// When: the scheduler runs it while listings tell that the disk is being
// read (cold_warming.h: 4 listings of a run of 32 slower than 50 us while
// the process's count of blocks read moved), and keeps it running while
// that count keeps moving, 8 blocks of 512 bytes a listing or more over a
// run: warmed ahead, the walk's own listings are fast, and must not switch
// it off. A tree in the caches reads no blocks, and never starts it, nor
// does a tracer that makes every listing slow. Warm, nested-30000 takes
// the time it took without it (0.98-1.01 of it, ten alternating rounds);
// cold (the page cache dropped before each run, four alternating rounds),
// it brings the scan from 7.5-8.0 s to 3.3-4.1 s, 0.44-0.49 of the
// io_uring walk's with look-ahead, the disk's reads in flight from about 2
// to 5.6-9.2, the reads the same.
//
// Bounded three ways:
// - the page cache: at most `lead` directories warmed or listed that the
//   walk has not entered, so that on a tree larger than memory what is
//   warmed is still cached when the walk gets there;
// - memory: the directories known ahead hold their paths within
//   the budget; past it no more are taken in (the walk's own listings
//   take them in again once it gets there); those listed ahead hold only
//   their places, no more than the lead;
// - descriptors: a listing ahead holds one, for the listing only, and only
//   while the ledger has room to spare; warming holds none of the
//   process's (the batch warms through slots of its own), and takes at
//   most what the batch has room for beyond what the walk's own work needs.
//
// Invariants, checked after every operation in the checked build:
// - Every directory or documents known, warming or listed ahead lies after
//   the walk's place in its order.
// - Warming and listed ahead are at most `lead`; the paths held, counted
//   as each was taken in, are within the budget.
// - Documents are known only at a place ending in kDocumentsPlace.
// - A record is free once the batch has handed its operation back.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked.h"
#include "io/descent.h"
#include "io/directory_record.h"
#include "io/ledger.h"
#include "io/rules.h"
#include "sys/fs.h"

class LookAhead {
 public:
  // The walk's place: the index in its parent's plan descents of each
  // level below the root. Ordered as the walk goes.
  using Place = std::vector<uint32_t>;
  // Appended to a directory's place, the place of its documents: no
  // descent index is so large.
  static constexpr uint32_t kDocumentsPlace = UINT32_MAX;

  // At most `lead` directories ahead, their paths within `budget` bytes.
  LookAhead(FileSystem& fs, Ledger& ledger, Descent& descent, size_t lead,
            size_t budget);
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  bool running() const { return running_; }
  // Starts it from where the walk stands: the directories of its descent,
  // `depth` deep, each record's own descents from its next on ahead.
  void start(const DirectoryRecords& directories, size_t depth);
  // Forgets everything ahead. What is in the batch finishes on its own.
  void stop();
  // The walk entered `directory`, the descent `index` of its parent's plan
  // (any index for the root), at `level`, by `name`.
  void entered(size_t level, uint32_t index, std::string_view name,
               const ListedDirectory& directory);
  // Takes in what the batch finished, lists what is warm and warms more.
  void advance();

  // For tests and figures.
  size_t ahead() const { return warming_ + listed_.size(); }
  size_t memoryHeld() const { return memory_; }
  uint64_t listingsAhead() const { return listingsAhead_; }

 private:
  enum class Stage : uint8_t { kKnown, kWarming, kWarm };
  // A directory ahead, or a directory's documents (at kDocumentsPlace).
  struct Directory {
    std::string path;  // from the root, its names joined by '/'
    Stage stage = Stage::kKnown;
    // Of documents: their paths from the directory, each ended by a NUL,
    // and how far they are warmed.
    std::string documents;
    size_t warmedTo = 0;
  };
  struct Record {
    BatchOp op;
    std::string name;  // what it warms, from its base directory
    Place place;       // of the directory it warms; empty for a file
    bool directory = false;
    bool taken = false;  // its operation not yet seen handed back
  };

  // Takes in the descents of `directory`, at `place` and `path`, from its
  // `from`th on.
  void takeIn(const Place& place, std::string_view path,
              const ListedDirectory& directory, size_t from);
  // Makes known the documents of `directory`, at `place` and `path`; a
  // directory with no descents has them warmed at once, their place being
  // next in the order.
  void takeInDocuments(const Place& place, std::string_view path,
                       const ListedDirectory& directory);
  // Warms what is left of the documents at `it`; false where the batch had
  // no room for all.
  bool warmDocuments(std::map<Place, Directory>::iterator it);
  void forget(std::map<Place, Directory>::iterator it);
  // The open directory of the walk's descent nearest `path` that holds it,
  // and in `rest` the path from there; -1 when none is open.
  int baseOf(const Place& place, std::string_view path, std::string_view& rest);
  // Lists the warm directory at `it`, which it forgets.
  void listAhead(std::map<Place, Directory>::iterator it);
  // Puts the warming of `last` in `rest` of `base` in the batch, for the
  // directory at `place` or a file (null); false without room.
  bool warm(int base, std::string_view rest, std::string_view last,
            const Place* place);
  Record& freeRecord();
  size_t roomToWarm() const;
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  FileSystem& fs_;
  Ledger& ledger_;
  Descent& descent_;
  size_t lead_;
  size_t budget_;
  bool running_ = false;
  Place walk_;                       // where the walk stands
  std::string walkPath_;             // its path from the root
  std::vector<size_t> walkPathEnd_;  // of each level's in walkPath_
  std::map<Place, Directory> known_;
  // Listed ahead, not yet entered: no more than the lead.
  std::set<Place> listed_;
  size_t warming_ = 0;  // in known_, warming or warm
  size_t memory_ = 0;   // what known_ holds, about
  std::deque<Record> records_;
  size_t nextRecord_ = 0;
  ListedDirectory scratch_;
  Place scratchPlace_;
  std::string scratchPath_;
  std::string scratchName_;
  uint64_t listingsAhead_ = 0;
};

#endif  // HYPHAE_LOOK_AHEAD_H_
