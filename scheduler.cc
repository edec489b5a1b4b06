#include "scheduler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr size_t kMostCandidatesAtOnce = 32;
constexpr size_t kMostAhead = 32;
// Documents are small; a larger one is read again alone.
constexpr size_t kDocumentChunk = 16 * 1024;
// So many slow listings among so many in a row tell the disk.
constexpr uint64_t kListingsJudged = 32;
constexpr uint64_t kSlowListingsForDisk = 4;
// Listings, after the disk was told, for which what comes next is warmed.
constexpr uint64_t kColdListings = 1024;
constexpr size_t kWarmedAtOnce = 32;

}  // namespace

Scheduler::Scheduler(FileSystem& fs, IoSettings settings)
    : fs_(fs),
      batch_(fs.batch()),
      settings_(settings),
      ledger_(fs, batch_),
      descent_(fs, ledger_),
      pageSize_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
  if (batch_) blocksRead_ = batch_->blocksRead();
}

Scheduler::~Scheduler() {
  dropNextPage();
  closeCandidates();
  while (descent_.depth() > 0) descent_.leave();
  // Whatever the batch still holds is taken back before its records go.
  if (batch_) {
    ledger_.send();
    ledger_.collect(nullptr, true);
  }
}

// ---------------------------------------------------------------------------
// Directories

Error Scheduler::list(Listing& listing) {
  int fd;
  if (Error error = descent_.directory(descent_.depth() - 1, fd)) return error;
  return listDirectory(fs_, fd, listing);
}

template <class Enter>
Error Scheduler::enterAndList(Enter enter, Listing& listing) {
  const auto start = std::chrono::steady_clock::now();
  Error error = enter();
  if (!error) {
    error = list(listing);
    if (error) descent_.leave();
  }
  if (error) return error;
  noteListing(start);
  startExpecting();
  return {};
}

Error Scheduler::enterRoot(const std::string& path, Listing& listing) {
  return enterAndList([&] { return descent_.enterRoot(path); }, listing);
}

Error Scheduler::enter(std::string_view name, Listing& listing) {
  closeCandidates();
  const size_t level = descent_.depth() - 1;
  Expected& parent = *expected_[level];
  const std::vector<uint32_t>& descents = parent.plan->descents;
  while (parent.nextDescent < descents.size() &&
         parent.descent(parent.nextDescent) != name) {
    parent.nextDescent++;
  }
  const bool taken = next_.stage == NextPage::Stage::kTaken &&
                     next_.parentLevel == level && next_.name == name;
  if (!taken) dropNextPage();
  // The entry the walk is at: nothing after it but what it will look at.
  bool lastEntry = false;
  if (parent.nextDescent < descents.size()) {
    if (!descent_.hasAhead(level)) {
      openAhead(level, parent.nextDescent + (taken ? 1 : 0));
    }
    lastEntry =
        descents[parent.nextDescent] + 1 == parent.listing->entries.size();
    parent.nextDescent++;
  }
  Error error =
      taken
          ? enterNextPage(listing)
          : enterAndList(
                [&] { return descent_.enter(name, Descent::Kind::kDirectory); },
                listing);
  if (error) return error;
  // A directory whose last entry this was, and which is no hypha
  // directory, has nothing left to open: it gives up its descriptor.
  if (lastEntry && !parent.plan->isHypha()) descent_.release(level);
  return {};
}

void Scheduler::startExpecting() {
  const size_t level = descent_.depth() - 1;
  while (expected_.size() <= level) {
    expected_.push_back(std::make_unique<Expected>());
  }
  // Until the walk tells the plan, it will ask for nothing that one tells.
  *expected_[level] = {};
  expected_[level]->plan = &nothingTold_;
  groupSize_ = 0;
  mmJsonRead_.state = BatchOp::State::kIdle;
}

void Scheduler::expect(const Listing& listing, const DirectoryPlan& plan) {
  const size_t level = descent_.depth() - 1;
  startExpecting();
  expected_[level]->listing = &listing;
  expected_[level]->plan = &plan;
  if (listings_ < coldUntil_ && batching()) {
    // The disk is being read: what comes next is looked up beside the
    // walk, many at once, before the walk asks for it.
    warmAhead(level);
    if (level > 0) warmAhead(level - 1);
  }
}

