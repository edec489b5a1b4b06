#ifndef HYPHAE_DESCENT_H_
#define HYPHAE_DESCENT_H_

// The directories of the walk's current descent, from the root down, and the
// descriptors that reach them.
//
// The walk stands in the deepest level; the levels above it are its
// ancestors, each entered by name from the one above. Any number of levels
// runs within a small descriptor limit: every descriptor the scan opens,
// directories and files alike, is counted in the ledger against its
// capacity. When that is spent, or the system refuses with EMFILE or
// ENFILE, the ledger evicts, and an evicted level is opened again when it
// is needed: by name from its nearest open ancestor, or, when the level
// below it is left, through that level's "..". Either way its identity
// must match the one it had. Below the root a level is never reached by
// resolving a joined path, so a rename or a link swapped in during the
// scan cannot send the walk elsewhere.
//
// The descriptors themselves are the ledger's (ledger.h): it holds the
// levels' and those opened ahead, counts every other, and decides which to
// evict. The descent asks it for room and for its levels' descriptors.
//
// Invariants, checked after every operation in builds with assertions:
// - Levels [0, depth) are the descent; level 0 is the root. A level's name
//   is what it was entered by from its parent (the root's: its path). The
//   ledger holds as many levels.
// - A level's identity is known from when it is opened, for the root and
//   below a mount point crossed on the descent (only there can a directory
//   hold itself), and from when it is first closed to spare descriptors
//   (the ledger notes it then, and the descent takes the note when it next
//   looks), so that it can be checked when opened again. The identities
//   of the directory levels marked `inLoopSet` are the set the loop check
//   looks in; every note is taken before that set is looked in.
// - A revision level is never looked for in that set: it is only listed,
//   never descended into.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "fs.h"
#include "ledger.h"

class Descent {
 public:
  enum class Kind {
    kDirectory,  // descended into: a directory already on the descent is
                 // refused as a loop
    kRevision,   // only listed
  };

  Descent(FileSystem& fs, Ledger& ledger);
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;
  ~Descent();

  size_t depth() const { return depth_; }
  FileSystem& fs() { return fs_; }
  Ledger& ledger() { return ledger_; }
  const Ledger& ledger() const { return ledger_; }

  // Opens the root directory `path` (following a symbolic link) as level 0
  // of an empty descent.
  Error enterRoot(const std::string& path);
  // Opens the subdirectory `name` of the deepest level as a new deepest
  // level. Fails with the system's error, or as "directory loop" for a
  // directory already on the descent.
  Error enter(std::string_view name, Kind kind);
  // Leaves the deepest level.
  void leave();
  // The open directory of `level`, opened again if it was closed.
  Error directory(size_t level, int& fd);
  // The directory of `level` if it is open, else -1.
  int heldDirectory(size_t level) const { return ledger_.levelFd(level); }
  // Tells that nothing more is opened from `level`: its descriptor is
  // given up, and is not taken back through ".." when a level below it is
  // left.
  void release(size_t level);
  bool released(size_t level) const { return levels_[level].released; }
  // Reads the file `name` of `level` whole. `shownPath` names the file in
  // the message; `listedAsRegular` says the listing gave it as a regular
  // file.
  Error readFile(size_t level, const char* name, std::string_view shownPath,
                 bool listedAsRegular, std::string& content);

