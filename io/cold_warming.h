#ifndef HYPHAE_COLD_WARMING_H_
#define HYPHAE_COLD_WARMING_H_

// Cold warming: telling when listings come from the disk, and then looking
// up, through the batch and beside the walk, what the walk will read next,
// so that the disk is read many places at once and the walk finds them in
// the caches.
//
// Invariants, checked after every operation in the checked build:
// - The walk is cold while `listings` < `coldUntil`, at most so many
//   listings past the one that made so many of the latest run judged
//   slow, with blocks read from storage since the disk was last asked.
//   `slowListings` counts the slow ones of the current run; there are none
//   without a batch.
// - A record is free once the batch has handed its operation back, and
//   stays in place while it is taken, its operation warming its own path.
//   Warming takes an operation only while the batch has room for as many
//   as are warmed at once, half of the system batch's, so that the walk's
//   own find room.

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/checked.h"
#include "io/rules.h"
#include "io/walk_io.h"
#include "sys/fs.h"

class ColdWarming {
 public:
  // `batch` may be null: then nothing is ever warmed.
  ColdWarming(Batch* batch, IoSettings settings);
  ColdWarming(const ColdWarming&) = delete;
  ColdWarming& operator=(const ColdWarming&) = delete;

  // A listing took `took`.
  void noteListing(std::chrono::steady_clock::duration took);
  bool cold() const { return listings_ < coldUntil_; }
  // Warms what the walk reads next in the directory `fd` of `plan`: when
  // `current`, its own document and its revisions'; and the documents of
  // the next subdirectories from `nextDescent` on not warmed yet, those
  // before `warmedTo`, which moves on.
  void warmDirectory(int fd, const Listing& listing, const DirectoryPlan& plan,
                     bool current, size_t nextDescent, size_t& warmedTo);
  // Warms the documents of the revision candidates of the directory `fd`.
  void warmRevisions(int fd, const Listing& listing, const DirectoryPlan& plan);

 private:
  // Warms the file at `path`, its elements joined, in the directory
  // `dirFd`, when the batch has room to spare.
  void warm(int dirFd, std::initializer_list<std::string_view> path);

  struct Record {
    BatchOp op;
    std::string path;
  };
  Record& freeRecord();
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  Batch* batch_;
  IoSettings settings_;
  std::deque<Record> records_;
  size_t nextRecord_ = 0;
  uint64_t listings_ = 0;
  uint64_t slowListings_ = 0;  // among the latest listings judged
  uint64_t blocksRead_ = 0;    // by the process, when last asked
  uint64_t coldUntil_ = 0;     // the listing count up to which to warm
};

#endif  // HYPHAE_COLD_WARMING_H_
