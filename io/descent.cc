/*
 * Keeps a chain of nested directories usable while only some of them hold a descriptor. Levels,
 * children and files are all opened through open(), which closes levels near the root until a
 * descriptor can be had, and directory() brings a closed level back when it is needed. enterRoot()
 * has to come first, because entering, leaving and listing work on the level at depth_ - 1. The
 * methods share firstOpen_, where the search for a level to evict starts, and knownPrefix_ and
 * loopSet_, which serve the loop test below a mount. Since an open may close other levels, a
 * level's descriptor is asked for again through directory() and not kept.
 */
#include "io/descent.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

Descent::Descent(FileSystem& fs, Ledger& ledger)
    : fs_(fs), ledger_(ledger), entries_(fs) {}

// Levels hold descriptors counted in the ledger, so they are given back through it, and the ledger
// must outlive the descent.
Descent::~Descent() {
  for (size_t i = depth_; i-- > 0;) closeLevel(i);
}

// ---------------------------------------------------------------------------
// Room

template <class Open>
int Descent::open(int pinned, Open open) {
  // What fails the open when no room can be made: the capacity is kept even
  // when nothing can be evicted, and after the system refused, its refusal.
  int refused = -EMFILE;
  // `open` may run several times, so it must be repeatable. With levels 0 to 2 open and 2 pinned,
  // two refusals can be met by closing 0 and then 1; a third is returned once ledger_.refused() is
  // false as well.
  for (;;) {
    while (!ledger_.makeRoom()) {
      if (!evictLevel(pinned)) return refused;
    }
    const int fd = ledger_.open(open);
    if (fd != -EMFILE && fd != -ENFILE) return fd;
    refused = fd;
    if (!ledger_.refused() && !evictLevel(pinned)) return fd;
  }
}

bool Descent::evictLevel(int pinned) {
  for (size_t i = firstOpenLevel(); i < depth_; i++) {
    Level& level = levels_[i];
    // The pinned level is the one the pending call opens from, so closing it would leave that call
    // with a dead descriptor. With levels 0, 1 and 2 open and 0 pinned, level 1 goes.
    if (level.fd < 0 || level.fd == pinned) continue;
    // What is opened again in its place is checked against it.
    if (!level.idKnown) {
      FileStatus s;
      // This has to precede the close, as the identity is read through the descriptor.
      if (status(fs_, level.fd, s) == 0) know(i, s.id);
    }
    closeLevel(i);
    return true;
  }
  return false;
}

// Moves past levels closed since the last call, so repeated evictions do not scan from the root
// again. The result is depth_ when every level is closed.
size_t Descent::firstOpenLevel() {
  while (firstOpen_ < depth_ && levels_[firstOpen_].fd < 0) firstOpen_++;
  return firstOpen_;
}

void Descent::reopened(size_t index, int fd) {
  levels_[index].fd = fd;
  // A level reopened nearer the root than the mark pulls it back; otherwise eviction would never
  // find that level.
  firstOpen_ = std::min(firstOpen_, index);
}

void Descent::closeLevel(size_t index) {
  Level& level = levels_[index];
  if (level.fd < 0) return;
  ledger_.close(level.fd);
  level.fd = -1;
}

// ---------------------------------------------------------------------------
// Levels

void Descent::push(std::string_view name, int fd, bool idKnown, FileId id,
                   bool belowMount) {
  if (depth_ == levels_.size()) levels_.emplace_back();
  Level& level = levels_[depth_];
  level.fd = fd;
  level.name.assign(name);
  // The record may be left over from an earlier level at this depth, so its state is set anew;
  // know() below sets the identity again when there is one.
  level.idKnown = false;
  level.belowMount = belowMount;
  level.released = false;
  // The file system is asked once, for the root, and levels on the same mount inherit the answer.
  // Below a mount point it is false, since the root's answer says nothing about another mount.
  level.fillsReads = !belowMount && (depth_ == 0 ? fs_.fillsEveryRead(fd)
                                                 : levels_[0].fillsReads);
  level.searchesAll =
      !belowMount &&
      (depth_ == 0 ? fs_.searchesEveryDirectory(fd) : levels_[0].searchesAll);
  if (idKnown) know(depth_, id);
  depth_++;
}

void Descent::know(size_t index, const FileId& id) {
  Level& level = levels_[index];
  level.id = id;
  level.idKnown = true;
  loopSet_.add(id);
}

bool Descent::matches(size_t index, int fd) {
  const Level& level = levels_[index];
  if (!level.idKnown) return true;
  FileStatus s;
  return status(fs_, fd, s) == 0 && s.id == level.id;
}

