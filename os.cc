#include "os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string describe(int error) {
  return std::strerror(error);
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
  // all (a directory readable but not searchable fails here).
  bool lookedUp = false;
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
      if (entry->d_type == DT_UNKNOWN) {
        struct stat status;
        if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return Error::fail(describe(errno));
        }
        lookedUp = true;
        isDir = S_ISDIR(status.st_mode);
      }
      size_t length = std::strlen(name);
      listing.entries.push_back({static_cast<uint32_t>(listing.names.size()),
                                 static_cast<uint32_t>(length), isDir});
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
               std::string& content) {
  content.clear();
  auto failure = [&](const char* operation, const std::string& why) {
    return Error::fail(std::string(operation) + " " + std::string(shownPath) +
                       ": " + why);
  };
  int fd;
  do {
    fd = openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure("open", describe(errno));
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int error = errno;
    close(fd);
    return failure("read", describe(error));
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    return failure("read", "not a regular file");
  }
  // Sized from the status so that a small file takes one read; a short read
  // of a regular file is its end.
  size_t capacity = static_cast<size_t>(status.st_size) + 1;
  size_t length = 0;
  for (;;) {
    content.resize(capacity);
    ssize_t n = read(fd, content.data() + length, capacity - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      content.clear();
      return failure("read", describe(error));
    }
    length += n;
    if (length < capacity) break;
    capacity *= 2;
  }
  close(fd);
  content.resize(length);
  return {};
}

Writer::Writer(int fd) : fd_(fd) {
  if (fd_ >= 0) buffer_.reserve(kCapacity);
}

Writer::~Writer() {
  flush();
}

void Writer::flush() {
  if (fd_ < 0 || buffer_.empty()) return;
  writeAll(buffer_);
  buffer_.clear();
}

void Writer::writeSlow(std::string_view bytes) {
  if (fd_ < 0) {
    buffer_.append(bytes);
    return;
  }
  flush();
  // A large block goes out in one write instead of through the buffer.
  if (bytes.size() >= kCapacity) {
    writeAll(bytes);
  } else {
    buffer_.append(bytes);
  }
}

void Writer::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Standard output was left non-blocking by whoever opened it.
        pollfd ready = {fd_, POLLOUT, 0};
        poll(&ready, 1, -1);
        continue;
      }
      std::string message = "hyphae: write error: " + describe(errno) + "\n";
      if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
        // Nothing more can be reported.
      }
      _exit(1);
    }
    bytes.remove_prefix(n);
  }
}
