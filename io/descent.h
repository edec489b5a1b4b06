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
// ENFILE, descriptors are evicted in one order: first what the ledger can
// give up of its own (closes under way waited for, then what was opened
// ahead), then the open level nearest the root, except the one the open is
// made from (pinned). An evicted level is opened again when it is needed:
// by name from its nearest open ancestor, or, when the level below it is
// left, through that level's "..". Either way its identity must match the
// one it had. Below the root a level is never reached by resolving a
// joined path, so a rename or a link swapped in during the scan cannot send
// the walk elsewhere.
//
// The ledger (ledger.h) counts every descriptor and closes it; the descent
// asks it for room, and holds its levels' descriptors as a caller of it.
// Each level is one record: its descriptor, the name it was entered by, its
// identity and what is known of its mount. A level's identity is asked
// when it is opened, for the root and below a mount point crossed on the
// descent, and when it is first evicted otherwise, so that what is opened
// again in its place can be checked: a known identity is checked then, and
// is in the loop set (loop_set.h). Files and subdirectories are opened
// within their mount by the entry opener (entry_opener.h).
//
// Invariants, checked after every operation in builds with assertions:
// - Levels [0, depth) are the descent; level 0 is the root. A level's name
//   is what it was entered by from its parent (the root's: its path). Its
//   descriptor, while it has one, is counted among the ledger's callers'.
// - Every level below `firstOpen_` is closed.
// - A level below a mount point crossed on the descent is marked so, and
//   so is every level below it.
// - The loop set holds the identity of every level whose identity is
//   known, and no other. The root's is known, and so is that of every level
//   below `knownPrefix_`: each entry below a mount learns the identities of
//   the levels from there on before the loop set is looked in.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked.h"
#include "base/error.h"
#include "io/entry_opener.h"
#include "io/ledger.h"
#include "io/loop_set.h"
#include "sys/fs.h"

class Descent {
 public:
  Descent(FileSystem& fs, Ledger& ledger);
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;
  ~Descent();

  size_t depth() const { return depth_; }
  FileSystem& fs() { return fs_; }

  // Opens the root directory `path` (following a symbolic link) as level 0
  // of an empty descent.
  Error enterRoot(const std::string& path);
  // Opens the subdirectory `name` of the deepest level as a new deepest
  // level. Fails with the system's error, or as "directory loop" for a
  // directory already on the descent.
  Error enter(std::string_view name);
  // Leaves the deepest level.
  void leave();
  // Lists the deepest level; one that cannot be listed is left.
  Error listDeepest(Listing& listing);
  // The open directory of `level`, opened again if it was closed.
  Error directory(size_t level, int& fd);
  // The directory of `level` if it is open, else -1.
  int heldDirectory(size_t level) const { return levels_[level].fd; }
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
  // regular file in it is the file's end, `searchesAll` whether it is
  // listed as searchesEveryDirectory() allows.
  struct Child {
    int fd = -1;
    bool fillsReads = false;
    bool searchesAll = false;
  };
  Error openChild(size_t level, std::string_view name, Child& child);
  // A subdirectory of `level` opened elsewhere, a descriptor the caller
  // holds in the ledger, as a child from openChild.
  Child adoptChild(size_t level, int fd);
  void closeChild(Child& child);
  // Enters `child`, the subdirectory `name` of the deepest level opened
  // ahead within its mount, as enter() would; its descriptor is the level's
  // from now on, or is closed when it is refused.
  Error enterOpened(std::string_view name, Child& child);
  // Whether subdirectories can be opened so that they stay within the
  // mount (openat2 with RESOLVE_NO_XDEV).
  bool staysInMount() const { return entries_.staysInMount(); }
  // Whether documents and subdirectories may be read and opened in
  // batches: only within their mount, which needs openat2.
  bool batchesWithinMount() const {
    return ledger_.batching() && staysInMount() &&
           ledger_.batch()->opensWithResolve();
  }
  // Reads the file `name` of such a subdirectory.
  Error readChildFile(const Child& child, const char* name,
                      std::string_view shownPath, bool listedAsRegular,
                      std::string& content);
  // Whether a short read of a regular file of `level` is its end.
  bool fillsReads(size_t level) const { return levels_[level].fillsReads; }

 private:
  struct Level {
    int fd = -1;  // -1 while evicted or released
    // What it was entered by from its parent (the root's: its path), kept
    // so that it can be opened again when evicted. A record is reused at
    // its depth, and so is its name's room: a deep descent costs no
    // allocation a level.
    std::string name;
    FileId id{};
    bool idKnown = false;     // and so in the loop set
    bool belowMount = false;  // this level or one above lies on another mount
    bool released = false;
    bool fillsReads = false;
    // What searchesEveryDirectory() says of the root's mount, on it;
    // false on any other, where it was not asked.
    bool searchesAll = false;
  };

  // Runs `open`, a call that opens one descriptor (or returns -errno), once
  // there is room, evicting in the one order, never `pinned`. The
  // descriptor is the caller's in the ledger until it is closed there.
  template <class Open>
  int open(int pinned, Open open);
  // Evicts the open level nearest the root, except `pinned`, its identity
  // asked first when it is not known; false when there is none.
  bool evictLevel(int pinned);
  // The level nearest the root that may be open: none below it is.
  size_t firstOpenLevel();
  // `fd` becomes the descriptor of `level`, which had none.
  void reopened(size_t level, int fd);
  // Gives up the descriptor of `level`, if it has one.
  void closeLevel(size_t level);
  // Reads the file `name` of the directory `dirFd` whole, as readFile.
  Error readIn(int dirFd, bool fillsReads, const char* name,
               std::string_view shownPath, bool listedAsRegular,
               std::string& content);
  // Makes a new deepest level.
  void push(std::string_view name, int fd, bool idKnown, FileId id,
            bool belowMount);
  // The identity of `level` is known from now on: it is `id`.
  void know(size_t level, const FileId& id);
  // Whether `fd`, opened again as `level`, is the directory `level` was,
  // as far as is known.
  bool matches(size_t level, int fd);
  // Learns every identity that can be learned, before the loop set is
  // looked in: from the levels' own descriptors, opened again where they
  // were evicted.
  void learnIdentities();
  // The rest of enter(), for the subdirectory `name` opened as `fd`.
  Error becomeLevel(std::string_view name, int fd, bool crossesMount);
  // Opens the subdirectory `name` of `level` within the ledger: its
  // descriptor, or -1 with `error` set.
  Error openBelow(size_t level, std::string_view name, bool& crossesMount,
                  int& fd);
  // Aborts when an invariant is broken; nothing at all where unchecked.
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

  FileSystem& fs_;
  Ledger& ledger_;
  EntryOpener entries_;
  LoopSet loopSet_;
  std::vector<Level> levels_;
  size_t depth_ = 0;
  size_t firstOpen_ = 0;
  size_t knownPrefix_ = 0;
  std::string scratchName_;
#ifdef HYPHAE_CHECK_DESCENT
  mutable size_t checks_ = 0;
#endif
};

#endif  // HYPHAE_DESCENT_H_