void Descent::learnIdentities() {
  // The levels of the known prefix stay known until they are left: each
  // entry below a mount looks only at the levels entered since.
  for (size_t i = knownPrefix_; i < depth_; i++) {
    if (levels_[i].idKnown) continue;
    // A directory that cannot be reached any more stays unknown.
    int fd;
    if (Error error = directory(i, fd)) break;
    FileStatus s;
    if (status(fs_, fd, s) < 0) continue;
    know(i, s.id);
  }
  // The prefix stops at the first gap: with levels 0, 1, 2 and 4 known it becomes 3, and the next
  // call starts again at level 3.
  while (knownPrefix_ < depth_ && levels_[knownPrefix_].idKnown) {
    knownPrefix_++;
  }
}

Error Descent::enterRoot(const std::string& path) {
  int fd = open(-1, [&] {
    return openAt(fs_, AT_FDCWD, path.c_str(), kDirectoryOpenFlags);
  });
  if (fd < 0) return Error::system(-fd);
  // The root's identity is known from the start, so that a directory
  // mounted far below can be recognised as the root whatever was closed.
  FileStatus s;
  if (int result = status(fs_, fd, s); result < 0) {
    ledger_.close(fd);
    return Error::system(-result);
  }
  push(path, fd, true, s.id, false);
  check();
  return {};
}

Error Descent::openBelow(size_t index, std::string_view name,
                         bool& crossesMount, int& fd) {
  // Set before anything can fail, so a caller never reads an unset value.
  crossesMount = true;
  fd = -1;
  int parentFd;
  if (Error error = directory(index, parentFd)) return error;
  // The system takes the name NUL-terminated.
  scratchName_.assign(name);
  // The parent is pinned, because making room for the child could otherwise close the directory it
  // is opened from.
  const int opened = open(parentFd, [&] {
    return entries_.openSubdirectory(parentFd, scratchName_.c_str(),
                                     crossesMount);
  });
  if (opened < 0) return Error::system(-opened);
  fd = opened;
  return {};
}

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
  // Ownership passes to becomeLevel(), which makes the descriptor a level's or closes it, so the
  // child must not close it again.
  child.fd = -1;
  return becomeLevel(name, fd, false);
}

