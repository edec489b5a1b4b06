#ifndef HYPHAE_PLAIN_IO_H_
#define HYPHAE_PLAIN_IO_H_

// The walk's questions answered one system call after another, through the
// descent and nothing else: what the scheduler's answers must equal.

#include "descent.h"
#include "walk_io.h"

class PlainIo : public WalkIo {
 public:
  explicit PlainIo(FileSystem& fs) : ledger_(fs), descent_(fs, ledger_) {}
  ~PlainIo() override;

  Error enterRoot(const std::string& path, Listing& listing) override;
  Error enter(std::string_view name, Listing& listing) override;
  void expect(const Listing& listing, const DirectoryPlan& plan) override;
  void leave() override;
  Error listCandidate(std::string_view name, CandidatePlan& plan) override;
  Error readCandidateDocument(std::string_view shownPath,
                              std::string& content) override;
  Error readDirectoryDocument(std::string_view shownPath,
                              std::string& content) override;

 private:
  // Lists the directory just entered; one that cannot be listed is left.
  Error listEntered(Error entered, Listing& listing);
  void closeCandidate();

  Ledger ledger_;
  Descent descent_;
  // Of the current directory, and of its candidate just listed.
  const DirectoryPlan* plan_ = nullptr;
  Descent::Child candidate_;
  Listing candidateListing_;
  CandidatePlan candidatePlan_;
};

#endif  // HYPHAE_PLAIN_IO_H_
