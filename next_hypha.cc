#include "next_hypha.h"

#include <algorithm>

namespace {

constexpr size_t kMostCandidatesAtOnce = 32;

}  // namespace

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
  listError_ = listDirectory(fs_, dir_.fd, listing_);
  if (listError_) return false;
  listingTook = std::chrono::steady_clock::now() - start;
  plan_.build(listing_);
  // A hypha with subdirectories has the walk go in there first.
  if (!plan_.isHypha() || !plan_.descents.empty()) return true;
  // The room the current group leaves, less a descriptor for a document
  // read alone and one for the hypha's own.
  const size_t room = ledger_.room();
  const size_t size =
      std::min({plan_.foundRevisionIds.size(), kMostCandidatesAtOnce,
                batch->room(BatchOp::Kind::kOpen), room > 2 ? room - 2 : 0});
  if (group_.size() < size) group_.resize(size);
  for (size_t i = 0; i < size; i++) {
    Candidate& candidate = group_[i];
    const DirEntry& entry = listing_.entries[plan_.foundRevisionIds[i]];
    candidate.start(listing_.name(entry));
    prepareSubdirectoryOpen(candidate.read, dir_.fd, listing_.cName(entry));
    if (ledger_.submitOpen(candidate.read)) waiting.push_back(&candidate.read);
  }
  groupSize_ = size;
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
}

Error NextHypha::enter(Listing& listing) {
  Error error = descent_.enterOpened(name_, Descent::Kind::kDirectory, dir_);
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
  return {};
}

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
  return size;
}

void NextHypha::leaving(size_t level) {
  if ((stage_ == Stage::kTaken && level <= parentLevel_) ||
      (stage_ == Stage::kEntered && level <= parentLevel_ + 1)) {
    drop();
  }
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
}
