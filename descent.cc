#include "descent.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

Descent::Descent(FileSystem& fs, Ledger& ledger) : fs_(fs), ledger_(ledger) {}

Descent::~Descent() {
  while (depth_ > 0) {
    ledger_.popLevel();
    depth_--;
  }
}

void Descent::learnId(size_t index) {
  Level& level = levels_[index];
  const int fd = ledger_.levelFd(index);
  if (level.idKnown || fd < 0) return;
  FileStatus s;
  if (status(fs_, fd, s) < 0) return;
  level.id = s.id;
  level.idKnown = true;
  ledger_.stopNoting(index);
  if (level.kind == Kind::kDirectory) {
    level.inLoopSet = true;
    onDescent_.insert(level.id);
  }
}

void Descent::takeNotedId(size_t index) {
  Level& level = levels_[index];
  if (level.idKnown || !ledger_.notedId(index, level.id)) return;
  level.idKnown = true;
  if (level.kind == Kind::kDirectory) {
    level.inLoopSet = true;
    onDescent_.insert(level.id);
  }
}

size_t Descent::appendName(std::string_view name) {
  const size_t offset = names_.size();
  names_.append(name);
  names_ += '\0';  // handed to the system NUL-terminated
  return offset;
}

void Descent::push(size_t nameOffset, Kind kind, int fd, bool idKnown,
                   FileId id, bool belowMount) {
  if (depth_ == levels_.size()) levels_.emplace_back();
  Level& level = levels_[depth_];
  level.nameOffset = nameOffset;
  level.id = id;
  level.idKnown = idKnown;
  level.belowMount = belowMount;
  level.kind = kind;
  level.inLoopSet = kind == Kind::kDirectory && idKnown;
  level.released = false;
  level.fillsReads = !belowMount && (depth_ == 0 ? fs_.fillsEveryRead(fd)
                                                 : levels_[0].fillsReads);
  if (level.inLoopSet) onDescent_.insert(id);
  ledger_.pushLevel(fd, !idKnown);
  depth_++;
}

Error Descent::enterRoot(const std::string& path) {
  int fd = budgeted(
      -1, [&] { return openAt(fs_, AT_FDCWD, path.c_str(), kDirectoryFlags); });
  if (fd < 0) return Error::system(-fd);
  // The root's identity is known from the start, so that a directory
  // mounted far below can be recognised as the root whatever was closed.
  FileStatus s;
  if (int result = status(fs_, fd, s); result < 0) {
    ledger_.close(fd);
    return Error::system(-result);
  }
  push(appendName(path), Kind::kDirectory, fd, true, s.id, false);
  check();
  return {};
}

int Descent::openInMount(int dirFd, const char* name, int flags,
                         bool& crossesMount) {
  crossesMount = true;
  if (canStayInMount_) {
    int fd = openAt(fs_, dirFd, name, flags, RESOLVE_NO_XDEV);
    if (fd >= 0) {
      crossesMount = false;
      return fd;
    }
    if (fd == -ENOSYS || fd == -EPERM || fd == -EINVAL) {
      canStayInMount_ = false;
    } else if (fd != -EXDEV) {
      return fd;
    }
  }
  return openAt(fs_, dirFd, name, flags);
}

int Descent::openSubdirectory(int dirFd, const char* name, bool& crossesMount) {
  return openInMount(dirFd, name, kDirectoryFlags | O_NOFOLLOW, crossesMount);
}

Error Descent::openBelow(size_t index, std::string_view name,
                         bool& crossesMount, int& fd) {
  crossesMount = true;
  fd = -1;
  int parentFd;
  if (Error error = directory(index, parentFd)) return error;
  // The system takes the name NUL-terminated.
  scratchName_.assign(name);
  const int opened = budgeted(parentFd, [&] {
    return openSubdirectory(parentFd, scratchName_.c_str(), crossesMount);
  });
  if (opened < 0) return Error::system(-opened);
  fd = opened;
  return {};
}

