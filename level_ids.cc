/*
 * Fills in the identities of the descent's levels, from the ledger's note of an evicted level or
 * from the status of a descriptor still open. Both ways end in know(), which keeps the loop set in
 * step.
 */
#include "level_ids.h"

void LevelIds::takeNoted(size_t index) {
  Level& level = levels_[index];
  if (level.known || !ledger_.notedId(index, level.id)) return;
  know(level);
}

bool LevelIds::matches(size_t index, int fd) {
  takeNoted(index);
  const Level& level = levels_[index];
  // With no identity to hold it against, any directory passes.
  if (!level.known) return true;
  FileStatus s;
  return status(fs_, fd, s) == 0 && s.id == level.id;
}

void LevelIds::learn(size_t index) {
  Level& level = levels_[index];
  const int fd = ledger_.levelFd(index);
  if (level.known || fd < 0) return;
  FileStatus s;
  // A failed status leaves the level unknown rather than stopping the descent.
  if (status(fs_, fd, s) < 0) return;
  level.id = s.id;
  know(level);
  ledger_.stopNoting(index);
}

#ifdef HYPHAE_CHECK_DESCENT
void LevelIds::check() const {
  if (!checkedInFull(depth_, checks_)) return;
  auto fail = [](const char* what) {
    invariantBroken("level identities", what);
  };
  if (depth_ > levels_.size()) fail("depth beyond the levels");
  if (knownPrefix_ > depth_) fail("identities known beyond the depth");
  size_t inSet = 0;
  for (size_t i = 0; i < depth_; i++) {
    const Level& level = levels_[i];
    if (level.known) {
      inSet++;
      if (!onDescent_.count(level.id)) fail("a known identity not in the set");
    }
    if (i < knownPrefix_ && !level.known) {
      fail("a level in the known prefix without identity");
    }
  }
  if (depth_ > 0 && !levels_[0].known) fail("the root without identity");
  // The loop above found each known identity in the set, so a larger set holds a stray one.
  if (onDescent_.size() > inSet) fail("identities in the set of no level");
}
#endif
