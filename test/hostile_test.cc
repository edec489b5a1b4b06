// Runs the built tool where the batched reads of io_uring meet a hostile
// world: documents only partly in the page cache, submissions the kernel
// refuses, revision directories swapped and replaced by links while the
// scan reads them, and an overlay file system with hardly a descriptor to
// spare. In each, the output must be what the tool writes without io_uring,
// or what follows from the tree itself.
//
// Every run is bounded by the runner (test_child.h). The tests that mount a
// file system do it in a mount namespace of the test process's own, so that
// the mounts vanish with it however it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/os.h"
#include "test/test_child.h"
#include "test/test_support.h"
#include "test/test_tree.h"

namespace {

// Whether the kernel lets this process set up a ring at all: where it does
// not, the tool never takes its batched path, and there is nothing to test.
bool kernelHasIoUring() {
  io_uring_params params = {};
  const int fd = static_cast<int>(syscall(SYS_io_uring_setup, 4, &params));
  if (fd < 0) return false;
  close(fd);
  return true;
}

#define SKIP_WITHOUT_IO_URING()                                    \
  if (!kernelHasIoUring())                                         \
  GTEST_SKIP() << "io_uring cannot be set up here, so the tool's " \
                  "batched path is never taken"

ChildRun runOn(const std::string& cwd, ChildOptions options = {}) {
  return runTool({"hyphae", "wiki"}, cwd, options);
}

// The same run with io_uring refused: the truth the batched path must give.
ChildRun runWithoutRing(const std::string& cwd, ChildOptions options = {}) {
  options.denyIoUring = true;
  return runOn(cwd, options);
}

// The first difference of a run from the one expected, in exit status,
// standard error or standard output; "" when there is none.
std::string differenceOf(const ChildRun& run, const ChildRun& expected) {
  if (run.status != expected.status || run.timedOut || run.overMemory ||
      run.overOutput) {
    return "exit: " + run.describe() + "; expected: " + expected.describe();
  }
  if (run.err != expected.err) {
    return "standard error: \"" + visible(run.err.substr(0, 600)) +
           "\"; expected: \"" + visible(expected.err.substr(0, 600)) + "\"";
  }
  testing::AssertionResult same =
      sameOutput("stdout", "the expected stdout", run.out, expected.out);
  return same ? "" : same.message();
}

// The runs of a repeated scan that went wrong, told in a few lines: how
// many, and what went wrong in the first of them.
struct FailedRuns {
  int failed = 0;
  std::string first;

