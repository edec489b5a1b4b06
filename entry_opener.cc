#include "entry_opener.h"

#include <linux/openat2.h>

#include <cerrno>

int EntryOpener::openInMount(int dirFd, const char* name, int flags,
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
