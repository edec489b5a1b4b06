#include "sys/os.h"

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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "sys/uring.h"

namespace {

// What a system call returned, or -errno when it failed.
long result(long value) {
  return value < 0 ? -errno : value;
}

FileStatus statusOf(const struct stat& s) {
  return {{s.st_dev, s.st_ino}, s.st_mode};
}

EntryType typeOf(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_REG:
      return EntryType::kRegular;
    case DT_UNKNOWN:
      return EntryType::kUnknown;
    default:
      return EntryType::kOther;
  }
}

size_t softDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 16;
  return limit.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : limit.rlim_cur;
}

// Reads the file at `path` whole into `buffer`: its length, or -1 where it
// cannot be read or does not fit.
long readSmallFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t length = 0;
  long n;
  do {
    n = result(::read(fd, buffer + length, size - length));
    if (n > 0) length += static_cast<size_t>(n);
  } while ((n > 0 && length < size) || n == -EINTR);
  ::close(fd);
  return n == 0 ? static_cast<long>(length) : -1;
}

// Whether the ID map at `path` (/proc/self/uid_map, gid_map) maps every
// ID, as the initial user namespace's does: its ranges, which never
// overlap, add up to them all.
bool mapsEveryId(const char* path) {
  char text[4096];
  const long length = readSmallFile(path, text, sizeof text - 1);
  if (length < 0) return false;
  text[length] = 0;
  uint64_t mapped = 0;
  const char* at = text;
  unsigned long long inside, outside, count;
  int used;
  while (std::sscanf(at, "%llu %llu %llu%n", &inside, &outside, &count,
                     &used) == 3) {
    mapped += count;
    at += used;
  }
  return mapped == (uint64_t{1} << 32) - 1;
}

// Whether the file system is a local disk or memory one, which the kernel
// serves itself: it decides the permissions of its files from their modes,
// and returns less than a read asks only at the end of a file. A network or
// FUSE server decides both on its own; an overlay asks its layers, with the
// credentials of whoever mounted it, and its reads are theirs, of any file
// system.
bool servedByTheKernel(const struct statfs& info) {
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case RAMFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the mount `id` is in the process's table of mounts
// (/proc/self/mountinfo) without an idmapping. Each line is a mount:
// its ID first, its own options sixth, the fields apart by spaces, which
// a path within them has escaped.
bool listedNotIdmapped(uint64_t id) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t kOptionsField = 5;
  constexpr std::string_view kIdmapped = "idmapped";
  size_t field = 0;
  uint64_t lineId = 0;
  // How much of kIdmapped the option so far matches; past its size, none.
  size_t matched = 0;
  bool idmapped = false;
  int found = -1;  // once the line of `id` has ended: whether not idmapped
  char buffer[4096];
  long n;
  while (found < 0 &&
         ((n = result(::read(fd, buffer, sizeof buffer))) > 0 || n == -EINTR)) {
    for (long i = 0; i < n && found < 0; i++) {
      const char c = buffer[i];
      if (field == kOptionsField && (c == ',' || c == ' ' || c == '\n')) {
        idmapped = idmapped || matched == kIdmapped.size();
        matched = 0;
      }
      if (c == '\n') {
        if (field > kOptionsField && lineId == id) found = !idmapped;
        field = 0;
        lineId = 0;
        idmapped = false;
      } else if (c == ' ') {
        field++;
      } else if (field == 0) {
        lineId = lineId * 10 + static_cast<uint64_t>(c - '0');
      } else if (field == kOptionsField && c != ',') {
        matched = matched < kIdmapped.size() && kIdmapped[matched] == c
                      ? matched + 1
                      : kIdmapped.size() + 1;
      }
    }
  }
  ::close(fd);
  return found == 1;
}

class SystemFileSystem : public FileSystem {
 public:
  SystemFileSystem() {
    // Every slot the ring reads a file in is bounded by the process's
    // descriptor limit, though it holds no descriptor of the process; a
    // larger table would be refused, or raise the limit behind the
    // budget's back.
    // The ring itself takes a descriptor, which only a scan with a few to
    // spare can give.
    const size_t slots = std::min<size_t>(kMostSlots, softDescriptorLimit());
    if (slots >= kLeastSlots && descriptorRoom() >= kLeastRoomForRing) {
      batch_ = startUringBatch(slots);
    }
  }

