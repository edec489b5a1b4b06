#include "scheduler.h"

#include <chrono>

Scheduler::Scheduler(FileSystem& fs, IoSettings settings)
    : ledger_(fs, fs.batch()),
      descent_(fs, ledger_),
      prefetch_(ledger_, descent_),
      groups_(fs, ledger_, descent_),
      next_(fs, ledger_, descent_, prefetch_),
      warming_(fs.batch(), settings) {}

Scheduler::~Scheduler() {
  next_.drop();
  groups_.closeCurrent();
  while (descent_.depth() > 0) {
    prefetch_.drop(descent_.depth() - 1);
    descent_.leave();
  }
  // Whatever the batch still holds is taken back before its records go.
  if (ledger_.batch()) {
    ledger_.send();
    ledger_.collect(nullptr, true);
  }
}

// ---------------------------------------------------------------------------
// Directories

template <class Enter>
Error Scheduler::enterAndList(Enter enter, Listing& listing) {
  const auto start = std::chrono::steady_clock::now();
  if (Error error = enter()) return error;
  if (Error error = descent_.listDeepest(listing)) return error;
  warming_.noteListing(std::chrono::steady_clock::now() - start);
  startExpecting();
  return {};
}

Error Scheduler::enterRoot(const std::string& path, Listing& listing) {
  return enterAndList([&] { return descent_.enterRoot(path); }, listing);
}

Error Scheduler::enterSubdirectory(size_t level, std::string_view name) {
  Descent::Child ahead =
      descent_.adoptChild(level, prefetch_.take(level, name));
  // Opened ahead, it was opened within the mount.
  if (ahead.fd >= 0) return descent_.enterOpened(name, ahead);
  return descent_.enter(name);
}

Error Scheduler::enter(std::string_view name, Listing& listing) {
  groups_.closeCurrent();
  const size_t level = descent_.depth() - 1;
  Expected& parent = *expected_[level];
  const std::vector<uint32_t>& descents = parent.plan->descents;
  while (parent.nextDescent < descents.size() &&
         parent.descent(parent.nextDescent) != name) {
    parent.nextDescent++;
  }
  const bool taken = next_.isTaken(level, name);
  if (!taken) next_.drop();
  // The entry the walk is at: nothing after it but what it will look at.
  bool lastEntry = false;
  if (parent.nextDescent < descents.size()) {
    if (!prefetch_.has(level)) {
      prefetch_.openAhead(
          level, *parent.listing,
          std::span(descents).subspan(parent.nextDescent + (taken ? 1 : 0)));
    }
    lastEntry =
        descents[parent.nextDescent] + 1 == parent.listing->entries.size();
    parent.nextDescent++;
  }
  Error error;
  if (taken) {
    error = next_.enter(listing);
    if (!error) startExpecting();
  } else {
    error =
        enterAndList([&] { return enterSubdirectory(level, name); }, listing);
  }
  if (error) return error;
  // A directory whose last entry this was, and which is no hypha
  // directory, has nothing left to open: it gives up its descriptor.
  if (lastEntry && !parent.plan->isHypha()) {
    prefetch_.drop(level);
    descent_.release(level);
  }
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
  groups_.reset();
}

void Scheduler::expect(const Listing& listing, const DirectoryPlan& plan) {
  const size_t level = descent_.depth() - 1;
  startExpecting();
  expected_[level]->listing = &listing;
  expected_[level]->plan = &plan;
  if (warming_.cold() && ledger_.batching()) {
    // The disk is being read: what comes next is looked up beside the
    // walk, many at once, before the walk asks for it.
    warmAhead(level);
    if (level > 0) warmAhead(level - 1);
  }
}

void Scheduler::leave() {
  const size_t level = descent_.depth() - 1;
  next_.leaving(level);
  groups_.close();
  groups_.reset();
  prefetch_.drop(level);
  descent_.leave();
}

// Warms the next subdirectories of `level` not warmed yet: the metadata
// document each would have, which brings the subdirectory's entries and
// the document into the caches.
void Scheduler::warmAhead(size_t level) {
  Expected& expected = *expected_[level];
  const int fd = descent_.heldDirectory(level);
  if (fd < 0) return;
  if (expected.listing) {
    warming_.warmDirectory(fd, *expected.listing, *expected.plan,
                           level == descent_.depth() - 1, expected.nextDescent,
                           expected.warmedTo);
  }
  ledger_.send();
}

// ---------------------------------------------------------------------------
// Revision candidates

Error Scheduler::listCandidate(std::string_view name, CandidatePlan& plan) {
  groups_.closeCurrent();
  Expected& expected = current();
  const size_t candidates = expected.plan->foundRevisionIds.size();
  size_t index = expected.nextCandidate;
  while (index < candidates && expected.candidate(index) != name) index++;
  if (index == candidates) {
    // Not told of: checked alone, in a group of its own.
    groups_.checkAlone(descent_.depth() - 1, name, index);
  } else {
    expected.nextCandidate = index + 1;
    if (!groups_.holds(index)) checkGroup(index);
  }
  return groups_.select(index, plan);
}

// Opens, lists and reads the documents of the group of candidates from the
// `first` on, as many as the descriptors can hold at once.
void Scheduler::checkGroup(size_t first) {
  const size_t level = descent_.depth() - 1;
  const Expected& expected = current();
  const DirectoryPlan& plan = *expected.plan;
  const size_t opened = first == 0 ? next_.handOver(level, plan) : 0;
  if (opened > 0) {
    groups_.takeOpened(level, *expected.listing, plan, next_.group(), opened);
  } else {
    groups_.open(level, *expected.listing, plan, first);
  }
  groups_.list();
  const bool last = groups_.isLast(plan);
  readGroup(level, last, last && plan.mmJsonPresent && plan.mmJsonRegular);
}

// Reads, in one batch, the documents of the group, and with them the
// directory's own when asked; with the last, the next hypha is taken.
void Scheduler::readGroup(size_t level, bool last, bool withMmJson) {
  // A read ahead is taken only from a file known to lie on its directory's
  // file system: without openat2 none is made.
  if (!descent_.batchesWithinMount()) return;
  waiting_.clear();
  groups_.submitReads(level, withMmJson, waiting_);
  if (last) takeNextHypha(level);
  if (!waiting_.empty()) ledger_.await(waiting_);
  next_.claimOpens();
}

// Takes the parent's next subdirectory, which the walk enters once it is
// done with the hypha at `level`.
void Scheduler::takeNextHypha(size_t level) {
  if (level == 0) return;
  const Expected& parent = *expected_[level - 1];
  if (parent.nextDescent >= parent.plan->descents.size()) return;
  std::chrono::steady_clock::duration took;
  if (!next_.take(level - 1, parent.descent(parent.nextDescent), waiting_,
                  took)) {
    return;
  }
  warming_.noteListing(took);
  if (next_.opensGroup() && warming_.cold()) {
    // Their listings and documents are read once the walk is done with the
    // current hypha: from the disk, unless they are warmed meanwhile.
    warming_.warmRevisions(next_.fd(), next_.listing(), next_.plan());
  }
}

// ---------------------------------------------------------------------------
// Documents

Error Scheduler::readCandidateDocument(std::string_view shownPath,
                                       std::string& content) {
  return groups_.readCandidateDocument(shownPath, content);
}

Error Scheduler::readDirectoryDocument(std::string_view shownPath,
                                       std::string& content) {
  groups_.closeCurrent();
  return groups_.readDirectoryDocument(
      descent_.depth() - 1, current().plan->mmJsonRegular, shownPath, content);
}
