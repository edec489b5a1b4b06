/*
 * Works one hypha ahead of the walk: an already opened subdirectory is taken from the prefetch,
 * listed into a record kept apart, and the opens of its first candidates are queued. Control goes
 * through take(), claimOpens() once the batch has run, enter() and handOver(); drop() gives up
 * what is held at whichever stage it stands. The stage decides who owns what, so each step tests
 * it before touching the directory or the group.
 */
#include "io/next_hypha.h"

#include <algorithm>

bool NextHypha::take(size_t parentLevel, uint32_t entry,
                     std::vector<BatchOp*>& waiting,
                     std::chrono::steady_clock::duration& listingTook) {
  Batch* batch = ledger_.batch();
  if (stage_ != Stage::kNone || !descent_.staysInMount() ||
      !batch->opensWithResolve()) {
    return false;
  }
  const int fd = prefetch_.takeNext(parentLevel, entry);
  if (fd < 0) return false;
  // From here the descriptor is this object's to close, so the stage moves to kTaken along with
  // it: drop() does nothing in kNone.
  dir_ = descent_.adoptChild(parentLevel, fd);
  stage_ = Stage::kTaken;
  parentLevel_ = parentLevel;
  entry_ = entry;
  groupSize_ = 0;
  const auto start = std::chrono::steady_clock::now();
  // One that cannot be listed fails so when it is entered: a listing that
  // failed part way cannot be made again on the same descriptor.
  Listing& listing = record_->listed.listing;
  DirectoryPlan& plan = record_->listed.plan;
  // On failure the directory stays taken and enter() reports the error. The plan is not rebuilt
  // then and may describe an earlier directory, which is why opensGroup() tests listError_ first.
  listError_ = listDirectory(fs_, dir_.fd, dir_.searchesAll, listing);
  if (listError_) {
    check();
    return false;
  }
  listingTook = std::chrono::steady_clock::now() - start;
  plan.build(listing);
  // A hypha with subdirectories has the walk go in there first.
  if (!plan.isHypha() || !plan.descents.empty()) {
    check();
    return true;
  }
  // The room the current group leaves, less a descriptor for a document
  // read alone and one for the hypha's own.
  const size_t room = ledger_.room();
  // With 10 revisions, a ledger room of 6 and the other limits higher, 4 are opened. The test for
  // more than 2 keeps the unsigned subtraction from wrapping when the room is 0 or 1.
  const size_t size =
      std::min({plan.foundRevisionIds.size(), kMostCandidatesAtOnce,
                batch->room(BatchOp::Kind::kOpen), room > 2 ? room - 2 : 0});
  // Grown before the first submit, since `waiting` collects pointers to operations and a growing
  // vector moves its elements.
  if (group_.size() < size) group_.resize(size);
  for (size_t i = 0; i < size; i++) {
    Candidate& candidate = group_[i];
    const DirEntry& revision = listing.entries[plan.foundRevisionIds[i]];
    candidate.start(listing.name(revision));
    submitSubdirectoryOpen(ledger_, candidate.read, dir_.fd,
                           listing.cName(revision), waiting);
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
    if (fd >= 0) candidate.dir = descent_.adoptChild(parentLevel_, fd);
  }
  check();
}

Error NextHypha::enter(std::string_view name,
                       std::unique_ptr<DirectoryRecord>& level) {
  Error error = descent_.enterOpened(name, dir_);
  if (error) {
    drop();
    return error;
  }
  if (listError_) {
    // The descent has already gone into the directory, so that step is undone here, and the
    // caller's `level` keeps its own record.
    error = std::move(listError_);
    listError_ = {};
    drop();
    descent_.leave();
    return error;
  }
  // After the swap record_ is the level's former record and no longer describes the hypha entered.
  record_.swap(level);
  stage_ = Stage::kEntered;
  check();
  return {};
}

size_t NextHypha::handOver(size_t level) {
  if (stage_ != Stage::kEntered) return 0;
  // A hypha taken from level 2 is level 3 once entered: asking for level 3 hands its group over,
  // asking for another level closes it.
  if (parentLevel_ + 1 != level || groupSize_ == 0) {
    drop();
    return 0;
  }
  const size_t size = groupSize_;
  // Zeroed without closing: the candidates' directories now belong to the caller, and a later
  // drop() must not reach them.
  groupSize_ = 0;
  stage_ = Stage::kNone;
  check();
  return size;
}

void NextHypha::leaving(size_t level) {
  // With parentLevel_ 2, a taken hypha outlives the leaving of level 3, the hypha before it, but
  // not of level 2; an entered one is given up as level 3 is left.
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
      // With parentLevel_ 2, depth 3 has the walk in the parent and depth 4 in the hypha below it.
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
  // Entered, its record is the level's.
  const ListedDirectory& listed = record_->listed;
  if (stage_ == Stage::kTaken && groupSize_ > 0 &&
      (listError_ || groupSize_ > listed.plan.foundRevisionIds.size())) {
    fail("a group beyond its plan");
  }
  if (record_->nextAhead < record_->ahead.size()) {
    fail("its record holds some opened ahead");
  }
  size_t held = dir_.fd >= 0 ? 1 : 0;
  for (size_t i = 0; i < groupSize_; i++) {
    const Candidate& candidate = group_[i];
    if (stage_ == Stage::kTaken &&
        candidate.name !=
            listed.listing.nameAt(listed.plan.foundRevisionIds[i])) {
      fail("a candidate of the group not its plan's");
    }
    if (candidate.dir.fd >= 0) {
      held++;
      if (candidate.read.state != BatchOp::State::kIdle) {
        fail("a directory held, its open not claimed");
      }
    }
  }
  // The ledger's count may include directories of other callers, so only a smaller count proves an
  // error.
  if (held > ledger_.callersHeld()) {
    fail("directories held that the ledger does not count");
  }
}
#endif