  int open(int dirFd, const char* name, int flags, uint64_t resolve) override {
    if (resolve == 0)
      return static_cast<int>(result(openat(dirFd, name, flags)));
    open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = resolve;
    return static_cast<int>(
        result(syscall(SYS_openat2, dirFd, name, &how, sizeof how)));
  }
  long read(int fd, char* buffer, size_t size, uint64_t offset) override {
    if (offset == kAtPosition) return result(::read(fd, buffer, size));
    return result(::pread(fd, buffer, size, static_cast<off_t>(offset)));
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
  int list(int fd, Listing& listing) override {
    char* const buffer = listBuffer_;
    for (;;) {
      long n;
      do {
        n = result(getdents64(fd, buffer, sizeof listBuffer_));
      } while (n == -EINTR);
      if (n <= 0) return static_cast<int>(n);
      // The records go into the listing whole, in one copy: their names
      // are NUL-terminated where they stand. Name by name, 3% more
      // instructions on nested-3000 (callgrind).
      const size_t base = listing.names.size();
      listing.names.append(buffer, n);
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' &&
            (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
          continue;
        }
        listing.addKept(base + (name - buffer), std::strlen(name),
                        typeOf(entry->d_type));
      }
    }
  }
  int close(int fd) override { return static_cast<int>(result(::close(fd))); }

  // Descriptors the process holds, counted through /proc; where /proc is
  // not there, by asking for each one up to `limit`.
  size_t descriptorsOpen(size_t limit) {
    const int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      Listing listing;
      const int listed = list(fd, listing);
      ::close(fd);
      // Less the listing's own descriptor.
      if (listed == 0) {
        return listing.entries.empty() ? 0 : listing.entries.size() - 1;
      }
    }
    size_t count = 0;
    for (size_t i = 0; i < limit && i < 65536; i++) {
      if (fcntl(static_cast<int>(i), F_GETFD) >= 0) count++;
    }
    return count;
  }

  size_t descriptorRoom() override {
    const size_t most = softDescriptorLimit();
    const size_t open = descriptorsOpen(most);
    return most > open ? most - open : 0;
  }

  bool searchesEveryDirectory(int fd) override {
    // Asked once a scan, of the root: the directories on its mount share
    // its file system and its mapping of owners, and the calls below are
    // made once.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0 ||
        (data[0].effective & (1u << CAP_DAC_READ_SEARCH)) == 0) {
      return false;
    }
    // The capability passes a directory's bits only where the directory's
    // owner and group are mapped in the process's user namespace, and
    // through the mount's own mapping, which an idmapped mount has; and
    // only where the kernel decides, not a server.
    struct statfs info;
    struct statx mount;
    return mapsEveryId("/proc/self/uid_map") &&
           mapsEveryId("/proc/self/gid_map") && fstatfs(fd, &info) == 0 &&
           servedByTheKernel(info) &&
           statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 &&
           (mount.stx_mask & STATX_MNT_ID) != 0 &&
           listedNotIdmapped(mount.stx_mnt_id);
  }

  bool fillsEveryRead(int fd) override {
    struct statfs info;
    return fstatfs(fd, &info) == 0 && servedByTheKernel(info);
  }

  Batch* batch() override { return batch_.get(); }

 private:
  static constexpr size_t kMostSlots = 64;
  // Fewer slots than this read too few files at once to be worth a ring.
  static constexpr size_t kLeastSlots = 4;
  static constexpr size_t kLeastRoomForRing = 5;

  std::unique_ptr<Batch> batch_;
  // What list() takes entries into, kept from listing to listing: one
  // directory is listed at a time.
  alignas(8) char listBuffer_[64 * 1024];
};

}  // namespace

FileSystem& systemFileSystem() {
  static SystemFileSystem fs;
  return fs;
}
