#include "os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What a system call returned, or -errno when it failed.
long result(long value) {
  return value < 0 ? -errno : value;
}

FileStatus statusOf(const struct stat& s) {
  return {{s.st_dev, s.st_ino}, s.st_mode};
}

class SystemFileSystem : public FileSystem {
 public:
  int openAt(int dirFd, const char* name, int flags) override {
    return static_cast<int>(result(openat(dirFd, name, flags)));
  }
  int openAt2(int dirFd, const char* name, int flags,
              uint64_t resolve) override {
    open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = resolve;
    return static_cast<int>(
        result(syscall(SYS_openat2, dirFd, name, &how, sizeof how)));
  }
  long readDirectory(int fd, char* buffer, size_t size) override {
    return result(getdents64(fd, buffer, size));
  }
  long read(int fd, char* buffer, size_t size) override {
    return result(::read(fd, buffer, size));
  }
  int status(int fd, FileStatus& status) override {
    struct stat s;
    if (fstat(fd, &s) != 0) return -errno;
    status = statusOf(s);
    return 0;
  }
  int statusAt(int dirFd, const char* name, FileStatus& status) override {
    struct stat s;
    if (fstatat(dirFd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    status = statusOf(s);
    return 0;
  }
  void close(int fd) override { ::close(fd); }

  size_t descriptorRoom() override {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 16;
    size_t most =
        limit.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : limit.rlim_cur;
    size_t open = descriptorsOpen(most);
    return most > open ? most - open : 0;
  }

  // Descriptors the process holds, counted through /proc; where /proc is
  // not there, by asking for each one up to `limit`.
  size_t descriptorsOpen(size_t limit) {
    int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      Listing listing;
      Error error = listDirectory(*this, fd, listing);
      ::close(fd);
      // Less the listing's own descriptor.
      if (!error)
        return listing.entries.empty() ? 0 : listing.entries.size() - 1;
    }
    size_t count = 0;
    for (size_t i = 0; i < limit && i < 65536; i++) {
      if (fcntl(static_cast<int>(i), F_GETFD) >= 0) count++;
    }
    return count;
  }

  bool searchesEveryDirectory() override {
    static const bool searches = [] {
      __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      if (syscall(SYS_capget, &header, data) != 0) return false;
      return (data[0].effective & (1u << CAP_DAC_READ_SEARCH)) != 0;
    }();
    return searches;
  }

  bool fillsEveryRead(int fd) override {
    // Local disk and memory file systems return less than asked only at
    // the end of a file; network and user-space ones may return less
    // anywhere.
    struct statfs info;
    if (fstatfs(fd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
      case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case F2FS_SUPER_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:
      case RAMFS_MAGIC:
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static SystemFileSystem fs;
  return fs;
}