  void add(int run, const std::string& what) {
    if (what.empty()) return;
    if (failed++ == 0) first = "run " + std::to_string(run) + ": " + what;
  }
  std::string told(int runs) const {
    return std::to_string(failed) + " of " + std::to_string(runs) +
           " runs went wrong; the first: " + first.substr(0, 2000);
  }
};

// ---------------------------------------------------------------------------
// A document only partly in the page cache

// Syncs the file, reads it whole and drops all of it but its first page from
// the page cache, as a cold disk leaves a file that read-ahead has just
// begun. True when its first page is in the cache now and its last is not.
bool dropAllButFirstPage(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  need(fd >= 0, "open " + path);
  struct stat status;
  need(fstat(fd, &status) == 0 && fsync(fd) == 0, "fsync " + path);
  // As written, the file may be cached in folios as large as itself, of
  // which none lies whole past the first page; read back, it is not.
  need(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0, "fadvise");
  std::string content(status.st_size, '\0');
  need(pread(fd, content.data(), content.size(), 0) == status.st_size,
       "read " + path);
  const long page = sysconf(_SC_PAGESIZE);
  need(posix_fadvise(fd, page, 0, POSIX_FADV_DONTNEED) == 0, "fadvise");
  void* map = mmap(nullptr, status.st_size, PROT_READ, MAP_SHARED, fd, 0);
  need(map != MAP_FAILED, "mmap " + path);
  std::vector<unsigned char> resident((status.st_size + page - 1) / page);
  need(mincore(map, status.st_size, resident.data()) == 0, "mincore");
  munmap(map, status.st_size);
  close(fd);
  // The cache may hold a file in folios of more than a page, and keep the
  // whole first one: it is enough that the file ends out of the cache.
  return resident.size() > 1 && (resident.front() & 1) != 0 &&
         (resident.back() & 1) == 0;
}

// A folder on a file system whose page cache a DONTNEED advice empties: the
// test's own when it is one (tmpfs is not), else a small ext4 image mounted
// on a loop device. "" in `why` when there is one.
std::string cacheDroppingFolder(const TempTree& tree, Mounted& mounted,
                                std::string& why) {
  tree.file("probe", std::string(4 * 4096, 'p'));
  if (dropAllButFirstPage(tree.path("probe"))) return tree.root();
  why = "the temporary folder keeps dropped pages in its cache (tmpfs?), ";
  const std::string mkfs = findProgram("mkfs.ext4");
  const std::string mountProgram = findProgram("mount");
  if (mkfs.empty() || mountProgram.empty()) {
    why += "and mkfs.ext4 or mount is missing to make an ext4 image";
    return "";
  }
  const std::string cannot = privateMounts();
  if (!cannot.empty()) {
    why += "and no ext4 image can be mounted: " + cannot;
    return "";
  }
  const std::string image = tree.path("ext4.img");
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  need(fd >= 0 && ftruncate(fd, 16 << 20) == 0, "make " + image);
  close(fd);
  const std::string target = tree.path("ext4");
  tree.dir("ext4");
  ChildRun made = runChild({mkfs, "-q", "-F", image}, {});
  if (!made.exitedWith(0)) {
    why += "and mkfs.ext4 failed: " + made.describe();
    return "";
  }
  ChildRun mountedRun =
      runChild({mountProgram, "-t", "ext4", "-o", "loop", image, target}, {});
  if (!mountedRun.exitedWith(0)) {
    why += "and the ext4 image cannot be mounted: " + mountedRun.describe();
    return "";
  }
  mounted.target = target;
  const FixtureDir folder(AT_FDCWD, target);
  folder.file("probe", std::string(4 * 4096, 'p'));
  if (!dropAllButFirstPage(target + "/probe")) {
    why += "and neither does the ext4 image mounted on a loop device";
    return "";
  }
  why.clear();
  return target;
}

// A document larger than a page, of which the batched read finds only the
// first pages cached: it must be read to its end, never judged by a part.
TEST(PartlyCachedTest, DocumentIsReadToItsEnd) {
  SKIP_WITHOUT_IO_URING();
  const std::string spaces(10000, ' '), letters(10000, 'y');
  struct Case {
    const char* name;
    const char* document;  // "m.json" of the revision, or the hypha's mm.json
    std::string content;
  };
  const Case cases[] = {
      {"data after the revision's document", "wiki/A/0/m.json",
       R"({"mimeType":"application/x-hypha","comment":"cut"})" + spaces + "x"},
      {"the revision's comment longer than a page", "wiki/A/0/m.json",
       R"({"mimeType":"application/x-hypha","comment":")" + letters + "\"}"},
      {"data after the hypha's document", "wiki/A/mm.json",
       "{}" + spaces + "x"},
      {"a string in the hypha's document longer than a page", "wiki/A/mm.json",
       R"({"createdAt": 7, "x": ")" + letters + "\"}"},
  };
  TempTree tree;
  Mounted mounted;
  std::string why;
  const std::string folder = cacheDroppingFolder(tree, mounted, why);
  if (folder.empty()) GTEST_SKIP() << why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = folder + "/" + c.name;
    const FixtureDir top(AT_FDCWD, root);
    top.file("wiki/A/mm.json", "{}");
    top.file("wiki/A/0/t.txt", "");
    top.file("wiki/A/0/m.json", kTextRevision);
    top.file(c.document, c.content);
    const std::string document = root + "/" + c.document;
    ASSERT_TRUE(dropAllButFirstPage(document));
    const ChildRun truth = runWithoutRing(root);
    ASSERT_TRUE(dropAllButFirstPage(document));
    const ChildRun run = runOn(root);
    const std::string difference = differenceOf(run, truth);
    EXPECT_TRUE(difference.empty()) << difference;
  }
}

// ---------------------------------------------------------------------------
// Hyphae of many revision candidates

