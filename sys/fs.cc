#include "sys/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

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

// Whether a read of `n` bytes, asked for `asked`, that ends at `offset` is
// the end of a file on a file system that fills every read. Metadata
// documents are small: one read takes them whole, and a read more for each
// makes the run without io_uring on nested-30000 12% slower
// (bench/alternate.py). A read that stops before a block that fails to
// read ends at a page, the unit in which the page cache reads: only a
// file that ends there is read once more.
bool isEnd(long n, size_t asked, uint64_t offset) {
  static const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return static_cast<size_t>(n) < asked && offset % pageSize != 0;
}

}  // namespace

void Listing::add(std::string_view name, EntryType type) {
  entries.push_back({static_cast<uint32_t>(names.size()),
                     static_cast<uint32_t>(name.size()), type});
  names.append(name);
  names += '\0';
}

int openAt(FileSystem& fs, int dirFd, const char* name, int flags,
           uint64_t resolve) {
  return retried([&] { return fs.open(dirFd, name, flags, resolve); });
}

int status(FileSystem& fs, int fd, FileStatus& status) {
  return retried([&] { return fs.status(fd, status); });
}

Error listDirectory(FileSystem& fs, int fd, bool searchesAll,
                    Listing& listing) {
  // A listing interrupted before it took anything starts again; one that
  // failed later cannot, on the same descriptor.
  int result;
  do {
    listing.clear();
    result = fs.list(fd, listing);
  } while (result == -EINTR && listing.entries.empty());
  if (result < 0) {
    listing.clear();
    return Error::system(-result);
  }
  // Entries whose type the listing does not give are looked up one by one;
  // when none is, one lookup still checks that entries can be looked up at
  // all (a directory readable but not searchable fails here), unless the
  // process may search every directory of the mount: that lookup in every
  // directory makes the run without io_uring on nested-30000 20% slower
  // (bench/alternate.py).
  bool lookedUp = searchesAll;
  size_t kept = 0;
  for (DirEntry& entry : listing.entries) {
    if (entry.type == EntryType::kUnknown) {
      FileStatus entryStatus;
      const int result = statusAt(fs, fd, listing.cName(entry), entryStatus);
      if (result == -ENOENT) continue;
      if (result < 0) {
        listing.clear();
        return Error::system(-result);
      }
      lookedUp = true;
      entry.type = S_ISDIR(entryStatus.mode)   ? EntryType::kDirectory
                   : S_ISREG(entryStatus.mode) ? EntryType::kRegular
                                               : EntryType::kOther;
    }
    listing.entries[kept++] = entry;
  }
  listing.entries.resize(kept);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&](const DirEntry& a, const DirEntry& b) {
              return listing.name(a) < listing.name(b);
            });
  while (!lookedUp && !listing.entries.empty()) {
    FileStatus entryStatus;
    const DirEntry& first = listing.entries.front();
    int result = statusAt(fs, fd, listing.cName(first), entryStatus);
    if (result == 0) break;
    if (result != -ENOENT) {
      listing.clear();
      return Error::system(-result);
    }
    listing.entries.erase(listing.entries.begin());
  }
  return {};
}

Error readOpenFile(FileSystem& fs, int fd, OpenedFile file,
                   std::string& content) {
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
  auto failed = [&](Error error) {
    std::string().swap(content);
    return error;
  };
  // A status of every file makes the run without io_uring on nested-30000
  // 7% slower (bench/alternate.py).
  if (!file.listedRegular) {
    if (Error error = checkRegular()) return failed(std::move(error));
  }
  char* const chunk = fs.readChunk_;
  constexpr size_t kChunk = FileSystem::kReadChunk;
  uint64_t offset = 0;
  bool atPosition = false;  // pread refused: read(2) from here on
  for (;;) {
    long n = retried([&] {
      return fs.read(fd, chunk, kChunk,
                     atPosition ? FileSystem::kAtPosition : offset);
    });
    if (n == -ESPIPE && offset == 0 && !atPosition) {
      // A FIFO renamed in since the listing, told by its type; a regular
      // file that takes no offset is read from its position, which no
      // read has moved.
      if (!checked) {
        if (Error error = checkRegular()) return failed(std::move(error));
      }
      atPosition = true;
      continue;
    }
    if (n < 0) return failed(Error::system(static_cast<int>(-n)));
    if (n == 0) break;
    const auto* nul = static_cast<const char*>(std::memchr(chunk, 0, n));
    try {
      if (nul) {
        content.append(chunk, static_cast<size_t>(nul + 1 - chunk));
        // A device that reads zeros is no document either.
        if (!checked) {
          if (Error error = checkRegular()) return failed(std::move(error));
        }
        break;
      }
      content.append(chunk, n);
    } catch (const std::bad_alloc&) {
      return failed(Error::system(ENOMEM));
    }
    offset += static_cast<uint64_t>(n);
    if (file.fillsReads && isEnd(n, kChunk, offset)) break;
    if (!checked && offset >= kChunk) {
      // Past a whole chunk it had better not be a device that never ends.
      if (Error error = checkRegular()) return failed(std::move(error));
    }
  }
  return {};
}
