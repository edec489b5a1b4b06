#ifndef HYPHAE_TESTUTIL_H_
#define HYPHAE_TESTUTIL_H_

// What the tests share: fixture trees in temporary folders, built one path
// element at a time so that they may be of any depth, and removed afterwards
// whatever a test did to them; the text the tool writes for the usual fixture
// pages; and the one runner for child processes, which bounds what a child
// may write, how much memory it may hold and how long it may take.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <poll.h>
#include <pty.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths.h"
#include "scheduler.h"
#include "walk.h"

// The tests are built with the same flags as the tool. Under
// AddressSanitizer both reserve terabytes of address space, so a child's
// memory is watched instead of limited.
#if defined(__SANITIZE_ADDRESS__)
#define HYPHAE_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HYPHAE_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef HYPHAE_TEST_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The test process itself: a scan run in-process that never ends fails on
// memory within seconds instead of taking the machine's. Soft limits only,
// so that a child may still be given more.
inline const bool kTestProcessLimited = [] {
  rlimit limit;
  if (!kAddressSanitizer && getrlimit(RLIMIT_AS, &limit) == 0) {
    const rlim_t bound = rlim_t{2} << 30;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bound) {
      limit.rlim_cur = std::min(bound, limit.rlim_max);
      setrlimit(RLIMIT_AS, &limit);
    }
  }
  return true;
}();

// A failure to build a fixture ends the test with the system's reason.
inline void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Shows tabs and line feeds, for messages about output.
inline std::string visible(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  return shown;
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Compares a whole output with the one expected. The failure message says
// where they first differ, with a little of each around it, and shows them
// whole only when they are small: an output gone wrong may be hundreds of
// megabytes.
inline testing::AssertionResult sameOutput(const char* actualExpression,
                                           const char* expectedExpression,
                                           std::string_view actual,
                                           std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at]) {
    at++;
  }
  const size_t line = std::count(actual.begin(), actual.begin() + at, '\n');
  const size_t from = at > 200 ? at - 200 : 0;
  auto around = [&](std::string_view text) {
    return "\"" + visible(text.substr(std::min(from, text.size()), 400)) + "\"";
  };
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << actualExpression << " (" << actual.size()
          << " bytes) differs from " << expectedExpression << " ("
          << expected.size() << " bytes) at byte " << at << ", line "
          << line + 1 << "; from byte " << from << ":\n  got      "
          << around(actual) << "\n  expected " << around(expected);
  constexpr size_t kShownWhole = 16 * 1024;
  if (actual.size() <= kShownWhole && expected.size() <= kShownWhole) {
    failure << "\nwhole, got:\n"
            << actual << "\nwhole, expected:\n"
            << expected;
  }
  return failure;
}

#define EXPECT_SAME_OUTPUT(actual, expected) \
  EXPECT_PRED_FORMAT2(sameOutput, actual, expected)
// Both streams of two scans (ScanRun, below) the same.
#define EXPECT_SAME_RUN(actual, expected)             \
  do {                                                \
    EXPECT_SAME_OUTPUT((actual).out, (expected).out); \
    EXPECT_SAME_OUTPUT((actual).err, (expected).err); \
  } while (0)

// ---------------------------------------------------------------------------
// Fixture trees

// The text of a revision "m.json" whose MIME type needs no "b".
inline constexpr char kTextRevision[] =
    R"({"mimeType": "application/x-hypha"})";