void Scheduler::leave() {
  // The next page is the walk's only while the walk can still get to it.
  const size_t level = descent_.depth() - 1;
  if ((next_.stage == NextPage::Stage::kTaken && level <= next_.parentLevel) ||
      (next_.stage == NextPage::Stage::kEntered &&
       level <= next_.parentLevel + 1)) {
    dropNextPage();
  }
  closeGroup();
  mmJsonRead_.state = BatchOp::State::kIdle;
  descent_.leave();
}

// Opens `name` of `dirFd` as the descent opens a subdirectory, within its
// mount and without following a link, once the batch is sent.
void Scheduler::submitSubdirectoryOpen(BatchOp& op, int dirFd,
                                       const char* name) {
  op.kind = BatchOp::Kind::kOpen;
  op.dirFd = dirFd;
  op.name = name;
  op.flags = kDirectoryFlags | O_NOFOLLOW;
  op.resolve = RESOLVE_NO_XDEV;
  if (ledger_.submitOpen(op)) waitingFor_.push_back(&op);
}

// Opens ahead, in one batch, the subdirectories of `level` that the walk
// will go into next, from its `first` descent on.
void Scheduler::openAhead(size_t level, size_t first) {
  const Expected& expected = *expected_[level];
  const int parentFd = descent_.heldDirectory(level);
  if (!batching() || !descent_.staysInMount() || !batch_->opensWithResolve() ||
      parentFd < 0) {
    return;
  }
  // Half the room stays free for what is opened meanwhile.
  const size_t count =
      std::min({expected.plan->descents.size() - first, ledger_.room() / 2,
                kMostAhead, batch_->room(BatchOp::Kind::kOpen)});
  if (count < 2) return;
  aheadOps_.resize(count);
  aheadNames_.clear();
  waitingFor_.clear();
  for (size_t i = 0; i < count; i++) {
    const DirEntry& entry =
        expected.listing->entries[expected.plan->descents[first + i]];
    aheadNames_.push_back(expected.listing->name(entry));
    submitSubdirectoryOpen(aheadOps_[i], parentFd,
                           expected.listing->cName(entry));
  }
  ledger_.await(waitingFor_);
  aheadFds_.assign(count, -1);
  for (size_t i = 0; i < count; i++) {
    aheadFds_[i] = ledger_.claim(aheadOps_[i]);
    aheadOps_[i].state = BatchOp::State::kIdle;
  }
  descent_.adoptAhead(aheadNames_, aheadFds_);
}

// ---------------------------------------------------------------------------
// Listings from the disk, and warming

void Scheduler::noteListing(std::chrono::steady_clock::time_point start) {
  // A slow listing is the disk's only when the process read from it
  // meanwhile; a busy machine, or a tracer, slows listings too. Listings
  // from the disk come in runs.
  if (listings_++ % kListingsJudged == 0) slowListings_ = 0;
  if (!batch_) return;
  if (std::chrono::steady_clock::now() - start > settings_.slowListing &&
      ++slowListings_ == kSlowListingsForDisk) {
    const uint64_t blocks = batch_->blocksRead();
    if (blocks != blocksRead_) coldUntil_ = listings_ + kColdListings;
    blocksRead_ = blocks;
  }
}

// Warms the next subdirectories of `level` not warmed yet: the metadata
// document each would have, which brings the subdirectory's entries and
// the document into the caches.
void Scheduler::warmAhead(size_t level) {
  Expected& expected = *expected_[level];
  const int fd = descent_.heldDirectory(level);
  if (fd < 0) return;
  const DirectoryPlan& plan = *expected.plan;
  if (level == descent_.depth() - 1) {
    // The directory's own document, read when it is done, and its
    // revisions'.
    if (plan.mmJsonPresent) warm(fd, {kDevavDocument});
    for (size_t i = 0; i < plan.foundRevisionIds.size(); i++) {
      warm(fd, {expected.candidate(i), kRevisionDocument});
    }
  }
  size_t i = std::max(expected.nextDescent, expected.warmedTo);
  const size_t end = std::min(plan.descents.size(), i + kWarmedAtOnce);
  for (; i < end; i++) {
    // A hypha's first revision, which every hypha has, with it.
    warm(fd, {expected.descent(i), kDevavDocument});
    warm(fd, {expected.descent(i), kZeroRevision, kRevisionDocument});
  }
  expected.warmedTo = i;
  ledger_.send();
}