Error Descent::becomeLevel(std::string_view name, int fd, bool crossesMount) {
  const size_t parent = depth_ - 1;
  const bool belowMount = crossesMount || levels_[parent].belowMount;
  FileId id{};
  bool idKnown = false;
  if (belowMount) {
    // Below a mount a directory may be one already on the descent: every
    // ancestor's identity is needed to tell.
    learnIdentities();
    FileStatus s;
    int result = status(fs_, fd, s);
    // Tested before push(), which would add this same identity to the set.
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
  // The identity leaves the set with its level, so the same directory can be entered again later
  // from elsewhere.
  if (left.idKnown) loopSet_.remove(left.id);
  knownPrefix_ = std::min(knownPrefix_, depth_ - 1);
  if (depth_ > 1) {
    const size_t parentIndex = depth_ - 2;
    const Level& parent = levels_[parentIndex];
    const int levelFd = left.fd;
    // Without a known identity there would be nothing to check ".." against. If this step is
    // skipped or fails, the parent just stays closed, and directory() opens it by name when it is
    // next needed.
    if (parent.fd < 0 && levelFd >= 0 && !parent.released && parent.idKnown) {
      // Back up one level through "..", if it still leads to the parent.
      int fd = open(levelFd, [&] {
        return openAt(fs_, levelFd, "..", kDirectoryOpenFlags | O_NOFOLLOW);
      });
      if (fd >= 0) {
        if (matches(parentIndex, fd)) {
          reopened(parentIndex, fd);
        } else {
          ledger_.close(fd);
        }
      }
    }
  }
  // Closed only now, because ".." was opened from this descriptor.
  closeLevel(depth_ - 1);
  depth_--;
  firstOpen_ = std::min(firstOpen_, depth_);
  check();
}

Error Descent::listDeepest(Listing& listing) {
  int fd;
  Error error = directory(depth_ - 1, fd);
  if (!error) {
    error = listDirectory(fs_, fd, levels_[depth_ - 1].searchesAll, listing);
  }
  // After an error the depth is already one less, so the caller must not leave this level again.
  if (error) leave();
  return error;
}

Error Descent::directory(size_t target, int& result) {
  result = levels_[target].fd;
  if (result >= 0) return {};
  size_t from = target;
  const size_t firstOpen = firstOpenLevel();
  while (from > firstOpen && from > 0 && levels_[from - 1].fd < 0) from--;
  // No ancestor is open, so the way starts at the root's path. With only level 0 open and level 3
  // wanted, `from` is 1 instead, and levels 1, 2 and 3 are opened in turn.
  if (from > 0 && levels_[from - 1].fd < 0) from = 0;
  for (size_t i = from; i <= target; i++) {
    // Every level from `from` on is closed.
    const int at = i == 0 ? AT_FDCWD : levels_[i - 1].fd;
    // Only the root may be a symbolic link, as when it was first entered; below it a link put in a
    // directory's place makes the open fail.
    const int flags = kDirectoryOpenFlags | (i == 0 ? 0 : O_NOFOLLOW);
    const char* name = levels_[i].name.c_str();
    int fd = open(at, [&] { return openAt(fs_, at, name, flags); });
    if (fd < 0) {
      check();
      return Error::system(-fd);
    }
    if (!matches(i, fd)) {
      ledger_.close(fd);
      check();
      return Error::fail("directory changed during the scan");
    }
    // Recorded at once, since the next turn opens from this level's descriptor and pins it.
    reopened(i, fd);
  }
  check();
  result = levels_[target].fd;
  return {};
}

void Descent::release(size_t index) {
  Level& level = levels_[index];
  level.released = true;
  closeLevel(index);
  check();
}

Error Descent::readFile(size_t index, const char* name,
                        std::string_view shownPath, bool listedAsRegular,
                        std::string& content) {
  int dirFd;
  if (Error error = directory(index, dirFd)) {
    content.clear();
    return error.of("open", shownPath);
  }
  return readIn(dirFd, levels_[index].fillsReads, name, shownPath,
                listedAsRegular, content);
}

Error Descent::readChildFile(const Child& child, const char* name,
                             std::string_view shownPath, bool listedAsRegular,
                             std::string& content) {
  return readIn(child.fd, child.fillsReads, name, shownPath, listedAsRegular,
                content);
}

Error Descent::readIn(int dirFd, bool fillsReads, const char* name,
                      std::string_view shownPath, bool listedAsRegular,
                      std::string& content) {
  OpenedFile file;
  const int fd = open(dirFd, [&] {
    return entries_.openFile(dirFd, fillsReads, name, listedAsRegular, file);
  });
  if (fd < 0) {
    content.clear();
    return Error::system(-fd).of("open", shownPath);
  }
  // `file` was filled in by the open that succeeded and tells the read what is known of the file.
  Error error = readOpenFile(fs_, fd, file, content);
  ledger_.close(fd);
  if (error) return error.of("read", shownPath);
  return {};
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
  // A child on another mount gets neither of the level's answers, as in push().
  child.fillsReads = !crossesMount && levels_[index].fillsReads;
  child.searchesAll = !crossesMount && levels_[index].searchesAll;
  check();
  return {};
}

Descent::Child Descent::adoptChild(size_t index, int fd) {
  // The level's answers are taken over unchecked, so `fd` must lie on the same mount as the level.
  return {fd, levels_[index].fillsReads, levels_[index].searchesAll};
}

void Descent::closeChild(Child& child) {
  // Unlike closeLevel(), this does not test for -1: the child must be open.
  ledger_.close(child.fd);
  child.fd = -1;
  check();
}

#ifdef HYPHAE_CHECK_DESCENT
void Descent::check() const {
  auto fail = [](const char* what) { invariantBroken("descent", what); };
  if (depth_ > levels_.size()) fail("depth beyond the levels");
  if (firstOpen_ > depth_) fail("firstOpen beyond the depth");
  if (knownPrefix_ > depth_) fail("identities known beyond the depth");
  if (depth_ > 0 && !levels_[0].idKnown) fail("the root without identity");
  // The tests above cost the same at any depth; the loop below grows with it, so checkedInFull()
  // decides when it runs.
  if (!checkedInFull(depth_, checks_)) return;
  size_t known = 0;
  size_t open = 0;
  for (size_t i = 0; i < depth_; i++) {
    const Level& level = levels_[i];
    if (level.fd >= 0) {
      open++;
      if (i < firstOpen_) fail("an open level below firstOpen");
    }
    if (i > 0 && levels_[i - 1].belowMount && !level.belowMount) {
      fail("a level above a mount below one that is not");
    }
    if (level.belowMount && level.searchesAll) {
      fail("a level below a mount takes the root's search for its own");
    }
    if (level.idKnown) {
      known++;
      if (!loopSet_.has(level.id)) fail("a known identity not in the loop set");
    } else if (i < knownPrefix_) {
      fail("a level in the known prefix without identity");
    }
  }
  if (loopSet_.size() > known) fail("identities in the loop set of no level");
  // Not an equality, because children and files being read are also held by callers.
  if (open > ledger_.callersHeld())
    fail("open levels the ledger does not count");
}
#endif