// An open directory of a fixture tree. Every path given to it is relative to
// it and made one element at a time, directories on the way included, so
// that a path may be longer than PATH_MAX; "." is the directory itself.
class FixtureDir {
 public:
  // Opens `path` relative to the open directory `at` (or AT_FDCWD), making
  // the directories that are missing.
  FixtureDir(int at, const std::string& path) {
    const bool absolute = !path.empty() && path[0] == '/';
    fd_ = openAt(absolute ? AT_FDCWD : at, absolute ? "/" : ".");
    need(fd_ >= 0, "open " + path);
    for (const std::string& element : elements(path)) {
      int next = makeAndOpen(fd_, element);
      close(fd_);
      fd_ = next;
    }
  }
  FixtureDir(FixtureDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FixtureDir& operator=(FixtureDir&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;
  ~FixtureDir() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }

  FixtureDir dir(const std::string& relative) const {
    return FixtureDir(fd_, relative);
  }
  // Writes a regular file.
  void file(const std::string& relative, const std::string& content) const {
    std::string name;
    FixtureDir parent = parentOf(relative, name);
    int fd = openat(parent.fd_, name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    need(fd >= 0, "create " + relative);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) close(fd);
      need(n > 0, "write " + relative);
      done += n;
    }
    close(fd);
  }
  void link(const std::string& target, const std::string& relative) const {
    std::string name;
    FixtureDir parent = parentOf(relative, name);
    need(symlinkat(target.c_str(), parent.fd_, name.c_str()) == 0,
         "link " + relative);
  }
  void fifo(const std::string& relative) const {
    std::string name;
    FixtureDir parent = parentOf(relative, name);
    need(mkfifoat(parent.fd_, name.c_str(), 0644) == 0, "mkfifo " + relative);
  }
  // Leaves a Unix socket file: a name short enough for a socket address is
  // bound in a child process that works in the socket's directory.
  void socket(const std::string& relative) const {
    std::string name;
    FixtureDir parent = parentOf(relative, name);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    need(name.size() < sizeof address.sun_path, "socket name " + name);
    std::memcpy(address.sun_path, name.data(), name.size());
    pid_t pid = fork();
    need(pid >= 0, "fork");
    if (pid == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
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
             fstatat(parent.fd_, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) ==
                 0 &&
             S_ISSOCK(made.st_mode),
         "bind a socket at " + relative);
  }

  // A revision directory: the text revision's "m.json" and a "t.txt".
  void textRevision(const std::string& relative) const {
    FixtureDir revision = dir(relative);
    revision.file("m.json", kTextRevision);
    revision.file("t.txt", "text");
  }
  // A hypha directory: `metadata` as its "mm.json" and the text revision
  // "0".
  void textHypha(const std::string& relative = ".",
                 const std::string& metadata = "{}") const {
    FixtureDir hypha = dir(relative);
    hypha.file("mm.json", metadata);
    hypha.textRevision("0");
  }

 private:
  static int openAt(int at, const char* path) {
    return openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  static int makeAndOpen(int at, const std::string& name) {
    need(mkdirat(at, name.c_str(), 0755) == 0 || errno == EEXIST,
         "mkdir " + name);
    int fd = openAt(at, name.c_str());
    need(fd >= 0, "open " + name);
    return fd;
  }

  static std::vector<std::string> elements(const std::string& path) {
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

  // The directory holding the last element of `relative`, made if missing.
  FixtureDir parentOf(const std::string& relative, std::string& name) const {
    size_t slash = relative.rfind('/');
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    need(!name.empty() && name != "." && name != "..", "name of " + relative);
    return FixtureDir(
        fd_, slash == std::string::npos ? "." : relative.substr(0, slash));
  }

  int fd_ = -1;
};

// Removes a tree of any depth and any modes, one directory open at a time.
inline void removeTree(const std::string& root) {
  chmod(root.c_str(), 0755);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;
  for (;;) {
    std::string child;
    int listFd = dup(fd);
    DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!listing) break;
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status;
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
      names.push_back(child);
      continue;
    }
    if (names.empty()) {
      close(fd);
      rmdir(root.c_str());
      return;
    }
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    if (fd < 0 || unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) break;
    names.pop_back();
  }
  if (fd >= 0) close(fd);
}

// The name of a new temporary folder, made before anything is built in it.
struct TempRoot {
  TempRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "hyphae-test-XXXXXX")
            .string();
    if (!mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
  }
  std::string root_;
};

