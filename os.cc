#include "os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string describe(int error) {
  return std::strerror(error);
}

// Whether the process may look up names in any directory whatever its
// permission bits say, as root normally may.
bool searchesEveryDirectory() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return data[0].effective & (1u << CAP_DAC_READ_SEARCH);
}

}  // namespace

int openDirectory(int dirFd, const char* name, bool followLink, Error& error) {
  int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = openat(dirFd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error = Error::fail(describe(errno));
  return fd;
}

int openSubdirectory(int dirFd, const char* name, bool& crossesMount,
                     Error& error) {
  // Kernels before 5.6, and sandboxes that filter the call, lack openat2.
  static bool canStayInMount = true;
  crossesMount = true;
  if (canStayInMount) {
    open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_XDEV;
    int fd;
    do {
      fd =
          static_cast<int>(syscall(SYS_openat2, dirFd, name, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      crossesMount = false;
      return fd;
    }
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL) {
      canStayInMount = false;
    } else if (errno != EXDEV) {
      error = Error::fail(describe(errno));
      return -1;
    }
  }
  return openDirectory(dirFd, name, false, error);
}

void closeDirectory(int fd) {
  if (fd >= 0) close(fd);
}

Error listDirectory(int fd, Listing& listing) {
  listing.names.clear();
  listing.entries.clear();
  // One buffer for every listing: the tool lists one directory at a time.
  alignas(8) static char buffer[64 * 1024];
  // Entries whose type the listing does not give are looked up one by one;
  // when none is, one lookup still checks that entries can be looked up at
  // all (a directory readable but not searchable fails here), unless the
  // process may search every directory.
  static const bool searchesEverywhere = searchesEveryDirectory();
  bool lookedUp = searchesEverywhere;
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fail(describe(errno));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' &&
          (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
        continue;
      }
      bool isDir = entry->d_type == DT_DIR;
      bool isRegular = entry->d_type == DT_REG;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat status;
        if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return Error::fail(describe(errno));
        }
        lookedUp = true;
        isDir = S_ISDIR(status.st_mode);
        isRegular = S_ISREG(status.st_mode);
      }
      size_t length = std::strlen(name);
      listing.entries.push_back({static_cast<uint32_t>(listing.names.size()),
                                 static_cast<uint32_t>(length), isDir,
                                 isRegular});
      listing.names.append(name, length + 1);
    }
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&](const DirEntry& a, const DirEntry& b) {
              return listing.name(a) < listing.name(b);
            });
  while (!lookedUp && !listing.entries.empty()) {
    struct stat status;
    const DirEntry& first = listing.entries.front();
    if (fstatat(fd, listing.cName(first), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      break;
    }
    if (errno != ENOENT) return Error::fail(describe(errno));
    listing.entries.erase(listing.entries.begin());
  }
  return {};
}

Error directoryId(int fd, FileId& id) {
  struct stat status;
  if (fstat(fd, &status) != 0) return Error::fail(describe(errno));
  id = {status.st_dev, status.st_ino};
  return {};
}

Error readFile(int dirFd, const char* name, std::string_view shownPath,
               bool listedAsRegular, std::string& content) {
  auto failure = [&](const char* operation, const std::string& why) {
    content.clear();
    return Error::fail(std::string(operation) + " " + std::string(shownPath) +
                       ": " + why);
  };
  // A file listed as regular is opened without following a link, so that
  // it cannot have become anything else; whatever else it is, the status
  // tells before a byte is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
              (listedAsRegular ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = openat(dirFd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure("open", describe(errno));
  bool checked = false;
  auto isRegular = [&](std::string& why) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
      why = describe(errno);
      return false;
    }
    checked = true;
    if (!S_ISREG(status.st_mode)) {
      why = "not a regular file";
      return false;
    }
    return true;
  };
  std::string why;
  if (!listedAsRegular && !isRegular(why)) {
    close(fd);
    return failure("read", why);
  }
  // Metadata documents are small: one read fills them, and a short read of
  // a regular file is its end.
  alignas(8) static char chunk[64 * 1024];
  content.clear();
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      return failure("read", describe(error));
    }
    content.append(chunk, n);
    if (static_cast<size_t>(n) < sizeof chunk) break;
    if (!checked && !isRegular(why)) {
      close(fd);
      return failure("read", why);
    }
  }
  close(fd);
  return {};
}
