#ifndef HYPHAE_TEST_TREE_H_
#define HYPHAE_TEST_TREE_H_

// Fixture trees: a tree described once (TreePlan) and built on disk or in
// the memory file system alike, the folders on disk that trees are built
// in, made one path element at a time so that they may be of any depth and
// removed afterwards whatever a test did to them, and the trees that need
// many directories open at once.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class MemoryFileSystem;

// The text of a revision "m.json" whose MIME type needs no "b".
inline constexpr char kTextRevision[] =
    R"({"mimeType": "application/x-hypha"})";

class FixtureDir;

// A tree described once, to be built in memory and on disk alike. Paths are
// relative to where it is built; parent directories are made as needed.
class TreePlan {
 public:
  void file(std::string path, std::string content);
  void dir(std::string path);
  void link(std::string target, std::string path);
  void fifo(std::string path);
  // A revision directory: the text revision's "m.json" and a "t.txt".
  void textRevision(const std::string& path);
  // A hypha directory: `metadata` as its "mm.json" and the text revision
  // "0".
  void textHypha(const std::string& path = ".",
                 const std::string& metadata = "{}");

  // Every path below `base`, which may be "" for the memory tree's root.
  void build(MemoryFileSystem& fs, const std::string& base = "") const;
  void build(const FixtureDir& dir) const;

 private:
  enum class Kind { kFile, kDir, kLink, kFifo };
  struct Node {
    Kind kind;
    std::string path;
    std::string content;  // of a link its target
  };
  std::vector<Node> nodes_;
};

// An open directory of a fixture tree on disk. Every path given to it is
// relative to it and made one element at a time, directories on the way
// included, so that a path may be longer than PATH_MAX; "." is the
// directory itself.
class FixtureDir {
 public:
  // Opens `path` relative to the open directory `at` (or AT_FDCWD), making
  // the directories that are missing.
  FixtureDir(int at, const std::string& path);
  FixtureDir(FixtureDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FixtureDir& operator=(FixtureDir&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;
  ~FixtureDir();

  int fd() const { return fd_; }

  FixtureDir dir(const std::string& relative) const {
    return FixtureDir(fd_, relative);
  }
  // Writes a regular file.
  void file(const std::string& relative, const std::string& content) const;
  void link(const std::string& target, const std::string& relative) const;
  void fifo(const std::string& relative) const;
  // Leaves a Unix socket file: a name short enough for a socket address is
  // bound in a child process that works in the socket's directory.
  void socket(const std::string& relative) const;
  // As TreePlan's, built here.
  void textRevision(const std::string& relative) const;
  void textHypha(const std::string& relative = ".",
                 const std::string& metadata = "{}") const;

 private:
  // The directory holding the last element of `relative`, made if missing.
  FixtureDir parentOf(const std::string& relative, std::string& name) const;

  int fd_ = -1;
};

// Removes a tree of any depth and any modes, one directory open at a time.
void removeTree(const std::string& root);

// The name of a new temporary folder, made before anything is built in it.
struct TempRoot {
  TempRoot();
  std::string root_;
};

// A temporary folder to build a fixture tree in, removed with everything in
// it when the test is done, whatever happened to the tree or to a child
// that ran on it.
class TempTree : private TempRoot, public FixtureDir {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const {
    return root_ + "/" + relative;
  }
};

// ---------------------------------------------------------------------------
// Trees that need many directories open at once

struct LimitShape {
  const char* name;
  std::function<void(const FixtureDir& wiki)> build;
};

// A chain of `levels` directories "d" below `top`; `hypha(level)` tells which
// levels are hyphae (with revisions "0" and "1"), `file` puts a plain file
// at every level, so that each level is needed again after its descent.
void buildLimitChain(const FixtureDir& top, size_t levels,
                     const std::function<bool(size_t)>& hypha,
                     bool file = false);

extern const std::span<const LimitShape> kLimitShapes;

#endif  // HYPHAE_TEST_TREE_H_
