#include "fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Makes `call` again for as long as it is interrupted.
template <class Call>
auto retried(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -EINTR);
  return result;
}

int statusAt(FileSystem& fs, int dirFd, const char* name, FileStatus& status) {
  return retried([&] { return fs.statusAt(dirFd, name, status); });
}

}  // namespace

void FileSystem::openBatch(std::span<BatchOpen> opens) {
  for (BatchOpen& open : opens) {
    open.result = openAt2(open.dirFd, open.name, open.flags, open.resolve);
  }
}

void FileSystem::openAndReadBatch(std::span<BatchOpen> opens,
                                  std::span<BatchRead> reads) {
  openBatch(opens);
  readBatch(reads);
}

int openAt(FileSystem& fs, int dirFd, const char* name, int flags) {
  return retried([&] { return fs.openAt(dirFd, name, flags); });
}

int openAt2(FileSystem& fs, int dirFd, const char* name, int flags,
            uint64_t resolve) {
  return retried([&] { return fs.openAt2(dirFd, name, flags, resolve); });
}

int status(FileSystem& fs, int fd, FileStatus& status) {
  return retried([&] { return fs.status(fd, status); });
}

Error listDirectory(FileSystem& fs, int fd, Listing& listing) {
  listing.names.clear();
  listing.entries.clear();
  // One buffer for every listing: the tool lists one directory at a time.
  alignas(8) static char buffer[64 * 1024];
  // Entries whose type the listing does not give are looked up one by one;
  // when none is, one lookup still checks that entries can be looked up at
  // all (a directory readable but not searchable fails here), unless the
  // process may search every directory.
  bool lookedUp = fs.searchesEveryDirectory();
  for (;;) {
    long n =
        retried([&] { return fs.readDirectory(fd, buffer, sizeof buffer); });
    if (n < 0) return Error::system(static_cast<int>(-n));
    if (n == 0) break;
    for (long at = 0; at < n;) {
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
        FileStatus entryStatus;
        int result = statusAt(fs, fd, name, entryStatus);
        if (result == -ENOENT) continue;
        if (result < 0) return Error::system(-result);
        lookedUp = true;
        isDir = S_ISDIR(entryStatus.mode);
        isRegular = S_ISREG(entryStatus.mode);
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
    FileStatus entryStatus;
    const DirEntry& first = listing.entries.front();
    int result = statusAt(fs, fd, listing.cName(first), entryStatus);
    if (result == 0) break;
    if (result != -ENOENT) return Error::system(-result);
    listing.entries.erase(listing.entries.begin());
  }
  return {};
}

Error readOpenFile(FileSystem& fs, int fd, bool listedAsRegular,
                   bool fillsReads, std::string& content) {
  content.clear();
  bool checked = false;
  auto checkRegular = [&]() -> Error {
    FileStatus fileStatus;
    if (int result = status(fs, fd, fileStatus); result < 0) {
      return Error::system(-result);
    }
    checked = true;
    if (!S_ISREG(fileStatus.mode)) return Error::fail("not a regular file");
    return {};
  };
  if (!listedAsRegular) {
    if (Error error = checkRegular()) return error;
  }
  // Metadata documents are small: one read takes them whole, and where the
  // file system fills every read, a short one is the end.
  alignas(8) static char chunk[64 * 1024];
  for (;;) {
    long n = retried([&] { return fs.read(fd, chunk, sizeof chunk); });
    if (n < 0) {
      content.clear();
      return Error::system(static_cast<int>(-n));
    }
    content.append(chunk, n);
    if (n == 0 || (fillsReads && static_cast<size_t>(n) < sizeof chunk)) {
      break;
    }
    if (!checked) {
      // Past a whole chunk it had better not be a device that never ends.
      if (Error error = checkRegular()) {
        content.clear();
        return error;
      }
    }
  }
  return {};
}
