/*
 * Keeps the chain of directories from the root to the walk's current one as a stack of levels,
 * while the ledger holds their descriptors and may close some of them. Code that needs a directory
 * goes through directory(), which reopens closed levels from the nearest open ancestor and
 * compares identities before accepting them. Entering ends in push() and leaving in popLevel(), so
 * the stack here and the ledger's stay the same height. Identities noted by the ledger are pulled
 * in before they are compared, and below a mount they also feed the set that detects loops.
 */
#include "descent.h"

#include <fcntl.h>

#include <algorithm>

Descent::Descent(FileSystem& fs, Ledger& ledger)
    : fs_(fs), ledger_(ledger), entries_(fs, ledger) {}

// Pops the ledger's levels directly instead of calling leave(), which could open parents again
// through ".." only to drop them.
Descent::~Descent() {
  while (depth_ > 0) {
    ledger_.popLevel();
    depth_--;
  }
}

void Descent::push(std::string_view name, int fd, bool idKnown, FileId id,
                   bool belowMount) {
  // levels_ does not shrink when a level is left, so a slot may hold an earlier directory's
  // values; whatever is read later has to be set again here.
  if (depth_ == levels_.size()) levels_.emplace_back();
  Level& level = levels_[depth_];
  level.name.assign(name);
  level.idKnown = false;
  level.belowMount = belowMount;
  level.released = false;
  // The file system is asked once, for the root. Deeper levels inherit the answer until a mount is
  // crossed, where it no longer applies and false is used.
  level.fillsReads = !belowMount && (depth_ == 0 ? fs_.fillsEveryRead(fd)
                                                 : levels_[0].fillsReads);
  if (idKnown) know(depth_, id);
  ledger_.pushLevel(fd, !idKnown);
  depth_++;
}

// Call it only while the level's identity is unknown, so that one level adds to the loop set once;
// leave() removes it once.
void Descent::know(size_t index, const FileId& id) {
  Level& level = levels_[index];
  level.id = id;
  level.idKnown = true;
  loopSet_.add(id);
}

void Descent::takeNoted(size_t index) {
  FileId id;
  if (!levels_[index].idKnown && ledger_.notedId(index, id)) know(index, id);
}

// An unknown identity counts as a match because there is nothing to compare with. A caller that
// needs proof must check idKnown itself, as leave() does.
bool Descent::matches(size_t index, int fd) {
  takeNoted(index);
  const Level& level = levels_[index];
  if (!level.idKnown) return true;
  FileStatus s;
  return status(fs_, fd, s) == 0 && s.id == level.id;
}

void Descent::learnIdentities() {
  // The levels of the known prefix stay known until they are left: each
  // entry below a mount looks only at the levels entered since.
  for (size_t i = knownPrefix_; i < depth_; i++) takeNoted(i);
  for (size_t i = knownPrefix_; i < depth_; i++) {
    if (levels_[i].idKnown) continue;
    // A directory that cannot be reached any more stays unknown.
    int fd;
    if (Error error = directory(i, fd)) break;
    FileStatus s;
    if (status(fs_, fd, s) < 0) continue;
    know(i, s.id);
    ledger_.stopNoting(i);
  }
  // Stops at the first gap: with levels 0, 1, 2 and 4 known out of five, the prefix becomes 3.
  while (knownPrefix_ < depth_ && levels_[knownPrefix_].idKnown) {
    knownPrefix_++;
  }
}

Error Descent::enterRoot(const std::string& path) {
  int fd = ledger_.open(-1, [&] {
    return openAt(fs_, AT_FDCWD, path.c_str(), kDirectoryOpenFlags);
  });
  if (fd < 0) return Error::system(-fd);
  // The root's identity is known from the start, so that a directory
  // mounted far below can be recognised as the root whatever was closed.
  FileStatus s;
  if (int result = status(fs_, fd, s); result < 0) {
    // The descriptor is no level's until push(), so it has to be closed here; the descent stays
    // empty.
    ledger_.close(fd);
    return Error::system(-result);
  }
  push(path, fd, true, s.id, false);
  check();
  return {};
}

