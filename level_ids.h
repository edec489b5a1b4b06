#ifndef HYPHAE_LEVEL_IDS_H_
#define HYPHAE_LEVEL_IDS_H_

// What the descent knows of its levels' identities, and the loop set: the
// identities of the directories on it, which one entered below a mount must
// not be (only there can a directory hold itself).
//
// A level's identity is known from when it is opened, for the root and
// below a mount point crossed on the descent, and from when it is first
// closed to spare descriptors: the ledger notes it then, and the note is
// taken when the level is next looked at. A known identity is checked when
// the level is opened again.
//
// Invariant, checked by check() in the checked build:
// - The loop set holds the identity of every level whose identity is
//   known, and no other.
// - Levels [0, knownPrefix_) have their identity known; each entry below a
//   mount takes the notes of the levels from there on before the loop set
//   is looked in.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

#include "checked.h"
#include "fs.h"
#include "ledger.h"

class LevelIds {
 public:
  LevelIds(FileSystem& fs, Ledger& ledger) : fs_(fs), ledger_(ledger) {}

  size_t depth() const { return depth_; }
  // A new deepest level; `known`: `id` is its identity.
  void push(bool known, const FileId& id) {
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth_];
    level.id = id;
    level.known = known;
    if (known) onDescent_.insert(id);
    depth_++;
  }
  // Leaves the deepest level.
  void pop() {
    depth_--;
    knownPrefix_ = std::min(knownPrefix_, depth_);
    const Level& level = levels_[depth_];
    if (level.known) onDescent_.erase(level.id);
  }
  bool known(size_t level) const { return levels_[level].known; }
  // Takes the identity the ledger noted when it evicted `level`, if it did.
  void takeNoted(size_t level);
  // Whether `fd`, opened again as `level`, is the directory `level` was,
  // as far as is known: its note is taken first.
  bool matches(size_t level, int fd);
  // Learns every identity that can be learned, before the loop set is
  // looked in: the ledger's notes first, then from the levels' own
  // descriptors, `reach(level)` opening one again (false when it cannot).
  template <class Reach>
  void learnAll(Reach reach);
  // Whether `id` is that of a directory on the descent, as far as is known.
  bool onDescent(const FileId& id) const { return onDescent_.count(id) > 0; }

  // Aborts when the invariant is broken; nothing at all where unchecked.
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

 private:
  struct Level {
    FileId id;
    bool known;  // and so in onDescent_
  };
  struct FileIdHash {
    size_t operator()(const FileId& id) const {
      return std::hash<uint64_t>()(id.inode * 31 + id.device);
    }
  };

  // Learns the identity of `level` from its open descriptor, if it has one.
  void learn(size_t level);
  // Its identity is known from now on.
  void know(Level& level) {
    level.known = true;
    onDescent_.insert(level.id);
  }

  FileSystem& fs_;
  Ledger& ledger_;
  std::vector<Level> levels_;
  size_t depth_ = 0;
  size_t knownPrefix_ = 0;
  std::unordered_set<FileId, FileIdHash> onDescent_;
#ifdef HYPHAE_CHECK_DESCENT
  mutable size_t checks_ = 0;
#endif
};

template <class Reach>
void LevelIds::learnAll(Reach reach) {
  // The levels of the known prefix stay known until they are left: each
  // entry below a mount looks only at the levels entered since.
  for (size_t i = knownPrefix_; i < depth_; i++) takeNoted(i);
  for (size_t i = knownPrefix_; i < depth_; i++) {
    if (levels_[i].known) continue;
    // A directory that cannot be reached any more stays unknown.
    if (!reach(i)) break;
    learn(i);
  }
  while (knownPrefix_ < depth_ && levels_[knownPrefix_].known) knownPrefix_++;
}

#endif  // HYPHAE_LEVEL_IDS_H_