// Hyphae "Pa", "Pb"... of 31 to 300 revision candidates each, every one a
// text revision of its own comment, but about one in seven has an "m.json"
// that is a link to nothing. With more candidates than the tool opens at
// once, a hypha takes several batches.
void buildManyCandidates(const FixtureDir& wiki) {
  const int counts[] = {31, 33, 40, 47, 63, 65, 100, 300};
  for (int h = 0; h < static_cast<int>(std::size(counts)); h++) {
    const std::string name = std::string("P") + char('a' + h);
    const FixtureDir hypha = wiki.dir(name);
    hypha.file("mm.json", R"({"createdAt": )" + std::to_string(h) + "}");
    for (int i = 0; i < counts[h]; i++) {
      const FixtureDir revision = hypha.dir(std::to_string(i));
      revision.file("t.txt", "");
      if ((i * 37 + h * 11) % 7 == 3) {
        revision.link("nowhere", "m.json");
      } else {
        revision.file("m.json", R"({"mimeType": "application/x-hypha", )"
                                R"("comment": ")" +
                                    name + "-" + std::to_string(i) + "\"}");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A submission the kernel refuses

// The io_uring_enter calls of a run that strace logged to `log`.
int entersLogged(const std::string& log) {
  std::istringstream lines(readWholeFile(log));
  int enters = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("io_uring_enter(") != std::string::npos) enters++;
  }
  return enters;
}

// Whichever io_uring_enter the kernel refuses, what the refused submission
// held never goes in later: the scan goes on without the ring and writes
// what it writes without one.
TEST(RefusedSubmissionTest, EveryRefusalGivesTheRunWithoutTheRing) {
  SKIP_WITHOUT_IO_URING();
  const std::string strace = findProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  struct Room {
    const char* name;
    rlim_t openFiles;
    int inherited;
  };
  // The ring needs a limit of 112 descriptors or more; the smaller rooms
  // make the batches smaller and more of them.
  const Room rooms[] = {
      {"no limit", 0, 0},
      {"ulimit -n 128, room of about 40", 128, 85},
      {"ulimit -n 128, room of about 25", 128, 100},
  };
  // Each run is quick; this bounds the whole test all the same.
  constexpr int kMostInjectionPoints = 60;
  TempTree tree;
  buildManyCandidates(tree.dir("wiki"));
  const std::string log = tree.path("strace.log");
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.name);
    ChildOptions options;
    options.openFiles = room.openFiles;
    options.extraDescriptors = room.inherited;
    options.timeout = std::chrono::seconds(10);
    const ChildRun truth = runWithoutRing(tree.root(), options);
    ASSERT_TRUE(truth.exitedWith(0)) << truth.describe();
    auto traced = [&](const std::string& inject) {
      std::vector<std::string> argv = {strace, "-o",
                                       log,    "-f",
                                       "-qq",  "--seccomp-bpf",
                                       "-e",   "trace=io_uring_enter"};
      if (!inject.empty()) argv.insert(argv.end(), {"-e", inject});
      // LeakSanitizer cannot work under a tracer: a sanitized tool leaves
      // leaks to its other runs.
      if (kAddressSanitizer) {
        argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
      }
      argv.insert(argv.end(), {HYPHAE_BINARY, "wiki"});
      ChildOptions traceOptions = options;
      traceOptions.cwd = tree.root();
      return runChild(argv, traceOptions);
    };
    const ChildRun plain = traced("");
    const std::string unrefused = differenceOf(plain, truth);
    ASSERT_TRUE(unrefused.empty())
        << "under strace, nothing refused: " << unrefused;
    const int enters = entersLogged(log);
    if (enters == 0) {
      GTEST_SKIP() << "the tool made no io_uring_enter call under strace";
    }
    std::string wrong, first;
    for (int n = 1; n <= std::min(enters, kMostInjectionPoints); n++) {
      const ChildRun run =
          traced("inject=io_uring_enter:error=EBUSY:when=" + std::to_string(n));
      const std::string difference = differenceOf(run, truth);
      if (difference.empty()) continue;
      wrong += " " + std::to_string(n);
      if (first.empty()) first = difference;
    }
    EXPECT_EQ(wrong, "") << "io_uring_enter calls (of " << enters
                         << ") whose refusal changed the run; at the first:\n"
                         << first;
  }
}

// ---------------------------------------------------------------------------
// Revision directories that change while the scan reads them

// A thread that keeps changing the tree until it is destroyed; `change`
// tells whether it changed anything.
class Racer {
 public:
  explicit Racer(std::function<bool()> change)
      : thread_([this, change = std::move(change)] {
          while (!stop_.load()) {
            if (change()) changes_++;
          }
        }) {}
  ~Racer() {
    stop_ = true;
    thread_.join();
  }
  uint64_t changes() const { return changes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> changes_{0};
  std::thread thread_;
};

// Exchanges two entries at once; an entry's other name is never missing.
bool exchange(int fromDir, const std::string& from, int toDir,
              const std::string& to) {
  return renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCHANGE) ==
         0;
}

const char* ringName(bool ring) {
  return ring ? "with io_uring" : "without io_uring";
}

