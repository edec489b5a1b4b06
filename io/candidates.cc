#include "io/candidates.h"

#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Documents are small; a larger one is read again alone. Every document of
// the bench trees is read in one (the largest, on deep-1500, has 3,076
// bytes).
constexpr size_t kDocumentChunk = 16 * 1024;

}  // namespace

CandidateGroups::CandidateGroups(FileSystem& fs, Ledger& ledger,
                                 Descent& descent)
    : fs_(fs),
      ledger_(ledger),
      descent_(descent),
      pageSize_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {}

void CandidateGroups::reset() {
  size_ = 0;
  mmJsonRead_.state = BatchOp::State::kIdle;
  check();
}

void CandidateGroups::open(size_t level, const Listing& listing,
                           const DirectoryPlan& plan, size_t first) {
  // One descriptor stays spare for a document read alone.
  const size_t room = ledger_.room();
  const size_t size =
      std::min({plan.foundRevisionIds.size() - first, kMostCandidatesAtOnce,
                room > 1 ? room - 1 : size_t{1}});
  if (group_.size() < size) group_.resize(size);
  first_ = first;
  size_ = size;
  for (size_t i = 0; i < size; i++) {
    group_[i].start(listing.nameAt(plan.foundRevisionIds[first + i]));
  }
  openGroup(level);
}

void CandidateGroups::takeOpened(size_t level, const Listing& listing,
                                 const DirectoryPlan& plan,
                                 std::vector<Candidate>& opened, size_t size) {
  std::swap(group_, opened);
  first_ = 0;
  size_ = size;
  // The listing is the walk's now: names are taken from where it holds it.
  for (size_t i = 0; i < size_; i++) {
    Candidate& candidate = group_[i];
    candidate.name = listing.nameAt(plan.foundRevisionIds[i]);
    candidate.error = {};
  }
  settle(level);
}

// Opens the group's directories: in one batch where there is one, and alone
// whatever the batch did not open, which also says exactly why it fails.
// Where the system has fewer descriptors than counted on, the group ends
// before the first that found none, to be opened with the next group.
void CandidateGroups::openGroup(size_t level) {
  int parentFd = -1;
  if (descent_.batchesWithinMount() && size_ > 1 &&
      descent_.directory(level, parentFd)) {
    parentFd = -1;
  }
  waiting_.clear();
  for (size_t i = 0; parentFd >= 0 && i < size_; i++) {
    // Its record serves the open first; the name is in the listing,
    // NUL-terminated.
    BatchOp& op = group_[i].read;
    submitSubdirectoryOpen(ledger_, op, parentFd, group_[i].name.data(),
                           waiting_);
  }
  if (!waiting_.empty()) ledger_.await(waiting_);
  settle(level);
}

// Takes the group's directories from their batch, those opened ahead
// included; opens alone each the batch did not open.
void CandidateGroups::settle(size_t level) {
  size_t opened = size_;
  auto noneFree = [](long result) {
    return result == -EMFILE || result == -ENFILE;
  };
  for (size_t i = 0; i < size_; i++) {
    Candidate& candidate = group_[i];
    BatchOp& op = candidate.read;
    const bool batched = op.state == BatchOp::State::kDone;
    const int fromBatch = ledger_.claim(op);
    op.state = BatchOp::State::kIdle;
    if (i >= opened) {
      if (candidate.dir.fd >= 0) {
        descent_.closeChild(candidate.dir);
      } else if (fromBatch >= 0) {
        ledger_.close(fromBatch);
      }
      continue;
    }
    if (candidate.dir.fd >= 0) continue;  // opened ahead, and taken then
    if (fromBatch >= 0) {
      candidate.dir = descent_.adoptChild(level, fromBatch);
      continue;
    }
    if (batched && i > 0 && noneFree(op.result)) {
      opened = i;
      continue;
    }
    candidate.error = descent_.openChild(level, candidate.name, candidate.dir);
    if (i > 0 && candidate.dir.fd < 0 && noneFree(-candidate.error.code)) {
      candidate.error = {};
      opened = i;
    }
  }
  size_ = opened;
  check();
}

void CandidateGroups::list() {
  for (size_t i = 0; i < size_; i++) {
    if (!group_[i].error) listCandidate(group_[i]);
  }
  check();
}

// Lists the open directory of `candidate`, and tells from the listing
// whether its document is to be read, as the walk will.
void CandidateGroups::listCandidate(Candidate& candidate) {
  candidate.error = listDirectory(fs_, candidate.dir.fd,
                                  candidate.dir.searchesAll, candidate.listing);
  if (candidate.error) {
    descent_.closeChild(candidate.dir);
    return;
  }
  candidate.plan.build(candidate.listing);
}