// A temporary folder to build a fixture tree in, removed with everything in
// it when the test is done, whatever happened to the tree or to a child
// that ran on it.
class TempTree : private TempRoot, public FixtureDir {
 public:
  TempTree() : FixtureDir(AT_FDCWD, root_) {}
  ~TempTree() { removeTree(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const {
    return root_ + "/" + relative;
  }
};

// ---------------------------------------------------------------------------
// What the tool writes for the usual fixture pages

// The trace of the check of the text revision `r` (as textRevision makes
// it), whose id is `id`: from its first line to the end of its text form.
inline std::string textRevisionTrace(const std::string& r,
                                     const std::string& id) {
  return r + " >\t Checking for being a revision\n" + r +
         " >\t Found m.json\n" + r + " >\t Found t.txt\n" + r +
         " >\t Revision file structure OK\n" + r + " >\t Unmarshaling " + r +
         "/m.json\n" + r + " >\t Revision " + id +
         " created at 0 {\n\tname: \n\ttextPath: " + r +
         "/t.txt\n\tmarkup: \n\tbinaryPath: \n"
         "\tmimeType: application/x-hypha\n\ttags: []\n"
         "\trevisionAuthor: \n\trevisionComment: \n}\n";
}

// The text form of a hypha created at 0 with no children named.
inline std::string hyphaText(std::string_view name, std::string_view path,
                             std::string_view parent) {
  std::string text = "Devav ";
  text.append(name);
  text += " {\n\tpath ";
  text.append(path);
  text += "\n\tcreated at 0\n\tchild of ";
  text.append(parent);
  text += "\n\tfather of []\n\t}\n";
  return text;
}

// The trace of a scan of `wiki` (relative to the folder `base`), derived
// from the tree on disk, for trees made only of directories, hyphae and
// revisions as textHypha and textRevision make them (with "{}" as mm.json),
// and empty files. Anything else ends the test: the trace of that is not
// derived here. Paths are bounded by PATH_MAX.
class FixtureTrace {
 public:
  FixtureTrace(const std::string& base, const std::string& wiki) {
    base_ = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    need(base_ >= 0, "open " + base);
    std::vector<std::string> gathered = visit(wiki, "", "");
    for (const std::string& text : gathered) {
      out_ += "flexing hard\n" + text + "\n";
    }
    close(base_);
  }
  const std::string& out() const { return out_; }

 private:
  struct Entry {
    std::string name;
    bool directory;
  };

  std::vector<Entry> entries(const std::string& path) const {
    int fd = openat(base_, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    need(fd >= 0, "open " + path);
    DIR* listing = fdopendir(fd);
    if (!listing) close(fd);
    need(listing != nullptr, "list " + path);
    std::vector<Entry> entries;
    while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status;
      need(fstatat(dirfd(listing), name.c_str(), &status,
                   AT_SYMLINK_NOFOLLOW) == 0,
           "stat " + path + "/" + name);
      const bool directory = S_ISDIR(status.st_mode);
      if (!directory && !S_ISREG(status.st_mode)) unexpected(path + "/" + name);
      entries.push_back({name, directory});
    }
    closedir(listing);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  std::string content(const std::string& path) const {
    int fd = openat(base_, path.c_str(), O_RDONLY | O_CLOEXEC);
    need(fd >= 0, "open " + path);
    std::string content;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      content.append(buffer, n);
    }
    close(fd);
    return content;
  }

  [[noreturn]] static void unexpected(const std::string& path) {
    throw std::runtime_error("no derived trace for what is at " + path);
  }

  static std::string joined(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (size_t i = 0; i < texts.size(); i++) {
      if (i) list += ' ';
      list += texts[i];
    }
    return list + "]\n";
  }

  // Writes the trace of the directory `path`, whose hypha would be named
  // `name`, below the one named `parent`; returns what it gathered.
  std::vector<std::string> visit(const std::string& path,
                                 const std::string& name,
                                 const std::string& parent) {
    const std::string at = path + " >\t";
    out_ += at + "Welcome\n";
    std::vector<std::string> gathered, revisions;
    bool document = false;
    for (const Entry& e : entries(path)) {
      const std::string below = path + "/" + e.name;
      const bool number = std::all_of(e.name.begin(), e.name.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (e.name == "mm.json" && !e.directory) {
        if (content(below) != "{}") unexpected(below);
        out_ +=
            at + " mm.json matched h, r: true false\n" + at + "Found mm.json\n";
        document = true;
      } else if (number && e.directory) {
        // Revisions of one digit: their order is the same by any rule.
        if (e.name.size() != 1) unexpected(below);
        const std::vector<Entry> parts = entries(below);
        if (parts.size() != 2 || parts[0].name != "m.json" ||
            parts[1].name != "t.txt" || parts[0].directory ||
            parts[1].directory || content(below + "/m.json") != kTextRevision ||
            content(below + "/t.txt") != "text") {
          unexpected(below);
        }
        out_ += at + " " + e.name + " matched h, r: false true\n" + at +
                "Found " + e.name + " revision\n";
        revisions.push_back(e.name);
      } else if (e.directory) {
        if (number || e.name.find_first_of("0123456789") != std::string::npos)
          unexpected(below);
        out_ += at + " " + e.name + " matched h, r: true false\n" + at +
                "Going deeper to " + e.name + "\n";
        for (std::string& text : visit(below, name + "/" + e.name, name)) {
          gathered.push_back(std::move(text));
        }
        out_ += joined(gathered);
      } else {
        if (number || !content(below).empty()) unexpected(below);
        out_ += at + " " + e.name + " matched h, r: true false\n";
      }
    }
    out_ += at + " looked at everything\n";
    const bool hypha = document && !revisions.empty() && revisions[0] == "0";
    if (!hypha) {
      if (document || !revisions.empty()) unexpected(path);
      out_ += at + " mm.json and 0/ not found, return\n";
      return gathered;
    }
    out_ += at + " mm.json and 0/ found\n" + at +
            " Suspecting these to be revisions: [";
    for (size_t i = 0; i < revisions.size(); i++) {
      out_ += (i ? " " : "") + revisions[i];
    }
    out_ += "]\n";
    for (const std::string& r : revisions) {
      out_ += textRevisionTrace(path + "/" + r, r) + at +
              " Confirmed revision " + r + "\n";
    }
    const std::string text = hyphaText(name, path, parent);
    out_ += at + " Unmarshaling " + path + "/mm.json\n\tDevav " + name +
            " found!\n" + at + " " + text + "\n";
    gathered.push_back(text);
    out_ += joined(gathered);
    return gathered;
  }

  int base_ = -1;
  std::string out_;
};

// ---------------------------------------------------------------------------
// Trees that need many directories open at once

struct LimitShape {
  const char* name;
  std::function<void(const FixtureDir& wiki)> build;
};

// A chain of `levels` directories "d" below `top`; `page(level)` tells which
// levels are hyphae (with revisions "0" and "1"), `file` puts a plain file
// at every level, so that each level is needed again after its descent.
inline void buildLimitChain(const FixtureDir& top, size_t levels,
                            const std::function<bool(size_t)>& page,
                            bool file = false) {
  FixtureDir level = top.dir(".");
  for (size_t k = 1; k <= levels; k++) {
    level = level.dir("d");
    if (page(k)) {
      level.textHypha();
      level.textRevision("1");
    }
    if (file) level.file("z", "");
  }
}

inline const LimitShape kLimitShapes[] = {
    {"200-level chain, every level a page with revisions 0 and 1",
     [](const FixtureDir& wiki) {
       buildLimitChain(wiki, 200, [](size_t) { return true; });
     }},
    {"1000-level chain of plain directories, pages at 500 and 1000",
     [](const FixtureDir& wiki) {
       buildLimitChain(wiki, 1000,
                       [](size_t k) { return k == 500 || k == 1000; });
     }},
    {"one directory of 300 pages",
     [](const FixtureDir& wiki) {
       for (int i = 0; i < 300; i++) {
         wiki.textHypha(
             std::string{'P', char('a' + i / 26), char('a' + i % 26)});
       }
     }},
    {"three 40-level chains side by side, a file at every level",
     [](const FixtureDir& wiki) {
       for (const char* side : {"L", "M", "R"}) {
         FixtureDir top = wiki.dir(side);
         top.textHypha();
         buildLimitChain(
             top, 40, [](size_t k) { return k % 8 == 0; }, true);
       }
     }},
};

// ---------------------------------------------------------------------------
// A part of a test run in a child process

// Runs `body` in a forked child, whose failures are reported as it makes
// them and fail the test here through its exit status. The child is killed
// past `seconds`.
inline void inChild(const std::function<void()>& body, int seconds = 20) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(static_cast<unsigned>(seconds));
    body();
    std::fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 5);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child was still running after " << seconds << " s";
    }
    usleep(2000);
  }
  ASSERT_TRUE(WIFEXITED(status))
      << "the child was killed by signal "
      << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are shown above";
}