constexpr int kRacedRuns = 30;

// How a raced scan runs: with the ring or with it refused.
ChildOptions racedOptions(bool ring) {
  ChildOptions options;
  options.timeout = std::chrono::seconds(10);
  options.denyIoUring = !ring;
  return options;
}

// Whether each candidate of hypha A that the trace shows as a revision was
// found with a "b" exactly when its document says so. Returns the
// candidates that disagree, and counts in `judged` those that were shown.
std::string disagreeingCandidates(const std::string& out, int& judged) {
  std::map<int, bool> foundB;
  std::map<int, std::string> comment;
  const std::string prefix = "wiki/A/";
  std::istringstream lines(out);
  int revision = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("\trevisionComment: ")) {
      if (revision >= 0) comment[revision] = line.substr(18);
      revision = -1;
      continue;
    }
    if (!line.starts_with(prefix)) continue;
    const size_t mark = line.find(" >\t");
    if (mark == std::string::npos) continue;
    const std::string name = line.substr(prefix.size(), mark - prefix.size());
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int candidate = std::stoi(name);
    const std::string said = line.substr(mark + 3);
    if (said == " Found b") foundB[candidate] = true;
    if (said.starts_with(" Revision ")) revision = candidate;
  }
  std::string disagreeing;
  judged = 0;
  for (const auto& [candidate, text] : comment) {
    if (candidate == 0) continue;
    judged++;
    if ((text == "with-b") != foundB[candidate] ||
        (text != "with-b" && text != "without-b")) {
      disagreeing += " " + std::to_string(candidate) + " (" + text +
                     (foundB[candidate] ? ", b found)" : ", no b)");
    }
  }
  return disagreeing;
}

// Candidates 1..32: the odd ones hold a "b" and say "with-b", the even ones
// hold none and say "without-b", and a thread keeps exchanging 1 with 2, 3
// with 4... A candidate's listing and its document come from the same
// directory, so its "Found b" agrees with its comment, whatever was
// exchanged when.
TEST(RacedRevisionTest, ListingAndDocumentComeFromOneDirectory) {
  SKIP_WITHOUT_IO_URING();
  TempTree tree;
  const FixtureDir hypha = tree.dir("wiki/A");
  hypha.textHypha();
  for (int i = 1; i <= 32; i++) {
    const FixtureDir revision = hypha.dir(std::to_string(i));
    revision.file("t.txt", "");
    const bool b = i % 2 == 1;
    if (b) revision.file("b", "");
    revision.file("m.json",
                  std::string(R"({"mimeType": "application/x-hypha", )") +
                      R"("comment": ")" + (b ? "with-b" : "without-b") + "\"}");
  }
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    const ChildOptions options = racedOptions(ring);
    FailedRuns failed;
    int judged = 0;
    Racer racer([&] {
      bool changed = false;
      for (int i = 1; i < 32; i += 2) {
        changed |= exchange(hypha.fd(), std::to_string(i), hypha.fd(),
                            std::to_string(i + 1));
      }
      return changed;
    });
    for (int run = 1; run <= kRacedRuns; run++) {
      const ChildRun scan = runOn(tree.root(), options);
      ASSERT_TRUE(scan.exitedWith(0)) << scan.describe();
      int shown = 0;
      const std::string disagreeing = disagreeingCandidates(scan.out, shown);
      judged += shown;
      if (!disagreeing.empty()) {
        failed.add(run,
                   "candidates whose \"Found b\" disagrees with their "
                   "comment:" +
                       disagreeing);
      }
    }
    EXPECT_GT(racer.changes(), 0u) << "nothing was exchanged";
    EXPECT_GT(judged, 0) << "no candidate was shown as a revision";
    EXPECT_EQ(failed.failed, 0) << failed.told(kRacedRuns);
  }
}

