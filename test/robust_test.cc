// Runs the built tool on hostile content trees: any depth, directories
// mounted inside themselves, odd files where documents are expected, output
// that fails, trees that change during the scan and an ordinary user's
// permissions.
//
// Every run is bounded by the runner (test_child.h); the runs on large trees
// set larger bounds of their own. Large outputs are checked as they stream
// through a pipe.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/mount.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/test_child.h"
#include "test/test_support.h"
#include "test/test_trace.h"
#include "test/test_tree.h"

namespace {

// The bounds of a run on a chain thousands of levels deep, whose output is
// checked as it streams (10,000 levels write 1.1 GB): a fault still ends it
// at the first byte that differs.
constexpr std::chrono::seconds kLargeTimeout(120);
constexpr uint64_t kLargeOutput = uint64_t{2} << 30;
constexpr size_t kOutputBuffer = 256 * 1024;  // the tool's output buffer

// Runs the tool on the tree "wiki" in `cwd`.
ChildRun runOn(const std::string& cwd, const ChildOptions& options = {}) {
  return runTool({"hyphae", "wiki"}, cwd, options);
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

// Finds strings in a stream without holding it: where each first begins.
class StreamSearch {
 public:
  explicit StreamSearch(std::vector<std::string> needles)
      : needles_(std::move(needles)), offsets_(needles_.size(), kNotFound) {
    for (const std::string& needle : needles_) {
      keep_ = std::max(keep_, needle.size());
    }
  }

  void feed(std::string_view chunk) {
    window_.append(chunk);
    for (size_t i = 0; i < needles_.size(); i++) {
      if (offsets_[i] != kNotFound) continue;
      size_t at = window_.find(needles_[i]);
      if (at != std::string::npos) offsets_[i] = start_ + at;
    }
    // What may still hold the beginning of a string not found yet.
    if (window_.size() >= keep_) {
      const size_t drop = window_.size() - keep_ + 1;
      window_.erase(0, drop);
      start_ += drop;
    }
  }

  bool found(size_t i) const { return offsets_[i] != kNotFound; }
  uint64_t offset(size_t i) const { return offsets_[i]; }

 private:
  static constexpr uint64_t kNotFound = UINT64_MAX;

  std::vector<std::string> needles_;
  std::vector<uint64_t> offsets_;
  size_t keep_ = 1;
  std::string window_;
  uint64_t start_ = 0;  // the offset of the window in the stream
};

// ---------------------------------------------------------------------------
// Chains of directories and their exact trace

// wiki/N1/N2/.../Nn: level k (1 to n) is named names[k - 1]; the levels in
// `hyphae` are hypha directories (built by textHypha); with `loopAtBottom`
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

void buildChain(const FixtureDir& base, const Chain& chain) {
  FixtureDir level = base.dir("wiki");
  if (chain.fileAtEveryLevel) level.file("z", "");
  for (size_t k = 1; k <= chain.levels(); k++) {
    level = level.dir(chain.names[k - 1]);
    if (chain.hyphae.count(k)) level.textHypha();
    if (chain.fileAtEveryLevel) level.file("z", "");
  }
  if (chain.loopAtBottom) level.dir("loop");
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
    return hyphaText(name(level), path(level), name(level - 1));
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
    out += textRevisionTrace(r, "0");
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

// Scans the chain with 64 descriptors (and a 1 MB stack when `smallStack`;
// with openat2 failing with `denyOpenat2` when that is not 0), checking the
// whole trace as it streams; returns the check for more.
StreamCheck scanChain(const TempTree& tree, ChainTrace& trace, bool smallStack,
                      int denyOpenat2 = 0) {
  StreamCheck check = checkChain(trace);
  ChildOptions options;
  if (smallStack) options.stackBytes = 1 << 20;
  options.openFiles = 64;
  options.denyOpenat2 = denyOpenat2;
  options.timeout = kLargeTimeout;
  options.outputBytes = kLargeOutput;
  options.onOutput = [&](std::string_view chunk) { return check.feed(chunk); };
  ChildRun run = runOn(tree.root(), options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(check.verdict(), "");
  return check;
}

TEST(DepthTest, TenThousandNestedDirectoriesInASmallStack) {
  constexpr size_t kLevels = 10000;
  TempTree tree;
  Chain chain;
  chain.names.assign(kLevels, "d");
  chain.hyphae = {kLevels};
  buildChain(tree, chain);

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
  // way down and opens them again on the way up. Without openat2 the walk
  // cannot tell a mount point, so it reads and compares the identity of
  // every directory it opens again.
  constexpr size_t kLevels = 1000;
  TempTree tree;
  Chain chain;
  chain.names.assign(kLevels, "d");
  chain.hyphae = {1, kLevels / 2, kLevels};
  chain.fileAtEveryLevel = true;
  buildChain(tree, chain);

  for (int denyOpenat2 : {0, ENOSYS}) {
    SCOPED_TRACE(denyOpenat2 ? "openat2 failing with ENOSYS" : "openat2");
    ChainTrace trace(chain);
    scanChain(tree, trace, true, denyOpenat2);
  }
}

TEST(DepthTest, PathsLongerThanPathMax) {
  TempTree tree;
  Chain chain;
  for (size_t level = 1; level <= 30; level++) {
    chain.names.push_back(std::string(200, 'a' + level % 26));
  }
  chain.hyphae = {10, 30};
  ASSERT_GT(chain.path(30).size(), static_cast<size_t>(PATH_MAX));
  ASSERT_LT(chain.path(10).size(), static_cast<size_t>(PATH_MAX));
  buildChain(tree, chain);

  ChainTrace trace(chain);
  StreamCheck check = scanChain(tree, trace, false);
  const std::string listing = "flexing hard\n" + trace.text(30) +
                              "\nflexing hard\n" + trace.text(10) + "\n";
  EXPECT_TRUE(check.tail().ends_with(listing))
      << "expected both hyphae, the bottom one first, with full paths";
}

// ---------------------------------------------------------------------------
// Descriptor limits

// Whatever the process's limit on open descriptors, from 6 up, and however
// many it inherited open, the output and exit status are those of a run
// without a limit: nothing is lost, nothing is named as unlisted.
TEST(DescriptorLimitTest, EveryLimitFromSixUpGivesTheUnlimitedRun) {
  struct Limit {
    rlim_t openFiles;
    int inherited;
  };
  const Limit limits[] = {{6, 0},  {7, 0},  {8, 0},  {11, 0},
                          {16, 0}, {16, 9}, {37, 0}, {64, 20}};
  for (const LimitShape& shape : kLimitShapes) {
    SCOPED_TRACE(shape.name);
    TempTree tree;
    shape.build(tree.dir("wiki"));
    ChildOptions unlimited;
    unlimited.timeout = kLargeTimeout;
    const ChildRun whole = runOn(tree.root(), unlimited);
    ASSERT_TRUE(whole.exitedWith(0)) << whole.describe();
    ASSERT_EQ(whole.err, "");
    ASSERT_PRED_FORMAT2(sameOutput, whole.out,
                        FixtureTrace(tree.root(), "wiki").out());
    for (const Limit& limit : limits) {
      SCOPED_TRACE("ulimit -n " + std::to_string(limit.openFiles) + " with " +
                   std::to_string(limit.inherited) + " more inherited open");
      ChildOptions options = unlimited;
      options.openFiles = limit.openFiles;
      options.extraDescriptors = limit.inherited;
      const ChildRun run = runOn(tree.root(), options);
      EXPECT_TRUE(run.exitedWith(0)) << run.describe();
      EXPECT_EQ(run.err, "");
      EXPECT_SAME_OUTPUT(run.out, whole.out);
    }
  }
}

// Below the least the walk needs, every directory it cannot open is named
// and the run fails: a hypha is never left out silently.
TEST(DescriptorLimitTest, TooFewDescriptorsAreSaid) {
  // The sanitizers' runtime needs descriptors of its own to check a call,
  // and finds none here; the walk's part is checked in process as well.
  if (kAddressSanitizer)
    GTEST_SKIP() << "no descriptor left for the sanitizers";
  TempTree tree;
  tree.textHypha("wiki/A");
  ChildOptions options;
  options.openFiles = 4;  // standard input, output, error and the root
  const ChildRun run = runOn(tree.root(), options);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err, "hyphae: cannot list wiki/A: Too many open files\n");
  EXPECT_EQ(run.out.find("flexing hard"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Directories mounted inside themselves

// Runs the tool in a private mount namespace where `source` is mounted on
// the chain's "loop". Skips when the machine refuses the mount.
void runWithLoop(const Chain& chain, const std::string& source) {
  const std::string unshare = findProgram("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  TempTree tree;
  buildChain(tree, chain);
  const std::string target = chain.path(chain.levels()) + "/loop";
  const std::vector<std::string> privateNamespace = {
      unshare, "-m", "--propagation", "private", "sh", "-c"};
  ChildOptions options;
  options.cwd = tree.root();
  std::vector<std::string> probe = privateNamespace;
  probe.insert(probe.end(), {"mount --bind \"$0\" \"$1\"", source, target});
  ChildRun probed = runChild(probe, options);
  if (!probed.exitedWith(0)) {
    GTEST_SKIP() << "cannot mount a directory inside itself here (unshare -m "
                    "and mount --bind): "
                 << probed.describe();
  }

  ChainTrace trace(chain);
  StreamCheck check = checkChain(trace);
  std::vector<std::string> command = privateNamespace;
  // Status 99: the mount failed or did not make the loop.
  command.insert(
      command.end(),
      {"mount --bind \"$0\" \"$1\" && "
       "[ \"$(stat -c %d:%i \"$0\")\" = \"$(stat -c %d:%i \"$1\")\" ] || "
       "exit 99; exec \"$2\" wiki",
       source, target, HYPHAE_BINARY});
  options.openFiles = 64;
  options.onOutput = [&](std::string_view chunk) { return check.feed(chunk); };
  ChildRun run = runChild(command, options);
  // The loop is not entered, and the scan says it could not list it.
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err, "hyphae: cannot list " + target + ": directory loop\n");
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

void buildOddFiles(const TempTree& tree) {
  // A FIFO as the hypha's document.
  tree.textRevision("wiki/Fifo/0");
  tree.fifo("wiki/Fifo/mm.json");
  // A link to an endless device as the hypha's document.
  tree.textRevision("wiki/Link/0");
  tree.link("/dev/zero", "wiki/Link/mm.json");
  // Revisions: a link to a device as "m.json"; FIFOs for all three files;
  // FIFOs for "t.txt" and "b", which only count by presence.
  tree.file("wiki/Pipes/mm.json", "{}");
  tree.file("wiki/Pipes/0/t.txt", "");
  tree.link("/dev/null", "wiki/Pipes/0/m.json");
  tree.dir("wiki/Pipes/1");
  for (const char* name : {"m.json", "t.txt", "b"}) {
    tree.fifo(std::string("wiki/Pipes/1/") + name);
  }
  tree.file("wiki/Pipes/2/m.json", "{}");
  tree.fifo("wiki/Pipes/2/t.txt");
  tree.fifo("wiki/Pipes/2/b");
  // A socket as the hypha's document.
  tree.textRevision("wiki/Sock/0");
  tree.socket("wiki/Sock/mm.json");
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
  const std::string d = "wiki/" + n;
  return "wiki >\t " + n + " matched h, r: true false\n" +
         "wiki >\tGoing deeper to " + n + "\n" + d + " >\tWelcome\n" + d +
         " >\t 0 matched h, r: false true\n" + d + " >\tFound 0 revision\n" +
         d + " >\t mm.json matched h, r: true false\n" + d +
         " >\tFound mm.json\n" + d + " >\t looked at everything\n" + d +
         " >\t mm.json and 0/ found\n" + d +
         " >\t Suspecting these to be revisions: [0]\n" +
         textRevisionTrace(d + "/0", "0") + d + " >\t Confirmed revision 0\n" +
         d + " >\t Unmarshaling " + d + "/mm.json\n";
}

// The text form of the top-level hypha wiki/N.
std::string devavText(const std::string& n) {
  return hyphaText("/" + n, "wiki/" + n, "");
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
  ChildOptions options;
  options.memoryBytes = size_t{1} << 30;  // reading /dev/zero would pass it
  ChildRun run = runOn(tree.root(), options);
  std::string out = run.out;
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  // Opening a socket fails with the system's own message.
  const std::string socketLine = "wiki/Sock >\tError: open wiki/Sock/mm.json: ";
  size_t at = out.find(socketLine);
  ASSERT_NE(at, std::string::npos) << visible(out.substr(0, 2000));
  at += socketLine.size();
  size_t end = out.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_GT(end, at) << "no message after \"" << visible(socketLine) << "\"";
  out.replace(at, end - at, kSocketMessage);
  EXPECT_SAME_OUTPUT(out, oddFilesOutput());
}

// ---------------------------------------------------------------------------
// Failing output

// A name made of `first` and two more letters, the i-th of its kind.
std::string lettered(char first, size_t i) {
  return {first, static_cast<char>('a' + i / 26 % 26),
          static_cast<char>('a' + i % 26)};
}

// wiki/Gxx/Sxx/Hxx, groups × sections × hyphae in all; then wiki/zzz, the last
// directory of the walk, with one more.
void buildHyphae(const TempTree& tree, size_t groups, size_t sections,
                 size_t hyphae) {
  const FixtureDir wiki = tree.dir("wiki");
  for (size_t g = 0; g < groups; g++) {
    const FixtureDir group = wiki.dir(lettered('G', g));
    for (size_t s = 0; s < sections; s++) {
      const FixtureDir section = group.dir(lettered('S', s));
      for (size_t p = 0; p < hyphae; p++) section.textHypha(lettered('H', p));
    }
  }
  wiki.textHypha("zzz/Page");
}

// The first `keep` bytes of the tool's whole output, and its size.
std::string outputPrefix(const std::string& cwd, size_t keep, size_t& size) {
  std::string prefix;
  size = 0;
  ChildOptions options;
  options.onOutput = [&](std::string_view chunk) {
    size += chunk.size();
    if (prefix.size() < keep) {
      prefix.append(chunk.substr(0, keep - prefix.size()));
    }
    return true;
  };
  ChildRun run = runOn(cwd, options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  return prefix;
}

TEST(OutputTest, FullDeviceOnALargeTreeGivesOneMessage) {
  TempTree tree;
  buildHyphae(tree, 8, 10, 10);
  size_t size = 0;
  outputPrefix(tree.root(), 0, size);
  ASSERT_GT(size, 4 * kOutputBuffer) << "the tree is too small for the test";

  ChildOptions options;
  options.outPath = "/dev/full";
  ChildRun run = runOn(tree.root(), options);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err, "hyphae: write error: No space left on device\n");
}

TEST(OutputTest, WriteFailingPartWayStopsAfterWhatWasWritten) {
  // Writes beyond the file size limit fail (SIGXFSZ ignored): everything
  // before the limit is written exactly once, then one message.
  TempTree tree;
  buildHyphae(tree, 8, 10, 10);
  constexpr size_t kLimit = 3 * kOutputBuffer + 12345;
  size_t size = 0;
  const std::string prefix = outputPrefix(tree.root(), kLimit, size);
  ASSERT_GT(size, kLimit + kOutputBuffer);

  TempTree capture;
  ChildOptions options;
  options.outPath = capture.path("out");
  options.fileBytes = kLimit;
  ChildRun run = runOn(tree.root(), options);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err, "hyphae: write error: File too large\n");
  const std::string written = readWholeFile(options.outPath);
  EXPECT_EQ(written.size(), kLimit);
  EXPECT_TRUE(written == prefix) << "what was written is not the output's "
                                    "beginning";
}

TEST(OutputTest, NonBlockingOutputLosesNothing) {
  // Standard output left non-blocking: a flush of the tool's buffer is
  // larger than the pipe of 64 KB, so writes are cut short and meet a full
  // pipe.
  TempTree tree;
  buildHyphae(tree, 8, 10, 10);
  const ChildRun blocking = runOn(tree.root());
  ASSERT_TRUE(blocking.exitedWith(0)) << blocking.describe();
  ASSERT_GT(blocking.out.size(), 4 * kOutputBuffer);

  ChildOptions options;
  options.pipeBytes = 64 * 1024;
  options.nonBlockingPipe = true;
  ChildRun run = runOn(tree.root(), options);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.size(), blocking.out.size());
  EXPECT_TRUE(run.out == blocking.out)
      << "the output differs from a blocking run's";
}

TEST(OutputTest, ClosedPipeEndsTheScanBySigpipe) {
  TempTree tree;
  buildHyphae(tree, 30, 10, 10);  // 3,001 hyphae
  // Opening anything in the last directory of the walk shows on this
  // watch. The directory itself may be opened ahead of the walk.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) GTEST_SKIP() << "inotify refused: " << std::strerror(errno);
  if (inotify_add_watch(watch, tree.path("wiki/zzz").c_str(), IN_OPEN) < 0) {
    close(watch);
    GTEST_SKIP() << "inotify watch refused: " << std::strerror(errno);
  }
  auto opened = [&] {
    alignas(inotify_event) char events[4096];
    bool any = false;
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0) any = true;  // an entry of it, not itself
        at += sizeof(inotify_event) + event->len;
      }
    }
    return any;
  };
  opened();
  // A whole scan opens it: the watch works.
  ChildRun whole = runOn(tree.root());
  ASSERT_TRUE(whole.exitedWith(0)) << whole.describe();
  ASSERT_TRUE(opened()) << "the watch did not see a whole scan";

  // As `hyphae wiki | head -n 1`: the reader goes after the first line.
  ChildOptions options;
  options.pipeBytes = 64 * 1024;
  std::string first;
  options.onOutput = [&](std::string_view chunk) {
    first.append(chunk);
    return first.find('\n') == std::string::npos;
  };
  ChildRun run = runOn(tree.root(), options);
  EXPECT_EQ(run.signal, SIGPIPE) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(first.starts_with("wiki >\tWelcome\n"))
      << visible(first.substr(0, 200));
  EXPECT_FALSE(opened()) << "the scan went on after the reader had gone";
  close(watch);
}

// ---------------------------------------------------------------------------
// Trees that change during the scan, and a scan that changes nothing

constexpr size_t kGroups = 39, kHyphae = 50, kDeep = 50;

// A hypha with a text revision "0" and a revision "1" with content.
void makeHypha(const FixtureDir& hypha) {
  hypha.file("mm.json", R"({"ChildrenNames": ["x"]})");
  hypha.textRevision("0");
  hypha.file("1/m.json", R"({"mimeType": "image/png"})");
  hypha.file("1/t.txt", "text");
  hypha.file("1/b", "png");
}

std::string deepPath(const std::string& wiki, size_t level) {
  std::string path = wiki + "/Deep";
  for (size_t k = 0; k < level; k++) path += "/x";
  return path;
}

// 1,950 hyphae in 39 groups, and a chain of 50 hyphae below wiki/Deep: deeper
// than the walk keeps directories open.
void buildChangingTree(const TempTree& tree) {
  for (size_t g = 0; g < kGroups; g++) {
    for (size_t p = 0; p < kHyphae; p++) {
      makeHypha(tree.dir("wiki/" + lettered('G', g) + "/" + lettered('H', p)));
    }
  }
  for (size_t level = 1; level <= kDeep; level++) {
    makeHypha(tree.dir(deepPath("wiki", level)));
  }
}

// Changes the tree over and over, each change undone right after; counts
// the changes in `done`. Runs until killed; a change that fails is left as
// it is.
[[noreturn]] void churn(const std::string& wiki, std::atomic<uint64_t>* done) {
  namespace fs = std::filesystem;
  std::minstd_rand pick(7);
  std::error_code e;
  const std::string bottom = deepPath(wiki, kDeep);
  for (uint64_t i = 0;; i++) {
    const std::string group = wiki + "/" + lettered('G', pick() % kGroups);
    const std::string hypha = group + "/" + lettered('H', pick() % kHyphae);
    try {
      switch (i % 6) {
        case 0:  // a hypha removed and made again
          fs::remove_all(hypha, e);
          makeHypha(FixtureDir(AT_FDCWD, hypha));
          break;
        case 1:  // a group moved away and back
          fs::rename(group, wiki + "/Moving", e);
          fs::rename(wiki + "/Moving", group, e);
          break;
        case 2:  // the document replaced by a directory, and back
          fs::remove(hypha + "/mm.json", e);
          fs::create_directory(hypha + "/mm.json", e);
          fs::remove(hypha + "/mm.json", e);
          FixtureDir(AT_FDCWD, hypha).file("mm.json", "{}");
          break;
        case 3: {  // the middle of the deep chain moved away and back
          const std::string middle = deepPath(wiki, 1 + pick() % (kDeep - 1));
          fs::rename(middle, wiki + "/Parked", e);
          fs::rename(wiki + "/Parked", middle, e);
          break;
        }
        case 4:  // a revision replaced by a file, and back
          fs::remove_all(hypha + "/0", e);
          FixtureDir(AT_FDCWD, hypha).file("0", "");
          fs::remove(hypha + "/0", e);
          FixtureDir(AT_FDCWD, hypha).textRevision("0");
          break;
        case 5:  // a hypha moved to the bottom of the deep chain, and back
          fs::rename(hypha, bottom + "/Moved", e);
          fs::rename(bottom + "/Moved", hypha, e);
          break;
      }
    } catch (const std::exception&) {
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

// The names (as "/Gab/Hcd") of every hypha the changing tree holds at some
// moment: in a group, or in one moved away; on the deep chain, or on its
// part moved away; or moved to the bottom of either.
const std::set<std::string>& changingTreeHyphae() {
  static const std::set<std::string> hyphae = [] {
    std::set<std::string> hyphae;
    for (size_t p = 0; p < kHyphae; p++) {
      for (size_t g = 0; g < kGroups; g++) {
        // Appended piece by piece: GCC 12 warns wrongly of "/" + string.
        std::string hypha = "/";
        hypha += lettered('G', g);
        hypha += '/';
        hypha += lettered('H', p);
        hyphae.insert(hypha);
      }
      hyphae.insert("/Moving/" + lettered('H', p));
    }
    // Level k of the chain is /Deep/x.../x with k "x"; the middle moved
    // away from level m (1 to kDeep - 1) on is /Parked, with kDeep - m
    // levels below it.
    for (size_t k = 1; k <= kDeep; k++) hyphae.insert(deepPath("", k));
    hyphae.insert(deepPath("", kDeep) + "/Moved");
    for (size_t m = 1; m < kDeep; m++) {
      std::string level = "/Parked";
      for (size_t k = m; k < kDeep; k++) {
        hyphae.insert(level);
        level += "/x";
      }
      hyphae.insert(level);
      hyphae.insert(level + "/Moved");
    }
    return hyphae;
  }();
  return hyphae;
}

// The text form of the changing tree's hypha `name`, whose mm.json names
// its child "x", or names none once it has been replaced.
std::string changingHyphaText(const std::string& name, bool childNamed) {
  const std::string parent = name.substr(0, name.rfind('/'));
  return "Devav " + name + " {\n\tpath wiki" + name +
         "\n\tcreated at 0\n\tchild of " + parent + "\n\tfather of [" +
         (childNamed ? "x" : "") + "]\n\t}\n";
}

// "" when `out` is a whole trace of the changing tree: from the root's
// Welcome to the end of the listing after the root's last lines, and the
// listing is what the root gathered, each hypha one the tree held, once.
std::string changingTreeTraceFault(const std::string& out) {
  if (!out.starts_with("wiki >\tWelcome\n")) {
    return "does not begin with the root's Welcome: \"" +
           visible(out.substr(0, 200)) + "\"";
  }
  const std::string rootDone =
      "\nwiki >\t looked at everything\nwiki >\t mm.json and 0/ not found, "
      "return\n";
  const size_t done = out.rfind(rootDone);
  if (done == std::string::npos) return "the root's last lines are missing";
  std::vector<std::string> hyphae;
  std::set<std::string> seen;
  const size_t listingStart = done + rootDone.size();
  for (size_t at = listingStart; at < out.size();) {
    const std::string head = "flexing hard\nDevav ";
    if (out.compare(at, head.size(), head) != 0) {
      return "not a listing at byte " + std::to_string(at) + ": \"" +
             visible(out.substr(at, 200)) + "\"";
    }
    const size_t textStart = at + head.size() - std::strlen("Devav ");
    const size_t brace = out.find(" {\n", at + head.size());
    if (brace == std::string::npos) return "a listed hypha is cut short";
    const std::string name =
        out.substr(at + head.size(), brace - at - head.size());
    if (!changingTreeHyphae().count(name)) {
      return "the tree never held the listed hypha " + visible(name);
    }
    if (!seen.insert(name).second) return "listed twice: " + visible(name);
    std::string text = changingHyphaText(name, true);
    if (out.compare(textStart, text.size() + 1, text + "\n") != 0) {
      text = changingHyphaText(name, false);
    }
    if (out.compare(textStart, text.size() + 1, text + "\n") != 0) {
      return "not the text of " + name + ": \"" +
             visible(out.substr(textStart, 200)) + "\"";
    }
    hyphae.push_back(text);
    at = textStart + text.size() + 1;
  }
  if (hyphae.empty()) return "no hypha is listed";
  std::string gathered = "[";
  for (size_t i = 0; i < hyphae.size(); i++) {
    gathered += (i ? " " : "") + hyphae[i];
  }
  gathered += "]";
  if (done < gathered.size() ||
      out.compare(done - gathered.size(), gathered.size(), gathered) != 0) {
    return "the listing is not what the root gathered last";
  }
  return "";
}

TEST(ChangingTreeTest, FiftyScansWhileTheTreeChanges) {
  // Where the changes meet the walk is left to chance here; the next test
  // makes one such meeting certain.
  TempTree tree;
  buildChangingTree(tree);
  ChildOptions options;
  options.openFiles = 64;
  Churner churner(tree.path("wiki"));
  const uint64_t before = churner.done();
  std::string failure;
  for (int scan = 1; scan <= 50 && failure.empty(); scan++) {
    ChildRun run = runOn(tree.root(), options);
    // A directory removed between its listing and its opening, or made a
    // file there (mm.json and "0" are, for a moment), is named as one that
    // could not be listed, and only such a one.
    bool onlyVanished = !run.err.empty();
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      onlyVanished = onlyVanished && line.starts_with("hyphae: cannot list ") &&
                     (line.ends_with(": No such file or directory") ||
                      line.ends_with(": Not a directory"));
    }
    const bool sound =
        run.err.empty() ? run.exitedWith(0) : run.exitedWith(1) && onlyVanished;
    if (!sound) {
      failure = "scan " + std::to_string(scan) + ": " + run.describe();
    } else if (std::string fault = changingTreeTraceFault(run.out);
               !fault.empty()) {
      failure = "scan " + std::to_string(scan) + ": the trace " + fault;
    }
  }
  const uint64_t changes = churner.done() - before;
  EXPECT_EQ(failure, "");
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
  TempTree tree;
  Chain chain;
  chain.names.assign(1000, "x");
  chain.hyphae = {150, 200, 250, 800, 1000};
  chain.fileAtEveryLevel = true;
  buildChain(tree, chain);
  const std::string wiki = tree.path("wiki");
  const std::string marker = chain.path(600) + " >\tWelcome\n";

  // On the way back up: level 250 can only be reached by name through what
  // is now at level 200, another directory, and so can level 200 itself.
  const std::string p250 = chain.path(250), p200 = chain.path(200);
  const std::string unreachable =
      "\n" + p250 + " >\tError: open " + p250 +
      "/mm.json: directory changed during the scan\n";
  const std::string replaced = "\n" + p200 + " >\tError: open " + p200 +
                               "/mm.json: directory changed during the scan\n";
  StreamSearch search({marker, unreachable, replaced});

  bool changed = false;
  StreamCheck tail([](std::string&) { return false; });
  auto change = [&] {
    int top = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    need(top >= 0, "open " + tree.root());
    int above = openLevel(wiki, 299);
    need(renameat(above, "x", top, "Elsewhere") == 0, "move level 300");
    close(above);
    above = openLevel(wiki, 199);
    need(renameat(above, "x", top, "Parked") == 0, "move level 200");
    const FixtureDir fresh(above, "x");
    fresh.textHypha();
    fresh.file("z", "");
    close(above);
    close(top);
    changed = true;
  };
  ChildOptions options;
  options.openFiles = 64;
  options.pipeBytes = 64 * 1024;
  options.timeout = kLargeTimeout;
  options.outputBytes = kLargeOutput;
  options.onOutput = [&](std::string_view chunk) {
    tail.feed(chunk);
    search.feed(chunk);
    if (!changed && search.found(0)) change();
    return true;
  };
  ChildRun run = runOn(tree.root(), options);
  ASSERT_TRUE(changed) << "the output never showed level 600";
  // Their revisions cannot be listed either, and say why.
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err, "hyphae: cannot list " + p250 +
                         "/0: directory changed during the scan\n"
                         "hyphae: cannot list " +
                         p200 + "/0: directory changed during the scan\n");
  EXPECT_TRUE(search.found(1)) << "no line " << visible(unreachable);
  EXPECT_TRUE(search.found(2)) << "no line " << visible(replaced);
  EXPECT_LT(search.offset(1), search.offset(2))
      << "level 250 comes before level 200 on the way up";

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
// of regular files and the targets of links, in name order. What the user
// may not read or search is told as such: a scan by the same user could not
// change it either without changing the modes above it, which are told.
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
    const bool found =
        fstatat(dirFd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno == EACCES) {
      out += path + " not searchable\n";
      continue;
    }
    need(found, "stat " + path);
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
      if (fd < 0 && errno == EACCES) {
        out += " content unreadable\n";
        continue;
      }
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
      if (fd < 0 && errno == EACCES) {
        out += path + " unreadable\n";
        continue;
      }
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
  TempTree tree;
  buildOddFiles(tree);
  Chain chain;
  for (size_t level = 1; level <= 30; level++) {
    chain.names.push_back(std::string(200, 'a' + level % 26));
  }
  chain.hyphae = {10, 30};
  buildChain(tree.dir("wiki"), chain);  // below wiki/wiki
  tree.link("..", "wiki/Up/parent");
  tree.link("nowhere", "wiki/Up/dangling");
  tree.file("wiki/Closed/mm.json", "{}");
  tree.textRevision("wiki/Closed/0");
  tree.file("wiki/Locked/mm.json", "{}");
  tree.textRevision("wiki/Locked/0");
  tree.file("wiki/Locked/0/b", "");
  need(chmod(tree.path("wiki/Closed/mm.json").c_str(), 0) == 0, "chmod");
  need(chmod(tree.path("wiki/Closed/0").c_str(), 0) == 0, "chmod");
  need(chmod(tree.path("wiki/Locked").c_str(), 0444) == 0, "chmod");

  // Root reads what the modes forbid; an ordinary user cannot list these,
  // and the scan says so.
  std::string unlisted;
  for (const char* closed : {"wiki/Closed/0", "wiki/Locked"}) {
    if (faccessat(AT_FDCWD, tree.path(closed).c_str(), R_OK | X_OK,
                  AT_EACCESS) != 0) {
      unlisted += std::string("hyphae: cannot list ") + closed + ": " +
                  std::strerror(errno) + "\n";
    }
  }
  const std::string before = manifest(tree.root());
  ChildRun run = runOn(tree.root());
  EXPECT_TRUE(run.exitedWith(unlisted.empty() ? 0 : 1)) << run.describe();
  EXPECT_EQ(run.err, unlisted);
  EXPECT_EQ(changedLines(before, manifest(tree.root())), "");
}

// ---------------------------------------------------------------------------
// Permissions of an ordinary user

void buildPermissionTree(const TempTree& tree) {
  tree.textHypha("wiki/Closed");
  tree.textHypha("wiki/Locked");
  tree.textHypha("wiki/Locked/Inner");
  tree.textHypha("wiki/NoSearch");
  tree.textHypha("wiki/NoSearch/Inner");
  tree.textHypha("wiki/Open");
  tree.textHypha("wiki/Rev");
  tree.textRevision("wiki/Rev/1");
  tree.textRevision("wiki/Rev/2");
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
         textRevisionTrace("wiki/Rev/1", "1") +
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
  TempTree tree;
  buildPermissionTree(tree);
  std::string why;
  std::vector<std::string> command = toolAsNobody(tree, why);
  if (command.empty()) GTEST_SKIP() << why;
  ChildOptions options;
  options.cwd = tree.root();
  command.push_back("wiki");
  ChildRun run = runChild(command, options);
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.err,
            "hyphae: cannot list wiki/Locked: Permission denied\n"
            "hyphae: cannot list wiki/NoSearch: Permission denied\n"
            "hyphae: cannot list wiki/Rev/0: Permission denied\n");
  EXPECT_SAME_OUTPUT(run.out, permissionOutput());
}

// As an ordinary user, a scan checks that a listed directory can be
// searched by looking up its first entry in byte order. Gone between the
// listing and that lookup, the entry is left out and the next is looked up.
// strace holds the tool just after it listed wiki, while wiki/A goes.
TEST(PermissionTest, AFirstEntryGoneBeforeItsLookupIsLeftOut) {
  TempTree tree;
  tree.dir("wiki/A");
  tree.dir("wiki").textHypha("B");
  tree.file("strace.log", "");
  openUp(tree.root());
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
  // Written by nobody, who may have no way to it but the working directory.
  ASSERT_EQ(chmod(tree.path("strace.log").c_str(), 0666), 0);
  std::string why;
  std::vector<std::string> command = toolAsNobody(tree, why);
  if (command.empty()) GTEST_SKIP() << why;
  const std::string strace = findProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  // -P takes the path a descriptor's link in /proc shows: absolute.
  command.insert(command.end() - 1,
                 {strace, "-o", "strace.log", "-P", tree.path("wiki"), "-e",
                  "trace=getdents64", "-e",
                  "inject=getdents64:delay_exit=3000000:when=1"});
  if (kAddressSanitizer) {
    // The leak check cannot stop the threads of a traced process, and says
    // so on standard error.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    command.insert(command.end() - 1, {"-E", std::string("ASAN_OPTIONS=") +
                                                 (sanitizer ? sanitizer : "") +
                                                 ":detect_leaks=0"});
  }
  command.push_back("wiki");
  std::atomic<bool> ended = false;
  bool held = false;
  std::thread remover([&] {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // strace writes the call out, then holds the tool for 3 s.
      if (readWholeFile(tree.path("strace.log")).find("(DELAYED)") !=
          std::string::npos) {
        held = rmdir(tree.path("wiki/A").c_str()) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ChildOptions options;
  options.cwd = tree.root();
  options.timeout = std::chrono::seconds(15);
  const ChildRun run = runChild(command, options);
  ended = true;
  remover.join();
  if (!held && !run.timedOut) {
    GTEST_SKIP() << "strace did not hold the tool after its listing here: "
                 << run.describe() << "; "
                 << readWholeFile(tree.path("strace.log"));
  }
  ASSERT_TRUE(held);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_SAME_OUTPUT(run.out, FixtureTrace(tree.root(), "wiki").out());
}

// ---------------------------------------------------------------------------
// Directories that cannot be listed

// Each directory the scan could not list is named on standard error, and
// the run fails; standard output is the trace as it always was. One test
// per case, so that a case the machine cannot give is reported skipped.
// kInUserNamespace and kOnIdmappedMount: the directory `unreadable` and all
// in it given to another owner and made readable but not searchable (0744),
// the tool run as root of a user namespace of its own, which maps none but
// the test's user, or as root on a mount of the tree that maps no such
// owner: the capability to search every directory passes no owner that is
// not mapped.
enum class UnlistedAs {
  kItself,
  kNobody,
  kWithLoop,
  kInUserNamespace,
  kOnIdmappedMount
};

struct UnlistedCase {
  const char* name;  // a test name
  std::function<void(const TempTree&)> build;
  std::string root;
  UnlistedAs as;
  const char* unreadable;  // to the user nobody
  std::string out;
  std::string err;
  int status;
};

std::vector<UnlistedCase> unlistedCases() {
  const std::string open = devavText("Open"), rev = devavText("Rev");
  const std::string openTrace = revisionZeroUpToDocument("Open") +
                                "\tDevav /Open found!\nwiki/Open >\t " + open +
                                "\n[" + open + "]\n";
  const std::string rootEnd =
      "wiki >\t looked at everything\nwiki >\t mm.json and 0/ not found, "
      "return\n";
  const std::string d = "wiki/Rev";
  // A hypha and a revision whose owner the capability does not pass.
  auto buildHidden = [](const TempTree& t) {
    t.textHypha("wiki/Hidden");
    t.textHypha("wiki/Open");
  };
  const std::string hiddenOut =
      "wiki >\tWelcome\n"
      "wiki >\t Hidden matched h, r: true false\n"
      "wiki >\tGoing deeper to Hidden\n"
      "wiki/Hidden >\tWelcome\n"
      "[]\n" +
      openTrace + "[" + open + "]\n" + rootEnd + "flexing hard\n" + open + "\n";
  const std::string hiddenErr =
      "hyphae: cannot list wiki/Hidden: Permission denied\n";
  auto buildRev = [](const TempTree& t) {
    t.textHypha("wiki/Rev");
    t.textRevision("wiki/Rev/1");
  };
  const std::string revOut =
      "wiki >\tWelcome\nwiki >\t Rev matched h, r: true false\n"
      "wiki >\tGoing deeper to Rev\n" +
      d + " >\tWelcome\n" + d + " >\t 0 matched h, r: false true\n" + d +
      " >\tFound 0 revision\n" + d + " >\t 1 matched h, r: false true\n" + d +
      " >\tFound 1 revision\n" + d + " >\t mm.json matched h, r: true false\n" +
      d + " >\tFound mm.json\n" + d + " >\t looked at everything\n" + d +
      " >\t mm.json and 0/ found\n" + d +
      " >\t Suspecting these to be revisions: [0 1]\n" + d +
      "/0 >\t Checking for being a revision\n" +
      textRevisionTrace(d + "/1", "1") + d + " >\t Confirmed revision 1\n" + d +
      " >\t Unmarshaling " + d + "/mm.json\n\tDevav /Rev found!\n" + d +
      " >\t " + rev + "\n[" + rev + "]\n[" + rev + "]\n" + rootEnd +
      "flexing hard\n" + rev + "\n";
  const std::string revErr =
      "hyphae: cannot list wiki/Rev/0: Permission denied\n";
  return {
      {"RootThatDoesNotExist", [](const TempTree&) {}, "wkii",
       UnlistedAs::kItself, nullptr, "wkii >\tWelcome\n",
       "hyphae: cannot list wkii: No such file or directory\n", 1},
      {"RootThatIsARegularFile",
       [](const TempTree& t) { t.file("README.md", "# not a wiki\n"); },
       "README.md", UnlistedAs::kItself, nullptr, "README.md >\tWelcome\n",
       "hyphae: cannot list README.md: Not a directory\n", 1},
      {"EmptyRoot", [](const TempTree&) {}, "", UnlistedAs::kItself, nullptr,
       " >\tWelcome\n", "hyphae: cannot list : No such file or directory\n", 1},
      {"SubdirectoryThatMayNotBeRead",
       [](const TempTree& t) {
         t.dir("wiki/Locked");
         t.textHypha("wiki/Open");
       },
       "wiki", UnlistedAs::kNobody, "wiki/Locked",
       "wiki >\tWelcome\n"
       "wiki >\t Locked matched h, r: true false\n"
       "wiki >\tGoing deeper to Locked\n"
       "wiki/Locked >\tWelcome\n"
       "[]\n" +
           openTrace + "[" + open + "]\n" + rootEnd + "flexing hard\n" + open +
           "\n",
       "hyphae: cannot list wiki/Locked: Permission denied\n", 1},
      {"RevisionThatMayNotBeRead",
       [](const TempTree& t) {
         t.textHypha("wiki/Rev");
         t.textRevision("wiki/Rev/1");
       },
       "wiki", UnlistedAs::kNobody, "wiki/Rev/0",
       "wiki >\tWelcome\nwiki >\t Rev matched h, r: true false\n"
       "wiki >\tGoing deeper to Rev\n" +
           d + " >\tWelcome\n" + d + " >\t 0 matched h, r: false true\n" + d +
           " >\tFound 0 revision\n" + d + " >\t 1 matched h, r: false true\n" +
           d + " >\tFound 1 revision\n" + d +
           " >\t mm.json matched h, r: true false\n" + d +
           " >\tFound mm.json\n" + d + " >\t looked at everything\n" + d +
           " >\t mm.json and 0/ found\n" + d +
           " >\t Suspecting these to be revisions: [0 1]\n" + d +
           "/0 >\t Checking for being a revision\n" +
           textRevisionTrace(d + "/1", "1") + d +
           " >\t Confirmed revision 1\n" + d + " >\t Unmarshaling " + d +
           "/mm.json\n\tDevav /Rev found!\n" + d + " >\t " + rev + "\n[" + rev +
           "]\n[" + rev + "]\n" + rootEnd + "flexing hard\n" + rev + "\n",
       "hyphae: cannot list wiki/Rev/0: Permission denied\n", 1},
      {"HyphaOfAnOwnerTheUserNamespaceDoesNotMap", buildHidden, "wiki",
       UnlistedAs::kInUserNamespace, "wiki/Hidden", hiddenOut, hiddenErr, 1},
      {"HyphaOfAnOwnerAnIdmappedMountDoesNotMap", buildHidden, "wiki",
       UnlistedAs::kOnIdmappedMount, "wiki/Hidden", hiddenOut, hiddenErr, 1},
      {"RevisionOfAnOwnerTheUserNamespaceDoesNotMap", buildRev, "wiki",
       UnlistedAs::kInUserNamespace, "wiki/Rev/0", revOut, revErr, 1},
      {"RevisionOfAnOwnerAnIdmappedMountDoesNotMap", buildRev, "wiki",
       UnlistedAs::kOnIdmappedMount, "wiki/Rev/0", revOut, revErr, 1},
      {"DirectoryMountedInsideItself",
       [](const TempTree& t) { t.dir("wiki/A/loop"); }, "wiki",
       UnlistedAs::kWithLoop, nullptr,
       "wiki >\tWelcome\nwiki >\t A matched h, r: true false\n"
       "wiki >\tGoing deeper to A\nwiki/A >\tWelcome\n"
       "wiki/A >\t loop matched h, r: true false\n"
       "wiki/A >\tGoing deeper to loop\nwiki/A/loop >\tWelcome\n[]\n"
       "wiki/A >\t looked at everything\n"
       "wiki/A >\t mm.json and 0/ not found, return\n[]\n" +
           rootEnd,
       "hyphae: cannot list wiki/A/loop: directory loop\n", 1},
      {"TreeWhereEverythingCanBeListed",
       [](const TempTree& t) { t.textHypha("wiki/Open"); }, "wiki",
       UnlistedAs::kItself, nullptr,
       "wiki >\tWelcome\n" + openTrace + "[" + open + "]\n" + rootEnd +
           "flexing hard\n" + open + "\n",
       "", 0},
  };
}

// Gives `path` of `tree` and all in it to an owner no user namespace of
// the test's maps, and makes it readable but not searchable: "" when that
// worked, else why not.
std::string unmappedOwner(const TempTree& tree, const char* path) {
  constexpr uid_t kOwner = 5000;
  const std::string top = tree.path(path);
  std::vector<std::string> paths = {top};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    paths.push_back(entry.path());
  }
  for (const std::string& each : paths) {
    if (lchown(each.c_str(), kOwner, kOwner) != 0) {
      return "cannot give files to another owner (" +
             std::string(std::strerror(errno)) + "): the test needs root";
    }
  }
  need(chmod(top.c_str(), 0744) == 0, "chmod");
  return "";
}

// Mounts the directory `path` over itself through a mount that maps the
// IDs below 1000 to themselves and no other: "" when it did, else why not.
std::string idmappedOverItself(const std::string& path, Mounted& mounted) {
  if (std::string why = privateMounts(); !why.empty()) {
    return "cannot mount in a namespace of the test's own: " + why;
  }
  // The map is a user namespace's: that of a child that waits for the pipe
  // to close.
  int hold[2];
  need(pipe2(hold, O_CLOEXEC) == 0, "pipe");
  const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr,
                             nullptr, nullptr, nullptr);
  if (child == 0) {
    char byte;
    close(hold[1]);
    while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(hold[0]);
  std::string why;
  int users = -1;
  if (child < 0) {
    why = std::string("clone(CLONE_NEWUSER): ") + std::strerror(errno);
  } else {
    const std::string proc = "/proc/" + std::to_string(child);
    for (const char* map : {"/uid_map", "/gid_map"}) {
      std::ofstream(proc + map) << "0 0 1000\n";
    }
    users = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
  }
  close(hold[1]);
  if (child > 0) waitpid(static_cast<pid_t>(child), nullptr, 0);
  if (!why.empty()) return why;
  if (users < 0) return "cannot open the user namespace of the mount's map";
  const int tree =
      static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, path.c_str(),
                               OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  mount_attr attr = {};
  attr.attr_set = MOUNT_ATTR_IDMAP;
  attr.userns_fd = static_cast<uint64_t>(users);
  if (tree < 0) {
    why = std::string("open_tree: ") + std::strerror(errno);
  } else if (syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr,
                     sizeof attr) != 0) {
    why = std::string("no idmapped mount here (mount_setattr): ") +
          std::strerror(errno);
  } else if (syscall(SYS_move_mount, tree, "", AT_FDCWD, path.c_str(),
                     MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    why = std::string("move_mount: ") + std::strerror(errno);
  } else {
    mounted.target = path;
  }
  if (tree >= 0) close(tree);
  close(users);
  return why;
}

// Named in test listings by its name, not its bytes.
void PrintTo(const UnlistedCase& c, std::ostream* os) {
  *os << c.name;
}

class UnlistedTest : public testing::TestWithParam<UnlistedCase> {};

TEST_P(UnlistedTest, EachIsNamedAndTheRunFails) {
  const UnlistedCase& c = GetParam();
  TempTree tree;
  Mounted mounted;
  c.build(tree);
  ChildOptions options;
  options.cwd = tree.root();
  std::vector<std::string> command = {HYPHAE_BINARY, c.root};
  if (c.as == UnlistedAs::kNobody) {
    openUp(tree.root());
    need(chmod(tree.root().c_str(), 0755) == 0, "chmod");
    need(chmod(tree.path(c.unreadable).c_str(), 0) == 0, "chmod");
    std::string why;
    command = toolAsNobody(tree, why);
    if (command.empty()) GTEST_SKIP() << why;
    command.push_back(c.root);
  } else if (c.as == UnlistedAs::kWithLoop) {
    const std::string unshare = findProgram("unshare");
    if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    const std::vector<std::string> privateNamespace = {
        unshare, "-m", "--propagation", "private", "sh", "-c"};
    std::vector<std::string> probe = privateNamespace;
    probe.push_back("mount --bind wiki/A wiki/A/loop");
    const ChildRun probed = runChild(probe, options);
    if (!probed.exitedWith(0)) {
      GTEST_SKIP() << "cannot mount a directory inside itself here (unshare "
                      "-m and mount --bind): "
                   << probed.describe();
    }
    command = privateNamespace;
    // Status 99: the mount failed here though the probe's went through.
    command.insert(command.end(), {"mount --bind wiki/A wiki/A/loop || exit "
                                   "99; exec \"$0\" \"$1\"",
                                   HYPHAE_BINARY, c.root});
  } else if (c.as == UnlistedAs::kOnIdmappedMount) {
    std::string why = unmappedOwner(tree, c.unreadable);
    if (why.empty()) why = idmappedOverItself(tree.path("wiki"), mounted);
    if (!why.empty()) GTEST_SKIP() << why;
  } else if (c.as == UnlistedAs::kInUserNamespace) {
    std::string why = unmappedOwner(tree, c.unreadable);
    const std::string unshare = findProgram("unshare");
    if (why.empty() && unshare.empty()) why = "unshare is not installed";
    command = {unshare, "--user", "--map-root-user"};
    if (why.empty()) {
      std::vector<std::string> probe = command;
      probe.push_back(findProgram("true"));
      const ChildRun probed = runChild(probe, options);
      if (!probed.exitedWith(0)) {
        why = "no user namespace here (unshare --user --map-root-user): " +
              probed.describe();
      }
    }
    if (!why.empty()) GTEST_SKIP() << why;
    command.insert(command.end(), {HYPHAE_BINARY, c.root});
  }
  const ChildRun run = runChild(command, options);
  EXPECT_TRUE(run.exitedWith(c.status)) << run.describe();
  EXPECT_EQ(run.err, c.err);
  EXPECT_SAME_OUTPUT(run.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Case, UnlistedTest, testing::ValuesIn(unlistedCases()),
                         [](const testing::TestParamInfo<UnlistedCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Standard output in whole lines

const char* ringName(bool ring) {
  return ring ? "with io_uring" : "without io_uring";
}

// Standard output and standard error in one pipe, as `2>&1` gives them: a
// message comes between two lines of the trace, never inside one, here
// after a list line of 40 KB that goes out from where it is, and the trace
// around it is the trace alone.
TEST(OutputTest, AMessageNeverLandsInsideALine) {
  TempTree tree;
  const std::string child(40 * 1024, 'c');
  tree.textHypha("wiki/A", R"({"ChildrenNames": [")" + child + "\"]}");
  tree.dir("wiki/B");
  tree.textHypha("wiki/C");
  openUp(tree.root());
  need(chmod(tree.root().c_str(), 0755) == 0, "chmod");
  need(chmod(tree.path("wiki/B").c_str(), 0) == 0, "chmod");
  std::string why;
  std::vector<std::string> asNobody = toolAsNobody(tree, why);
  if (asNobody.empty()) GTEST_SKIP() << why;
  const std::string tool = asNobody.back();
  asNobody.pop_back();
  const std::string message = "hyphae: cannot list wiki/B: Permission denied\n";
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.cwd = tree.root();
    options.denyIoUring = !ring;
    std::vector<std::string> apart = asNobody;
    apart.insert(apart.end(), {tool, "wiki"});
    const ChildRun alone = runChild(apart, options);
    ASSERT_TRUE(alone.exitedWith(1)) << alone.describe();
    ASSERT_EQ(alone.err, message);
    ASSERT_NE(alone.out.find(child + "]\n\t}\n]\n"), std::string::npos);
    std::vector<std::string> together = asNobody;
    together.insert(together.end(),
                    {"/bin/sh", "-c", "exec \"$0\" wiki 2>&1", tool});
    const ChildRun both = runChild(together, options);
    ASSERT_TRUE(both.exitedWith(1)) << both.describe();
    const size_t at = both.out.find(message);
    ASSERT_NE(at, std::string::npos) << visible(both.out.substr(0, 2000));
    // A text form's lines after its first, and a list's end, go on with
    // the trace line they are in.
    const std::string_view after =
        std::string_view(both.out).substr(at + message.size());
    bool inside = !(at == 0 || both.out[at - 1] == '\n');
    for (const char* goesOn :
         {"]", "}", "\tpath ", "\tcreated at ", "\tchild of ", "\tfather of ",
          "\t}", "\tname: ", "\ttextPath: "}) {
      if (after.starts_with(goesOn)) inside = true;
    }
    EXPECT_FALSE(inside) << "the message lands inside a line: "
                         << visible(
                                both.out.substr(at < 100 ? 0 : at - 100, 200));
    EXPECT_SAME_OUTPUT(
        both.out.substr(0, at) + both.out.substr(at + message.size()),
        alone.out);
  }
}

// SIGTERM while the trace is being written, with its reader slow, leaves
// whole lines on standard output: the line part way out when it comes is
// finished first. Lines of 10 KB and lists of up to 400 KB, longer than
// the buffer, are on the way; the tool still ends by the signal.
TEST(OutputTest, ASignalLeavesWholeLines) {
  TempTree tree;
  const std::string child(10 * 1024, 'c');
  for (size_t i = 0; i < 40; i++) {
    tree.textHypha("wiki/G/" + lettered('H', i),
                   R"({"ChildrenNames": [")" + child + "\"]}");
  }
  const ChildRun whole = runOn(tree.root());
  ASSERT_TRUE(whole.exitedWith(0)) << whole.describe();
  // Read at most a pipe's 256 KB every 20 ms, the trace takes half a
  // second and more.
  ASSERT_GT(whole.out.size(), size_t{6} << 20);
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.cwd = tree.root();
    options.denyIoUring = !ring;
    options.pipeBytes = 64 * 1024;
    std::string out;
    options.onOutput = [&](std::string_view piece) {
      out.append(piece);
      usleep(20'000);
      return true;
    };
    // The shell reports the tool's end by SIGTERM as status 143.
    const ChildRun run = runChild(
        {"/bin/sh", "-c", "\"$0\" wiki & sleep 0.3; kill -TERM $!; wait $!",
         HYPHAE_BINARY},
        options);
    ASSERT_TRUE(run.exitedWith(128 + SIGTERM)) << run.describe();
    EXPECT_EQ(run.err.find("hyphae"), std::string::npos) << run.err;
    ASSERT_FALSE(out.empty());
    ASSERT_LT(out.size(), whole.out.size()) << "the scan ended before SIGTERM";
    EXPECT_EQ(out.back(), '\n') << "standard output ends inside a line";
    EXPECT_TRUE(whole.out.starts_with(out))
        << "what was written is not the beginning of the trace";
  }
}

// ---------------------------------------------------------------------------
// Running out of memory

// At every address space limit from below the least the tool can start in
// to well above it, the run is one of three: the program is never started
// (the loader fails, status 127, or below that the system refuses the
// program and kills the process at once), it runs out of memory and says
// so, with whole lines of the trace before, or it gives the whole trace.
// Just above the least, nothing is left even for the exception that
// reports it. `runAt(kib, ring)` runs the tool on the example tree within
// `kib` KiB of the limit swept from `least` to `most` by `step`.
template <class RunAt>
void expectOrderlyEnds(size_t least, size_t most, size_t step, RunAt runAt) {
  const std::string expected =
      readWholeFile(HYPHAE_SOURCE_DIR "/examples/wiki.out");
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    size_t outOfMemory = 0, whole = 0;
    bool started = false;
    for (size_t kib = least; kib <= most; kib += step) {
      SCOPED_TRACE(std::to_string(kib) + " KiB");
      const ChildRun run = runAt(kib, ring);
      if (run.exitedWith(127)) continue;
      if (!started && run.signal == SIGSEGV && run.out.empty() &&
          run.err.empty()) {
        continue;
      }
      started = true;
      if (run.exitedWith(0)) {
        whole++;
        EXPECT_SAME_OUTPUT(run.out, expected);
        continue;
      }
      ASSERT_TRUE(run.exitedWith(1)) << run.describe();
      outOfMemory++;
      EXPECT_EQ(run.err, "hyphae: Cannot allocate memory\n");
      EXPECT_TRUE(expected.starts_with(run.out));
      EXPECT_TRUE(run.out.empty() || run.out.back() == '\n');
    }
    EXPECT_GT(outOfMemory, 0u) << "no limit let the tool start and run out";
    EXPECT_GT(whole, 0u) << "no limit let the tool run whole";
  }
}

TEST(MemoryTest, JustAboveTheLeastAddressSpaceTheEndIsOrderly) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address space limit under ASan";
  expectOrderlyEnds(2048, 5120, 8, [](size_t kib, bool ring) {
    ChildOptions options;
    options.denyIoUring = !ring;
    options.memoryBytes = kib * 1024;
    return runTool({"", "examples/wiki"}, HYPHAE_SOURCE_DIR, options);
  });
}