Error Descent::openBelow(size_t index, std::string_view name,
                         bool& crossesMount, int& fd) {
  // Set before anything can fail, so an error leaves the cautious answer and no descriptor.
  crossesMount = true;
  fd = -1;
  int parentFd;
  if (Error error = directory(index, parentFd)) return error;
  // The system takes the name NUL-terminated.
  scratchName_.assign(name);
  const int opened =
      entries_.openSubdirectory(parentFd, scratchName_.c_str(), crossesMount);
  if (opened < 0) return Error::system(-opened);
  fd = opened;
  return {};
}

// Needs a level already entered: at depth 0 the parent index would wrap around.
Error Descent::enter(std::string_view name) {
  const size_t parent = depth_ - 1;
  bool crossesMount;
  int fd;
  if (Error error = openBelow(parent, name, crossesMount, fd)) {
    check();
    return error;
  }
  return becomeLevel(name, fd, crossesMount);
}

Error Descent::enterOpened(std::string_view name, Child& child) {
  const int fd = child.fd;
  // Ownership moves to becomeLevel(), which either pushes the descriptor or closes it, so the
  // child must not keep the number.
  child.fd = -1;
  return becomeLevel(name, fd, false);
}

Error Descent::becomeLevel(std::string_view name, int fd, bool crossesMount) {
  const size_t parent = depth_ - 1;
  // Inherited downwards: once one level has crossed a mount, those beneath it count as below a
  // mount too, even if they cross none themselves.
  const bool belowMount = crossesMount || levels_[parent].belowMount;
  FileId id{};
  bool idKnown = false;
  if (belowMount) {
    // Below a mount a directory may be one already on the descent: every
    // ancestor's identity is needed to tell.
    learnIdentities();
    FileStatus s;
    int result = status(fs_, fd, s);
    if (result < 0 || loopSet_.has(s.id)) {
      ledger_.close(fd);
      check();
      return result < 0 ? Error::system(-result)
                        : Error::fail("directory loop");
    }
    id = s.id;
    idKnown = true;
  }
  push(name, fd, idKnown, id, belowMount);
  check();
  return {};
}

void Descent::leave() {
  const Level& left = levels_[depth_ - 1];
  if (left.idKnown) loopSet_.remove(left.id);
  // The prefix may have included the level being left, so it is cut to the new depth.
  knownPrefix_ = std::min(knownPrefix_, depth_ - 1);
  // This must come before popLevel(), since ".." is opened relative to the descriptor of the level
  // being left. A failure here is not reported: the parent stays closed and directory() can reopen
  // it by name.
  if (depth_ > 1) {
    const size_t parentIndex = depth_ - 2;
    const Level& parent = levels_[parentIndex];
    takeNoted(parentIndex);
    const int levelFd = ledger_.levelFd(depth_ - 1);
    if (ledger_.levelFd(parentIndex) < 0 && levelFd >= 0 && !parent.released &&
        parent.idKnown) {
      // Back up one level through "..", if it still leads to the parent.
      int fd = ledger_.open(levelFd, [&] {
        return openAt(fs_, levelFd, "..", kDirectoryOpenFlags | O_NOFOLLOW);
      });
      if (fd >= 0) {
        if (matches(parentIndex, fd)) {
          ledger_.reopenLevel(parentIndex, fd);
        } else {
          ledger_.close(fd);
        }
      }
    }
  }
  ledger_.popLevel();
  depth_--;
  check();
}

Error Descent::listDeepest(Listing& listing) {
  int fd;
  Error error = directory(depth_ - 1, fd);
  if (!error) error = listDirectory(fs_, fd, listing);
  // On failure the level is already left, so the caller must not call leave() for it again.
  if (error) leave();
  return error;
}