// Candidates 1..32 of hypha A, each a directory that a thread keeps
// exchanging with a link to a folder outside the tree and back. The link is
// never followed: a candidate's document is read from the directory that
// was listed, so the outside folder's document never shows.
TEST(RacedRevisionTest, RevisionReplacedByALinkOutsideIsNeverFollowed) {
  SKIP_WITHOUT_IO_URING();
  TempTree tree;
  const FixtureDir hypha = tree.dir("wiki/A");
  hypha.textHypha();
  const FixtureDir outside = tree.dir("outside");
  outside.file("t.txt", "");
  outside.file("m.json",
               R"({"mimeType": "application/x-hypha", "comment": "outside"})");
  const FixtureDir links = tree.dir("links");
  for (int i = 1; i <= 32; i++) {
    const FixtureDir revision = hypha.dir(std::to_string(i));
    revision.file("t.txt", "");
    revision.file(
        "m.json",
        R"({"mimeType": "application/x-hypha", "comment": "inside"})");
    links.link(tree.path("outside"), std::to_string(i));
  }
  const std::string marker = "\trevisionComment: outside\n";
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    const ChildOptions options = racedOptions(ring);
    FailedRuns failed;
    Racer racer([&] {
      // Every candidate a link, then every one a directory again.
      bool changed = false;
      for (int pass = 0; pass < 2; pass++) {
        for (int i = 1; i <= 32; i++) {
          const std::string name = std::to_string(i);
          changed |= exchange(hypha.fd(), name, links.fd(), name);
        }
      }
      return changed;
    });
    for (int run = 1; run <= kRacedRuns; run++) {
      const ChildRun scan = runOn(tree.root(), options);
      const size_t at = scan.out.find(marker);
      if (at != std::string::npos) {
        const size_t from = scan.out.rfind("Revision file structure OK", at);
        failed.add(
            run, "the outside folder's document was read: \"" +
                     visible(scan.out.substr(from, at + marker.size() - from)) +
                     "\"");
      }
    }
    EXPECT_GT(racer.changes(), 0u) << "nothing was exchanged";
    EXPECT_EQ(failed.failed, 0) << failed.told(kRacedRuns);
  }
}

// ---------------------------------------------------------------------------
// A FIFO mounted over a document

// A FIFO bind-mounted over "m.json" or "mm.json" is listed as the regular
// file beneath it. Though a writer holds it open having written a valid
// document, it is not a regular file: the run is the one of a tree where
// the FIFOs stand in the documents' places themselves.
TEST(MountedOverTest, AFifoBehindARegularEntryIsNotReadAsTheDocument) {
  const std::string cannot = privateMounts();
  if (!cannot.empty()) GTEST_SKIP() << "cannot bind-mount: " << cannot;
  TempTree tree;
  const char* const documents[] = {"A/0/m.json", "B/mm.json"};
  for (const char* root : {"wiki", "plain/wiki"}) {
    const FixtureDir wiki = tree.dir(root);
    for (const char* name : {"A", "B"}) {
      const FixtureDir hypha = wiki.dir(name);
      hypha.file("mm.json", "{}");
      for (const char* r : {"0", "1"}) {
        hypha.file(std::string(r) + "/m.json", kTextRevision);
        hypha.file(std::string(r) + "/t.txt", "");
      }
    }
  }
  std::vector<std::unique_ptr<Mounted>> mounts;
  std::vector<int> writers;
  for (const char* document : documents) {
    const std::string fifo =
        std::string("fifo-") + (document[0] == 'A' ? "m" : "mm");
    tree.fifo(fifo);
    const std::string plain = std::string("plain/wiki/") + document;
    ASSERT_EQ(unlink(tree.path(plain).c_str()), 0);
    tree.fifo(plain);
    const std::string target = tree.path(std::string("wiki/") + document);
    if (mount(tree.path(fifo).c_str(), target.c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount a FIFO here: " << std::strerror(errno);
    }
    mounts.push_back(std::make_unique<Mounted>());
    mounts.back()->target = target;
    // A writer that has written a valid document and holds it open.
    const int writer = open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const std::string content = document[0] == 'A'
                                    ? std::string(kTextRevision)
                                    : R"({"name": "from a pipe"})";
    ASSERT_EQ(write(writer, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    writers.push_back(writer);
  }
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.denyIoUring = !ring;
    const ChildRun expected = runOn(tree.path("plain"), options);
    ASSERT_TRUE(expected.exitedWith(0)) << expected.describe();
    ASSERT_NE(expected.out.find("not a regular file"), std::string::npos);
    const std::string difference =
        differenceOf(runOn(tree.root(), options), expected);
    EXPECT_TRUE(difference.empty()) << difference;
  }
  for (int writer : writers) close(writer);
}

// ---------------------------------------------------------------------------
// A document under a lease

// A process that holds a write lease on `path` and, told that an open
// breaks it, gives it up `delay` later, as a file server does; it exits 0
// then, 3 if no open broke the lease in 20 s. -1 with `why` when no lease
// could be taken.
pid_t holdLease(const std::string& path, useconds_t delay, std::string& why) {
  int ready[2];
  need(pipe2(ready, O_CLOEXEC) == 0, "pipe");
  const pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t broken;
    sigemptyset(&broken);
    sigaddset(&broken, SIGIO);
    sigprocmask(SIG_BLOCK, &broken, nullptr);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    int error = 0;
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) error = errno;
    if (write(ready[1], &error, sizeof error) != sizeof error || error) {
      _exit(2);
    }
    const timespec bound = {20, 0};
    if (sigtimedwait(&broken, nullptr, &bound) != SIGIO) _exit(3);
    usleep(delay);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    _exit(0);
  }
  close(ready[1]);
  int error = -1;
  const ssize_t n = read(ready[0], &error, sizeof error);
  close(ready[0]);
  if (n == sizeof error && error == 0) return pid;
  why = n == sizeof error ? std::strerror(error) : "the holder died";
  waitpid(pid, nullptr, 0);
  return -1;
}

