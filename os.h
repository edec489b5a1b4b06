#ifndef HYPHAE_OS_H_
#define HYPHAE_OS_H_

// The thin layer over the operating system: directory descriptors, listings,
// whole-file reads.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct DirEntry {
  uint32_t nameOffset;
  uint32_t nameLength;
  // From the entry itself: a symbolic link is neither.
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

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// Opens the directory `name`, relative to the open directory `dirFd`
// (AT_FDCWD for the working directory). A symbolic link as the last element
// is followed only when `followLink` is set. Returns -1 and sets `error` on
// failure.
int openDirectory(int dirFd, const char* name, bool followLink, Error& error);
void closeDirectory(int fd);

// Opens the subdirectory `name` of `dirFd` without following a symbolic
// link, and tells whether it lies on another mount than `dirFd` (a mount
// point, a bind mount among them). Where the system cannot tell, every
// directory counts as crossing.
int openSubdirectory(int dirFd, const char* name, bool& crossesMount,
                     Error& error);

// Lists an open directory. An entry that vanishes before its status can be
// read is left out; any other failure fails the whole listing.
Error listDirectory(int fd, Listing& listing);

Error directoryId(int fd, FileId& id);

// Reads the regular file `name` in the open directory `dirFd` whole into
// `content`, following a symbolic link. `shownPath` names it in messages.
// Never blocks on a FIFO or device: those fail as "not a regular file".
// `listedAsRegular` tells that the directory listing gave the entry as a
// regular file, which spares a status query.
Error readFile(int dirFd, const char* name, std::string_view shownPath,
               bool listedAsRegular, std::string& content);

#endif  // HYPHAE_OS_H_