  // A subdirectory of `level` opened alone, beside the descent (revision
  // directories, several at once): held in the ledger, never evicted,
  // until closeChild. `fillsReads` says whether a short read of a
  // regular file in it is the file's end.
  struct Child {
    int fd = -1;
    bool fillsReads = false;
  };
  Error openChild(size_t level, std::string_view name, Child& child);
  // A subdirectory of `level` opened elsewhere, a descriptor the caller
  // holds in the ledger, as a child from openChild.
  Child adoptChild(size_t level, int fd);
  void closeChild(Child& child);
  // Enters `child`, the subdirectory `name` of the deepest level opened
  // ahead within its mount, as enter() would; its descriptor is the level's
  // from now on, or is closed when it is refused.
  Error enterOpened(std::string_view name, Kind kind, Child& child);
  // Whether subdirectories can be opened so that they stay within the
  // mount (openat2 with RESOLVE_NO_XDEV).
  bool staysInMount() const { return canStayInMount_; }
  // Reads the file `name` of such a subdirectory.
  Error readChildFile(const Child& child, const char* name,
                      std::string_view shownPath, bool listedAsRegular,
                      std::string& content);
  // Whether a short read of a regular file of `level` is its end.
  bool fillsReads(size_t level) const { return levels_[level].fillsReads; }

 private:
  struct Level {
    size_t nameOffset;  // in names_, NUL-terminated
    Kind kind;
    FileId id;
    bool idKnown;
    bool belowMount;  // this level or one above lies on another mount
    bool inLoopSet;   // its identity is in onDescent_
    bool released;
    bool fillsReads;
  };
  struct FileIdHash {
    size_t operator()(const FileId& id) const {
      return std::hash<uint64_t>()(id.inode * 31 + id.device);
    }
  };

  const char* nameOf(size_t level) const {
    return names_.c_str() + levels_[level].nameOffset;
  }
  // Appends a level's name to names_; where it begins.
  size_t appendName(std::string_view name);
  // Makes a new deepest level, its name already appended at `nameOffset`.
  void push(size_t nameOffset, Kind kind, int fd, bool idKnown, FileId id,
            bool belowMount);
  // Runs `open`, a call that opens one descriptor relative to `keep`, once
  // the ledger has room; -errno on failure.
  template <class Open>
  int budgeted(int keep, Open open) {
    return ledger_.open(keep, open);
  }
  // The rest of enter(), for the subdirectory `name` opened as `fd`.
  Error becomeLevel(std::string_view name, Kind kind, int fd,
                    bool crossesMount);
  void learnId(size_t level);
  // Takes the identity the ledger noted when it evicted `level`.
  void takeNotedId(size_t level);
  void learnAncestorIds();
  // Opens `name` of `dirFd` with `flags` within the mount of `dirFd` where
  // the system can tell (openat2 with RESOLVE_NO_XDEV): `crossesMount` is
  // false only when the file is known to lie on that mount.
  int openInMount(int dirFd, const char* name, int flags, bool& crossesMount);
  int openSubdirectory(int dirFd, const char* name, bool& crossesMount);
  // Opens the file `name` of `dirFd` to be read whole; `file` tells what is
  // known of it. `fillsReads` is that of the directory's file system.
  int openFile(int dirFd, bool fillsReads, const char* name,
               bool listedAsRegular, OpenedFile& file);
  // Opens the subdirectory `name` of `level` within the ledger: its
  // descriptor, or -1 with `error` set.
  Error openBelow(size_t level, std::string_view name, bool& crossesMount,
                  int& fd);
  Error readFileAt(int dirFd, bool fillsReads, const char* name,
                   std::string_view shownPath, bool listedAsRegular,
                   std::string& content);
  // Aborts when an invariant is broken; nothing at all where unchecked.
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  FileSystem& fs_;
  Ledger& ledger_;
  std::vector<Level> levels_;
  std::string names_;
  size_t depth_ = 0;
  size_t knownIds_ = 0;  // levels [0, knownIds_) have their identity known
  std::string scratchName_;
  std::unordered_set<FileId, FileIdHash> onDescent_;
  // Kernels before 5.6, and sandboxes that filter the call, lack openat2.
  bool canStayInMount_ = true;
#ifdef HYPHAE_CHECK_DESCENT
  mutable size_t checks_ = 0;
#endif
};

// Makes `op` open `name` of `dirFd` as the descent opens a subdirectory:
// within its mount, without following a link.
void prepareSubdirectoryOpen(BatchOp& op, int dirFd, const char* name);

#endif  // HYPHAE_DESCENT_H_
