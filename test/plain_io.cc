/*
 * Answers a directory walk synchronously by passing each question to the descent. Entering a
 * directory lists it and builds its plan in a slot for its level, and later calls work on the
 * deepest level. At most one candidate is held open beside the descent: listing another, entering,
 * leaving or reading the directory's own document closes it first.
 */
#include "test/plain_io.h"

PlainIo::~PlainIo() {
  closeCandidate();
  while (descent_.depth() > 0) descent_.leave();
}

Error PlainIo::listEntered(Error entered, const ListedDirectory*& directory) {
  if (entered) return entered;
  // The descent already counts the new directory: at depth 3 it takes slot 2. A sibling entered
  // later reuses that slot, overwriting what an earlier pointer to it shows.
  const size_t level = descent_.depth() - 1;
  if (directories_.size() <= level) {
    directories_.push_back(std::make_unique<ListedDirectory>());
  }
  ListedDirectory& listed = *directories_[level];
  if (Error error = descent_.listDeepest(listed.listing)) return error;
  listed.plan.build(listed.listing);
  directory = &listed;
  return {};
}

Error PlainIo::enterRoot(const std::string& path,
                         const ListedDirectory*& directory) {
  return listEntered(descent_.enterRoot(path), directory);
}

Error PlainIo::enter(uint32_t entry, const ListedDirectory*& directory) {
  closeCandidate();
  return listEntered(descent_.enter(current().listing.nameAt(entry)),
                     directory);
}

void PlainIo::leave() {
  closeCandidate();
  descent_.leave();
}

Error PlainIo::listCandidate(size_t candidate, CandidatePlan& plan) {
  closeCandidate();
  candidateListing_.clear();
  const ListedDirectory& directory = current();
  // Candidates index the plan's revision list, which in turn holds entry numbers of the listing.
  const std::string_view name =
      directory.listing.nameAt(directory.plan.foundRevisionIds[candidate]);
  Error error = descent_.openChild(descent_.depth() - 1, name, candidate_);
  if (!error) {
    error = listDirectory(descent_.fs(), candidate_.fd, candidate_.searchesAll,
                          candidateListing_);
  }
  if (error) {
    closeCandidate();
    // After a failure the caller gets an emptied plan along with the error, not the previous
    // candidate's.
    candidatePlan_.clear();
  } else {
    candidatePlan_.build(candidateListing_);
  }
  plan = candidatePlan_;
  return error;
}

Error PlainIo::readCandidateDocument(std::string_view shownPath,
                                     std::string& content) {
  // Relies on the candidate and plan left by the last successful listCandidate.
  return descent_.readChildFile(candidate_, kRevisionDocument, shownPath,
                                candidatePlan_.mJsonRegular, content);
}

Error PlainIo::readDirectoryDocument(std::string_view shownPath,
                                     std::string& content) {
  closeCandidate();
  return descent_.readFile(descent_.depth() - 1, kDevavDocument, shownPath,
                           current().plan.mmJsonRegular, content);
}

void PlainIo::closeCandidate() {
  if (candidate_.fd >= 0) descent_.closeChild(candidate_);
}
