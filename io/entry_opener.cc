#include "io/entry_opener.h"

#include <linux/openat2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

int EntryOpener::openInMount(int dirFd, const char* name, int flags,
                             bool& crossesMount) {
  crossesMount = true;
  if (!canStayInMount_) return openAt(fs_, dirFd, name, flags);
  const int fd = openAt(fs_, dirFd, name, flags, RESOLVE_NO_XDEV);
  if (fd >= 0) {
    crossesMount = false;
    return fd;
  }
  if (fd == -ENOSYS || fd == -EPERM || fd == -EINVAL) {
    canStayInMount_ = false;
    return openAt(fs_, dirFd, name, flags);
  }
  // Out of descriptors or memory: the process's want, for the ledger to
  // meet, which tells nothing of the call or the entry.
  if (fd == -EMFILE || fd == -ENFILE || fd == -ENOMEM) return fd;
  // A file under another process's lease refuses an open that must not
  // wait: the entry's answer, which the caller meets (openLeased).
  if (fd == -EWOULDBLOCK && (flags & O_NONBLOCK) != 0) return fd;
  const int plain = openAt(fs_, dirFd, name, flags);
  // A filter may refuse the call with any error: where the plain open of
  // the same entry does not fail so, the error was the call's, not the
  // entry's.
  if (fd != -EXDEV && plain != fd) canStayInMount_ = false;
  return plain;
}

void submitSubdirectoryOpen(Ledger& ledger, BatchOp& op, int dirFd,
                            const char* name, std::vector<BatchOp*>& waiting) {
  op.kind = BatchOp::Kind::kOpen;
  op.dirFd = dirFd;
  op.name = name;
  op.flags = kDirectoryOpenFlags | O_NOFOLLOW;
  op.resolve = RESOLVE_NO_XDEV;
  if (ledger.submitOpen(op)) waiting.push_back(&op);
}

int EntryOpener::openFile(int dirFd, bool fillsReads, const char* name,
                          bool listedAsRegular, OpenedFile& file) {
  constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  file = {};
  if (listedAsRegular) {
    // The entry as listed, neither a link nor a mount over it, is the
    // regular file the listing showed, on the directory's file system.
    bool crossesMount;
    int fd = openInMount(dirFd, name, kFileFlags | O_NOFOLLOW, crossesMount);
    if (fd == -EWOULDBLOCK) fd = openLeased(dirFd, name, true, crossesMount);
    if (fd >= 0) {
      file.listedRegular = !crossesMount;
      file.fillsReads = !crossesMount && fillsReads;
      return fd;
    }
    // A link renamed over it since the listing is followed, as a link
    // listed as one is.
    if (fd != -ELOOP) return fd;
  }
  const int fd = openAt(fs_, dirFd, name, kFileFlags);
  if (fd != -EWOULDBLOCK) return fd;
  bool crossesMount;
  return openLeased(dirFd, name, false, crossesMount);
}

// An open that must not wait fails EWOULDBLOCK on a file another process
// holds a lease on (an NFS delegation, a Samba oplock), while a plain open
// waits for the holder to give it up. A plain open of the name could meet
// a FIFO swapped in since, and wait for ever; so the file is taken by
// itself with O_PATH, which neither breaks a lease nor waits, and only a
// regular file is opened again through that descriptor, where no other
// file can stand in. Without /proc, that cannot be done: the open fails
// as it did.
int EntryOpener::openLeased(int dirFd, const char* name, bool noFollow,
                            bool& crossesMount) {
  const int pathFd =
      openInMount(dirFd, name, O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0),
                  crossesMount);
  // Out of descriptors, the ledger makes room and tries again.
  if (pathFd == -EMFILE || pathFd == -ENFILE) return pathFd;
  if (pathFd < 0) return -EWOULDBLOCK;
  int fd = -EWOULDBLOCK;
  FileStatus fileStatus;
  const bool known = status(fs_, pathFd, fileStatus) == 0;
  if (known && S_ISLNK(fileStatus.mode)) {
    fd = -ELOOP;  // renamed over it since: followed as a link
  } else if (known && S_ISREG(fileStatus.mode)) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", pathFd);
    fd = openAt(fs_, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -ENOENT) fd = -EWOULDBLOCK;
  }
  fs_.close(pathFd);
  return fd;
}
