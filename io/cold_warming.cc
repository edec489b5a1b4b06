#include "io/cold_warming.h"

#include <algorithm>

namespace {

// So many slow listings among so many in a row tell the disk.
constexpr uint64_t kListingsJudged = 32;
constexpr uint64_t kSlowListingsForDisk = 4;
// Listings, after the disk was told, for which what comes next is warmed.
constexpr uint64_t kColdListings = 1024;
constexpr size_t kWarmedAtOnce = 32;
// Blocks read (of 512 bytes) in a run of kListingsJudged listings that keep
// the walk cold: a directory and a document or two a listing at least.
// Warm, a run reads none.
constexpr uint64_t kBlocksForDisk = kListingsJudged * 8;

}  // namespace

ColdWarming::ColdWarming(Batch* batch, IoSettings settings)
    : batch_(batch), settings_(settings) {
  if (batch_) blocksRead_ = batch_->blocksRead();
}

void ColdWarming::noteListing(std::chrono::steady_clock::duration took) {
  // A slow listing is the disk's only when the process read from it
  // meanwhile; a busy machine, or a tracer, slows listings too. Listings
  // from the disk come in runs.
  const bool judging = listings_++ % kListingsJudged == 0;
  if (judging) slowListings_ = 0;
  if (!batch_) {
    check();
    return;
  }
  if (judging && cold()) {
    // Warmed ahead, the walk's own listings are fast: while the disk keeps
    // being read, so many blocks a run of listings, it stays cold.
    const uint64_t blocks = batch_->blocksRead();
    if (blocks - blocksRead_ >= kBlocksForDisk) {
      coldUntil_ = listings_ + kColdListings;
    }
    blocksRead_ = blocks;
  }
  if (took > settings_.slowListing && ++slowListings_ == kSlowListingsForDisk) {
    const uint64_t blocks = batch_->blocksRead();
    if (blocks != blocksRead_) coldUntil_ = listings_ + kColdListings;
    blocksRead_ = blocks;
  }
  check();
}

void ColdWarming::warmRevisions(int fd, const Listing& listing,
                                const DirectoryPlan& plan) {
  for (uint32_t index : plan.foundRevisionIds) {
    warm(fd, {listing.nameAt(index), kRevisionDocument});
  }
}

void ColdWarming::warmDirectory(int fd, const Listing& listing,
                                const DirectoryPlan& plan, bool current,
                                size_t nextDescent, size_t& warmedTo) {
  if (current) {
    // The directory's own document, read when it is done, and its
    // revisions'.
    if (plan.mmJsonPresent) warm(fd, {kDevavDocument});
    warmRevisions(fd, listing, plan);
  }
  size_t i = std::max(nextDescent, warmedTo);
  const size_t end = std::min(plan.descents.size(), i + kWarmedAtOnce);
  for (; i < end; i++) {
    // A hypha's first revision, which every hypha has, with it.
    const std::string_view name = listing.nameAt(plan.descents[i]);
    warm(fd, {name, kDevavDocument});
    warm(fd, {name, kZeroRevision, kRevisionDocument});
  }
  warmedTo = i;
}

// Its lookup brings the directories on the way into the caches, and the
// file's first bytes are read ahead.
void ColdWarming::warm(int dirFd,
                       std::initializer_list<std::string_view> path) {
  // Warming never takes more than half of what the batch holds.
  if (batch_->room(BatchOp::Kind::kWarm) < kWarmedAtOnce) return;
  Record& record = freeRecord();
  record.path.clear();
  for (std::string_view element : path) {
    if (!record.path.empty()) record.path += '/';
    record.path += element;
  }
  record.op.kind = BatchOp::Kind::kWarm;
  record.op.size = kWarmedDocumentBytes;
  record.op.dirFd = dirFd;
  record.op.name = record.path.c_str();
  batch_->submit(record.op);
  check();
}

ColdWarming::Record& ColdWarming::freeRecord() {
  // They are handed back about in the order they went in: the one after
  // the last taken is most likely free.
  for (size_t n = 0; n < records_.size(); n++) {
    nextRecord_ = (nextRecord_ + 1) % records_.size();
    Record& record = records_[nextRecord_];
    if (record.op.state != BatchOp::State::kTaken) return record;
  }
  nextRecord_ = records_.size();
  return records_.emplace_back();
}

#ifdef HYPHAE_CHECK_DESCENT
void ColdWarming::check() const {
  auto fail = [](const char* what) { invariantBroken("cold warming", what); };
  const uint64_t judged =
      listings_ == 0 ? 0 : (listings_ - 1) % kListingsJudged + 1;
  if (slowListings_ > judged) fail("more slow listings than judged");
  if (coldUntil_ > listings_ + kColdListings) {
    fail("cold for longer than the disk was told");
  }
  if (!batch_ && (slowListings_ > 0 || coldUntil_ > 0 || !records_.empty())) {
    fail("warming without a batch");
  }
  if (!records_.empty() && nextRecord_ >= records_.size()) {
    fail("the next record beyond the records");
  }
  for (const Record& record : records_) {
    if (record.op.state == BatchOp::State::kTaken &&
        (record.op.kind != BatchOp::Kind::kWarm ||
         record.op.name != record.path.c_str())) {
      fail("a record taken not warming its own path");
    }
  }
}
#endif
