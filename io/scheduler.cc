#include "io/scheduler.h"

#include <chrono>

Scheduler::Scheduler(FileSystem& fs, IoSettings settings)
    : ledger_(fs, fs.batch()),
      descent_(fs, ledger_),
      prefetch_(ledger_, descent_, directories_),
      groups_(fs, ledger_, descent_),
      next_(fs, ledger_, descent_, prefetch_),
      warming_(fs.batch(), settings),
      lookAhead_(fs, ledger_, descent_, settings.lookAheadDirectories,
                 settings.lookAheadBytes) {}

std::unique_ptr<WalkIo> makeScheduler(FileSystem& fs, IoSettings settings) {
  return std::make_unique<Scheduler>(fs, settings);
}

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

std::unique_ptr<DirectoryRecord>& Scheduler::recordOf(size_t level) {
  while (directories_.size() <= level) {
    directories_.push_back(std::make_unique<DirectoryRecord>());
  }
  return directories_[level];
}

DirectoryRecord& Scheduler::startLevel(size_t level) {
  DirectoryRecord& directory = *recordOf(level);
  directory.nextDescent = 0;
  directory.warmedTo = 0;
  return directory;
}

template <class Enter>
Error Scheduler::enterAndList(Enter enter) {
  const auto start = std::chrono::steady_clock::now();
  if (Error error = enter()) return error;
  ListedDirectory& listed = startLevel(descent_.depth() - 1).listed;
  if (Error error = descent_.listDeepest(listed.listing)) return error;
  warming_.noteListing(std::chrono::steady_clock::now() - start);
  listed.plan.build(listed.listing);
  return {};
}

const ListedDirectory& Scheduler::handOver() {
  const size_t level = descent_.depth() - 1;
  groups_.reset();
  const ListedDirectory& listed = directories_[level]->listed;
  // The disk is being read: what comes next is looked up beside the walk,
  // many at once, before the walk asks for it. The window ahead needs
  // lookups that stay on the tree's mount, which needs openat2.
  const bool cold = warming_.cold() && ledger_.batching();
  const bool window = cold && descent_.batchesWithinMount();
  if (window && !lookAhead_.running()) {
    lookAhead_.start(directories_, level + 1);
  } else if (window) {
    const DirectoryRecord* parent =
        level > 0 ? directories_[level - 1].get() : nullptr;
    const uint32_t index =
        parent ? static_cast<uint32_t>(parent->nextDescent - 1) : 0;
    lookAhead_.entered(level, index,
                       parent ? parent->listed.listing.nameAt(
                                    parent->listed.plan.descents[index])
                              : std::string_view(),
                       listed);
  } else if (lookAhead_.running()) {
    lookAhead_.stop();
  }
  if (window) {
    lookAhead_.advance();
  } else if (cold) {
    warmAhead(level);
    if (level > 0) warmAhead(level - 1);
  }
  return listed;
}

Error Scheduler::enterRoot(const std::string& path,
                           const ListedDirectory*& directory) {
  if (Error error = enterAndList([&] { return descent_.enterRoot(path); })) {
    return error;
  }
  directory = &handOver();
  return {};
}

Error Scheduler::enterSubdirectory(size_t level, uint32_t entry) {
  const std::string_view name =
      directories_[level]->listed.listing.nameAt(entry);
  Descent::Child ahead =
      descent_.adoptChild(level, prefetch_.take(level, entry));
  // Opened ahead, it was opened within the mount.
  if (ahead.fd >= 0) return descent_.enterOpened(name, ahead);
  return descent_.enter(name);
}

Error Scheduler::enter(uint32_t entry, const ListedDirectory*& directory) {
  groups_.closeCurrent();
  const size_t level = descent_.depth() - 1;
  DirectoryRecord& parent = *directories_[level];
  const Listing& listing = parent.listed.listing;
  const std::vector<uint32_t>& descents = parent.listed.plan.descents;
#ifdef HYPHAE_CHECK_DESCENT
  if (parent.nextDescent >= descents.size() ||
      descents[parent.nextDescent] != entry) {
    invariantBroken("scheduler", "entered other than the next descent");
  }
#endif
  const bool taken = next_.isTaken(level, entry);
  if (!taken) next_.drop();
  if (!prefetch_.has(level)) {
    prefetch_.openAhead(level, std::span(descents).subspan(parent.nextDescent +
                                                           (taken ? 1 : 0)));
  }
  parent.nextDescent++;
  Error error;
  if (taken) {
    // Its record, listed ahead, takes the place of the level's.
    error = next_.enter(listing.nameAt(entry), recordOf(level + 1));
    if (!error) startLevel(level + 1);
  } else {
    error = enterAndList([&] { return enterSubdirectory(level, entry); });
  }
  if (error) return error;
  // A directory whose last entry this was, and which is no hypha
  // directory, has nothing left to open: it gives up its descriptor.
  if (entry + 1 == listing.entries.size() && !parent.listed.plan.isHypha()) {
    prefetch_.drop(level);
    descent_.release(level);
  }
  directory = &handOver();
  return {};
}

void Scheduler::leave() {
  const size_t level = descent_.depth() - 1;
  next_.leaving(level);
  groups_.close();
  groups_.reset();
  prefetch_.drop(level);
  descent_.leave();
  if (lookAhead_.running() && descent_.depth() > 0) lookAhead_.advance();
}

// Warms the next subdirectories of `level` not warmed yet: the metadata
// document each would have, which brings the subdirectory's entries and
// the document into the caches.
void Scheduler::warmAhead(size_t level) {
  DirectoryRecord& directory = *directories_[level];
  const int fd = descent_.heldDirectory(level);
  if (fd < 0) return;
  warming_.warmDirectory(fd, directory.listed.listing, directory.listed.plan,
                         level == descent_.depth() - 1, directory.nextDescent,
                         directory.warmedTo);
  ledger_.send();
}

// ---------------------------------------------------------------------------
// Revision candidates

Error Scheduler::listCandidate(size_t candidate, CandidatePlan& plan) {
  groups_.closeCurrent();
  if (!groups_.holds(candidate)) checkGroup(candidate);
  return groups_.select(candidate, plan);
}

// Opens, lists and reads the documents of the group of candidates from the
// `first` on, as many as the descriptors can hold at once.
void Scheduler::checkGroup(size_t first) {
  const size_t level = descent_.depth() - 1;
  const ListedDirectory& directory = current().listed;
  const DirectoryPlan& plan = directory.plan;
  const size_t opened = first == 0 ? next_.handOver(level) : 0;
  if (opened > 0) {
    groups_.takeOpened(level, directory.listing, plan, next_.group(), opened);
  } else {
    groups_.open(level, directory.listing, plan, first);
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
  const DirectoryRecord& parent = *directories_[level - 1];
  const std::vector<uint32_t>& descents = parent.listed.plan.descents;
  if (parent.nextDescent >= descents.size()) return;
  std::chrono::steady_clock::duration took;
  if (!next_.take(level - 1, descents[parent.nextDescent], waiting_, took)) {
    return;
  }
  warming_.noteListing(took);
  if (next_.opensGroup() && warming_.cold()) {
    // Their listings and documents are read once the walk is done with the
    // current hypha: from the disk, unless they are warmed meanwhile.
    const ListedDirectory& next = next_.directory();
    warming_.warmRevisions(next_.fd(), next.listing, next.plan);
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
  return groups_.readDirectoryDocument(descent_.depth() - 1,
                                       current().listed.plan.mmJsonRegular,
                                       shownPath, content);
}
