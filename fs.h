#ifndef HYPHAE_FS_H_
#define HYPHAE_FS_H_

// The file system as the scan sees it: one interface through which every
// call reaches the system, and the listings and whole-file reads built on
// it. The system's own implementation is in os.cc; tests put one in its
// place that fails where they choose.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

struct FileStatus {
  FileId id;
  mode_t mode;
};

// Each call returns what the system call returns (a descriptor, a byte
// count, 0), or -errno on failure. Nothing retries: EINTR comes back as it
// is, and the functions below retry it.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int openAt(int dirFd, const char* name, int flags) = 0;
  // openat2 with `resolve` (RESOLVE_* flags).
  virtual int openAt2(int dirFd, const char* name, int flags,
                      uint64_t resolve) = 0;
  // getdents64.
  virtual long readDirectory(int fd, char* buffer, size_t size) = 0;
  virtual long read(int fd, char* buffer, size_t size) = 0;
  virtual int status(int fd, FileStatus& status) = 0;
  // The status of `name` in `dirFd`, not following a symbolic link.
  virtual int statusAt(int dirFd, const char* name, FileStatus& status) = 0;
  virtual void close(int fd) = 0;

  // How many more descriptors the process may open.
  virtual size_t descriptorRoom() = 0;
  // Whether the process may look up names in any directory whatever its
  // permission bits say, as root normally may.
  virtual bool searchesEveryDirectory() = 0;
  // Whether a read of a regular file on the file system of `fd` returns
  // less than asked only at the file's end.
  virtual bool fillsEveryRead(int fd) = 0;

  // Blocks the process has read from storage so far, its threads and the
  // kernel's workers for it included; 0 where the system does not tell.
  virtual uint64_t blocksRead() { return 0; }

  // Whether readBatch reads several files at once, without taking
  // descriptors of the process. Where it does not, files are read one by
  // one through the calls above.
  virtual bool readsInBatches() { return false; }
  // Reads each file of `reads` whole, where it can; see BatchRead.
  virtual void readBatch(std::span<struct BatchRead> reads) { (void)reads; }
  // Starts bringing each of `paths` in `dirFd` into the system's caches
  // (the directories on its way, its status, its first bytes), where the
  // file system can do that beside the caller, and returns at once. Only
  // speed depends on it.
  virtual void warm(int dirFd, std::span<const std::string> paths) {
    (void)dirFd, (void)paths;
  }
  // Opens each of `opens` as openAt2 would, in one system call where the
  // file system can (then opensInBatches() says so); see BatchOpen.
  virtual void openBatch(std::span<struct BatchOpen> opens);
  virtual bool opensInBatches() { return false; }
  // Both at once, in one system call where the file system can.
  virtual void openAndReadBatch(std::span<struct BatchOpen> opens,
                                std::span<struct BatchRead> reads);
};

// One open of a batch, as openAt2(dirFd, name, flags, resolve); `result` is
// what that returns.
struct BatchOpen {
  int dirFd;
  const char* name;
  int flags;
  uint64_t resolve;
  int result = 0;
};

// One file of a batch: a regular file of `dirFd`, opened without following
// a link. Only success is told: `whole` says that `content` holds the
// whole file. Anything else (a failure, a file longer than one read, a
// file that turned out not to be regular) is left for the caller to read
// alone, which says exactly why it fails.
struct BatchRead {
  int dirFd;
  const char* name;
  std::string* content;
  bool whole = false;
};

// The same calls, with EINTR retried.
int openAt(FileSystem& fs, int dirFd, const char* name, int flags);
int openAt2(FileSystem& fs, int dirFd, const char* name, int flags,
            uint64_t resolve);
int status(FileSystem& fs, int fd, FileStatus& status);

struct DirEntry {
  uint32_t nameOffset;
  uint32_t nameLength;
  // The type the listing gives: a symbolic link is neither.
  bool isDir;
  bool isRegular;
};

// The entries of one directory, "." and ".." left out, in byte order of name.
struct Listing {
  std::string names;  // every name followed by a NUL, to hand to openat
  std::vector<DirEntry> entries;

  std::string_view name(const DirEntry& entry) const {
    return {names.data() + entry.nameOffset, entry.nameLength};
  }
  const char* cName(const DirEntry& entry) const {
    return names.data() + entry.nameOffset;
  }
};

// Lists an open directory. An entry that vanishes before its status can be
// read is left out; any other failure fails the whole listing.
Error listDirectory(FileSystem& fs, int fd, Listing& listing);

// Reads the open file `fd` whole into `content`. Never blocks on a FIFO or
// a device: those fail as "not a regular file". `listedAsRegular` tells
// that the file was opened without following a link and listed as regular,
// which spares a status query; `fillsReads` that a short read is its end.
Error readOpenFile(FileSystem& fs, int fd, bool listedAsRegular,
                   bool fillsReads, std::string& content);

#endif  // HYPHAE_FS_H_
