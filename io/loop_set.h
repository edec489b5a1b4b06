#ifndef HYPHAE_LOOP_SET_H_
#define HYPHAE_LOOP_SET_H_

// The loop set: the identities of the directories on the descent, as far as
// they are known. A directory entered below a mount point must not be one
// of them: only there can a directory hold itself. The descent keeps each
// level's identity in the level's record and tells the set what it learns
// and what it leaves; which identities the set must hold is the descent's
// invariant (descent.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "sys/fs.h"

class LoopSet {
 public:
  size_t size() const { return ids_.size(); }
  void add(const FileId& id) { ids_.insert(id); }
  void remove(const FileId& id) { ids_.erase(id); }
  // Whether `id` is that of a directory on the descent, as far as is known.
  bool has(const FileId& id) const { return ids_.count(id) > 0; }

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const {
      return std::hash<uint64_t>()(id.inode * 31 + id.device);
    }
  };

  std::unordered_set<FileId, FileIdHash> ids_;
};

#endif  // HYPHAE_LOOP_SET_H_
