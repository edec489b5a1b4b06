// Runs the built tool on hostile content trees: any depth, directories
// mounted inside themselves, odd files where documents are expected, output
// that fails, trees that change during the scan and an ordinary user's
// permissions.
//
// Every run is guarded: a tool that hangs is killed after kGuard and the
// test fails. Large outputs are checked as they stream through a pipe.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace {

constexpr std::chrono::seconds kGuard(120);
constexpr size_t kOutputBuffer = 256 * 1024;  // the tool's output buffer

// A failure to build a fixture ends the test with the system's reason.
void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The absolute path of a program found on PATH, or "" if there is none.
std::string findProgram(const std::string& name) {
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

// Shows tabs and line feeds, for messages about output.
std::string visible(std::string_view text) {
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

// ---------------------------------------------------------------------------
// Running a command

struct Command {
  std::vector<std::string> argv;  // argv[0] is an absolute path
  std::string cwd;
  std::string outPath = "/dev/null";  // when the output is not streamed
  rlim_t stackBytes = 0;              // limits applied before exec; 0: none
  rlim_t openFiles = 0;
  rlim_t fileBytes = 0;     // with SIGXFSZ ignored, so that writes fail instead
  size_t memoryCap = 0;     // resident bytes past which the run is stopped
  int pipeBytes = 1 << 20;  // the capacity of the output pipe
  bool nonBlockingPipe = false;  // the writing end, as the tool gets it
};

struct Outcome {
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;
  bool overMemory = false;
  std::string err;

  bool exitedWith(int code) const {
    return !timedOut && !overMemory && signal == 0 && exitCode == code;
  }
  std::string describe() const {
    std::string what;
    if (timedOut) {
      what = "still running after " + std::to_string(kGuard.count()) +
             " s, killed";
    } else if (overMemory) {
      what = "stopped for holding too much memory";
    } else if (signal) {
      what = "killed by signal " + std::to_string(signal) + " (" +
             strsignal(signal) + ")";
    } else {
      what = "exit status " + std::to_string(exitCode);
      if (exitCode >= 125 && exitCode <= 127) {
        what += " (perhaps the command could not be started)";
      }
    }
    return what + "; standard error: \"" + visible(err) + "\"";
  }
};

size_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `command`. With `onOutput`, standard output is a pipe whose data is
// handed over as it comes; when `onOutput` returns false the reading end is
// closed. Standard error is kept whole (it is small).
Outcome runCommand(
    const Command& command,
    const std::function<bool(std::string_view)>& onOutput = nullptr) {
  TempTree capture;
  const std::string errPath = capture.path("err");
  std::vector<char*> argv;
  for (const std::string& arg : command.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (onOutput) need(pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
  // A small capacity is needed exactly; a large one only saves wake-ups.
  if (onOutput && fcntl(pipeFds[0], F_SETPIPE_SZ, command.pipeBytes) < 0) {
    need(command.pipeBytes > 64 * 1024, "set the pipe's capacity");
  }
  if (onOutput && command.nonBlockingPipe) {
    need(fcntl(pipeFds[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  }
  pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, command.fileBytes ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(command.cwd.c_str()) != 0) _exit(126);
    int out = onOutput ? pipeFds[1]
                       : open(command.outPath.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close_range(3, ~0U, 0);
    const std::pair<int, rlim_t> limits[] = {
        {RLIMIT_STACK, command.stackBytes},
        {RLIMIT_NOFILE, command.openFiles},
        {RLIMIT_FSIZE, command.fileBytes},
    };
    for (auto [resource, value] : limits) {
      rlimit limit = {value, value};
      if (value && setrlimit(resource, &limit) != 0) _exit(125);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int readFd = -1;
  if (onOutput) {
    close(pipeFds[1]);
    readFd = pipeFds[0];
  }
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  std::vector<char> buffer(1 << 20);
  Outcome outcome;
  int status = 0;
  bool reaped = false;
  try {
    for (;;) {
      if (readFd >= 0) {
        pollfd ready = {readFd, POLLIN, 0};
        if (poll(&ready, 1, command.memoryCap ? 20 : 500) > 0) {
          ssize_t n = read(readFd, buffer.data(), buffer.size());
          if (n > 0) {
            if (!onOutput(std::string_view(buffer.data(), n))) {
              close(readFd);
              readFd = -1;
            }
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(readFd);
            readFd = -1;
          }
        }
      } else {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
          reaped = true;
          break;
        }
        usleep(2000);
      }
      if (command.memoryCap && residentBytes(pid) > command.memoryCap) {
        kill(pid, SIGKILL);
        outcome.overMemory = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        outcome.timedOut = true;
        break;
      }
    }
  } catch (...) {  // from `onOutput`: leave nothing running
    kill(pid, SIGKILL);
    if (readFd >= 0) close(readFd);
    waitpid(pid, nullptr, 0);
    throw;
  }
  if (readFd >= 0) close(readFd);
  if (!reaped) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status) && !outcome.timedOut && !outcome.overMemory) {
    outcome.signal = WTERMSIG(status);
  }
  outcome.err = readWholeFile(errPath);
  return outcome;
}

Command tool(const std::string& cwd, const std::string& root = "wiki") {
  Command command;
  command.argv = {HYPHAE_BINARY, root};
  command.cwd = cwd;
  return command;
}

// Collects the whole output of a small run.
Outcome runCollecting(const Command& command, std::string& out) {
  out.clear();
  return runCommand(command, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
}

// Compares a stream with an expected one that is produced piece by piece,
// so that neither is ever held whole.
class StreamCheck {
 public:
  explicit StreamCheck(std::function<bool(std::string&)> next)
      : next_(std::move(next)) {}

  // False once the stream has differed: the rest need not be read.
  bool feed(std::string_view chunk) {
    const uint64_t linesBefore = lines_;
    const uint64_t bytesBefore = bytes_;
    bytes_ += chunk.size();
    lines_ += std::count(chunk.begin(), chunk.end(), '\n');
    tail_.append(chunk);
    if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
    if (!failure_.empty()) return false;
    size_t done = 0;
    while (done < chunk.size()) {
      if (at_ == expected_.size()) {
        expected_.clear();
        at_ = 0;
        if (!next_(expected_)) {
          fail(bytesBefore + done, linesBefore, chunk, done, "(the end)");
          return false;
        }
        continue;
      }
      size_t n = std::min(chunk.size() - done, expected_.size() - at_);
      if (std::memcmp(chunk.data() + done, expected_.data() + at_, n) != 0) {
        size_t i = 0;
        while (chunk[done + i] == expected_[at_ + i]) i++;
        fail(bytesBefore + done + i, linesBefore, chunk, done + i,
             std::string_view(expected_).substr(at_ + i, 200));
        return false;
      }
      at_ += n;
      done += n;
    }
    return true;
  }

  // Called at the end of the stream: "" when it matched exactly.
  std::string verdict() {
    if (!failure_.empty()) return failure_;
    std::string rest = expected_.substr(at_);
    while (rest.empty() && next_(rest)) {
    }
    if (!rest.empty()) {
      return "the output ends after " + std::to_string(bytes_) + " bytes (" +
             std::to_string(lines_) + " lines); expected next: \"" +
             visible(rest.substr(0, 200)) + "\"";
    }
    return "";
  }

  uint64_t lines() const { return lines_; }
  uint64_t bytes() const { return bytes_; }
  // The last bytes of the stream (at least 64 KB of them, when there were).
  const std::string& tail() const { return tail_; }

 private:
  static constexpr size_t kTail = 64 * 1024;

  void fail(uint64_t offset, uint64_t linesBefore, std::string_view chunk,
            size_t at, std::string_view expected) {
    uint64_t line =
        linesBefore + std::count(chunk.begin(), chunk.begin() + at, '\n') + 1;
    failure_ = "the output differs at byte " + std::to_string(offset) +
               " (line " + std::to_string(line) + "): got \"" +
               visible(chunk.substr(at, 200)) + "\", expected \"" +
               visible(expected) + "\"";
  }

  std::function<bool(std::string&)> next_;
  std::string expected_;
  size_t at_ = 0;
  uint64_t lines_ = 0;
  uint64_t bytes_ = 0;
  std::string tail_;
  std::string failure_;
};

// ---------------------------------------------------------------------------
// Building trees with descriptors, so that paths may be of any length

int makeAndOpen(int at, const std::string& name) {
  need(mkdirat(at, name.c_str(), 0755) == 0 || errno == EEXIST,
       "mkdir " + name);
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  need(fd >= 0, "open " + name);
  return fd;
}

void writeAt(int at, const std::string& name, const std::string& content) {
  int fd =
      openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  need(fd >= 0, "create " + name);
  need(write(fd, content.data(), content.size()) ==
           static_cast<ssize_t>(content.size()),
       "write " + name);
  close(fd);
}

const char kTextRevision[] = R"({"mimeType": "application/x-hypha"})";

// Makes the open directory a hypha: "mm.json" and a revision "0" that needs
// no "b".
void addHypha(int fd) {
  writeAt(fd, "mm.json", "{}");
  int revision = makeAndOpen(fd, "0");
  writeAt(revision, "m.json", kTextRevision);
  writeAt(revision, "t.txt", "text");
  close(revision);
}

// Removes a tree of any depth, one directory open at a time.
void removeTree(const std::string& root) {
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
      fchmodat(fd, child.c_str(), 0755, 0);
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

// A temporary tree that may hold paths longer than PATH_MAX.
class DeepTree : public TempTree {
 public:
  ~DeepTree() { removeTree(root()); }
};

// ---------------------------------------------------------------------------
// Chains of directories and their exact trace

// wiki/N1/N2/.../Nn: level k (1 to n) is named names[k - 1]; the levels in
// `hyphae` are hypha directories (built by addHypha); with `loopAtBottom`
// the last level holds an empty directory "loop" to mount something on; with
// `fileAtEveryLevel` every level, the root too, holds a regular file "z",
// which is looked at after the descent, so that the walk needs the level's
// directory again when it comes back up.
struct Chain {
  std::vector<std::string> names;  // letters only: directories to descend
  std::set<size_t> hyphae;
  bool loopAtBottom = false;
  bool fileAtEveryLevel = false;

  size_t levels() const { return names.size(); }
  std::string path(size_t level) const {
    std::string path = "wiki";
    for (size_t k = 0; k < level; k++) path += "/" + names[k];
    return path;
  }
};

void buildChain(const std::string& base, const Chain& chain) {
  int fd = makeAndOpen(AT_FDCWD, base + "/wiki");
  if (chain.fileAtEveryLevel) writeAt(fd, "z", "");
  for (size_t level = 1; level <= chain.levels(); level++) {
    int next = makeAndOpen(fd, chain.names[level - 1]);
    close(fd);
    fd = next;
    if (chain.hyphae.count(level)) addHypha(fd);
    if (chain.fileAtEveryLevel) writeAt(fd, "z", "");
  }
  if (chain.loopAtBottom) close(makeAndOpen(fd, "loop"));
  close(fd);
}

// The whole output of the tool on a chain, level by level: going down, each
// level up to the entry that leads further down; the bottom level whole;
// going up, the rest of each level; then the listing. Anything mounted on
// "loop" must be a directory already on the descent.
class ChainTrace {
 public:
  explicit ChainTrace(const Chain& chain) : chain_(chain) {
    path_ = "wiki";
    ends_.push_back(path_.size());
    for (const std::string& name : chain.names) {
      path_ += "/" + name;
      ends_.push_back(path_.size());
    }
    for (size_t k = chain.levels(); k >= 1; k--) {
      if (chain.hyphae.count(k)) order_.push_back(k);
    }
  }

  bool next(std::string& piece) {
    piece.clear();
    const size_t n = chain_.levels();
    switch (phase_) {
      case kDown:
        if (level_ < n) {
          line(piece, level_, ">\tWelcome");
          for (const std::string& e : entries(level_)) {
            if (e == chain_.names[level_]) {
              line(piece, level_, ">\t " + e + " matched h, r: true false");
              line(piece, level_, ">\tGoing deeper to " + e);
              break;
            }
            entry(piece, level_, e, "");
          }
          level_++;
          return true;
        }
        line(piece, n, ">\tWelcome");
        for (const std::string& e : entries(n)) entry(piece, n, e, "");
        finish(piece, n);
        phase_ = kUp;
        return true;
      case kUp:
        if (level_ > 0) {
          level_--;
          piece += "[" + below_ + "]\n";
          bool after = false;
          for (const std::string& e : entries(level_)) {
            if (after) entry(piece, level_, e, below_);
            if (e == chain_.names[level_]) after = true;
          }
          finish(piece, level_);
          return true;
        }
        phase_ = kListing;
        [[fallthrough]];
      case kListing:
        if (level_ < order_.size()) {
          piece = "flexing hard\n" + text(order_[level_]) + "\n";
          level_++;
          return true;
        }
        phase_ = kDone;
        return false;
      case kDone:
        return false;
    }
    return false;
  }

  // The final listing alone.
  std::string listing() const {
    std::string listing;
    for (size_t k : order_) listing += "flexing hard\n" + text(k) + "\n";
    return listing;
  }

  // The text form of the hypha at `level`.
  std::string text(size_t level) const {
    return "Devav " + std::string(name(level)) + " {\n\tpath " +
           std::string(path(level)) + "\n\tcreated at 0\n\tchild of " +
           std::string(name(level - 1)) + "\n\tfather of []\n\t}\n";
  }

 private:
  std::string_view path(size_t level) const {
    return std::string_view(path_).substr(0, ends_[level]);
  }
  // Below the root "wiki", the name is the rest of the path.
  std::string_view name(size_t level) const { return path(level).substr(4); }

  void line(std::string& out, size_t level, const std::string& rest) const {
    out.append(path(level));
    out += " ";
    out += rest;
    out += "\n";
  }

  std::vector<std::string> entries(size_t level) const {
    std::vector<std::string> entries;
    if (level < chain_.levels()) entries.push_back(chain_.names[level]);
    if (chain_.hyphae.count(level)) {
      entries.push_back("0");
      entries.push_back("mm.json");
    }
    if (level == chain_.levels() && chain_.loopAtBottom) {
      entries.push_back("loop");
    }
    if (chain_.fileAtEveryLevel) entries.push_back("z");
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // An entry other than the one leading down the chain; `gathered` is what
  // the level has found so far.
  void entry(std::string& out, size_t level, const std::string& e,
             const std::string& gathered) const {
    if (e == "0") {
      line(out, level, ">\t 0 matched h, r: false true");
      line(out, level, ">\tFound 0 revision");
    } else if (e == "mm.json") {
      line(out, level, ">\t mm.json matched h, r: true false");
      line(out, level, ">\tFound mm.json");
    } else if (e == "z") {
      line(out, level, ">\t z matched h, r: true false");
    } else {  // "loop": entered, and found to be on the descent already
      line(out, level, ">\t loop matched h, r: true false");
      line(out, level, ">\tGoing deeper to loop");
      out.append(path(level));
      out += "/loop >\tWelcome\n[" + gathered + "]\n";
    }
  }

  void finish(std::string& out, size_t level) {
    line(out, level, ">\t looked at everything");
    if (!chain_.hyphae.count(level)) {
      line(out, level, ">\t mm.json and 0/ not found, return");
      return;
    }
    const std::string d(path(level));
    const std::string r = d + "/0";
    line(out, level, ">\t mm.json and 0/ found");
    line(out, level, ">\t Suspecting these to be revisions: [0]");
    out += r + " >\t Checking for being a revision\n";
    out += r + " >\t Found m.json\n";
    out += r + " >\t Found t.txt\n";
    out += r + " >\t Revision file structure OK\n";
    out += r + " >\t Unmarshaling " + r + "/m.json\n";
    out += r + " >\t Revision 0 created at 0 {\n\tname: \n\ttextPath: " + r +
           "/t.txt\n\tmarkup: \n\tbinaryPath: \n"
           "\tmimeType: application/x-hypha\n\ttags: []\n"
           "\trevisionAuthor: \n\trevisionComment: \n}\n";
    line(out, level, ">\t Confirmed revision 0");
    line(out, level, ">\t Unmarshaling " + d + "/mm.json");
    out += "\tDevav " + std::string(name(level)) + " found!\n";
    const std::string own = text(level);
    line(out, level, ">\t " + own);
    below_ = below_.empty() ? own : below_ + " " + own;
    out += "[" + below_ + "]\n";
  }

  enum Phase { kDown, kUp, kListing, kDone };

  const Chain& chain_;
  std::string path_;
  std::vector<size_t> ends_;   // of each level's path in path_
  std::vector<size_t> order_;  // hypha levels in listing order
  Phase phase_ = kDown;
  size_t level_ = 0;
  std::string below_;  // text forms gathered so far going up
};

StreamCheck checkChain(ChainTrace& trace) {
  return StreamCheck(
      [&trace](std::string& piece) { return trace.next(piece); });
}

// ---------------------------------------------------------------------------
// Any depth

// Scans the chain with 64 descriptors (and a 1 MB stack when `smallStack`),
// checking the whole trace as it streams; returns the check for more.
StreamCheck scanChain(const DeepTree& tree, ChainTrace& trace,
                      bool smallStack) {
  StreamCheck check = checkChain(trace);
  Command command = tool(tree.root());
  if (smallStack) command.stackBytes = 1 << 20;
  command.openFiles = 64;
  Outcome run = runCommand(
      command, [&](std::string_view chunk) { return check.feed(chunk); });
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(check.verdict(), "");
  return check;
}

TEST(DepthTest, TenThousandNestedDirectoriesInASmallStack) {
  constexpr size_t kLevels = 10000;
  DeepTree tree;
  Chain chain;
  chain.names.assign(kLevels, "d");
  chain.hyphae = {kLevels};
  buildChain(tree.root(), chain);

  ChainTrace trace(chain);
  StreamCheck check = scanChain(tree, trace, true);
  // Each level above the hypha: Welcome, its entry's "matched" line, "Going
  // deeper to", and after the descent the accumulated list (the hypha's six
  // lines and "]"), "looked at everything" and "not found, return": 12.
  // The hypha's level: Welcome, four lines for "0" and "mm.json", "looked at
  // everything", "found", "Suspecting", five lines of the check and the
  // revision's ten, "Confirmed", "Unmarshaling", "found!", the hypha's seven
  // lines with the empty one, and the list of seven: 40. The listing: 8.
  EXPECT_EQ(check.lines(), 12 * kLevels + 40 + 8);
  const std::string listing = trace.listing();
  EXPECT_TRUE(check.tail().ends_with(listing))
      << "the output does not end with the listing of "
      << std::string(trace.text(kLevels).substr(0, 60)) << "...";
}

TEST(DepthTest, DirectoriesNeededAgainBeyondTheDescriptorLimit) {
  // Every level is needed again after its descent (for its file "z", and
  // the hyphae for their documents), so the walk closes directories on the
  // way down and opens them again on the way up.
  constexpr size_t kLevels = 1000;
  DeepTree tree;
  Chain chain;
  chain.names.assign(kLevels, "d");
  chain.hyphae = {1, kLevels / 2, kLevels};
  chain.fileAtEveryLevel = true;
  buildChain(tree.root(), chain);

  ChainTrace trace(chain);
  scanChain(tree, trace, true);
}

TEST(DepthTest, PathsLongerThanPathMax) {
  DeepTree tree;
  Chain chain;
  for (size_t level = 1; level <= 30; level++) {
    chain.names.push_back(std::string(200, 'a' + level % 26));
  }
  chain.hyphae = {10, 30};
  ASSERT_GT(chain.path(30).size(), static_cast<size_t>(PATH_MAX));
  ASSERT_LT(chain.path(10).size(), static_cast<size_t>(PATH_MAX));
  buildChain(tree.root(), chain);

  ChainTrace trace(chain);
  StreamCheck check = scanChain(tree, trace, false);
  const std::string listing = "flexing hard\n" + trace.text(30) +
                              "\nflexing hard\n" + trace.text(10) + "\n";
  EXPECT_TRUE(check.tail().ends_with(listing))
      << "expected both hyphae, the bottom one first, with full paths";
}

// ---------------------------------------------------------------------------
// Directories mounted inside themselves

// Runs the tool in a private mount namespace where `source` is mounted on
// the chain's "loop". Skips when the machine refuses the mount.
void runWithLoop(const Chain& chain, const std::string& source) {
  const std::string unshare = findProgram("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  DeepTree tree;
  buildChain(tree.root(), chain);
  const std::string target = chain.path(chain.levels()) + "/loop";
  const std::vector<std::string> privateNamespace = {
      unshare, "-m", "--propagation", "private", "sh", "-c"};
  Command probe;
  probe.cwd = tree.root();
  probe.argv = privateNamespace;
  probe.argv.insert(probe.argv.end(),
                    {"mount --bind \"$0\" \"$1\"", source, target});
  Outcome probed = runCommand(probe);
  if (!probed.exitedWith(0)) {
    GTEST_SKIP() << "cannot mount a directory inside itself here (unshare -m "
                    "and mount --bind): "
                 << probed.describe();
  }

  ChainTrace trace(chain);
  StreamCheck check = checkChain(trace);
  Command command = probe;
  command.argv = privateNamespace;
  // Status 99: the mount failed or did not make the loop.
  command.argv.insert(
      command.argv.end(),
      {"mount --bind \"$0\" \"$1\" && "
       "[ \"$(stat -c %d:%i \"$0\")\" = \"$(stat -c %d:%i \"$1\")\" ] || "
       "exit 99; exec \"$2\" wiki",
       source, target, HYPHAE_BINARY});
  command.openFiles = 64;
  Outcome run = runCommand(
      command, [&](std::string_view chunk) { return check.feed(chunk); });
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(check.verdict(), "");
}

TEST(LoopTest, DirectoryMountedInsideItselfIsNotEnteredAgain) {
  // wiki/A (a hypha) holds B, which holds "loop": A itself.
  Chain chain;
  chain.names = {"A", "B"};
  chain.hyphae = {1};
  chain.loopAtBottom = true;
  runWithLoop(chain, "wiki/A");
}

TEST(LoopTest, RootMountedFarBelowTheOpenDirectoryBudget) {
  // The root mounted 41 levels down: its descriptor was closed long before
  // the walk gets there (every level is needed again later, more than the
  // walk keeps open), and it is still known to be on the descent.
  Chain chain;
  chain.names = {"A"};
  chain.names.resize(41, "x");
  chain.hyphae = {1, 41};
  chain.loopAtBottom = true;
  chain.fileAtEveryLevel = true;
  runWithLoop(chain, "wiki");
}

// ---------------------------------------------------------------------------
// Odd files where documents are expected

void makeFifo(const std::string& path) {
  need(mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path);
}

// Leaves a Unix socket file at `dir`/`name`: a short relative name is bound
// in a child process that works in `dir`.
void makeSocket(const std::string& dir, const std::string& name) {
  pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    _exit(chdir(dir.c_str()) == 0 && fd >= 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&address),
                       sizeof address) == 0
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  struct stat made;
  need(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           lstat((dir + "/" + name).c_str(), &made) == 0 &&
           S_ISSOCK(made.st_mode),
       "bind a socket at " + dir + "/" + name);
}

void textRevision(const TempTree& tree, const std::string& at) {
  tree.file(at + "/m.json", kTextRevision);
  tree.file(at + "/t.txt", "text");
}

// A hypha with an empty document and one text revision "0".
void textHypha(const TempTree& tree, const std::string& at) {
  tree.file(at + "/mm.json", "{}");
  textRevision(tree, at + "/0");
}

void buildOddFiles(const TempTree& tree) {
  // A FIFO as the hypha's document.
  textRevision(tree, "wiki/Fifo/0");
  makeFifo(tree.path("wiki/Fifo/mm.json"));
  // A link to an endless device as the hypha's document.
  textRevision(tree, "wiki/Link/0");
  tree.link("/dev/zero", "wiki/Link/mm.json");
  // Revisions: a link to a device as "m.json"; FIFOs for all three files;
  // FIFOs for "t.txt" and "b", which only count by presence.
  tree.file("wiki/Pipes/mm.json", "{}");
  tree.file("wiki/Pipes/0/t.txt", "");
  tree.link("/dev/null", "wiki/Pipes/0/m.json");
  tree.dir("wiki/Pipes/1");
  for (const char* name : {"m.json", "t.txt", "b"}) {
    makeFifo(tree.path(std::string("wiki/Pipes/1/") + name));
  }
  tree.file("wiki/Pipes/2/m.json", "{}");
  makeFifo(tree.path("wiki/Pipes/2/t.txt"));
  makeFifo(tree.path("wiki/Pipes/2/b"));
  // A socket as the hypha's document.
  textRevision(tree, "wiki/Sock/0");
  makeSocket(tree.path("wiki/Sock"), "mm.json");
  // Directories named like the files of a revision.
  tree.file("wiki/Shapes/mm.json", "{}");
  tree.dir("wiki/Shapes/0/m.json");
  tree.file("wiki/Shapes/0/t.txt", "");
  tree.file("wiki/Shapes/0/b", "");
  tree.file("wiki/Shapes/1/m.json", "{}");
  tree.dir("wiki/Shapes/1/t.txt");
  tree.file("wiki/Shapes/1/b", "");
  tree.file("wiki/Shapes/2/m.json", "{}");
  tree.file("wiki/Shapes/2/t.txt", "");
  tree.dir("wiki/Shapes/2/b");
}

// The trace of the hypha directory wiki/N whose only revision "0" is the
// text revision, up to its "Unmarshaling" line for "mm.json".
std::string revisionZeroUpToDocument(const std::string& n) {
  const std::string d = "wiki/" + n, r = d + "/0";
  return "wiki >\t " + n + " matched h, r: true false\n" +
         "wiki >\tGoing deeper to " + n + "\n" + d + " >\tWelcome\n" + d +
         " >\t 0 matched h, r: false true\n" + d + " >\tFound 0 revision\n" +
         d + " >\t mm.json matched h, r: true false\n" + d +
         " >\tFound mm.json\n" + d + " >\t looked at everything\n" + d +
         " >\t mm.json and 0/ found\n" + d +
         " >\t Suspecting these to be revisions: [0]\n" + r +
         " >\t Checking for being a revision\n" + r + " >\t Found m.json\n" +
         r + " >\t Found t.txt\n" + r + " >\t Revision file structure OK\n" +
         r + " >\t Unmarshaling " + r + "/m.json\n" + r +
         " >\t Revision 0 created at 0 {\n\tname: \n\ttextPath: " + r +
         "/t.txt\n\tmarkup: \n\tbinaryPath: \n"
         "\tmimeType: application/x-hypha\n\ttags: []\n"
         "\trevisionAuthor: \n\trevisionComment: \n}\n" +
         d + " >\t Confirmed revision 0\n" + d + " >\t Unmarshaling " + d +
         "/mm.json\n";
}

std::string devavText(const std::string& n) {
  return "Devav /" + n + " {\n\tpath wiki/" + n +
         "\n\tcreated at 0\n\tchild of \n\tfather of []\n\t}\n";
}

const char kSocketMessage[] = "<the system's message>";

std::string oddFilesOutput() {
  const std::string pipes = devavText("Pipes"), shapes = devavText("Shapes");
  return "wiki >\tWelcome\n" + revisionZeroUpToDocument("Fifo") +
         "wiki/Fifo >\tError: read wiki/Fifo/mm.json: not a regular file\n"
         "[]\n" +
         revisionZeroUpToDocument("Link") +
         "wiki/Link >\tError: read wiki/Link/mm.json: not a regular file\n"
         "[]\n"
         "wiki >\t Pipes matched h, r: true false\n"
         "wiki >\tGoing deeper to Pipes\n"
         "wiki/Pipes >\tWelcome\n"
         "wiki/Pipes >\t 0 matched h, r: false true\n"
         "wiki/Pipes >\tFound 0 revision\n"
         "wiki/Pipes >\t 1 matched h, r: false true\n"
         "wiki/Pipes >\tFound 1 revision\n"
         "wiki/Pipes >\t 2 matched h, r: false true\n"
         "wiki/Pipes >\tFound 2 revision\n"
         "wiki/Pipes >\t mm.json matched h, r: true false\n"
         "wiki/Pipes >\tFound mm.json\n"
         "wiki/Pipes >\t looked at everything\n"
         "wiki/Pipes >\t mm.json and 0/ found\n"
         "wiki/Pipes >\t Suspecting these to be revisions: [0 1 2]\n"
         "wiki/Pipes/0 >\t Checking for being a revision\n"
         "wiki/Pipes/0 >\t Found m.json\n"
         "wiki/Pipes/0 >\t Found t.txt\n"
         "wiki/Pipes/0 >\t Revision file structure OK\n"
         "wiki/Pipes/0 >\t Unmarshaling wiki/Pipes/0/m.json\n"
         "wiki/Pipes/0 >\tError: read wiki/Pipes/0/m.json: not a regular "
         "file\n"
         "wiki/Pipes/1 >\t Checking for being a revision\n"
         "wiki/Pipes/1 >\t Found b\n"
         "wiki/Pipes/1 >\t Found m.json\n"
         "wiki/Pipes/1 >\t Found t.txt\n"
         "wiki/Pipes/1 >\t Revision file structure OK\n"
         "wiki/Pipes/1 >\t Unmarshaling wiki/Pipes/1/m.json\n"
         "wiki/Pipes/1 >\tError: read wiki/Pipes/1/m.json: not a regular "
         "file\n"
         "wiki/Pipes/2 >\t Checking for being a revision\n"
         "wiki/Pipes/2 >\t Found b\n"
         "wiki/Pipes/2 >\t Found m.json\n"
         "wiki/Pipes/2 >\t Found t.txt\n"
         "wiki/Pipes/2 >\t Revision file structure OK\n"
         "wiki/Pipes/2 >\t Unmarshaling wiki/Pipes/2/m.json\n"
         "wiki/Pipes/2 >\t Revision 2 created at 0 {\n"
         "\tname: \n"
         "\ttextPath: wiki/Pipes/2/t.txt\n"
         "\tmarkup: \n"
         "\tbinaryPath: wiki/Pipes/2/b\n"
         "\tmimeType: \n"
         "\ttags: []\n"
         "\trevisionAuthor: \n"
         "\trevisionComment: \n"
         "}\n"
         "wiki/Pipes >\t Confirmed revision 2\n"
         "wiki/Pipes >\t Unmarshaling wiki/Pipes/mm.json\n"
         "\tDevav /Pipes found!\n"
         "wiki/Pipes >\t " +
         pipes + "\n[" + pipes + "]\n[" + pipes +
         "]\n"
         "wiki >\t Shapes matched h, r: true false\n"
         "wiki >\tGoing deeper to Shapes\n"
         "wiki/Shapes >\tWelcome\n"
         "wiki/Shapes >\t 0 matched h, r: false true\n"
         "wiki/Shapes >\tFound 0 revision\n"
         "wiki/Shapes >\t 1 matched h, r: false true\n"
         "wiki/Shapes >\tFound 1 revision\n"
         "wiki/Shapes >\t 2 matched h, r: false true\n"
         "wiki/Shapes >\tFound 2 revision\n"
         "wiki/Shapes >\t mm.json matched h, r: true false\n"
         "wiki/Shapes >\tFound mm.json\n"
         "wiki/Shapes >\t looked at everything\n"
         "wiki/Shapes >\t mm.json and 0/ found\n"
         "wiki/Shapes >\t Suspecting these to be revisions: [0 1 2]\n"
         "wiki/Shapes/0 >\t Checking for being a revision\n"
         "wiki/Shapes/0 >\t Found b\n"
         "wiki/Shapes/0 >\t Found t.txt\n"
         "wiki/Shapes/1 >\t Checking for being a revision\n"
         "wiki/Shapes/1 >\t Found b\n"
         "wiki/Shapes/1 >\t Found m.json\n"
         "wiki/Shapes/2 >\t Checking for being a revision\n"
         "wiki/Shapes/2 >\t Found m.json\n"
         "wiki/Shapes/2 >\t Found t.txt\n"
         "wiki/Shapes/2 >\t Revision file structure OK\n"
         "wiki/Shapes/2 >\t Unmarshaling wiki/Shapes/2/m.json\n"
         "wiki/Shapes >\t Unmarshaling wiki/Shapes/mm.json\n"
         "\tDevav /Shapes found!\n"
         "wiki/Shapes >\t " +
         shapes + "\n[" + shapes + "]\n[" + pipes + " " + shapes + "]\n" +
         revisionZeroUpToDocument("Sock") +
         "wiki/Sock >\tError: open wiki/Sock/mm.json: " + kSocketMessage +
         "\n[" + pipes + " " + shapes +
         "]\n"
         "wiki >\t looked at everything\n"
         "wiki >\t mm.json and 0/ not found, return\n"
         "flexing hard\n" +
         pipes + "\nflexing hard\n" + shapes + "\n";
}

TEST(OddFileTest, FifosDevicesSocketsAndDirectoriesWhereFilesAreExpected) {
  TempTree tree;
  buildOddFiles(tree);
  std::string out;
  Command command = tool(tree.root());
  command.memoryCap = size_t{1} << 30;  // reading /dev/zero would pass it
  Outcome run = runCollecting(command, out);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  // Opening a socket fails with the system's own message.
  const std::string socketLine = "wiki/Sock >\tError: open wiki/Sock/mm.json: ";
  size_t at = out.find(socketLine);
  ASSERT_NE(at, std::string::npos) << out;
  at += socketLine.size();
  size_t end = out.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_GT(end, at) << "no message after \"" << visible(socketLine) << "\"";
  out.replace(at, end - at, kSocketMessage);
  EXPECT_EQ(out, oddFilesOutput());
}

// ---------------------------------------------------------------------------
// Failing output

// A name made of `first` and two more letters, the i-th of its kind.
std::string lettered(char first, size_t i) {
  return {first, static_cast<char>('a' + i / 26 % 26),
          static_cast<char>('a' + i % 26)};
}

// wiki/Gxx/Sxx/Hxx: groups × sections × pages hyphae; then wiki/zzz, the last
// directory of the walk, with one more.
void buildPages(const TempTree& tree, size_t groups, size_t sections,
                size_t pages) {
  int wiki = makeAndOpen(AT_FDCWD, tree.path("wiki"));
  for (size_t g = 0; g < groups; g++) {
    int group = makeAndOpen(wiki, lettered('G', g));
    for (size_t s = 0; s < sections; s++) {
      int section = makeAndOpen(group, lettered('S', s));
      for (size_t p = 0; p < pages; p++) {
        int page = makeAndOpen(section, lettered('H', p));
        addHypha(page);
        close(page);
      }
      close(section);
    }
    close(group);
  }
  int last = makeAndOpen(wiki, "zzz");
  int page = makeAndOpen(last, "Page");
  addHypha(page);
  close(page);
  close(last);
  close(wiki);
}

// The first `keep` bytes of the tool's whole output, and its size.
std::string outputPrefix(const std::string& cwd, size_t keep, size_t& size) {
  std::string prefix;
  size = 0;
  Outcome run = runCommand(tool(cwd), [&](std::string_view chunk) {
    size += chunk.size();
    if (prefix.size() < keep) {
      prefix.append(chunk.substr(0, keep - prefix.size()));
    }
    return true;
  });
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  return prefix;
}

TEST(OutputTest, FullDeviceOnALargeTreeGivesOneMessage) {
  TempTree tree;
  buildPages(tree, 8, 10, 10);
  size_t size = 0;
  outputPrefix(tree.root(), 0, size);
  ASSERT_GT(size, 4 * kOutputBuffer) << "the tree is too small for the test";

  Command command = tool(tree.root());
  command.outPath = "/dev/full";
  Outcome run = runCommand(command);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err, "hyphae: write error: No space left on device\n");
}

TEST(OutputTest, WriteFailingPartWayStopsAfterWhatWasWritten) {
  // Writes beyond the file size limit fail (SIGXFSZ ignored): everything
  // before the limit is written exactly once, then one message.
  TempTree tree;
  buildPages(tree, 8, 10, 10);
  constexpr size_t kLimit = 3 * kOutputBuffer + 12345;
  size_t size = 0;
  const std::string prefix = outputPrefix(tree.root(), kLimit, size);
  ASSERT_GT(size, kLimit + kOutputBuffer);

  TempTree capture;
  Command command = tool(tree.root());
  command.outPath = capture.path("out");
  command.fileBytes = kLimit;
  Outcome run = runCommand(command);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err, "hyphae: write error: File too large\n");
  const std::string written = readWholeFile(command.outPath);
  EXPECT_EQ(written.size(), kLimit);
  EXPECT_TRUE(written == prefix) << "what was written is not the output's "
                                    "beginning";
}

TEST(OutputTest, NonBlockingOutputLosesNothing) {
  // Standard output left non-blocking: a flush of the tool's buffer is
  // larger than the pipe of 64 KB, so writes are cut short and meet a full
  // pipe.
  TempTree tree;
  buildPages(tree, 8, 10, 10);
  std::string expected, out;
  Outcome blocking = runCollecting(tool(tree.root()), expected);
  ASSERT_TRUE(blocking.exitedWith(0)) << blocking.describe();
  ASSERT_GT(expected.size(), 4 * kOutputBuffer);

  Command command = tool(tree.root());
  command.pipeBytes = 64 * 1024;
  command.nonBlockingPipe = true;
  Outcome run = runCollecting(command, out);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the output differs from a blocking run's";
}

TEST(OutputTest, ClosedPipeEndsTheScanBySigpipe) {
  TempTree tree;
  buildPages(tree, 30, 10, 10);  // 3,001 hyphae
  // Opening the last directory of the walk shows on this watch.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) GTEST_SKIP() << "inotify refused: " << std::strerror(errno);
  if (inotify_add_watch(watch, tree.path("wiki/zzz").c_str(), IN_OPEN) < 0) {
    close(watch);
    GTEST_SKIP() << "inotify watch refused: " << std::strerror(errno);
  }
  auto opened = [&] {
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (read(watch, events, sizeof events) > 0) any = true;
    return any;
  };
  opened();
  // A whole scan opens it: the watch works.
  Outcome whole = runCommand(tool(tree.root()));
  ASSERT_TRUE(whole.exitedWith(0)) << whole.describe();
  ASSERT_TRUE(opened()) << "the watch did not see a whole scan";

  // As `hyphae wiki | head -n 1`: the reader goes after the first line.
  Command command = tool(tree.root());
  command.pipeBytes = 64 * 1024;
  std::string first;
  Outcome run = runCommand(command, [&](std::string_view chunk) {
    first.append(chunk);
    return first.find('\n') == std::string::npos;
  });
  EXPECT_EQ(run.signal, SIGPIPE) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(first.starts_with("wiki >\tWelcome\n")) << visible(first);
  EXPECT_FALSE(opened()) << "the scan went on after the reader had gone";
  close(watch);
}

// ---------------------------------------------------------------------------
// Trees that change during the scan, and a scan that changes nothing

constexpr size_t kGroups = 39, kPages = 50, kDeep = 50;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A hypha with a text revision "0" and a revision "1" with content.
void makePage(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path + "/0", ignored);
  std::filesystem::create_directories(path + "/1", ignored);
  writeFile(path + "/mm.json", R"({"ChildrenNames": ["x"]})");
  writeFile(path + "/0/m.json", kTextRevision);
  writeFile(path + "/0/t.txt", "text");
  writeFile(path + "/1/m.json", R"({"mimeType": "image/png"})");
  writeFile(path + "/1/t.txt", "text");
  writeFile(path + "/1/b", "png");
}

std::string deepPath(const std::string& wiki, size_t level) {
  std::string path = wiki + "/Deep";
  for (size_t k = 0; k < level; k++) path += "/x";
  return path;
}

// 1,950 pages in 39 groups, and a chain of 50 pages below wiki/Deep: deeper
// than the walk keeps directories open.
void buildChangingTree(const TempTree& tree) {
  const std::string wiki = tree.path("wiki");
  for (size_t g = 0; g < kGroups; g++) {
    for (size_t p = 0; p < kPages; p++) {
      makePage(wiki + "/" + lettered('G', g) + "/" + lettered('H', p));
    }
  }
  for (size_t level = 1; level <= kDeep; level++) {
    makePage(deepPath(wiki, level));
  }
}

// Changes the tree over and over, each change undone right after; counts
// the changes in `done`. Runs until killed.
[[noreturn]] void churn(const std::string& wiki, std::atomic<uint64_t>* done) {
  namespace fs = std::filesystem;
  std::minstd_rand pick(7);
  std::error_code e;
  const std::string bottom = deepPath(wiki, kDeep);
  for (uint64_t i = 0;; i++) {
    const std::string group = wiki + "/" + lettered('G', pick() % kGroups);
    const std::string page = group + "/" + lettered('H', pick() % kPages);
    switch (i % 6) {
      case 0:  // a page removed and made again
        fs::remove_all(page, e);
        makePage(page);
        break;
      case 1:  // a group moved away and back
        fs::rename(group, wiki + "/Moving", e);
        fs::rename(wiki + "/Moving", group, e);
        break;
      case 2:  // the document replaced by a directory, and back
        fs::remove(page + "/mm.json", e);
        fs::create_directory(page + "/mm.json", e);
        fs::remove(page + "/mm.json", e);
        writeFile(page + "/mm.json", "{}");
        break;
      case 3: {  // the middle of the deep chain moved away and back
        const std::string middle = deepPath(wiki, 1 + pick() % (kDeep - 1));
        fs::rename(middle, wiki + "/Parked", e);
        fs::rename(wiki + "/Parked", middle, e);
        break;
      }
      case 4:  // a revision replaced by a file, and back
        fs::remove_all(page + "/0", e);
        writeFile(page + "/0", "");
        fs::remove(page + "/0", e);
        fs::create_directory(page + "/0", e);
        writeFile(page + "/0/m.json", kTextRevision);
        writeFile(page + "/0/t.txt", "text");
        break;
      case 5:  // a page moved to the bottom of the deep chain, and back
        fs::rename(page, bottom + "/Moved", e);
        fs::rename(bottom + "/Moved", page, e);
        break;
    }
    done->fetch_add(1);
  }
}

class Churner {
 public:
  explicit Churner(const std::string& wiki) {
    void* shared =
        mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    need(shared != MAP_FAILED, "mmap");
    done_ = new (shared) std::atomic<uint64_t>(0);
    pid_ = fork();
    need(pid_ >= 0, "fork");
    if (pid_ == 0) churn(wiki, done_);
  }
  ~Churner() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    munmap(done_, sizeof *done_);
  }
  uint64_t done() const { return done_->load(); }

 private:
  pid_t pid_;
  std::atomic<uint64_t>* done_;
};

TEST(ChangingTreeTest, FiftyScansWhileTheTreeChanges) {
  // Where the changes meet the walk is left to chance here; the next test
  // makes one such meeting certain.
  TempTree tree;
  buildChangingTree(tree);
  Command command = tool(tree.root());
  command.openFiles = 64;
  Churner churner(tree.path("wiki"));
  const uint64_t before = churner.done();
  std::string failures;
  for (int scan = 1; scan <= 50; scan++) {
    Outcome run = runCommand(command);
    if (!run.exitedWith(0) || !run.err.empty()) {
      failures += "scan " + std::to_string(scan) + ": " + run.describe() + "\n";
    }
  }
  const uint64_t changes = churner.done() - before;
  EXPECT_EQ(failures, "");
  EXPECT_GT(changes, 0u) << "the tree did not change during the scans";
}

// Opens level `level` of a chain of directories named "x" below `wiki`.
int openLevel(const std::string& wiki, size_t level) {
  int fd = open(wiki.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  need(fd >= 0, "open " + wiki);
  for (size_t k = 0; k < level; k++) {
    int next = openat(fd, "x", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    need(next >= 0, "open level " + std::to_string(k + 1));
    close(fd);
    fd = next;
  }
  return fd;
}

TEST(ChangingTreeTest, DescentMovedAndReplacedWhileTheScanIsBelowIt) {
  // A chain of 1,000 directories, each needed again after its descent. The
  // reader stops at level 600's Welcome line, so the tool stalls a little
  // further down, holding only the deepest levels open. Then level 300 is
  // moved out of the tree, and level 200 moved out and replaced by a new
  // directory that holds a hypha: on the way back up the walk can neither
  // go through ".." nor by name to the directories it left.
  DeepTree tree;
  Chain chain;
  chain.names.assign(1000, "x");
  chain.hyphae = {150, 200, 250, 800, 1000};
  chain.fileAtEveryLevel = true;
  buildChain(tree.root(), chain);
  const std::string wiki = tree.path("wiki");
  const std::string marker = chain.path(600) + " >\tWelcome\n";

  bool changed = false;
  std::string window;  // what may hold the marker
  StreamCheck tail([](std::string&) { return false; });
  auto change = [&] {
    int top = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    need(top >= 0, "open " + tree.root());
    int above = openLevel(wiki, 299);
    need(renameat(above, "x", top, "Elsewhere") == 0, "move level 300");
    close(above);
    above = openLevel(wiki, 199);
    need(renameat(above, "x", top, "Parked") == 0, "move level 200");
    int fresh = makeAndOpen(above, "x");
    addHypha(fresh);
    writeAt(fresh, "z", "");
    close(fresh);
    close(above);
    close(top);
    changed = true;
  };
  Command command = tool(tree.root());
  command.openFiles = 64;
  command.pipeBytes = 64 * 1024;
  Outcome run = runCommand(command, [&](std::string_view chunk) {
    tail.feed(chunk);
    if (!changed) {
      window.append(chunk);
      if (window.find(marker) != std::string::npos) {
        change();
      } else if (window.size() > marker.size()) {
        window.erase(0, window.size() - marker.size());
      }
    }
    return true;
  });
  ASSERT_TRUE(changed) << "the output never showed level 600";
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");

  // The walk ends with the root, then lists what it found: the hyphae that
  // nothing changed around, in their order, among those.
  const std::string& end = tail.tail();
  const std::string rootDone =
      "wiki >\t looked at everything\nwiki >\t mm.json and 0/ not found, "
      "return\n";
  size_t at = end.rfind(rootDone);
  ASSERT_NE(at, std::string::npos) << "the root's last lines are missing";
  std::string listing = end.substr(at + rootDone.size());
  ChainTrace trace(chain);
  size_t from = 0;
  for (size_t level : {1000, 800, 150}) {
    const std::string block = "flexing hard\n" + trace.text(level) + "\n";
    size_t found = listing.find(block, from);
    EXPECT_NE(found, std::string::npos)
        << "the hypha at level " << level << " is not listed in its place";
    if (found != std::string::npos) from = found + block.size();
  }
  for (size_t block = 0; block < listing.size();) {
    ASSERT_TRUE(listing.compare(block, 19, "flexing hard\nDevav ") == 0)
        << "not a listing: " << visible(listing.substr(block, 200));
    size_t next = listing.find("\t}\n\n", block);
    ASSERT_NE(next, std::string::npos);
    block = next + 4;
  }
}

// Every entry below `shown` with its status (no access times), the contents
// of regular files and the targets of links, in name order.
void manifestAt(int dirFd, const std::string& shown, std::string& out) {
  int listFd = dup(dirFd);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  need(listing != nullptr, "list " + shown);
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = shown + "/" + name;
    struct stat s;
    need(fstatat(dirFd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0,
         "stat " + path);
    out += path + " mode " + std::to_string(s.st_mode) + " owner " +
           std::to_string(s.st_uid) + ":" + std::to_string(s.st_gid) +
           " links " + std::to_string(s.st_nlink) + " inode " +
           std::to_string(s.st_ino) + " size " + std::to_string(s.st_size) +
           " modified " + std::to_string(s.st_mtim.tv_sec) + "." +
           std::to_string(s.st_mtim.tv_nsec) + " changed " +
           std::to_string(s.st_ctim.tv_sec) + "." +
           std::to_string(s.st_ctim.tv_nsec);
    if (S_ISREG(s.st_mode)) {
      int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      need(fd >= 0, "open " + path);
      std::string content(s.st_size, '\0');
      need(read(fd, content.data(), content.size()) ==
               static_cast<ssize_t>(content.size()),
           "read " + path);
      close(fd);
      out += " content \"" + visible(content) + "\"";
    } else if (S_ISLNK(s.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(dirFd, name.c_str(), target, sizeof target);
      need(n >= 0, "readlink " + path);
      out += " target \"" + std::string(target, n) + "\"";
    }
    out += "\n";
    if (S_ISDIR(s.st_mode)) {
      int fd = openat(dirFd, name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      need(fd >= 0, "open " + path);
      manifestAt(fd, path, out);
      close(fd);
    }
  }
}

// The lines of `after` that are not in `before`, and the other way round.
std::string changedLines(const std::string& before, const std::string& after) {
  auto lines = [](const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  const std::multiset<std::string> was = lines(before), is = lines(after);
  std::vector<std::string> gone, added;
  std::set_difference(was.begin(), was.end(), is.begin(), is.end(),
                      std::back_inserter(gone));
  std::set_difference(is.begin(), is.end(), was.begin(), was.end(),
                      std::back_inserter(added));
  std::string changes;
  for (const std::string& line : gone) changes += "before: " + line + "\n";
  for (const std::string& line : added) changes += "after:  " + line + "\n";
  return changes;
}

std::string manifest(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  need(fd >= 0, "open " + root);
  std::string out;
  manifestAt(fd, ".", out);
  close(fd);
  return out;
}

TEST(ChangingTreeTest, ScanChangesNothing) {
  DeepTree tree;
  buildOddFiles(tree);
  Chain chain;
  for (size_t level = 1; level <= 30; level++) {
    chain.names.push_back(std::string(200, 'a' + level % 26));
  }
  chain.hyphae = {10, 30};
  buildChain(tree.root() + "/wiki", chain);  // below wiki/wiki
  tree.link("..", "wiki/Up/parent");
  tree.link("nowhere", "wiki/Up/dangling");
  tree.file("wiki/Closed/mm.json", "{}");
  textRevision(tree, "wiki/Closed/0");
  tree.file("wiki/Locked/mm.json", "{}");
  textRevision(tree, "wiki/Locked/0");
  tree.file("wiki/Locked/0/b", "");
  need(chmod(tree.path("wiki/Closed/mm.json").c_str(), 0) == 0, "chmod");
  need(chmod(tree.path("wiki/Closed/0").c_str(), 0) == 0, "chmod");
  need(chmod(tree.path("wiki/Locked").c_str(), 0444) == 0, "chmod");

  const std::string before = manifest(tree.root());
  Outcome run = runCommand(tool(tree.root()));
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(changedLines(before, manifest(tree.root())), "");
}

// ---------------------------------------------------------------------------
// Permissions of an ordinary user

// The command line that runs a program as nobody, or "" with the reason.
std::vector<std::string> asNobody(std::string& why) {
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
void openUp(const std::string& root) {
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
}

void buildPermissionTree(const TempTree& tree) {
  textHypha(tree, "wiki/Closed");
  textHypha(tree, "wiki/Locked");
  textHypha(tree, "wiki/Locked/Inner");
  textHypha(tree, "wiki/NoSearch");
  textHypha(tree, "wiki/NoSearch/Inner");
  textHypha(tree, "wiki/Open");
  textHypha(tree, "wiki/Rev");
  textRevision(tree, "wiki/Rev/1");
  textRevision(tree, "wiki/Rev/2");
  openUp(tree.root());
  need(chmod(tree.root().c_str(), 0755) == 0, "chmod");
  const std::pair<const char*, mode_t> modes[] = {
      {"wiki/Closed/mm.json", 0}, {"wiki/Locked", 0},
      {"wiki/NoSearch", 0444},    {"wiki/Rev/0", 0},
      {"wiki/Rev/2/m.json", 0},
  };
  for (auto [path, mode] : modes) {
    need(chmod(tree.path(path).c_str(), mode) == 0,
         std::string("chmod ") + path);
  }
}

std::string revisionOne(const std::string& r, const std::string& id) {
  return r + " >\t Checking for being a revision\n" + r +
         " >\t Found m.json\n" + r + " >\t Found t.txt\n" + r +
         " >\t Revision file structure OK\n" + r + " >\t Unmarshaling " + r +
         "/m.json\n" + r + " >\t Revision " + id +
         " created at 0 {\n\tname: \n\ttextPath: " + r +
         "/t.txt\n\tmarkup: \n\tbinaryPath: \n"
         "\tmimeType: application/x-hypha\n\ttags: []\n"
         "\trevisionAuthor: \n\trevisionComment: \n}\n";
}

std::string permissionOutput() {
  const std::string open = devavText("Open"), rev = devavText("Rev");
  return "wiki >\tWelcome\n" + revisionZeroUpToDocument("Closed") +
         "wiki/Closed >\tError: open wiki/Closed/mm.json: Permission denied\n"
         "[]\n"
         "wiki >\t Locked matched h, r: true false\n"
         "wiki >\tGoing deeper to Locked\n"
         "wiki/Locked >\tWelcome\n"
         "[]\n"
         "wiki >\t NoSearch matched h, r: true false\n"
         "wiki >\tGoing deeper to NoSearch\n"
         "wiki/NoSearch >\tWelcome\n"
         "[]\n" +
         revisionZeroUpToDocument("Open") +
         "\tDevav /Open found!\n"
         "wiki/Open >\t " +
         open + "\n[" + open + "]\n[" + open +
         "]\n"
         "wiki >\t Rev matched h, r: true false\n"
         "wiki >\tGoing deeper to Rev\n"
         "wiki/Rev >\tWelcome\n"
         "wiki/Rev >\t 0 matched h, r: false true\n"
         "wiki/Rev >\tFound 0 revision\n"
         "wiki/Rev >\t 1 matched h, r: false true\n"
         "wiki/Rev >\tFound 1 revision\n"
         "wiki/Rev >\t 2 matched h, r: false true\n"
         "wiki/Rev >\tFound 2 revision\n"
         "wiki/Rev >\t mm.json matched h, r: true false\n"
         "wiki/Rev >\tFound mm.json\n"
         "wiki/Rev >\t looked at everything\n"
         "wiki/Rev >\t mm.json and 0/ found\n"
         "wiki/Rev >\t Suspecting these to be revisions: [0 1 2]\n"
         "wiki/Rev/0 >\t Checking for being a revision\n" +
         revisionOne("wiki/Rev/1", "1") +
         "wiki/Rev >\t Confirmed revision 1\n"
         "wiki/Rev/2 >\t Checking for being a revision\n"
         "wiki/Rev/2 >\t Found m.json\n"
         "wiki/Rev/2 >\t Found t.txt\n"
         "wiki/Rev/2 >\t Revision file structure OK\n"
         "wiki/Rev/2 >\t Unmarshaling wiki/Rev/2/m.json\n"
         "wiki/Rev/2 >\tError: open wiki/Rev/2/m.json: Permission denied\n"
         "wiki/Rev >\t Unmarshaling wiki/Rev/mm.json\n"
         "\tDevav /Rev found!\n"
         "wiki/Rev >\t " +
         rev + "\n[" + rev + "]\n[" + open + " " + rev +
         "]\n"
         "wiki >\t looked at everything\n"
         "wiki >\t mm.json and 0/ not found, return\n"
         "flexing hard\n" +
         open + "\nflexing hard\n" + rev + "\n";
}

TEST(PermissionTest, UnreadableEntriesAsAnOrdinaryUser) {
  std::string why;
  std::vector<std::string> nobody = asNobody(why);
  if (nobody.empty()) GTEST_SKIP() << why;
  TempTree tree;
  buildPermissionTree(tree);

  // The tool must be executable by nobody: where it was built, or else a
  // copy in the (reachable) temporary folder.
  std::string binary = HYPHAE_BINARY;
  auto probe = [&](const std::string& path) {
    Command command;
    command.argv = nobody;
    command.argv.push_back(path);
    command.cwd = tree.root();
    return runCommand(command);
  };
  Outcome probed = probe(binary);
  if (!probed.exitedWith(2)) {
    const std::string copy = tree.path("hyphae");
    std::error_code e;
    std::filesystem::copy_file(binary, copy, e);
    chmod(copy.c_str(), 0755);
    Outcome copied = probe(copy);
    if (!copied.exitedWith(2)) {
      GTEST_SKIP() << "nobody cannot run the tool: " << probed.describe()
                   << "; nor a copy of it: " << copied.describe();
    }
    binary = copy;
  }

  Command command;
  command.argv = nobody;
  command.argv.push_back(binary);
  command.argv.push_back("wiki");
  command.cwd = tree.root();
  std::string out;
  Outcome run = runCollecting(command, out);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(out, permissionOutput());
}

}  // namespace
