// Runs the built tool on wikis whose documents lie on a FUSE file system
// that answers every read with at most a few bytes (fuse_pieces.cc): a
// document reached through a link to that file system, or a file of it
// mounted over the document's entry, is read to its end, although the
// wiki's own file system fills every read, and one served as a stream,
// which pread refuses, is read all the same. Each scan, with io_uring and
// without, must write what the scan of the same wiki writes where those
// documents are plain files of the same content.
//
// The same server serves an ext4 image with a block that fails, mounted
// from a loop device: a read that stops before that block is not taken
// for the document's end.
//
// The file systems are mounted in a mount namespace of the test process's
// own, so that they vanish with it however it ends; the FUSE server dies
// with it too, and is unmounted and reaped at the end of the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "test/test_child.h"
#include "test/test_support.h"
#include "test/test_tree.h"

namespace {

// The most bytes the server returns from one read.
constexpr size_t kPiece = 7;
// The block size of a file system image, and the page size it needs.
constexpr long kBlock = 4096;
// Documents longer than a piece, each valid only whole.
constexpr char kRevision[] =
    R"({"mimeType": "application/x-hypha", "comment": "served in pieces"})";
constexpr char kHypha[] = R"({"createdAt": 77, "name": "Far"})";
// A valid revision document of five whole pieces, and a stray byte past
// it, which comes in a sixth read of its own.
const std::string kStray = std::string(kTextRevision) + "x";
static_assert(sizeof kTextRevision - 1 == 5 * kPiece);

// The FUSE server, serving `files` (its FILE arguments) on `mountpoint`. It
// runs in a process group of its own, dies with the test process, may write at
// most a megabyte of messages (to `logPath`) and lives a few minutes at
// most; when this is destroyed it is unmounted, stopped and reaped.
class PieceServer {
 public:
  PieceServer(const std::string& mountpoint,
              const std::vector<std::string>& files, const std::string& logPath)
      : mountpoint_(mountpoint), logPath_(logPath) {
    std::vector<std::string> argv = {HYPHAE_FUSE_PIECES, mountpoint,
                                     std::to_string(kPiece)};
    argv.insert(argv.end(), files.begin(), files.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    int ready[2];
    need(pipe2(ready, O_CLOEXEC) == 0, "pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    need(pid_ >= 0, "fork");
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
      signal(SIGXFSZ, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int in = open("/dev/null", O_RDONLY);
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(ready[1], 1) < 0 ||
          dup2(log, 2) < 0) {
        _exit(126);
      }
      close_range(3, ~0U, 0);
      const std::pair<int, rlim_t> limits[] = {
          {RLIMIT_FSIZE, rlim_t{1} << 20},
          {RLIMIT_AS, kAddressSanitizer ? 0 : rlim_t{1} << 30},
      };
      for (auto [resource, value] : limits) {
        rlimit limit = {value, value};
        if (value && setrlimit(resource, &limit) != 0) _exit(125);
      }
      // Kept across execv: a server that outlives any test ends on its own.
      alarm(kLifeSeconds);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(ready[1]);
    why_ = awaitMount(ready[0]);
    close(ready[0]);
  }
  PieceServer(const PieceServer&) = delete;
  PieceServer& operator=(const PieceServer&) = delete;

  ~PieceServer() {
    if (mounted_) umount2(mountpoint_.c_str(), MNT_DETACH);
    if (pid_ > 0 && !reaped_) {
      // Unmounted, it ends by itself; SIGTERM ends it as well.
      kill(pid_, SIGTERM);
      if (!reapWithin(std::chrono::seconds(10))) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }

  // "" once the file system is mounted, else why it is not.
  const std::string& why() const { return why_; }

 private:
  static constexpr unsigned kLifeSeconds = 300;

  // Waits for the server's word that it mounted, or for its end.
  std::string awaitMount(int fd) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "the FUSE server did not mount in 60 s";
      pollfd ready = {fd, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      char buffer[64];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        said.append(buffer, n);
        if (said != "mounted\n") continue;
        mounted_ = true;
        struct statfs info;
        if (statfs(mountpoint_.c_str(), &info) != 0 ||
            static_cast<unsigned long>(info.f_type) != FUSE_SUPER_MAGIC) {
          return "the FUSE server said it mounted, but " + mountpoint_ +
                 " is not a FUSE file system";
        }
        return "";
      }
      // It ended without mounting.
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return "the FUSE server could not mount (exit status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                              : 128 + WTERMSIG(status)) +
             "): " + visible(readWholeFile(logPath_).substr(0, 2000));
    }
  }

  bool reapWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      usleep(10000);
    }
    return false;
  }