void prepareSubdirectoryOpen(BatchOp& op, int dirFd, const char* name) {
  op.kind = BatchOp::Kind::kOpen;
  op.dirFd = dirFd;
  op.name = name;
  op.flags = kDirectoryFlags | O_NOFOLLOW;
  op.resolve = RESOLVE_NO_XDEV;
}

Error Descent::enter(std::string_view name, Kind kind) {
  const size_t parent = depth_ - 1;
  bool crossesMount;
  int fd;
  if (Error error = openBelow(parent, name, crossesMount, fd)) {
    check();
    return error;
  }
  return becomeLevel(name, kind, fd, crossesMount);
}

Error Descent::enterOpened(std::string_view name, Kind kind, Child& child) {
  const int fd = child.fd;
  child.fd = -1;
  return becomeLevel(name, kind, fd, false);
}

Error Descent::becomeLevel(std::string_view name, Kind kind, int fd,
                           bool crossesMount) {
  const size_t parent = depth_ - 1;
  const bool belowMount = crossesMount || levels_[parent].belowMount;
  FileId id{};
  bool idKnown = false;
  if (kind == Kind::kDirectory && belowMount) {
    // Below a mount a directory may be one already on the descent: every
    // ancestor's identity is needed to tell.
    learnAncestorIds();
    FileStatus s;
    int result = status(fs_, fd, s);
    if (result < 0 || onDescent_.count(s.id)) {
      ledger_.close(fd);
      check();
      return result < 0 ? Error::system(-result)
                        : Error::fail("directory loop");
    }
    id = s.id;
    idKnown = true;
  }
  push(appendName(name), kind, fd, idKnown, id, belowMount);
  check();
  return {};
}

void Descent::learnAncestorIds() {
  // The levels before knownIds_ are known, and stay so until they are left:
  // each entry below a mount looks only at the levels entered since.
  for (size_t i = knownIds_; i < depth_; i++) takeNotedId(i);
  for (size_t i = knownIds_; i < depth_; i++) {
    Level& level = levels_[i];
    if (level.idKnown) continue;
    int fd;
    // A directory that cannot be reached any more stays unknown.
    if (directory(i, fd)) break;
    learnId(i);
  }
  while (knownIds_ < depth_ && levels_[knownIds_].idKnown) knownIds_++;
}

void Descent::leave() {
  Level& level = levels_[depth_ - 1];
  knownIds_ = std::min(knownIds_, depth_ - 1);
  if (level.inLoopSet) onDescent_.erase(level.id);
  if (depth_ > 1) {
    const size_t parentIndex = depth_ - 2;
    Level& parent = levels_[parentIndex];
    takeNotedId(parentIndex);
    const int levelFd = ledger_.levelFd(depth_ - 1);
    if (ledger_.levelFd(parentIndex) < 0 && levelFd >= 0 && !parent.released &&
        parent.idKnown) {
      // Back up one level through "..", if it still leads to the parent.
      int fd = budgeted(levelFd, [&] {
        return openAt(fs_, levelFd, "..", kDirectoryFlags | O_NOFOLLOW);
      });
      if (fd >= 0) {
        FileStatus s;
        if (status(fs_, fd, s) == 0 && s.id == parent.id) {
          ledger_.reopenLevel(parentIndex, fd);
        } else {
          ledger_.close(fd);
        }
      }
    }
  }
  ledger_.popLevel();
  names_.resize(level.nameOffset);
  depth_--;
  check();
}

Error Descent::directory(size_t target, int& result) {
  result = ledger_.levelFd(target);
  if (result >= 0) return {};
  size_t from = target;
  const size_t firstOpen = ledger_.firstOpenLevel();
  while (from > firstOpen && from > 0 && ledger_.levelFd(from - 1) < 0) from--;
  if (from > 0 && ledger_.levelFd(from - 1) < 0) from = 0;
  for (size_t i = from; i <= target; i++) {
    // Every level from `from` on is closed.
    Level& level = levels_[i];
    const int at = i == 0 ? AT_FDCWD : ledger_.levelFd(i - 1);
    const int flags = kDirectoryFlags | (i == 0 ? 0 : O_NOFOLLOW);
    int fd = budgeted(at, [&] { return openAt(fs_, at, nameOf(i), flags); });
    if (fd < 0) {
      check();
      return Error::system(-fd);
    }
    takeNotedId(i);
    if (level.idKnown) {
      FileStatus s;
      if (status(fs_, fd, s) < 0 || !(s.id == level.id)) {
        ledger_.close(fd);
        check();
        return Error::fail("directory changed during the scan");
      }
    }
    ledger_.reopenLevel(i, fd);
  }
  check();
  result = ledger_.levelFd(target);
  return {};
}