// ---------------------------------------------------------------------------
// Running a child process

// How a child runs. Whatever a test sets, the child is bounded: in the bytes
// it may write to a file, in the output it may send, in memory and in time;
// past a bound it is killed and the run says so.
struct ChildOptions {
  std::string cwd;  // "" for the test's own working directory
  // Standard output: to this file when given (nothing is then captured),
  // else a pipe, each piece of whose data is handed to `onOutput` as it
  // comes (the reading end is closed when it returns false), or without
  // `onOutput` captured whole.
  std::string outPath;
  std::function<bool(std::string_view)> onOutput;
  int pipeBytes = 1 << 20;       // the capacity of the output pipe
  bool nonBlockingPipe = false;  // its writing end, as the child gets it
  bool closeStdin = false;       // else /dev/null
  bool closeStderr = false;      // else captured
  // Standard error on a new pseudo-terminal instead of a file. What the
  // terminal is sent is read from its other side as it comes, into `err`
  // whole, and counts against `outputBytes`. It passes bytes as they are
  // written (no line feed becomes a carriage return and line feed) and stops
  // its output on XOFF.
  bool errTerminal = false;
  bool outTerminal = false;            // standard output on that same terminal
  unsigned short terminalColumns = 0;  // its width; 0 leaves it unset
  // The terminal's output held back (XOFF) for this long from the start,
  // so that the child's first write to it waits that long.
  std::chrono::milliseconds terminalStopped{0};
  // When set, the hold above starts once the terminal has shown this.
  std::string terminalStopAt;
  // The child's side of the terminal non-blocking (O_NONBLOCK), as some
  // programs leave a terminal.
  bool nonBlockingTerminal = false;
  // The terminal's other side closed at once: every write to it fails.
  bool terminalHungUp = false;
  // Descriptors of /dev/null the child inherits open, above 2, so that they
  // count against its open-file limit.
  int extraDescriptors = 0;
  rlim_t openFiles = 0;   // RLIMIT_NOFILE; 0 leaves it as it is
  rlim_t stackBytes = 0;  // RLIMIT_STACK; 0 leaves it as it is
  // RLIMIT_FSIZE, with SIGXFSZ ignored so that a write past it fails.
  rlim_t fileBytes = rlim_t{256} << 20;
  // SIGXFSZ left to end the child instead (without a core dump).
  bool fileSizeSignal = false;
  // Bytes through the output pipe past which the child is killed.
  uint64_t outputBytes = uint64_t{64} << 20;
  // RLIMIT_AS, except under AddressSanitizer; resident memory past which the
  // child is killed, always.
  size_t memoryBytes = size_t{1} << 30;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // When not 0, openat2 fails in the child with this error number, as on a
  // kernel without it (ENOSYS) or under a sandbox's filter (EPERM, EINVAL).
  int denyOpenat2 = 0;
  // io_uring_setup, io_uring_enter and io_uring_register fail with ENOSYS,
  // as on a kernel without io_uring or under a sandbox that filters it.
  bool denyIoUring = false;
  // Only io_uring_enter fails, with EINVAL: a ring is set up, but nothing
  // submitted to it ever goes in.
  bool denyIoUringEnter = false;
};