// Warms the file at `path`, its elements joined, in the directory `dirFd`,
// when the batch has room to spare: its lookup brings the directories on
// the way into the caches, and the file's first bytes are read ahead.
void Scheduler::warm(int dirFd, std::initializer_list<std::string_view> path) {
  // Warming never takes more than half of what the batch holds.
  if (batch_->room(BatchOp::Kind::kWarm) < kWarmedAtOnce) return;
  Warming& warming = freeWarming();
  warming.path.clear();
  for (std::string_view element : path) {
    if (!warming.path.empty()) warming.path += '/';
    warming.path += element;
  }
  warming.op.kind = BatchOp::Kind::kWarm;
  warming.op.dirFd = dirFd;
  warming.op.name = warming.path.c_str();
  batch_->submit(warming.op);
}

Scheduler::Warming& Scheduler::freeWarming() {
  // They are handed back about in the order they went in: the one after
  // the last taken is most likely free.
  for (size_t n = 0; n < warmings_.size(); n++) {
    nextWarming_ = (nextWarming_ + 1) % warmings_.size();
    Warming& warming = warmings_[nextWarming_];
    if (warming.op.state != BatchOp::State::kTaken) return warming;
  }
  nextWarming_ = warmings_.size();
  return warmings_.emplace_back();
}

// ---------------------------------------------------------------------------
// Revision candidates

Error Scheduler::listCandidate(std::string_view name, Listing& listing) {
  closeCandidates();
  Expected& expected = current();
  const size_t candidates = expected.plan->foundRevisionIds.size();
  size_t index = expected.nextCandidate;
  while (index < candidates && expected.candidate(index) != name) index++;
  if (index == candidates) {
    // Not told of: checked alone, in a group of its own.
    closeGroup();
    groupFirst_ = index;
    if (group_.empty()) group_.emplace_back();
    Candidate& candidate = group_[0];
    candidate.start(name);
    candidate.error =
        descent_.openChild(descent_.depth() - 1, name, candidate.dir);
    if (!candidate.error) listCandidateDirectory(candidate);
    currentCandidate_ = 0;
  } else {
    expected.nextCandidate = index + 1;
    if (groupSize_ == 0 || index < groupFirst_ ||
        index >= groupFirst_ + groupSize_) {
      checkGroup(index);
    }
    currentCandidate_ = index - groupFirst_;
  }
  Candidate& candidate = group_[currentCandidate_];
  if (candidate.error) {
    listing.clear();
    return candidate.error;
  }
  // The scheduler is done with the listing: the walk takes it over, and
  // its buffers come back with the next.
  listing.swap(candidate.listing);
  return {};
}

// Lists the open directory of `candidate`, and tells from the listing
// whether its document is to be read, as the walk will.
void Scheduler::listCandidateDirectory(Candidate& candidate) {
  candidate.plan = {};
  candidate.error = listDirectory(fs_, candidate.dir.fd, candidate.listing);
  if (candidate.error) {
    descent_.closeChild(candidate.dir);
    return;
  }
  candidate.plan.build(candidate.listing);
}

// Opens, lists and reads the documents of the group of candidates from the
// `first` on, as many as the descriptors can hold at once.
void Scheduler::checkGroup(size_t first) {
  const size_t level = descent_.depth() - 1;
  Expected& expected = current();
  // One descriptor stays spare for a document read alone.
  if (first == 0 && takeNextGroup(level)) {
    settleGroup(level);
  } else {
    const size_t room = ledger_.room();
    const size_t size =
        std::min({expected.plan->foundRevisionIds.size() - first,
                  kMostCandidatesAtOnce, room > 1 ? room - 1 : size_t{1}});
    if (group_.size() < size) group_.resize(size);
    groupFirst_ = first;
    groupSize_ = size;
    for (size_t i = 0; i < size; i++) {
      group_[i].start(expected.candidate(first + i));
    }
    openGroup(level);
  }
  for (size_t i = 0; i < groupSize_; i++) {
    if (!group_[i].error) listCandidateDirectory(group_[i]);
  }
  const DirectoryPlan& plan = *expected.plan;
  const bool last = groupFirst_ + groupSize_ == plan.foundRevisionIds.size();
  readGroup(level, last, last && plan.mmJsonPresent && plan.mmJsonRegular);
}

// Opens the group's directories: in one batch where there is one, and alone
// whatever the batch did not open, which also says exactly why it fails.
// Where the system has fewer descriptors than counted on, the group ends
// before the first that found none, to be opened with the next group.
void Scheduler::openGroup(size_t level) {
  int parentFd = -1;
  if (batching() && descent_.staysInMount() && batch_->opensWithResolve() &&
      groupSize_ > 1 && descent_.directory(level, parentFd)) {
    parentFd = -1;
  }
  waitingFor_.clear();
  for (size_t i = 0; parentFd >= 0 && i < groupSize_; i++) {
    // Its record serves the open first; the name is in the listing,
    // NUL-terminated.
    submitSubdirectoryOpen(group_[i].read, parentFd, group_[i].name.data());
  }
  if (!waitingFor_.empty()) ledger_.await(waitingFor_);
  settleGroup(level);
}