  std::string mountpoint_, logPath_, why_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  bool reaped_ = false;
};

// The bytes the first read(2) of the file at `path` returns when asked for
// 64 KiB, or -1.
ssize_t firstRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(64 * 1024);
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  close(fd);
  return n;
}

// The error a pread of the file at `path` fails with, 0 if it reads.
int preadFails(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char byte;
  const int error = pread(fd, &byte, 1, 0) < 0 ? errno : 0;
  close(fd);
  return error;
}

// Hyphae "wiki/Pa" and "wiki/Pb", each of the text revisions 0 and 1.
void twoHyphae(const FixtureDir& top) {
  for (const char* hypha : {"wiki/Pa", "wiki/Pb"}) {
    top.textHypha(hypha);
    top.dir(hypha).textRevision("1");
  }
}

// Documents linked to, or mounted over from, a file system that serves
// reads in pieces are read whole, into the scan a plain copy gives.
TEST(PiecesTest, DocumentsServedInPiecesReadAsTheirPlainCopies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
  }
  const std::string cannot = privateMounts();
  if (!cannot.empty()) GTEST_SKIP() << "cannot mount privately: " << cannot;
  struct Case {
    const char* name;
    const char* document;
    const char* served;  // the file of the FUSE file system that stands in
    bool linked;         // a link to it, else it mounted over the document
    const char* shows;   // in the plain scan's trace
  };
  const Case cases[] = {
      {"a revision's m.json linked to a file served in pieces",
       "wiki/Pa/0/m.json", "revision", true,
       "\trevisionComment: served in pieces\n"},
      {"a hypha's mm.json linked to a file served in pieces", "wiki/Pa/mm.json",
       "hypha", true, "Devav Far found!"},
      {"a file served in pieces mounted over a revision's m.json",
       "wiki/Pb/0/m.json", "revision", false,
       "\trevisionComment: served in pieces\n"},
      {"a file served in pieces mounted over a hypha's mm.json",
       "wiki/Pb/mm.json", "hypha", false, "Devav Far found!"},
      {"a revision's m.json with a stray byte, linked", "wiki/Pa/1/m.json",
       "stray", true, "wiki/Pa/1 >\tError: "},
      {"a revision's m.json with a stray byte, mounted over",
       "wiki/Pb/1/m.json", "stray", false, "wiki/Pb/1 >\tError: "},
      // Regular files all the same, which pread refuses.
      {"a revision's m.json linked to a stream", "wiki/Pa/0/m.json",
       "revision-stream", true, "\trevisionComment: served in pieces\n"},
      {"a stream mounted over a hypha's mm.json", "wiki/Pb/mm.json",
       "hypha-stream", false, "Devav Far found!"},
      {"a stream mounted over a revision's m.json", "wiki/Pb/1/m.json",
       "revision-stream", false, "\trevisionComment: served in pieces\n"},
  };
  // A name marked "+" is served as a stream.
  const std::vector<std::pair<std::string, std::string>> served = {
      {"revision", kRevision},
      {"hypha", kHypha},
      {"stray", kStray},
      {"+revision-stream", kRevision},
      {"+hypha-stream", kHypha}};

  // Destroyed in reverse: the mounts over documents, the FUSE server, the
  // wikis' file system, the tree.
  TempTree tree;
  // The wikis lie on a tmpfs, which fills every read: a short read of a
  // document from elsewhere taken for its end would show.
  const std::string wikis = tree.path("wikis");
  tree.dir("wikis");
  if (mount("tmpfs", wikis.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  Mounted wikisMounted;
  wikisMounted.target = wikis;
  const std::string pieces = tree.path("pieces");
  tree.dir("pieces");
  std::vector<std::string> files;
  for (const auto& [name, content] : served)
    files.push_back(name + "=" + content);
  PieceServer server(pieces, files, tree.path("fuse_pieces.log"));
  if (!server.why().empty()) GTEST_SKIP() << server.why();
  for (const auto& [name, content] : served) {
    const bool stream = name[0] == '+';
    const std::string path = pieces + "/" + name.substr(stream);
    ASSERT_EQ(firstRead(path), static_cast<ssize_t>(kPiece))
        << path << " is not served in pieces";
    ASSERT_EQ(readWholeFile(path), content) << path;
    ASSERT_EQ(preadFails(path), stream ? ESPIPE : 0)
        << path << (stream ? " takes" : " refuses") << " an offset";
  }
  std::deque<Mounted> mountedOver;

  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string servedPath = pieces + "/" + c.served;
    const std::string content = readWholeFile(servedPath);
    const std::string hostileRoot = wikis + "/" + std::to_string(i);
    const std::string plainRoot = tree.path("plain/" + std::to_string(i));
    const FixtureDir hostile(AT_FDCWD, hostileRoot);
    const FixtureDir plain(AT_FDCWD, plainRoot);
    twoHyphae(hostile);
    twoHyphae(plain);
    plain.file(c.document, content);
    const std::string document = hostileRoot + "/" + c.document;
    if (c.linked) {
      need(unlink(document.c_str()) == 0, "unlink " + document);
      hostile.link(servedPath, c.document);
    } else {
      if (mount(servedPath.c_str(), document.c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
        GTEST_SKIP() << "cannot mount " << servedPath << " over " << document
                     << ": " << std::strerror(errno);
      }
      mountedOver.emplace_back().target = document;
    }
    ASSERT_EQ(firstRead(document), static_cast<ssize_t>(kPiece))
        << document << " does not reach the file served in pieces";

    for (bool ring : {true, false}) {
      SCOPED_TRACE(ring ? "with io_uring" : "without io_uring");
      ChildOptions options;
      options.denyIoUring = !ring;
      const ChildRun expected = runTool({"hyphae", "wiki"}, plainRoot, options);
      ASSERT_FALSE(expected.timedOut || expected.overMemory ||
                   expected.overOutput || expected.signal)
          << expected.describe();
      ASSERT_NE(expected.out.find(c.shows), std::string::npos)
          << visible(expected.out);
      const ChildRun run = runTool({"hyphae", "wiki"}, hostileRoot, options);
      EXPECT_EQ(run.status, expected.status) << run.describe();
      EXPECT_SAME_OUTPUT(run.out, expected.out);
      EXPECT_SAME_OUTPUT(run.err, expected.err);
    }
  }
}

// ---------------------------------------------------------------------------
// A block that fails to read

// A loop device reading a file, read-only, which detaches itself once the
// mount made of it is gone.
class LoopDevice {
 public:
  // "" once attached to `image`, else why not.
  std::string attach(const std::string& image) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
      return std::string("/dev/loop-control: ") + std::strerror(errno);
    const int backing = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    need(backing >= 0, "open " + image);
    std::string why;
    // Another process may take the free device first.
    for (int attempt = 0; attempt < 10 && fd_ < 0; attempt++) {
      const int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        why = std::string("no free loop device: ") + std::strerror(errno);
        break;
      }
      path_ = "/dev/loop" + std::to_string(number);
      const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        why = path_ + ": " + std::strerror(errno);
        continue;
      }
      loop_config config = {};
      config.fd = static_cast<__u32>(backing);
      config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
      if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        why.clear();
      } else {
        why = path_ + ": " + std::strerror(errno);
        close(fd);
      }
    }
    close(backing);
    close(control);
    return why;
  }
  const std::string& path() const { return path_; }
  // Once mounted, the mount holds the device.
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~LoopDevice() { release(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// The number of the block of the image holding block `index` of the file
// `path` of its file system, or -1.
long long physicalBlock(const std::string& debugfs, const std::string& image,
                        const std::string& path, int index) {
  const ChildRun run = runChild(
      {debugfs, "-R", "bmap " + path + " " + std::to_string(index), image}, {});
  if (!run.exitedWith(0) || run.out.empty()) return -1;
  return std::atoll(run.out.c_str());
}

// On a file system that fills every read (ext4, on a loop device), a read
// of a document stops before a block that fails to read, returning the
// page before it, and only the next read fails. The scan, with io_uring
// and without, must write what it writes where the document's first block
// fails too: its read fails.
TEST(FailingBlockTest, AReadStoppedBeforeAFailingBlockIsNoEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
  }
  if (sysconf(_SC_PAGESIZE) != kBlock) {
    GTEST_SKIP() << "the image's blocks are not pages";
  }
  const std::string mkfs = findProgram("mkfs.ext4");
  const std::string debugfs = findProgram("debugfs");
  if (mkfs.empty() || debugfs.empty()) {
    GTEST_SKIP() << "needs mkfs.ext4 and debugfs (e2fsprogs)";
  }
  const std::string cannot = privateMounts();
  if (!cannot.empty()) GTEST_SKIP() << "cannot mount privately: " << cannot;

  // Destroyed in reverse: the ext4 mounts, the FUSE server, the tree.
  TempTree tree;
  const FixtureDir source = tree.dir("source");
  twoHyphae(source);
  // Documents whose first page reads as a whole document.
  const char* const documents[] = {"wiki/Pa/0/m.json", "wiki/Pb/mm.json"};
  for (const char* document : documents) {
    std::string content = document == documents[0] ? kRevision : kHypha;
    content.resize(kBlock, ' ');
    source.file(document, content + "and a block more");
  }
  const std::string image = tree.path("ext4.img");
  const ChildRun made = runChild({mkfs, "-q", "-b", std::to_string(kBlock),
                                  "-d", tree.path("source"), "-F", image, "8M"},
                                 {});
  ASSERT_TRUE(made.exitedWith(0)) << made.describe() << made.err;
  // The image served twice: with the documents' second blocks failing, and
  // with both their blocks failing.
  std::vector<std::string> files = {"second.img<" + image, "both.img<" + image};
  for (const char* document : documents) {
    for (int index : {0, 1}) {
      const long long block =
          physicalBlock(debugfs, image, std::string("/") + document, index);
      ASSERT_GT(block, 0) << document;
      const std::string range = std::to_string(block * kBlock) + "-" +
                                std::to_string((block + 1) * kBlock);
      if (index == 1) files.push_back("second.img!" + range);
      files.push_back("both.img!" + range);
    }
  }
  const std::string pieces = tree.path("pieces");
  tree.dir("pieces");
  PieceServer server(pieces, files, tree.path("fuse_pieces.log"));
  if (!server.why().empty()) GTEST_SKIP() << server.why();
  std::deque<Mounted> mounts;
  for (const char* name : {"second", "both"}) {
    LoopDevice loop;
    const std::string why = loop.attach(pieces + "/" + name + ".img");
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string target = tree.path(name);
    tree.dir(name);
    if (mount(loop.path().c_str(), target.c_str(), "ext4", MS_RDONLY,
              "noload") != 0) {
      GTEST_SKIP() << "cannot mount ext4 from " << loop.path() << ": "
                   << std::strerror(errno);
    }
    mounts.emplace_back().target = target;
    loop.release();
  }
  // Only a second read of the document fails where its second block does.
  for (const char* document : documents) {
    const std::string path = tree.path(std::string("second/") + document);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    std::vector<char> buffer(64 * 1024);
    EXPECT_EQ(read(fd, buffer.data(), buffer.size()), kBlock) << path;
    EXPECT_EQ(read(fd, buffer.data(), buffer.size()), -1) << path;
    EXPECT_EQ(errno, EIO) << path;
    close(fd);
  }

  for (bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "with io_uring" : "without io_uring");
    ChildOptions options;
    options.denyIoUring = !ring;
    const ChildRun expected =
        runTool({"hyphae", "wiki"}, tree.path("both"), options);
    ASSERT_TRUE(expected.exitedWith(0)) << expected.describe();
    for (const char* document : documents) {
      ASSERT_NE(expected.out.find(std::string("Error: read ") + document +
                                  ": Input/output error"),
                std::string::npos)
          << visible(expected.out);
    }
    const ChildRun run =
        runTool({"hyphae", "wiki"}, tree.path("second"), options);
    EXPECT_EQ(run.status, expected.status) << run.describe();
    EXPECT_SAME_OUTPUT(run.out, expected.out);
    EXPECT_SAME_OUTPUT(run.err, expected.err);
  }
}

}  // namespace