// Reads "m.json" of every candidate whose listing shows it as a regular
// file beside a "t.txt", each from its own directory.
void CandidateGroups::submitReads(size_t level, bool withMmJson,
                                  std::vector<BatchOp*>& waiting) {
  Batch* batch = ledger_.batch();
  auto read = [&](BatchOp& op, std::vector<char>& buffer, int dirFd,
                  const char* name) {
    op.state = BatchOp::State::kIdle;
    if (batch->room(BatchOp::Kind::kReadFile) == 0) return;
    buffer.resize(kDocumentChunk);
    op.kind = BatchOp::Kind::kReadFile;
    op.dirFd = dirFd;
    op.name = name;
    op.resolve = RESOLVE_NO_XDEV;
    op.buffer = buffer.data();
    op.size = static_cast<uint32_t>(buffer.size());
    if (batch->submit(op)) waiting.push_back(&op);
  };
  for (size_t i = 0; i < size_; i++) {
    Candidate& candidate = group_[i];
    // Read as the walk will, and ahead only where the listing shows a
    // regular file.
    if (!candidate.error && candidate.plan.readsDocument() &&
        candidate.plan.mJsonRegular) {
      read(candidate.read, candidate.buffer, candidate.dir.fd,
           kRevisionDocument);
    }
  }
  if (withMmJson) {
    int fd;
    const Error error = descent_.directory(level, fd);
    if (!error) read(mmJsonRead_, mmJsonBuffer_, fd, kDevavDocument);
  }
  check();
}

Error CandidateGroups::select(size_t index, CandidatePlan& plan) {
  current_ = index - first_;
  check();
  Candidate& candidate = group_[current_];
  if (candidate.error) {
    plan.clear();
    return candidate.error;
  }
  plan = candidate.plan;
  return {};
}

Error CandidateGroups::readCandidateDocument(std::string_view shownPath,
                                             std::string& content) {
  Candidate& candidate = group_[current_];
  if (candidate.dir.fillsReads && readWhole(candidate.read, pageSize_)) {
    content.assign(candidate.buffer.data(), candidate.read.result);
    return {};
  }
  return descent_.readChildFile(candidate.dir, kRevisionDocument, shownPath,
                                candidate.plan.mJsonRegular, content);
}

Error CandidateGroups::readDirectoryDocument(size_t level, bool listedAsRegular,
                                             std::string_view shownPath,
                                             std::string& content) {
  if (descent_.fillsReads(level) && readWhole(mmJsonRead_, pageSize_)) {
    content.assign(mmJsonBuffer_.data(), mmJsonRead_.result);
    return {};
  }
  return descent_.readFile(level, kDevavDocument, shownPath, listedAsRegular,
                           content);
}

void CandidateGroups::closeCurrent() {
  if (current_ == SIZE_MAX) return;
  Candidate& candidate = group_[current_];
  if (candidate.dir.fd >= 0) descent_.closeChild(candidate.dir);
  current_ = SIZE_MAX;
  check();
}

void CandidateGroups::close() {
  closeCurrent();
  for (size_t i = 0; i < size_; i++) {
    if (group_[i].dir.fd >= 0) descent_.closeChild(group_[i].dir);
  }
  size_ = 0;
  check();
}

#ifdef HYPHAE_CHECK_DESCENT
void CandidateGroups::check() const {
  auto fail = [](const char* what) {
    invariantBroken("candidate groups", what);
  };
  if (size_ > group_.size()) fail("the group beyond its records");
  if (current_ != SIZE_MAX && current_ >= size_) {
    fail("the current one outside the group");
  }
  size_t held = 0;
  for (size_t i = 0; i < group_.size(); i++) {
    const Candidate& candidate = group_[i];
    if (candidate.dir.fd >= 0) {
      held++;
      if (i >= size_) fail("a directory held off the group");
      if (candidate.error) fail("a directory held beside its error");
    }
    if (candidate.read.state == BatchOp::State::kTaken &&
        (candidate.read.kind != BatchOp::Kind::kReadFile || i >= size_ ||
         candidate.dir.fd < 0 || candidate.read.dirFd != candidate.dir.fd)) {
      fail("a record in the batch not reading from its open directory");
    }
  }
  if (mmJsonRead_.state == BatchOp::State::kTaken &&
      mmJsonRead_.kind != BatchOp::Kind::kReadFile) {
    fail("the directory's record in the batch not reading");
  }
  if (held > ledger_.callersHeld()) {
    fail("directories held that the ledger does not count");
  }
}
#endif
