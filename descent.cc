#include "descent.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// No budget is smaller: entering a level takes its parent's descriptor and
// its own, reading a file its level's and the file's.
constexpr size_t kLeastBudget = 2;
// A larger limit is left to others: past this many open levels, reopening
// an evicted one costs less than the memory of holding them all.
constexpr size_t kMostBudget = 4096;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

Descent::Descent(FileSystem& fs, Closer* closer)
    : fs_(fs),
      closer_(closer),
      budget_(std::clamp(fs.descriptorRoom(), kLeastBudget, kMostBudget)) {}

Descent::~Descent() {
  for (size_t i = 0; i < depth_; i++) {
    closeLevel(levels_[i]);
    closeAhead(i);
  }
}

template <class Open>
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))  // see closeHeld
#endif
int Descent::budgeted(int keep, Open open) {
  // What fails the open when no room can be made: the budget is kept even
  // when nothing can give up its descriptor, and after the system refused,
  // its refusal.
  int refused = -EMFILE;
  for (;;) {
    // A descriptor given up through a close still under way is still held.
    while (openCount_ >= budget_) {
      if (!makeRoom(keep)) return refused;
    }
    const int fd = open();
    if (fd >= 0) {
      openCount_++;
      return fd;
    }
    if (fd != -EMFILE && fd != -ENFILE) return fd;
    refused = fd;
    // Closes under way free descriptors the system still counts.
    if (closing_ > 0 && closer_->awaitCloses()) continue;
    // The process or the system holds more than the budget allowed for:
    // what is held now is the most there is room for.
    budget_ = std::max(openCount_, kLeastBudget);
    if (!evictOne(keep)) return fd;
  }
}

#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
bool Descent::makeRoom(int keep) {
  if (closing_ > 0 && closer_->awaitCloses()) return true;
  return evictOne(keep);
}

bool Descent::evictOne(int keep) {
  // What was opened ahead goes first, the furthest ahead nearest the root,
  // which would be needed last.
  if (!aheadLevels_.empty()) {
    const size_t index = aheadLevels_.front();
    Level& level = levels_[index];
    closeHeld(level.ahead.back().second);
    aheadOpen_--;
    level.ahead.pop_back();
    if (!hasAhead(index)) closeAhead(index);
    return true;
  }
  while (firstOpen_ < depth_ && levels_[firstOpen_].fd < 0) firstOpen_++;
  for (size_t i = firstOpen_; i < depth_; i++) {
    Level& level = levels_[i];
    if (level.fd >= 0 && level.fd != keep) {
      // Its identity tells, when it is opened again, that it is the same.
      learnId(i);
      closeLevel(level);
      return true;
    }
  }
  return false;
}

// The sanitizer's check of the closer's dynamic type makes a pipe the first
// time, which a scan at its descriptor limit has no room for: it would take
// the closer for a broken object.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
void Descent::closeHeld(int fd) {
  if (closer_ && !closer_->close(fd)) {
    closing_++;
    return;
  }
  if (!closer_) fs_.close(fd);
  openCount_--;
}

void Descent::closeCompleted() {
  closing_--;
  openCount_--;
}

void Descent::closeLevel(Level& level) {
  if (level.fd < 0) return;
  closeHeld(level.fd);
  level.fd = -1;
}

