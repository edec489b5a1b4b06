/*
 * Builds fixture trees from recorded plans or direct calls, and tears the temporary ones down
 * again. A plan keeps its nodes in the order they were added and replays them into the memory file
 * system or through an open directory on disk. On disk, paths are walked one element at a time
 * with calls relative to a descriptor, so a long path is never handed to the kernel whole. A
 * temporary tree joins a new folder with such a descriptor and removes the folder in its
 * destructor. The shapes at the end use these calls to build deep and wide trees.
 */
#include "test/test_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "test/memory_fs.h"
#include "test/test_support.h"

namespace {

// `name` below `dir`, where "." and "" are the directory itself.
std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

int openDir(int at, const char* path) {
  return openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int makeAndOpen(int at, const std::string& name) {
  // An existing name is accepted here; if it is not a directory, the open below fails and reports
  // it.
  need(mkdirat(at, name.c_str(), 0755) == 0 || errno == EEXIST,
       "mkdir " + name);
  int fd = openDir(at, name.c_str());
  need(fd >= 0, "open " + name);
  return fd;
}

// Empty and "." elements are dropped, so "a//./b/" gives "a" and "b", while "" and "." give
// nothing and leave the caller where it started. ".." is kept as an element.
std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(start, end - start);
    if (!element.empty() && element != ".") elements.push_back(element);
    start = end + 1;
  }
  return elements;
}

}  // namespace

// ---------------------------------------------------------------------------
// TreePlan

void TreePlan::file(std::string path, std::string content) {
  nodes_.push_back({Kind::kFile, std::move(path), std::move(content)});
}
void TreePlan::dir(std::string path) {
  nodes_.push_back({Kind::kDir, std::move(path), ""});
}
void TreePlan::link(std::string target, std::string path) {
  nodes_.push_back({Kind::kLink, std::move(path), std::move(target)});
}
void TreePlan::fifo(std::string path) {
  nodes_.push_back({Kind::kFifo, std::move(path), ""});
}

void TreePlan::textRevision(const std::string& path) {
  file(joined(path, "m.json"), kTextRevision);
  file(joined(path, "t.txt"), "text");
}

void TreePlan::textHypha(const std::string& path, const std::string& metadata) {
  file(joined(path, "mm.json"), metadata);
  textRevision(joined(path, "0"));
}

void TreePlan::build(MemoryFileSystem& fs, const std::string& base) const {
  // The memory tree replaces what a path names; a directory made already,
  // itself or on the way to another path, is kept as mkdir on disk keeps it.
  std::set<std::string> made;
  for (const Node& node : nodes_) {
    const std::string path = base.empty() ? node.path : base + "/" + node.path;
    if (node.kind == Kind::kDir && made.count(path)) continue;
    // Records the directories on the way: "a/b/c" adds "a" and "a/b". The search starts at 1 so
    // that a leading slash does not record an empty path.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      made.insert(path.substr(0, slash));
    }
    if (node.kind == Kind::kDir) made.insert(path);
    switch (node.kind) {
      case Kind::kFile:
        fs.file(path, node.content);
        break;
      case Kind::kDir:
        fs.dir(path);
        break;
      case Kind::kLink:
        fs.link(node.content, path);
        break;
      case Kind::kFifo:
        fs.fifo(path);
        break;
    }
  }
}

