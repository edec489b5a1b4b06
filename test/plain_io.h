#ifndef HYPHAE_PLAIN_IO_H_
#define HYPHAE_PLAIN_IO_H_

// The walk's questions answered one system call after another, through the
// descent and nothing else: what the scheduler's answers must equal.

#include <memory>
#include <vector>

#include "io/descent.h"
#include "io/walk_io.h"

class PlainIo : public WalkIo {
 public:
  explicit PlainIo(FileSystem& fs) : ledger_(fs), descent_(fs, ledger_) {}
  ~PlainIo() override;

  Error enterRoot(const std::string& path,
                  const ListedDirectory*& directory) override;
  Error enter(uint32_t entry, const ListedDirectory*& directory) override;
  void leave() override;
  Error listCandidate(size_t candidate, CandidatePlan& plan) override;
  Error readCandidateDocument(std::string_view shownPath,
                              std::string& content) override;
  Error readDirectoryDocument(std::string_view shownPath,
                              std::string& content) override;

 private:
  // Lists and plans the directory just entered; one that cannot be listed
  // is left.
  Error listEntered(Error entered, const ListedDirectory*& directory);
  const ListedDirectory& current() const {
    return *directories_[descent_.depth() - 1];
  }
  void closeCandidate();

  Ledger ledger_;
  Descent descent_;
  // One a level, held by pointer so that each stays in place.
  std::vector<std::unique_ptr<ListedDirectory>> directories_;
  // The candidate just listed.
  Descent::Child candidate_;
  Listing candidateListing_;
  CandidatePlan candidatePlan_;
};

#endif  // HYPHAE_PLAIN_IO_H_
