/*
 * Prepares one directory ahead of the walk. take() adopts an already opened descriptor, lists and
 * plans the directory, and submits opens for its candidate subdirectories; claimOpens() collects
 * what those opened. enter() then makes the directory part of the descent and swaps its listing
 * out to the walk, and handOver() gives up the group of candidates. stage_ goes from kNone to
 * kTaken to kEntered and back, while drop() ends either stage early and closes what is still held.
 */
#include "next_hypha.h"

#include <algorithm>

bool NextHypha::take(size_t parentLevel, std::string_view name,
                     std::vector<BatchOp*>& waiting,
                     std::chrono::steady_clock::duration& listingTook) {
  Batch* batch = ledger_.batch();
  if (stage_ != Stage::kNone || !descent_.staysInMount() ||
      !batch->opensWithResolve()) {
    return false;
  }
  const int fd = prefetch_.takeNext(parentLevel, name);
  if (fd < 0) return false;
  dir_ = descent_.adoptChild(parentLevel, fd);
  stage_ = Stage::kTaken;
  parentLevel_ = parentLevel;
  name_ = name;
  groupSize_ = 0;
  const auto start = std::chrono::steady_clock::now();
  // One that cannot be listed fails so when it is entered: a listing that
  // failed part way cannot be made again on the same descriptor.
  listError_ = listDirectory(fs_, dir_.fd, dir_.searchesAll, listing_);
  // False here still leaves the stage at kTaken with listError_ kept, so enter() can report it;
  // listingTook is not set.
  if (listError_) {
    check();
    return false;
  }
  listingTook = std::chrono::steady_clock::now() - start;
  plan_.build(listing_);
  // A hypha with subdirectories has the walk go in there first.
  if (!plan_.isHypha() || !plan_.descents.empty()) {
    check();
    return true;
  }
  // The room the current group leaves, less a descriptor for a document
  // read alone and one for the hypha's own.
  const size_t room = ledger_.room();
  // With 10 candidates found and room for 6 descriptors, at most 4 are opened. The test against 2
  // keeps the unsigned subtraction from wrapping.
  const size_t size =
      std::min({plan_.foundRevisionIds.size(), kMostCandidatesAtOnce,
                batch->room(BatchOp::Kind::kOpen), room > 2 ? room - 2 : 0});
  // Records only grow and are reused, so groupSize_ tells how many count. Growing comes before the
  // loop because it may move records whose reads are being submitted.
  if (group_.size() < size) group_.resize(size);
  for (size_t i = 0; i < size; i++) {
    Candidate& candidate = group_[i];
    const DirEntry& entry = listing_.entries[plan_.foundRevisionIds[i]];
    candidate.start(listing_.name(entry));
    submitSubdirectoryOpen(ledger_, candidate.read, dir_.fd,
                           listing_.cName(entry), waiting);
  }
  groupSize_ = size;
  check();
  return true;
}

// The others are opened alone when the walk asks for them.
void NextHypha::claimOpens() {
  if (stage_ != Stage::kTaken) return;
  for (size_t i = 0; i < groupSize_; i++) {
    Candidate& candidate = group_[i];
    const int fd = ledger_.claim(candidate.read);
    // A failed open stays in the group without a descriptor, so places still match the plan's.
    if (fd >= 0) candidate.dir = descent_.adoptChild(parentLevel_, fd);
  }
  check();
}

Error NextHypha::enter(Listing& listing) {
  Error error = descent_.enterOpened(name_, dir_);
  if (error) {
    drop();
    return error;
  }
  if (listError_) {
    error = std::move(listError_);
    listError_ = {};
    drop();
    descent_.leave();
    return error;
  }
  listing.swap(listing_);
  stage_ = Stage::kEntered;
  check();
  return {};
}

// Returns how many leading records the caller takes over; from then on drop() no longer closes
// them. Zero means there is no group to use.
size_t NextHypha::handOver(size_t level, const DirectoryPlan& plan) {
  if (stage_ != Stage::kEntered) return 0;
  if (parentLevel_ + 1 != level || groupSize_ == 0 ||
      plan_.foundRevisionIds != plan.foundRevisionIds) {
    drop();
    return 0;
  }
  const size_t size = groupSize_;
  groupSize_ = 0;
  stage_ = Stage::kNone;
  check();
  return size;
}

// Taken from level 3, the directory is entered as level 4: leaving level 4 drops it only if
// entered, leaving level 3 drops it in either stage.
void NextHypha::leaving(size_t level) {
  if ((stage_ == Stage::kTaken && level <= parentLevel_) ||
      (stage_ == Stage::kEntered && level <= parentLevel_ + 1)) {
    drop();
  }
  check(level);
}

void NextHypha::drop() {
  if (stage_ == Stage::kNone) return;
  if (dir_.fd >= 0) descent_.closeChild(dir_);
  for (size_t i = 0; i < groupSize_; i++) {
    Candidate& candidate = group_[i];
    if (candidate.dir.fd >= 0) descent_.closeChild(candidate.dir);
    // The record is reused by a later take(), so its read must not look pending.
    candidate.read.state = BatchOp::State::kIdle;
  }
  groupSize_ = 0;
  stage_ = Stage::kNone;
  check();
}

#ifdef HYPHAE_CHECK_DESCENT
void NextHypha::check(size_t depth) const {
  auto fail = [](const char* what) { invariantBroken("next hypha", what); };
  switch (stage_) {
    case Stage::kNone:
      if (dir_.fd >= 0 || groupSize_ > 0) fail("held with none taken");
      break;
    case Stage::kTaken:
      if (dir_.fd < 0) fail("taken without its directory");
      if (name_.empty()) fail("taken without a name");
      // Taken from level 3, the depth may be 4, at the parent, or 5, inside one child.
      if (depth <= parentLevel_ || depth > parentLevel_ + 2) {
        fail("taken from a level the walk is not at");
      }
      break;
    case Stage::kEntered:
      if (dir_.fd >= 0) fail("entered, its directory held apart");
      if (depth != parentLevel_ + 2) fail("entered, and not the deepest");
      break;
  }
  if (groupSize_ > group_.size()) fail("the group beyond its records");
  if (groupSize_ > 0 &&
      (listError_ || groupSize_ > plan_.foundRevisionIds.size())) {
    fail("a group beyond its plan");
  }
  size_t held = dir_.fd >= 0 ? 1 : 0;
  for (size_t i = 0; i < groupSize_; i++) {
    const Candidate& candidate = group_[i];
    // Entered, the listing is the walk's, and the names lie in it.
    if (stage_ == Stage::kTaken &&
        candidate.name != listing_.nameAt(plan_.foundRevisionIds[i])) {
      fail("a candidate of the group not its plan's");
    }
    if (candidate.dir.fd >= 0) {
      held++;
      if (candidate.read.state != BatchOp::State::kIdle) {
        fail("a directory held, its open not claimed");
      }
    }
  }
  if (held > ledger_.callersHeld()) {
    fail("directories held that the ledger does not count");
  }
}
#endif