void TreePlan::build(const FixtureDir& dir) const {
  for (const Node& node : nodes_) {
    switch (node.kind) {
      case Kind::kFile:
        dir.file(node.path, node.content);
        break;
      case Kind::kDir:
        // The returned directory is a temporary that closes its descriptor at once; the call is
        // made for the directories it creates.
        dir.dir(node.path);
        break;
      case Kind::kLink:
        dir.link(node.content, node.path);
        break;
      case Kind::kFifo:
        dir.fifo(node.path);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// FixtureDir

FixtureDir::FixtureDir(int at, const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  // Even a relative path starts from a descriptor of its own, opened through ".", so `at` stays
  // with the caller and is not closed here.
  fd_ = openDir(absolute ? AT_FDCWD : at, absolute ? "/" : ".");
  need(fd_ >= 0, "open " + path);
  for (const std::string& element : elements(path)) {
    // The next level is opened before the current one is closed, so the walk holds at most two
    // descriptors of its own at any depth.
    int next = makeAndOpen(fd_, element);
    close(fd_);
    fd_ = next;
  }
}

FixtureDir::~FixtureDir() {
  // A directory that was moved from holds -1 and has nothing to close.
  if (fd_ >= 0) close(fd_);
}

void FixtureDir::file(const std::string& relative,
                      const std::string& content) const {
  std::string name;
  FixtureDir parent = parentOf(relative, name);
  int fd = openat(parent.fd_, name.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  need(fd >= 0, "create " + relative);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`, and an interrupted
  // call is repeated. The descriptor is closed before a failure throws.
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) close(fd);
    need(n > 0, "write " + relative);
    done += n;
  }
  close(fd);
}

void FixtureDir::link(const std::string& target,
                      const std::string& relative) const {
  std::string name;
  FixtureDir parent = parentOf(relative, name);
  // The target is stored as text and not looked up, so a link may dangle or point to itself.
  need(symlinkat(target.c_str(), parent.fd_, name.c_str()) == 0,
       "link " + relative);
}

void FixtureDir::fifo(const std::string& relative) const {
  std::string name;
  FixtureDir parent = parentOf(relative, name);
  need(mkfifoat(parent.fd_, name.c_str(), 0644) == 0, "mkfifo " + relative);
}

void FixtureDir::socket(const std::string& relative) const {
  std::string name;
  FixtureDir parent = parentOf(relative, name);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The name must be shorter than the field, so that a zero byte from the cleared address still
  // ends it.
  need(name.size() < sizeof address.sun_path, "socket name " + name);
  std::memcpy(address.sun_path, name.data(), name.size());
  // fchdir changes the working directory of a whole process, so it happens in a child and the test
  // keeps its own.
  pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The order matters: bind resolves the bare name against the directory that fchdir has just
    // entered. The socket file stays after the child exits.
    _exit(fchdir(parent.fd_) == 0 && fd >= 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&address),
                       sizeof address) == 0
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  struct stat made;
  need(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           fstatat(parent.fd_, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(made.st_mode),
       "bind a socket at " + relative);
}

void FixtureDir::textRevision(const std::string& relative) const {
  TreePlan plan;
  plan.textRevision(".");
  // dir() makes the directory, and the temporary it returns stays open until the build has
  // finished.
  plan.build(dir(relative));
}

void FixtureDir::textHypha(const std::string& relative,
                           const std::string& metadata) const {
  TreePlan plan;
  plan.textHypha(".", metadata);
  plan.build(dir(relative));
}

FixtureDir FixtureDir::parentOf(const std::string& relative,
                                std::string& name) const {
  // "a/b/c" gives the name "c" and opens "a/b"; "c" alone opens this directory again.
  size_t slash = relative.rfind('/');
  name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // A path ending in a slash leaves an empty name and is refused, as are "." and "..", since no
  // entry can be created under them.
  need(!name.empty() && name != "." && name != "..", "name of " + relative);
  return FixtureDir(
      fd_, slash == std::string::npos ? "." : relative.substr(0, slash));
}

// ---------------------------------------------------------------------------
// Temporary folders

void removeTree(const std::string& root) {
  // Without these modes a folder that a test had locked could not be listed or emptied.
  chmod(root.c_str(), 0755);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;
  // Each pass works on one directory: it deletes plain entries until it meets a subdirectory, then
  // descends; with none left it steps up and removes the directory it came from. For root/a/b it
  // enters a, then b, removes b from a, lists a again, removes a from root, and finally removes
  // root. A failure breaks out and leaves the rest in place.
  for (;;) {
    std::string child;
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and `fd`
    // remains usable for the calls below.
    int listFd = dup(fd);
    DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!listing) break;
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status;
      // Links are not followed, so a link to a directory is unlinked itself and its target is left
      // alone.
      if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(status.st_mode)) {
        child = name;
        break;
      }
      unlinkat(fd, name.c_str(), 0);
    }
    closedir(listing);
    if (!child.empty()) {
      if (fchmodat(fd, child.c_str(), 0755, 0) != 0) {
        // Opening it tells whether it can still be removed.
      }
      int next = openat(fd, child.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) break;
      close(fd);
      fd = next;
      // `names` holds the elements from the root down to the open directory; the last one is what
      // has to be removed after stepping up.
      names.push_back(child);
      continue;
    }
    if (names.empty()) {
      close(fd);
      rmdir(root.c_str());
      return;
    }
    // Opening ".." anew avoids keeping a descriptor per level, and the new descriptor lists the
    // parent from its start.
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    if (fd < 0 || unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) break;
    names.pop_back();
  }
  if (fd >= 0) close(fd);
}

TempRoot::TempRoot() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "hyphae-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so the string must be writable; it also
  // creates the folder.
  if (!mkdtemp(pattern.data())) std::abort();
  root_ = pattern;
}

// TempRoot comes first in the list of bases, so `root_` is already set when FixtureDir opens it.
// Swapping the bases would read an unconstructed string.
TempTree::TempTree() : FixtureDir(AT_FDCWD, root_) {}
TempTree::~TempTree() {
  // Runs before the bases are destroyed, so `root_` is still valid; the tree's own descriptor is
  // closed after the folder is removed.
  removeTree(root_);
}

// ---------------------------------------------------------------------------
// Trees that need many directories open at once

void buildLimitChain(const FixtureDir& top, size_t levels,
                     const std::function<bool(size_t)>& hypha, bool file) {
  // Opens `top` a second time, so the chain can move on while the caller's directory stays as it
  // was.
  FixtureDir level = top.dir(".");
  for (size_t k = 1; k <= levels; k++) {
    // Move assignment swaps descriptors, so the previous level is closed when the temporary dies
    // at the end of the statement.
    level = level.dir("d");
    if (hypha(k)) {
      level.textHypha();
      level.textRevision("1");
    }
    if (file) level.file("z", "");
  }
}

namespace {

const LimitShape kShapes[] = {
    {"200-level chain, every level a hypha with revisions 0 and 1",
     [](const FixtureDir& wiki) {
       buildLimitChain(wiki, 200, [](size_t) { return true; });
     }},
    {"1000-level chain of plain directories, hyphae at 500 and 1000",
     [](const FixtureDir& wiki) {
       buildLimitChain(wiki, 1000,
                       [](size_t k) { return k == 500 || k == 1000; });
     }},
    {"one directory of 300 hyphae",
     [](const FixtureDir& wiki) {
       for (int i = 0; i < 300; i++) {
         // Two letters count in base 26: 0 gives "Paa", 27 gives "Pbb" and 299 gives "Pln", so the
         // 300 names are distinct and free of digits.
         wiki.textHypha(
             std::string{'P', char('a' + i / 26), char('a' + i % 26)});
       }
     }},
    {"three 40-level chains side by side, a file at every level",
     [](const FixtureDir& wiki) {
       for (const char* side : {"L", "M", "R"}) {
         FixtureDir top = wiki.dir(side);
         top.textHypha();
         // Levels 8, 16, 24, 32 and 40 are hyphae; with `top` itself that makes 6 on a side and 18
         // in the tree.
         buildLimitChain(
             top, 40, [](size_t k) { return k % 8 == 0; }, true);
       }
     }},
};

}  // namespace

// The span refers to the table without copying it and takes its length from it, so a new shape
// needs just a new entry above.
const std::span<const LimitShape> kLimitShapes(kShapes);