// A document under another process's write lease fails an open that must
// not wait, while a plain open waits for the holder to give the lease up:
// the scan reads the document as it reads it without the lease, with
// io_uring and without.
TEST(LeaseTest, ALeasedDocumentIsReadOnceItsHolderGivesItUp) {
  TempTree tree;
  const FixtureDir wiki = tree.dir("wiki");
  for (const char* name : {"A", "B"}) {
    const FixtureDir hypha = wiki.dir(name);
    hypha.file("mm.json", R"({"name": "Leased"})");
    for (const char* r : {"0", "1"}) {
      hypha.file(std::string(r) + "/m.json",
                 R"({"mimeType": "application/x-hypha", "comment": "held"})");
      hypha.file(std::string(r) + "/t.txt", "");
    }
  }
  for (const char* document : {"wiki/A/0/m.json", "wiki/B/mm.json"}) {
    SCOPED_TRACE(document);
    for (bool ring : {true, false}) {
      SCOPED_TRACE(ringName(ring));
      ChildOptions options;
      options.denyIoUring = !ring;
      const ChildRun expected = runOn(tree.root(), options);
      ASSERT_TRUE(expected.exitedWith(0)) << expected.describe();
      ASSERT_NE(expected.out.find("held"), std::string::npos);
      std::string why;
      // Long enough that every open the tool makes without waiting meets
      // the lease still there.
      const pid_t holder = holdLease(tree.path(document), 300000, why);
      if (holder < 0) GTEST_SKIP() << "no write lease on a file here: " << why;
      const std::string difference =
          differenceOf(runOn(tree.root(), options), expected);
      int status = -1;
      waitpid(holder, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the scan did not break the lease: " << status;
      EXPECT_TRUE(difference.empty()) << difference;
    }
  }
}

// ---------------------------------------------------------------------------
// Documents that cost what their decode needs

// What a scan costs in memory is the tool's own only without the sanitizers,
// whose shadow memory and quarantine the bounds below do not allow for.
#define SKIP_UNDER_SANITIZERS()                                         \
  if (kAddressSanitizer) {                                              \
    GTEST_SKIP() << "the sanitizers' own memory use is not the tool's"; \
  }

// A document whose list `key` holds `count` copies of `element`: `before`
// is what comes ahead of the list in its object.
std::string documentWithList(std::string_view before, std::string_view key,
                             size_t count, std::string_view element) {
  std::string document = "{";
  document.append(before);
  document.append("\"").append(key).append("\": [");
  document.reserve(document.size() + count * (element.size() + 1) + 2);
  for (size_t i = 0; i < count; i++) {
    if (i) document += ',';
    document.append(element);
  }
  document += "]}";
  return document;
}

// Puts a resource's limits back as they were when the scope ends.
struct RestoredLimit {
  int resource;
  rlimit was;
  ~RestoredLimit() { setrlimit(resource, &was); }
};

// A sparse document of any size reads as far as its first NUL: one of 64
// GiB takes no more time or memory than a small one, and the scan goes on.
TEST(DocumentCostTest, ASparseDocumentIsReadOnlyToItsFirstHole) {
  // Even a sparse file of 64 GiB needs the file-size limit that high: past
  // it, making one ends the process with SIGXFSZ.
  constexpr rlim_t kSparseSize = rlim_t{64} << 30;
  RestoredLimit fileSize{RLIMIT_FSIZE, {}};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &fileSize.was), 0);
  if (fileSize.was.rlim_max < kSparseSize) {
    GTEST_SKIP() << "the hard file-size limit, " << fileSize.was.rlim_max
                 << " bytes, is below the 64 GiB of the sparse documents";
  }
  const rlimit raised = {std::max(fileSize.was.rlim_cur, kSparseSize),
                         fileSize.was.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &raised), 0);
  TempTree tree;
  const FixtureDir hypha = tree.dir("wiki/A");
  hypha.file("mm.json", "{}");
  hypha.file("0/t.txt", "");
  hypha.file("0/m.json", "");
  hypha.file("1/t.txt", "");
  hypha.file("1/m.json", R"({"mimeType": "application/x-hypha", )");
  tree.file("wiki/B/mm.json", "");
  tree.file("wiki/B/0/t.txt", "");
  tree.file("wiki/B/0/m.json", kTextRevision);
  for (const char* document :
       {"wiki/A/0/m.json", "wiki/A/1/m.json", "wiki/B/mm.json"}) {
    if (truncate(tree.path(document).c_str(), off_t{64} << 30) != 0) {
      GTEST_SKIP() << "no sparse file of 64 GiB here: " << std::strerror(errno);
    }
  }
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.denyIoUring = !ring;
    options.memoryBytes = size_t{256} << 20;
    options.timeout = std::chrono::seconds(10);
    const ChildRun run = runOn(tree.root(), options);
    ASSERT_TRUE(run.exitedWith(0)) << run.describe();
    for (const char* line :
         {"wiki/A/0 >\tError: invalid byte 0x00 at offset 0\n",
          "wiki/A/1 >\tError: expected a string key at offset 36\n",
          "wiki/B >\tError: invalid byte 0x00 at offset 0\n",
          "\tDevav /A found!\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos)
          << visible(line) << " not in " << visible(run.out);
    }
  }
}

