#ifndef HYPHAE_WALK_IO_H_
#define HYPHAE_WALK_IO_H_

// What the walk asks of the tree, in its own order, and nothing more:
//
//   enterRoot / enter(entry) ── a directory, listed and planned: its record
//     listCandidate(candidate) ── one revision candidate, listed: its plan
//       readCandidateDocument ── its "m.json"
//     readDirectoryDocument ── the directory's "mm.json"
//   leave
//
// Whoever lists a directory builds its plan, once; the walk is handed both
// and names what it asks for next by its index in them. The Scheduler
// (scheduler.h) answers it, from batches, opening and reading ahead; the
// tests hold its answers to those of PlainIo (test/plain_io.h), every
// question one call after another through the descent, error for error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "io/rules.h"
#include "sys/fs.h"

// How the batched answerer tells a tree read from the disk.
struct IoSettings {
  // A listing slower than this may have come from the disk.
  std::chrono::microseconds slowListing{50};
  // While it is, the most directories warmed ahead of the walk
  // (look_ahead.h). Further is not faster: cold on nested-30000, in
  // alternating runs, 32 took 3.23-3.41 s, 64 2.62-2.90 s, 128 2.62-2.85 s
  // and 256 2.80-2.92 s; in a 256 MiB memory cgroup 128 and 256 read 3-7%
  // more blocks than 64 and were no faster (512 took 5.1-5.8 s there). Far
  // ahead, lookups take the batch's room from the documents of the
  // directories listed ahead, and what is warmed leaves the cache before
  // the walk gets there.
  size_t lookAheadDirectories = 64;
  // What the directories known ahead may hold, their paths and places in
  // the order, whatever the tree: a directory of a million subdirectories
  // is taken in only as far as this goes.
  size_t lookAheadBytes = 4 << 20;
};

// A directory as it was listed, and the plan of that listing.
struct ListedDirectory {
  Listing listing;
  DirectoryPlan plan;
};

class WalkIo {
 public:
  virtual ~WalkIo() = default;

  // Enters the root directory `path` and lists it. `directory` is its
  // listing and plan, in place and unchanged until leave().
  virtual Error enterRoot(const std::string& path,
                          const ListedDirectory*& directory) = 0;
  // Enters the subdirectory at `entry` of the current directory's listing,
  // the next of its plan's descents, and lists it, as enterRoot(); it is
  // the current directory until leave(). One that cannot be listed is not
  // entered.
  virtual Error enter(uint32_t entry, const ListedDirectory*& directory) = 0;
  virtual void leave() = 0;

  // Lists the revision candidate `candidate` of the current directory, an
  // index in its plan's foundRevisionIds, into `plan`; its directory stays
  // open until the next call.
  virtual Error listCandidate(size_t candidate, CandidatePlan& plan) = 0;
  // Reads "m.json" of the candidate just listed, from that very directory.
  // `shownPath` names it in the message.
  virtual Error readCandidateDocument(std::string_view shownPath,
                                      std::string& content) = 0;
  // Reads "mm.json" of the current directory.
  virtual Error readDirectoryDocument(std::string_view shownPath,
                                      std::string& content) = 0;
};

// The answerer a scan of `fs` uses: the Scheduler, batched where `fs`
// has a batch, one call after another where it has none.
std::unique_ptr<WalkIo> makeScheduler(FileSystem& fs, IoSettings settings);

#endif  // HYPHAE_WALK_IO_H_