struct ChildRun {
  int status = -1;  // exit status, or 128 + signal
  int exitCode = -1;
  int signal = 0;  // of a child that was not killed by the runner
  bool timedOut = false;
  bool overMemory = false;
  bool overOutput = false;
  std::chrono::milliseconds timeout{0};
  std::string out;  // when captured
  std::string err;  // unless closed; its first kErrBytes, or the terminal's
  static constexpr size_t kErrBytes = 1 << 20;

  bool exitedWith(int code) const {
    return !timedOut && !overMemory && !overOutput && signal == 0 &&
           exitCode == code;
  }
  std::string describe() const {
    std::string what;
    if (timedOut) {
      what = "still running after " + std::to_string(timeout.count()) +
             " ms, killed";
    } else if (overMemory) {
      what = "killed for holding too much memory";
    } else if (overOutput) {
      what = "killed for writing too much output";
    } else if (signal) {
      what = "killed by signal " + std::to_string(signal) + " (" +
             strsignal(signal) + ")";
    } else {
      what = "exit status " + std::to_string(exitCode);
      if (exitCode >= 125 && exitCode <= 127) {
        what += " (perhaps the command could not be started)";
      }
    }
    return what + "; standard error: \"" + visible(err.substr(0, 2000)) + "\"";
  }
};

// The program of a libseccomp filter whose rules `rc` says were added, and
// the filter released: built in the test process, so that a forked child
// only has to load it.
inline std::vector<sock_filter> exportedFilter(scmp_filter_ctx filter, int rc) {
  int fd = memfd_create("seccomp-filter", MFD_CLOEXEC);
  if (rc == 0 && fd >= 0) rc = seccomp_export_bpf(filter, fd);
  seccomp_release(filter);
  if (rc < 0) errno = -rc;
  need(rc == 0 && fd >= 0, "build the seccomp filter");
  struct stat status;
  need(fstat(fd, &status) == 0, "fstat the filter");
  std::vector<sock_filter> program(status.st_size / sizeof(sock_filter));
  const size_t bytes = program.size() * sizeof(sock_filter);
  need(pread(fd, program.data(), bytes, 0) == static_cast<ssize_t>(bytes),
       "read the filter");
  close(fd);
  return program;
}