// A hypha's revisions are each written when confirmed, and none is kept:
// a hypha of many revisions with large documents holds one at a time.
TEST(DocumentCostTest, AHyphaHoldsOneRevisionsFieldsAtATime) {
  SKIP_UNDER_SANITIZERS();
  constexpr int kRevisions = 100;
  const std::string tags = documentWithList(
      R"("mimeType": "application/x-hypha", )", "tags", 100000, R"("")");
  TempTree tree;
  const FixtureDir hypha = tree.dir("wiki/A");
  hypha.file("mm.json", "{}");
  for (int i = 0; i < kRevisions; i++) {
    hypha.file(std::to_string(i) + "/m.json", tags);
    hypha.file(std::to_string(i) + "/t.txt", "");
  }
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.denyIoUring = !ring;
    // Every revision's fields at once take over 300 MB.
    options.memoryBytes = size_t{160} << 20;
    options.outputBytes = uint64_t{256} << 20;
    const ChildRun run = runOn(tree.root(), options);
    ASSERT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_NE(run.out.find("wiki/A >\t Confirmed revision 99\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("\tDevav /A found!\n"), std::string::npos);
  }
}

// A hypha's "Revisions" are checked and kept nowhere: ten million empty
// objects, a document of 29 MB, read within a small multiple of its size.
// A document whose decode needs more than there is fails with the system's
// message, and the scan goes on to the next hypha.
TEST(DocumentCostTest, WhatADecodeCostsIsBoundedOrAnError) {
  SKIP_UNDER_SANITIZERS();
  const std::string revisions =
      documentWithList("", "Revisions", 10'000'000, "{}");
  // Seventeen million empty tags take over half a gigabyte once decoded.
  const std::string tags = documentWithList(
      R"("mimeType": "application/x-hypha", )", "tags", 17'000'000, R"("")");
  TempTree tree;
  tree.textHypha("wiki/A", revisions);
  tree.file("wiki/B/mm.json", "{}");
  tree.file("wiki/B/0/t.txt", "");
  tree.file("wiki/B/0/m.json", tags);
  tree.textHypha("wiki/C");
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.denyIoUring = !ring;
    options.memoryBytes = size_t{256} << 20;
    options.timeout = std::chrono::seconds(30);
    const ChildRun run = runOn(tree.root(), options);
    ASSERT_TRUE(run.exitedWith(0)) << run.describe();
    for (const char* line :
         {"\tDevav /A found!\n", "wiki/B/0 >\tError: Cannot allocate memory\n",
          "\tDevav /C found!\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos)
          << visible(line) << " not in " << visible(run.out.substr(0, 4000));
    }
  }
}

// Hyphae whose records are kept until the end take more memory than the
// scan has, at every limit of a table: a document that cannot be decoded in
// what is left is an error line, and where the scan itself runs out it ends
// with a message and status 1. Either way it is never killed, and the trace
// written before the first failure is the trace of the unlimited run.
TEST(DocumentCostTest, RunningOutOfMemoryKeepsTheTraceWritten) {
  SKIP_UNDER_SANITIZERS();
  TempTree tree;
  const std::string parent(size_t{2} << 20, 'x');
  for (const char* name : {"pa", "pb", "pc", "pd", "pe", "pf", "pg", "ph"}) {
    tree.textHypha(std::string("wiki/") + name,
                   R"({"ParentName": ")" + parent + "\"}");
  }
  // As "Error: Cannot allocate memory" or "Error: read PATH: Cannot ...".
  const std::string kDocumentFailed = "Cannot allocate memory\n";
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ringName(ring));
    ChildOptions options;
    options.denyIoUring = !ring;
    options.outputBytes = uint64_t{256} << 20;
    const ChildRun unlimited = runOn(tree.root(), options);
    ASSERT_TRUE(unlimited.exitedWith(0)) << unlimited.describe();
    bool endedOutOfMemory = false;
    for (size_t megabytes = 8; megabytes <= 32; megabytes += 4) {
      SCOPED_TRACE(std::to_string(megabytes) + " MB");
      options.memoryBytes = megabytes << 20;
      const ChildRun run = runOn(tree.root(), options);
      if (run.exitedWith(1)) {
        EXPECT_EQ(run.err, "hyphae: Cannot allocate memory\n");
        endedOutOfMemory = true;
      } else {
        ASSERT_TRUE(run.exitedWith(0)) << run.describe();
      }
      // Up to the line of the first document that failed, if any.
      size_t failed = run.out.find(kDocumentFailed);
      if (failed != std::string::npos) {
        const size_t line = run.out.rfind('\n', failed);
        failed = line == std::string::npos ? 0 : line + 1;
      }
      const std::string before = run.out.substr(0, failed);
      EXPECT_FALSE(before.empty());
      EXPECT_EQ(unlimited.out.compare(0, before.size(), before), 0)
          << "the trace differs from the unlimited run's before byte "
          << before.size();
    }
    EXPECT_TRUE(endedOutOfMemory);
  }
}