Error Descent::directory(size_t target, int& result) {
  result = ledger_.levelFd(target);
  if (result >= 0) return {};
  // Climbs to the shallowest closed level whose parent is open. With level 1 open and 2 to 4
  // closed, a target of 4 gives 2, and then 2, 3 and 4 are opened in turn. If no ancestor is open,
  // it starts again from the root's path.
  size_t from = target;
  const size_t firstOpen = ledger_.firstOpenLevel();
  while (from > firstOpen && from > 0 && ledger_.levelFd(from - 1) < 0) from--;
  if (from > 0 && ledger_.levelFd(from - 1) < 0) from = 0;
  for (size_t i = from; i <= target; i++) {
    // Every level from `from` on is closed.
    const int at = i == 0 ? AT_FDCWD : ledger_.levelFd(i - 1);
    const int flags = kDirectoryOpenFlags | (i == 0 ? 0 : O_NOFOLLOW);
    const char* name = levels_[i].name.c_str();
    int fd = ledger_.open(at, [&] { return openAt(fs_, at, name, flags); });
    if (fd < 0) {
      check();
      return Error::system(-fd);
    }
    if (!matches(i, fd)) {
      ledger_.close(fd);
      check();
      return Error::fail("directory changed during the scan");
    }
    ledger_.reopenLevel(i, fd);
  }
  check();
  result = ledger_.levelFd(target);
  return {};
}

void Descent::release(size_t index) {
  Level& level = levels_[index];
  // Only leave() heeds the mark; directory() would still reopen a released level by name if asked.
  level.released = true;
  ledger_.closeLevel(index);
  check();
}

Error Descent::readFile(size_t index, const char* name,
                        std::string_view shownPath, bool listedAsRegular,
                        std::string& content) {
  int dirFd;
  if (Error error = directory(index, dirFd)) {
    // Empties the buffer so that bytes from an earlier read are not taken for this file's.
    content.clear();
    return error.of("open", shownPath);
  }
  return entries_.readFile(dirFd, levels_[index].fillsReads, name, shownPath,
                           listedAsRegular, content);
}

Error Descent::readChildFile(const Child& child, const char* name,
                             std::string_view shownPath, bool listedAsRegular,
                             std::string& content) {
  return entries_.readFile(child.fd, child.fillsReads, name, shownPath,
                           listedAsRegular, content);
}

Error Descent::openChild(size_t index, std::string_view name, Child& child) {
  child = {};
  bool crossesMount;
  int fd;
  if (Error error = openBelow(index, name, crossesMount, fd)) {
    check();
    return error;
  }
  child.fd = fd;
  child.fillsReads = !crossesMount && levels_[index].fillsReads;
  check();
  return {};
}

// Copies the level's fillsReads without checking, so the descriptor must lie on the same mount as
// the level.
Descent::Child Descent::adoptChild(size_t index, int fd) {
  return {fd, levels_[index].fillsReads};
}

void Descent::closeChild(Child& child) {
  ledger_.close(child.fd);
  child.fd = -1;
  check();
}

#ifdef HYPHAE_CHECK_DESCENT
void Descent::check() const {
  auto fail = [](const char* what) { invariantBroken("descent", what); };
  if (depth_ > levels_.size()) fail("depth beyond the levels");
  if (ledger_.levelCount() != depth_) fail("the ledger's levels are not these");
  if (knownPrefix_ > depth_) fail("identities known beyond the depth");
  if (depth_ > 0 && !levels_[0].idKnown) fail("the root without identity");
  // The checks above cost the same at any depth; those below visit every level, so checkedInFull()
  // decides when they run.
  if (!checkedInFull(depth_, checks_)) return;
  size_t known = 0;
  for (size_t i = 0; i < depth_; i++) {
    const Level& level = levels_[i];
    if (i > 0 && levels_[i - 1].belowMount && !level.belowMount) {
      fail("a level above a mount below one that is not");
    }
    if (level.idKnown) {
      known++;
      if (!loopSet_.has(level.id)) fail("a known identity not in the loop set");
    } else if (i < knownPrefix_) {
      fail("a level in the known prefix without identity");
    }
  }
  // Each known identity was found in the set above, so a larger set means an entry outlived its
  // level.
  if (loopSet_.size() > known) fail("identities in the loop set of no level");
}
#endif
