/*
 * Answers the walk's questions while keeping at most one listed candidate open beside the
 * directories entered. listCandidate opens it and keeps its plan, which readCandidateDocument
 * needs afterwards; entering, leaving, listing another candidate or reading the directory's own
 * document closes it first.
 */
#include "plain_io.h"

PlainIo::~PlainIo() {
  closeCandidate();
  while (descent_.depth() > 0) descent_.leave();
}

Error PlainIo::listEntered(Error entered, Listing& listing) {
  if (entered) return entered;
  return descent_.listDeepest(listing);
}

Error PlainIo::enterRoot(const std::string& path, Listing& listing) {
  return listEntered(descent_.enterRoot(path), listing);
}

Error PlainIo::enter(std::string_view name, Listing& listing) {
  closeCandidate();
  return listEntered(descent_.enter(name), listing);
}

void PlainIo::expect(const Listing&, const DirectoryPlan& plan) {
  // Only the address is kept, so the plan must stay alive and in place until readDirectoryDocument
  // has used it, and expect must come before that call.
  plan_ = &plan;
}

void PlainIo::leave() {
  closeCandidate();
  descent_.leave();
}

Error PlainIo::listCandidate(std::string_view name, CandidatePlan& plan) {
  closeCandidate();
  candidateListing_.clear();
  Error error = descent_.openChild(descent_.depth() - 1, name, candidate_);
  if (!error) {
    error = listDirectory(descent_.fs(), candidate_.fd, candidate_.searchesAll,
                          candidateListing_);
  }
  // The listing can fail after the open succeeded, so the candidate is closed here; clearing the
  // plan keeps the previous candidate's answers from reaching the caller.
  if (error) {
    closeCandidate();
    candidatePlan_.clear();
  } else {
    candidatePlan_.build(candidateListing_);
  }
  plan = candidatePlan_;
  return error;
}

Error PlainIo::readCandidateDocument(std::string_view shownPath,
                                     std::string& content) {
  return descent_.readChildFile(candidate_, kRevisionDocument, shownPath,
                                candidatePlan_.mJsonRegular, content);
}

Error PlainIo::readDirectoryDocument(std::string_view shownPath,
                                     std::string& content) {
  closeCandidate();
  return descent_.readFile(descent_.depth() - 1, kDevavDocument, shownPath,
                           plan_->mmJsonRegular, content);
}

void PlainIo::closeCandidate() {
  if (candidate_.fd >= 0) descent_.closeChild(candidate_);
}
