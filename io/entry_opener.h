#ifndef HYPHAE_ENTRY_OPENER_H_
#define HYPHAE_ENTRY_OPENER_H_

// Opens the entries of a directory, its subdirectories and the files read
// whole, within the directory's mount where the system can tell (openat2
// with RESOLVE_NO_XDEV). Its caller makes room in the ledger first, and
// counts what is opened there.
//
// Kernels before 5.6, and sandboxes that filter the call, lack openat2: the
// first refusal is taken as the answer for every open after it, which are
// then plain ones, taken to cross a mount. That answer is all it keeps. A
// filter's error is its author's choice: an openat2 failing with any other
// error (EXDEV at a mount, and a want of descriptors or memory, aside) is
// made again as a plain open, and where that does not fail alike, the call
// was refused.

#include <fcntl.h>

#include <vector>

#include "io/ledger.h"
#include "sys/fs.h"

// How every directory of the scan is opened.
inline constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

class EntryOpener {
 public:
  explicit EntryOpener(FileSystem& fs) : fs_(fs) {}

  // Whether subdirectories can be opened so that they stay within the
  // mount.
  bool staysInMount() const { return canStayInMount_; }
  // Opens the subdirectory `name` of `dirFd` without following a link: its
  // descriptor, or -errno. `crossesMount` is false only when it is known to
  // lie on the mount of `dirFd`.
  int openSubdirectory(int dirFd, const char* name, bool& crossesMount) {
    return openInMount(dirFd, name, kDirectoryOpenFlags | O_NOFOLLOW,
                       crossesMount);
  }
  // Opens the file `name` of `dirFd` to be read whole (readOpenFile);
  // `fillsReads` is that of the directory's file system, `listedAsRegular`
  // says the listing gave it as a regular file, and `file` tells what is
  // known of it.
  int openFile(int dirFd, bool fillsReads, const char* name,
               bool listedAsRegular, OpenedFile& file);

 private:
  // Opens `name` of `dirFd` with `flags`, within the mount of `dirFd` where
  // the system can tell: `crossesMount` is false only when the file is
  // known to lie on that mount.
  int openInMount(int dirFd, const char* name, int flags, bool& crossesMount);
  // Opens `name` of `dirFd`, whose open without waiting failed
  // EWOULDBLOCK, as a plain open does, if it is a regular file.
  int openLeased(int dirFd, const char* name, bool noFollow,
                 bool& crossesMount);

  FileSystem& fs_;
  bool canStayInMount_ = true;
};

// Submits `op` to the batch through `ledger`, to open `name` of `dirFd` as
// openSubdirectory does: within its mount, without following a link. It is
// added to `waiting` once submitted.
void submitSubdirectoryOpen(Ledger& ledger, BatchOp& op, int dirFd,
                            const char* name, std::vector<BatchOp*>& waiting);

#endif  // HYPHAE_ENTRY_OPENER_H_