void Descent::release(size_t index) {
  Level& level = levels_[index];
  level.released = true;
  ledger_.closeLevel(index);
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
  return readFileAt(dirFd, levels_[index].fillsReads, name, shownPath,
                    listedAsRegular, content);
}

Error Descent::readChildFile(const Child& child, const char* name,
                             std::string_view shownPath, bool listedAsRegular,
                             std::string& content) {
  return readFileAt(child.fd, child.fillsReads, name, shownPath,
                    listedAsRegular, content);
}

int Descent::openFile(int dirFd, bool fillsReads, const char* name,
                      bool listedAsRegular, OpenedFile& file) {
  constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  file = {};
  if (listedAsRegular) {
    // The entry as listed, neither a link nor a mount over it, is the
    // regular file the listing showed, on the directory's file system.
    bool crossesMount;
    const int fd =
        openInMount(dirFd, name, kFileFlags | O_NOFOLLOW, crossesMount);
    if (fd >= 0) {
      file.listedRegular = !crossesMount;
      file.fillsReads = !crossesMount && fillsReads;
      return fd;
    }
    // A link renamed over it since the listing is followed, as a link
    // listed as one is.
    if (fd != -ELOOP) return fd;
  }
  return openAt(fs_, dirFd, name, kFileFlags);
}

Error Descent::readFileAt(int dirFd, bool fillsReads, const char* name,
                          std::string_view shownPath, bool listedAsRegular,
                          std::string& content) {
  OpenedFile file;
  int fd = budgeted(dirFd, [&] {
    return openFile(dirFd, fillsReads, name, listedAsRegular, file);
  });
  if (fd < 0) {
    content.clear();
    check();
    return Error::system(-fd).of("open", shownPath);
  }
  Error error = readOpenFile(fs_, fd, file, content);
  ledger_.close(fd);
  check();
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
  child.fillsReads = !crossesMount && levels_[index].fillsReads;
  check();
  return {};
}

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
  // Deep descents are checked in full now and then, lest checking cost
  // the square of the depth.
  constexpr size_t kFullCheckDepth = 512;
  if (depth_ > kFullCheckDepth && ++checks_ % 256) return;
  auto fail = [](const char* what) {
    std::fprintf(stderr, "hyphae: descent invariant broken: %s\n", what);
    std::abort();
  };
  if (depth_ > levels_.size()) fail("depth beyond the levels");
  if (ledger_.levelCount() != depth_) fail("the ledger's levels are not these");
  size_t inSet = 0;
  size_t nameEnd = 0;
  for (size_t i = 0; i < depth_; i++) {
    const Level& level = levels_[i];
    if (level.inLoopSet) {
      inSet++;
      if (!level.idKnown) fail("a level in the loop set without identity");
      if (!onDescent_.count(level.id)) fail("a known identity not in the set");
    }
    if (i < knownIds_ && !level.idKnown) {
      fail("a level before knownIds_ without identity");
    }
    if (level.nameOffset != nameEnd) fail("names out of step with levels");
    nameEnd = names_.find('\0', level.nameOffset);
    if (nameEnd == std::string::npos) fail("a name without its end");
    nameEnd++;
    if (i > 0 && levels_[i - 1].belowMount && !level.belowMount) {
      fail("a level above a mount below one that is not");
    }
  }
  if (depth_ > 0 && !levels_[0].idKnown) fail("the root without identity");
  if (knownIds_ > depth_) fail("identities known beyond the depth");

  if (nameEnd != names_.size()) fail("names beyond the deepest level");
  if (onDescent_.size() > inSet) fail("identities in the set of no level");
}
#endif