// ---------------------------------------------------------------------------
// Overlayfs with hardly a descriptor to spare

// On an overlay file system, whose files may be closed by a worker of the
// ring after io_uring_enter returns, a room of 3 or 4 free descriptors still
// gives the run without a limit: no descriptor is counted free while it is
// still held.
TEST(OverlayTest, ARoomOfThreeOrFourDescriptorsGivesTheUnlimitedRun) {
  SKIP_WITHOUT_IO_URING();
  const std::string cannot = privateMounts();
  if (!cannot.empty()) GTEST_SKIP() << "cannot mount an overlay: " << cannot;
  TempTree tree;
  buildManyCandidates(tree.dir("lower"));
  for (const char* dir : {"upper", "work", "wiki"}) tree.dir(dir);
  const std::string options = "lowerdir=" + tree.path("lower") +
                              ",upperdir=" + tree.path("upper") +
                              ",workdir=" + tree.path("work");
  if (mount("overlay", tree.path("wiki").c_str(), "overlay", 0,
            options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
  }
  Mounted mounted;
  mounted.target = tree.path("wiki");
  // Its reads are its layers', which may be of any file system: a short
  // one is not taken for the end.
  const int fd =
      open(tree.path("wiki").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(systemFileSystem().fillsEveryRead(fd));
  close(fd);
  const ChildRun whole = runOn(tree.root());
  ASSERT_TRUE(whole.exitedWith(0)) << whole.describe();
  ASSERT_EQ(whole.err, "");
  // The ring needs a limit of 112; standard input, output and error and
  // the inherited ones take all but the room.
  constexpr rlim_t kOpenFiles = 112;
  constexpr int kRuns = 5;
  for (int room : {4, 3}) {
    for (bool ring : {true, false}) {
      SCOPED_TRACE("a room of " + std::to_string(room) + " descriptors " +
                   ringName(ring));
      ChildOptions limited;
      limited.openFiles = kOpenFiles;
      limited.extraDescriptors = static_cast<int>(kOpenFiles) - 3 - room;
      limited.denyIoUring = !ring;
      FailedRuns failed;
      for (int run = 1; run <= kRuns; run++) {
        failed.add(run, differenceOf(runOn(tree.root(), limited), whole));
      }
      EXPECT_EQ(failed.failed, 0) << failed.told(kRuns);
    }
  }
}

}  // namespace