void Descent::learnId(size_t index) {
  Level& level = levels_[index];
  if (level.idKnown || level.fd < 0) return;
  FileStatus s;
  if (status(fs_, level.fd, s) < 0) return;
  level.id = s.id;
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
  level.fd = fd;
  level.id = id;
  level.idKnown = idKnown;
  level.belowMount = belowMount;
  level.kind = kind;
  level.inLoopSet = kind == Kind::kDirectory && idKnown;
  level.released = false;
  level.fillsReads = !belowMount && (depth_ == 0 ? fs_.fillsEveryRead(fd)
                                                 : levels_[0].fillsReads);
  if (level.inLoopSet) onDescent_.insert(id);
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
    closeHeld(fd);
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

Error Descent::enter(std::string_view name, Kind kind) {
  const size_t parent = depth_ - 1;
  // Opened ahead, it was opened within the mount.
  bool crossesMount = false;
  int fd = takeAhead(parent, name);
  if (fd < 0) {
    if (Error error = openBelow(parent, name, crossesMount, fd)) {
      check();
      return error;
    }
  }
  transient_++;  // until it is a level
  return becomeLevel(name, kind, fd, crossesMount);
}

Descent::Child Descent::takeAheadChild(size_t index, std::string_view name) {
  Level& level = levels_[index];
  if (!hasAhead(index) || level.ahead[level.aheadNext].first != name) {
    return {};
  }
  const int fd = takeAhead(index, name);  // the next one: none passed over
  transient_++;
  check();
  return {fd, level.fillsReads};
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
      closeHeld(fd);
      transient_--;
      check();
      return result < 0 ? Error::system(-result)
                        : Error::fail("directory loop");
    }
    id = s.id;
    idKnown = true;
  }
  transient_--;
  push(appendName(name), kind, fd, idKnown, id, belowMount);
  check();
  return {};
}

void Descent::learnAncestorIds() {
  for (size_t i = 0; i < depth_; i++) {
    Level& level = levels_[i];
    if (level.idKnown) continue;
    int fd;
    // A directory that cannot be reached any more stays unknown.
    if (directory(i, fd)) return;
    learnId(i);
  }
}

void Descent::adoptAhead(std::span<const std::string_view> names,
                         std::span<const int> fds) {
  const size_t index = depth_ - 1;
  Level& level = levels_[index];
  closeAhead(index);
  for (size_t i = 0; i < names.size(); i++) {
    // One that failed is opened again by enter(), which says why.
    if (fds[i] < 0) continue;
    level.ahead.emplace_back(names[i], fds[i]);
    openCount_++;
    aheadOpen_++;
  }
  if (hasAhead(index)) aheadLevels_.push_back(index);
  check();
}

int Descent::takeAhead(size_t index, std::string_view name) {
  Level& level = levels_[index];
  int fd = -1;
  while (fd < 0 && hasAhead(index)) {
    auto& [aheadName, aheadFd] = level.ahead[level.aheadNext++];
    aheadOpen_--;
    if (aheadName == name) {
      fd = aheadFd;
    } else {
      closeHeld(aheadFd);  // passed over: it will not be asked for
    }
  }
  if (!hasAhead(index)) closeAhead(index);
  return fd;
}

void Descent::closeAhead(size_t index) {
  Level& level = levels_[index];
  for (size_t i = level.aheadNext; i < level.ahead.size(); i++) {
    closeHeld(level.ahead[i].second);
    aheadOpen_--;
  }
  // It is the deepest of them when it is left, the shallowest when the
  // last of its own is given up for room.
  if (!aheadLevels_.empty() && aheadLevels_.back() == index) {
    aheadLevels_.pop_back();
  } else if (!aheadLevels_.empty() && aheadLevels_.front() == index) {
    aheadLevels_.pop_front();
  }
  level.ahead.clear();
  level.aheadNext = 0;
}

void Descent::leave() {
  closeAhead(depth_ - 1);
  Level& level = levels_[depth_ - 1];
  if (level.inLoopSet) onDescent_.erase(level.id);
  if (depth_ > 1) {
    Level& parent = levels_[depth_ - 2];
    if (parent.fd < 0 && level.fd >= 0 && !parent.released && parent.idKnown) {
      // Back up one level through "..", if it still leads to the parent.
      int fd = budgeted(level.fd, [&] {
        return openAt(fs_, level.fd, "..", kDirectoryFlags | O_NOFOLLOW);
      });
      if (fd >= 0) {
        FileStatus s;
        if (status(fs_, fd, s) == 0 && s.id == parent.id) {
          parent.fd = fd;
          firstOpen_ = std::min(firstOpen_, depth_ - 2);
        } else {
          closeHeld(fd);
        }
      }
    }
  }
  closeLevel(level);
  names_.resize(level.nameOffset);
  depth_--;
  firstOpen_ = std::min(firstOpen_, depth_);
  check();
}