// A seccomp program that makes each listed system call fail with its error
// and lets every other call through.
inline std::vector<sock_filter> failingCallsFilter(
    const std::vector<std::pair<int, int>>& callErrors) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  need(filter != nullptr, "seccomp_init");
  int rc = 0;
  for (auto [call, error] : callErrors) {
    if (rc == 0) rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0);
  }
  return exportedFilter(filter, rc);
}

inline std::vector<sock_filter> openat2Filter(int error) {
  return failingCallsFilter({{SCMP_SYS(openat2), error}});
}

// The filter of ChildOptions, empty when it asks for none.
inline std::vector<sock_filter> childFilter(const ChildOptions& options) {
  std::vector<std::pair<int, int>> callErrors;
  if (options.denyOpenat2) {
    callErrors.push_back({SCMP_SYS(openat2), options.denyOpenat2});
  }
  if (options.denyIoUringEnter) {
    callErrors.push_back({SCMP_SYS(io_uring_enter), EINVAL});
  }
  if (options.denyIoUring) {
    for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                     SCMP_SYS(io_uring_register)}) {
      callErrors.push_back({call, ENOSYS});
    }
  }
  if (callErrors.empty()) return {};
  return failingCallsFilter(callErrors);
}

// Loads a seccomp program into the calling process for good. Only system
// calls: safe in a forked child.
inline bool loadFilter(const std::vector<sock_filter>& program) {
  sock_fprog fprog = {static_cast<unsigned short>(program.size()),
                      const_cast<sock_filter*>(program.data())};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

inline size_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `argv` (argv[0] is the program's path) as `options` say. The child
// is in a process group of its own, which is killed whole when a bound is
// passed, and it dies with the test process.
inline ChildRun runChild(const std::vector<std::string>& argv,
                         const ChildOptions& options) {
  TempTree capture;
  const std::string errPath = capture.path("err");
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const std::vector<sock_filter> filter = childFilter(options);
  const bool piped = options.outPath.empty() && !options.outTerminal;
  int terminal[2] = {-1, -1};  // the side the test reads, the child's
  if (options.errTerminal) {
    termios mode = {};
    cfmakeraw(&mode);
    mode.c_iflag |= IXON;
    mode.c_cc[VSTOP] = '\x13';
    mode.c_cc[VSTART] = '\x11';
    mode.c_cc[VMIN] = 1;
    winsize size = {};
    size.ws_col = options.terminalColumns;
    size.ws_row = 24;
    need(openpty(&terminal[0], &terminal[1], nullptr, &mode, &size) == 0,
         "openpty");
    need(fcntl(terminal[0], F_SETFD, FD_CLOEXEC) == 0 &&
             fcntl(terminal[1], F_SETFD, FD_CLOEXEC) == 0,
         "fcntl");
    if (options.terminalStopped.count() > 0 && options.terminalStopAt.empty()) {
      need(write(terminal[0], "\x13", 1) == 1, "stop the terminal");
    }
  }
  int pipeFds[2] = {-1, -1};
  if (piped) {
    need(pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
    // A small capacity is needed exactly; a large one only saves wake-ups.
    if (fcntl(pipeFds[0], F_SETPIPE_SZ, options.pipeBytes) < 0) {
      need(options.pipeBytes > 64 * 1024, "set the pipe's capacity");
    }
    if (options.nonBlockingPipe) {
      need(fcntl(pipeFds[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
    }
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, options.fileSizeSignal ? SIG_DFL : SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    int out = options.outTerminal ? terminal[1]
              : piped             ? pipeFds[1]
                                  : open(options.outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = options.errTerminal
                  ? terminal[1]
                  : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    if (options.nonBlockingTerminal && fcntl(err, F_SETFL, O_NONBLOCK) != 0) {
      _exit(126);
    }
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close_range(3, ~0U, 0);
    // 0, 1 and 2 are open: these come above them.
    for (int i = 0; i < options.extraDescriptors; i++) {
      if (open("/dev/null", O_RDONLY) < 0) _exit(125);
    }
    if (options.closeStdin) close(0);
    if (options.closeStderr) close(2);
    const std::pair<int, rlim_t> limits[] = {
        {RLIMIT_STACK, options.stackBytes},
        {RLIMIT_NOFILE, options.openFiles},
        {RLIMIT_FSIZE, options.fileBytes},
        // One byte, not none: a core dump piped to a program is skipped
        // at 1, and a core file is never that small.
        {RLIMIT_CORE, options.fileSizeSignal ? 1 : 0},
        {RLIMIT_AS, kAddressSanitizer ? 0 : options.memoryBytes},
    };
    for (auto [resource, value] : limits) {
      rlimit limit = {value, value};
      if (value && setrlimit(resource, &limit) != 0) _exit(125);
    }
    if (!filter.empty() && !loadFilter(filter)) _exit(125);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  int readFd = -1;
  if (piped) {
    close(pipeFds[1]);
    readFd = pipeFds[0];
  }
  int terminalFd = terminal[0];
  if (terminal[1] >= 0) close(terminal[1]);
  if (options.terminalHungUp && terminalFd >= 0) {
    close(terminalFd);
    terminalFd = -1;
  }
  bool terminalStopped =
      options.terminalStopped.count() > 0 && options.terminalStopAt.empty();
  bool stopPending = !options.terminalStopAt.empty();
  auto started = std::chrono::steady_clock::now();
  ChildRun run;
  run.timeout = options.timeout;
  auto stop = [&](bool& why) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    why = true;
  };
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::vector<char> buffer(1 << 20);
  uint64_t outputBytes = 0;
  int status = 0;
  bool reaped = false;
  try {
    while (!reaped || readFd >= 0 || terminalFd >= 0) {
      if (terminalStopped && terminalFd >= 0 &&
          std::chrono::steady_clock::now() - started >=
              options.terminalStopped) {
        need(write(terminalFd, "\x11", 1) == 1, "restart the terminal");
        terminalStopped = false;
      }
      pollfd ready[2] = {{readFd, POLLIN, 0}, {terminalFd, POLLIN, 0}};
      if (readFd < 0 && terminalFd < 0) {
        usleep(2000);
      } else if (poll(ready, 2, 20) > 0) {
        // Reads what `fd` has into `take`, which says whether more is
        // wanted; `fd` is closed at its end (EIO on Linux for a terminal
        // whose last writer closed it) or when no more is wanted. False
        // once the output is over its bound.
        auto drain = [&](int& fd, auto take) {
          ssize_t n = read(fd, buffer.data(), buffer.size());
          if (n > 0) {
            outputBytes += n;
            if (outputBytes > options.outputBytes) return false;
            if (take(std::string_view(buffer.data(), n))) return true;
          } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return true;
          }
          close(fd);
          fd = -1;
          return true;
        };
        bool within = true;
        if (ready[1].revents) {
          within = drain(terminalFd, [&](std::string_view piece) {
            run.err.append(piece);
            if (stopPending &&
                run.err.find(options.terminalStopAt) != std::string::npos) {
              need(write(terminalFd, "\x13", 1) == 1, "stop the terminal");
              stopPending = false;
              terminalStopped = true;
              started = std::chrono::steady_clock::now();
            }
            return true;
          });
        }
        if (within && ready[0].revents) {
          within = drain(readFd, [&](std::string_view piece) {
            if (options.onOutput) return options.onOutput(piece);
            run.out.append(piece);
            return true;
          });
        }
        if (!within) {
          stop(run.overOutput);
          break;
        }
      }
      if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
      if (!reaped && residentBytes(pid) > options.memoryBytes) {
        stop(run.overMemory);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop(run.timedOut);
        break;
      }
    }
  } catch (...) {  // from `onOutput`: leave nothing running
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    if (readFd >= 0) close(readFd);
    if (terminalFd >= 0) close(terminalFd);
    if (!reaped) waitpid(pid, nullptr, 0);
    throw;
  }
  if (readFd >= 0) close(readFd);
  if (terminalFd >= 0) close(terminalFd);
  if (!reaped) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    run.exitCode = run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.status = 128 + WTERMSIG(status);
    if (!run.timedOut && !run.overMemory && !run.overOutput) {
      run.signal = WTERMSIG(status);
    }
  }
  if (!options.closeStderr && !options.errTerminal) {
    std::ifstream err(errPath, std::ios::binary);
    run.err.resize(ChildRun::kErrBytes);
    err.read(run.err.data(), run.err.size());
    run.err.resize(err.gcount());
  }
  return run;
}

// Runs the built tool with the arguments argv[1]... in the folder `cwd`.
inline ChildRun runTool(std::vector<std::string> argv, const std::string& cwd,
                        ChildOptions options = {}) {
  argv.at(0) = HYPHAE_BINARY;
  options.cwd = cwd;
  return runChild(argv, options);
}

// ---------------------------------------------------------------------------
// Running the tool as an ordinary user

// The absolute path of a program found on PATH, or "" if there is none.
inline std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The command line that runs a program as nobody, or "" with the reason.
inline std::vector<std::string> asNobody(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to switch to the user nobody";
    return {};
  }
  const std::string setpriv = findProgram("setpriv");
  if (setpriv.empty()) {
    why = "setpriv is not installed";
    return {};
  }
  return {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

// Makes every directory 0755 and every file 0644 below `root`.
inline void openUp(const std::string& root) {
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
}

// The command that runs the tool as the user nobody, who must be able to
// execute it: where it was built, or else a copy in the (reachable)
// temporary folder. Empty, with `why`, where that cannot be.
inline std::vector<std::string> toolAsNobody(const TempTree& tree,
                                             std::string& why) {
  std::vector<std::string> nobody = asNobody(why);
  if (nobody.empty()) return {};
  std::string binary = HYPHAE_BINARY;
  ChildOptions options;
  options.cwd = tree.root();
  auto probe = [&](const std::string& path) {
    std::vector<std::string> command = nobody;
    command.push_back(path);
    return runChild(command, options);
  };
  ChildRun probed = probe(binary);
  if (!probed.exitedWith(2)) {
    // Run by a path relative to the tree's folder, the child's working
    // directory, so that nobody needs no way through the folders above:
    // the temporary folder may be a private one.
    const std::string copy = "./hyphae";
    std::error_code e;
    std::filesystem::copy_file(binary, tree.path(copy), e);
    chmod(tree.path(copy).c_str(), 0755);
    ChildRun copied = probe(copy);
    if (!copied.exitedWith(2)) {
      why = "nobody cannot run the tool: " + probed.describe() +
            "; nor a copy of it: " + copied.describe();
      return {};
    }
    binary = copy;
  }
  nobody.push_back(binary);
  return nobody;
}

// ---------------------------------------------------------------------------
// A scan in the test process

struct ScanRun {
  std::string out;
  std::string err;
  size_t unlisted;
};

// A whole run over `fs` as the tool makes it: the trace, then the listing.
// With `io`, the walk asks it instead of a scheduler of its own.
inline ScanRun scan(FileSystem& fs, const std::string& root,
                    WalkIo* io = nullptr) {
  Writer out(-1);
  Writer err(-1, Writer::Kind::kMessages);
  Scan scan{fs, out, err};
  scan.walkIo = io;
  rootWikiDir = root;
  DevavList hyphae = recurFindHyphae(rootWikiDir, scan);
  for (size_t i = 0; i < hyphae.size(); i++) {
    trace(out, "flexing hard");
    trace(out, hyphae[i]);
  }
  return {std::string(out.kept()), std::string(err.kept()), scan.unlisted};
}

// ---------------------------------------------------------------------------
// Asking the scan's scheduler what the walk asks

// Asks `io` what the walk asks, in the walk's order: the root, every entry
// of a directory in turn, going down into subdirectories as they come, and
// then the revision candidates and the metadata document of a hypha.
// `after` is told of each question once it is answered. False when the
// root cannot be entered.
inline bool askAsTheWalkDoes(
    WalkIo& io, const std::string& root,
    const std::function<void(const std::string& question)>& after) {
  std::string content;
  std::function<void(const Listing&)> visit = [&](const Listing& nodes) {
    DirectoryPlan plan;
    plan.build(nodes);
    io.expect(nodes, plan);
    after("expect");
    for (size_t i = 0; i < plan.rules.size(); i++) {
      const std::string_view name = nodes.name(nodes.entries[i]);
      if (plan.rules[i].rule != EntryRule::kDescend) continue;
      Listing below;
      if (io.enter(name, below)) {
        after("a failed enter of " + std::string(name));
        continue;
      }
      after("enter " + std::string(name));
      visit(below);
    }
    if (plan.isHypha()) {
      for (uint32_t index : plan.foundRevisionIds) {
        const std::string_view candidate = nodes.name(nodes.entries[index]);
        Listing listing;
        const Error error = io.listCandidate(candidate, listing);
        after("listCandidate " + std::string(candidate));
        if (error) continue;
        CandidatePlan files;
        files.build(listing);
        if (!files.readsDocument()) continue;
        (void)io.readCandidateDocument("m.json", content);
        after("readCandidateDocument " + std::string(candidate));
      }
      (void)io.readDirectoryDocument("mm.json", content);
      after("readDirectoryDocument");
    }
    io.leave();
    after("leave");
  };
  Listing top;
  if (io.enterRoot(root, top)) return false;
  after("enterRoot");
  visit(top);
  return true;
}

#endif  // HYPHAE_TESTUTIL_H_