// Takes the group's directories from their batch, those opened ahead
// included; opens alone each the batch did not open.
void Scheduler::settleGroup(size_t level) {
  size_t opened = groupSize_;
  auto noneFree = [](long result) {
    return result == -EMFILE || result == -ENFILE;
  };
  for (size_t i = 0; i < groupSize_; i++) {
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
  groupSize_ = opened;
}

// Reads, in one batch, the "m.json" of every candidate of the group whose
// listing shows it as a regular file beside a "t.txt", each from its own
// directory; and with them the directory's own "mm.json" when asked.
void Scheduler::readGroup(size_t level, bool last, bool withMmJson) {
  // A read ahead is taken only from a file known to lie on its directory's
  // file system: without openat2 none is made.
  if (!batching() || !descent_.staysInMount() || !batch_->opensWithResolve()) {
    return;
  }
  waitingFor_.clear();
  auto read = [&](BatchOp& op, std::vector<char>& buffer, int dirFd,
                  const char* name) {
    op.state = BatchOp::State::kIdle;
    if (batch_->room(BatchOp::Kind::kReadFile) == 0) return;
    buffer.resize(kDocumentChunk);
    op.kind = BatchOp::Kind::kReadFile;
    op.dirFd = dirFd;
    op.name = name;
    op.resolve = RESOLVE_NO_XDEV;
    op.buffer = buffer.data();
    op.size = static_cast<uint32_t>(buffer.size());
    if (batch_->submit(op)) waitingFor_.push_back(&op);
  };
  for (size_t i = 0; i < groupSize_; i++) {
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
    if (!descent_.directory(level, fd)) {
      read(mmJsonRead_, mmJsonBuffer_, fd, kDevavDocument);
    }
  }
  if (last) takeNextPage(level);
  if (!waitingFor_.empty()) ledger_.await(waitingFor_);
  adoptNextPageOpens();
}

// ---------------------------------------------------------------------------
// The next page, ahead of the walk

// Takes the parent's next subdirectory, which the walk enters once it is
// done with the page at `level`, lists it, and puts the opens of its
// candidates' directories in the batch being filled.
void Scheduler::takeNextPage(size_t level) {
  if (next_.stage != NextPage::Stage::kNone || level == 0 ||
      !descent_.staysInMount() || !batch_->opensWithResolve()) {
    return;
  }
  const Expected& parent = *expected_[level - 1];
  if (parent.nextDescent >= parent.plan->descents.size()) return;
  const std::string_view name = parent.descent(parent.nextDescent);
  next_.dir = descent_.takeAheadChild(level - 1, name);
  if (next_.dir.fd < 0) return;
  next_.stage = NextPage::Stage::kTaken;
  next_.parentLevel = level - 1;
  next_.name = name;
  next_.groupSize = 0;
  const auto start = std::chrono::steady_clock::now();
  // One that cannot be listed fails so when it is entered: a listing that
  // failed part way cannot be made again on the same descriptor.
  next_.listError = listDirectory(fs_, next_.dir.fd, next_.listing);
  if (next_.listError) return;
  noteListing(start);
  const Listing& listing = next_.listing;
  DirectoryPlan& plan = next_.plan;
  plan.build(listing);
  // A hypha with subdirectories has the walk go in there first.
  if (!plan.isHypha() || !plan.descents.empty()) return;
  // The room the current group leaves, less a descriptor for a document
  // read alone and one for the page's own.
  const size_t room = ledger_.room();
  const size_t size =
      std::min({plan.foundRevisionIds.size(), kMostCandidatesAtOnce,
                batch_->room(BatchOp::Kind::kOpen), room > 2 ? room - 2 : 0});
  if (next_.group.size() < size) next_.group.resize(size);
  for (size_t i = 0; i < size; i++) {
    Candidate& candidate = next_.group[i];
    const DirEntry& entry = listing.entries[plan.foundRevisionIds[i]];
    candidate.start(listing.name(entry));
    submitSubdirectoryOpen(candidate.read, next_.dir.fd, listing.cName(entry));
  }
  next_.groupSize = size;
  if (listings_ < coldUntil_) {
    // Their listings and documents are read once the walk is done with the
    // current page: from the disk, unless they are warmed meanwhile.
    for (uint32_t index : plan.foundRevisionIds) {
      warm(next_.dir.fd,
           {listing.name(listing.entries[index]), kRevisionDocument});
    }
  }
}

// The next page's directories the batch opened count from now on; the
// others are opened alone when the walk asks for them.
void Scheduler::adoptNextPageOpens() {
  if (next_.stage != NextPage::Stage::kTaken) return;
  for (size_t i = 0; i < next_.groupSize; i++) {
    Candidate& candidate = next_.group[i];
    const int fd = ledger_.claim(candidate.read);
    if (fd >= 0) candidate.dir = descent_.adoptChild(next_.parentLevel, fd);
  }
}

// Enters the next page, which the walk asks for, with its listing.
Error Scheduler::enterNextPage(Listing& listing) {
  Error error =
      descent_.enterOpened(next_.name, Descent::Kind::kDirectory, next_.dir);
  if (error) {
    dropNextPage();
    return error;
  }
  if (next_.listError) {
    error = std::move(next_.listError);
    next_.listError = {};
    dropNextPage();
    descent_.leave();
    return error;
  }
  listing.swap(next_.listing);
  next_.stage = NextPage::Stage::kEntered;
  startExpecting();
  return {};
}

// The next page's group as the current one, when it is what the walk now
// asks for: the candidates of the directory at `level`, from the first.
bool Scheduler::takeNextGroup(size_t level) {
  if (next_.stage != NextPage::Stage::kEntered) return false;
  const Expected& expected = *expected_[level];
  if (next_.parentLevel + 1 != level || next_.groupSize == 0 ||
      next_.plan.foundRevisionIds != expected.plan->foundRevisionIds) {
    dropNextPage();
    return false;
  }
  // The listing is the walk's now: names are taken from where it holds it.
  std::swap(group_, next_.group);
  groupFirst_ = 0;
  groupSize_ = next_.groupSize;
  for (size_t i = 0; i < groupSize_; i++) {
    Candidate& candidate = group_[i];
    candidate.name = expected.candidate(i);
    candidate.error = {};
  }
  next_.groupSize = 0;
  next_.stage = NextPage::Stage::kNone;
  return true;
}

// Gives the next page up: what it holds is closed.
void Scheduler::dropNextPage() {
  if (next_.stage == NextPage::Stage::kNone) return;
  if (next_.dir.fd >= 0) descent_.closeChild(next_.dir);
  for (size_t i = 0; i < next_.groupSize; i++) {
    Candidate& candidate = next_.group[i];
    if (candidate.dir.fd >= 0) descent_.closeChild(candidate.dir);
    candidate.read.state = BatchOp::State::kIdle;
  }
  next_.groupSize = 0;
  next_.stage = NextPage::Stage::kNone;
}

Error Scheduler::readCandidateDocument(std::string_view shownPath,
                                       std::string& content) {
  Candidate& candidate = group_[currentCandidate_];
  if (candidate.dir.fillsReads && readWhole(candidate.read, pageSize_)) {
    content.assign(candidate.buffer.data(), candidate.read.result);
    return {};
  }
  return descent_.readChildFile(candidate.dir, kRevisionDocument, shownPath,
                                candidate.plan.mJsonRegular, content);
}

Error Scheduler::readDirectoryDocument(std::string_view shownPath,
                                       std::string& content) {
  closeCandidates();
  Expected& expected = current();
  if (descent_.fillsReads(descent_.depth() - 1) &&
      readWhole(mmJsonRead_, pageSize_)) {
    content.assign(mmJsonBuffer_.data(), mmJsonRead_.result);
    return {};
  }
  return descent_.readFile(descent_.depth() - 1, kDevavDocument, shownPath,
                           expected.plan->mmJsonRegular, content);
}

// Closes the directory of the candidate just checked.
void Scheduler::closeCandidates() {
  if (currentCandidate_ == SIZE_MAX) return;
  Candidate& candidate = group_[currentCandidate_];
  if (candidate.dir.fd >= 0) descent_.closeChild(candidate.dir);
  currentCandidate_ = SIZE_MAX;
}

// Closes every directory the group still holds, and ends it.
void Scheduler::closeGroup() {
  closeCandidates();
  for (size_t i = 0; i < groupSize_; i++) {
    if (group_[i].dir.fd >= 0) descent_.closeChild(group_[i].dir);
  }
  groupSize_ = 0;
}