// A number out of range is quoted in its Error line up to a bound: a
// document of 20 MB that is mostly one number reads within a few times its
// size, and its line is short, where quoted whole the message alone took
// more than the memory left and the document failed for want of it.
TEST(MemoryTest, ANumberOutOfRangeIsQuotedInALineOfBoundedLength) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address space limit under ASan";
  TempTree tree;
  const std::string start = R"({"mimeType":"application/x-hypha","createdAt":)";
  tree.file("wiki/A/mm.json", "{}");
  tree.file("wiki/A/0/t.txt", "");
  tree.file("wiki/A/0/m.json", start + std::string(20'000'000, '9') + "}");
  tree.textHypha("wiki/B");
  const std::string line =
      "wiki/A/0 >\tError: \"createdAt\" must be an integer within 64 bits, "
      "found " +
      std::string(40, '9') + "... at offset " + std::to_string(start.size()) +
      "\n";
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.denyIoUring = !ring;
    options.memoryBytes = size_t{96} << 20;
    const ChildRun run = runOn(tree.root(), options);
    ASSERT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_NE(run.out.find(line), std::string::npos)
        << visible(run.out.substr(0, 3000));
    EXPECT_NE(run.out.find("\tDevav /B found!\n"), std::string::npos);
    EXPECT_LT(run.out.size(), 4096u);
  }
}

// The same under a limit on the data segment alone.
TEST(MemoryTest, JustAboveTheLeastDataSegmentTheEndIsOrderly) {
  if (kAddressSanitizer) GTEST_SKIP() << "no data limit under ASan";
  const std::string prlimit = findProgram("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";
  expectOrderlyEnds(128, 2048, 16, [&](size_t kib, bool ring) {
    ChildOptions options;
    options.cwd = HYPHAE_SOURCE_DIR;
    options.denyIoUring = !ring;
    return runChild({prlimit, "--data=" + std::to_string(kib * 1024),
                     HYPHAE_BINARY, "examples/wiki"},
                    options);
  });
}

}  // namespace
