#ifndef HYPHAE_WALK_IO_H_
#define HYPHAE_WALK_IO_H_

// What the walk asks of the tree, in its own order, and nothing more:
//
//   enterRoot / enter ── a directory, listed; expect ── its plan
//     listCandidate ── one revision candidate, listed: its plan
//       readCandidateDocument ── its "m.json"
//     readDirectoryDocument ── the directory's "mm.json"
//   leave
//
// Two answer it: PlainIo (plain_io.h), every question one call after
// another through the descent, and Scheduler (scheduler.h), which answers
// the same from batches, opens ahead and reads ahead. Their answers are the
// same, error for error.

#include <string>
#include <string_view>

#include "error.h"
#include "fs.h"
#include "rules.h"

class WalkIo {
 public:
  virtual ~WalkIo() = default;

  // Enters the root directory `path` and lists it.
  virtual Error enterRoot(const std::string& path, Listing& listing) = 0;
  // Enters the subdirectory `name` of the current directory and lists it;
  // it is the current directory until leave(). One that cannot be listed
  // is not entered.
  virtual Error enter(std::string_view name, Listing& listing) = 0;
  // What the walk will ask for in the current directory: the plan of its
  // listing. Both stay in place until leave().
  virtual void expect(const Listing& listing, const DirectoryPlan& plan) = 0;
  virtual void leave() = 0;

  // Lists the revision candidate `name` of the current directory into
  // `plan`; its directory stays open until the next call.
  virtual Error listCandidate(std::string_view name, CandidatePlan& plan) = 0;
  // Reads "m.json" of the candidate just listed, from that very directory.
  // `shownPath` names it in the message.
  virtual Error readCandidateDocument(std::string_view shownPath,
                                      std::string& content) = 0;
  // Reads "mm.json" of the current directory.
  virtual Error readDirectoryDocument(std::string_view shownPath,
                                      std::string& content) = 0;
};

#endif  // HYPHAE_WALK_IO_H_