Error Descent::directory(size_t target, int& result) {
  result = levels_[target].fd;
  if (result >= 0) return {};
  size_t from = target;
  while (from > firstOpen_ && from > 0 && levels_[from - 1].fd < 0) from--;
  if (from > 0 && levels_[from - 1].fd < 0) from = 0;
  for (size_t i = from; i <= target; i++) {
    // Every level from `from` on is closed.
    Level& level = levels_[i];
    const int at = i == 0 ? AT_FDCWD : levels_[i - 1].fd;
    const int flags = kDirectoryFlags | (i == 0 ? 0 : O_NOFOLLOW);
    int fd = budgeted(at, [&] { return openAt(fs_, at, nameOf(i), flags); });
    if (fd < 0) {
      check();
      return Error::system(-fd);
    }
    if (level.idKnown) {
      FileStatus s;
      if (status(fs_, fd, s) < 0 || !(s.id == level.id)) {
        closeHeld(fd);
        check();
        return Error::fail("directory changed during the scan");
      }
    }
    level.fd = fd;
    firstOpen_ = std::min(firstOpen_, i);
  }
  check();
  result = levels_[target].fd;
  return {};
}

void Descent::release(size_t index) {
  closeAhead(index);
  Level& level = levels_[index];
  level.released = true;
  closeLevel(level);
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
  transient_++;
  Error error = readOpenFile(fs_, fd, file, content);
  closeHeld(fd);
  transient_--;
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
  transient_++;
  child.fd = fd;
  child.fillsReads = !crossesMount && levels_[index].fillsReads;
  check();
  return {};
}

Descent::Child Descent::adoptChild(size_t index, int fd) {
  openCount_++;
  transient_++;
  check();
  return {fd, levels_[index].fillsReads};
}

void Descent::closeChild(Child& child) {
  closeHeld(child.fd);
  child.fd = -1;
  transient_--;
  check();
}

size_t Descent::room() const {
  return budget_ > openCount_ ? budget_ - openCount_ : 0;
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
  if (firstOpen_ > depth_) fail("firstOpen beyond the depth");
  if (budget_ < kLeastBudget) fail("budget below the least");
  size_t open = 0, inSet = 0, ahead = 0, aheadLevels = 0;
  size_t nameEnd = 0;
  for (size_t i = 0; i < depth_; i++) {
    const Level& level = levels_[i];
    if (hasAhead(i)) {
      ahead += level.ahead.size() - level.aheadNext;
      if (aheadLevels >= aheadLevels_.size() ||
          aheadLevels_[aheadLevels] != i) {
        fail("a level holding subdirectories opened ahead not in its place");
      }
      aheadLevels++;
    } else if (!level.ahead.empty()) {
      fail("subdirectories opened ahead all taken but not given up");
    }
    if (level.fd >= 0) {
      open++;
      if (i < firstOpen_) fail("an open level below firstOpen");
    }
    if (level.inLoopSet) {
      inSet++;
      if (!level.idKnown) fail("a level in the loop set without identity");
      if (!onDescent_.count(level.id)) fail("a known identity not in the set");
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
  if (nameEnd != names_.size()) fail("names beyond the deepest level");
  if (aheadLevels != aheadLevels_.size()) {
    fail("a level holding subdirectories opened ahead off the descent");
  }
  if (ahead != aheadOpen_) fail("aheadOpen is not what was opened ahead");
  if (open + transient_ + aheadOpen_ + closing_ != openCount_) {
    fail(
        "openCount is not the open levels, the files being read and the "
        "closes under way");
  }
  if (closing_ > 0 && !closer_) fail("closes under way without a closer");
  if (onDescent_.size() > inSet) fail("identities in the set of no level");
  if (openCount_ > budget_) fail("more open than the budget");
}
#endif
