// The system's file system and its batch, against the system itself: each
// batched result against the lone call it stands for, a refused submission,
// the scan's count of descriptors against those the process really holds,
// and the ring within small descriptor limits.

#include "sys/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.h"
#include "io/scheduler.h"
#include "sys/uring.h"
#include "test/test_child.h"
#include "test/test_support.h"
#include "test/test_tree.h"
#include "test/test_walk.h"

namespace {

// Started with this variable set, the test binary only says whether the
// system's file system has a working batch under the limits it was started
// with, and exits: the tool sets its batch up the same way at start-up.
constexpr char kReportBatchVariable[] = "HYPHAE_OS_TEST_REPORT_BATCH";
const bool kReportsBatch = [] {
  if (!getenv(kReportBatchVariable)) return false;
  Batch* batch = systemFileSystem().batch();
  std::printf("%s\n", batch && batch->working() ? "batch" : "none");
  std::fflush(stdout);
  _exit(0);
  return true;
}();

// Whether `target` is what the sanitizers' background thread opens for a
// moment, several times a second, to watch the resident size against
// hard_rss_limit_mb: the scan never opens it.
bool isSanitizerWatch(const std::string& target) {
  return target.starts_with("/proc/") && target.ends_with("/statm");
}

// The descriptors the process holds, each with what it reaches. One closed
// between the listing and the look at its target was not held.
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> open;
  DIR* dir = opendir("/proc/self/fd");
  need(dir != nullptr, "open /proc/self/fd");
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n < 0 && errno == ENOENT) continue;
    const std::string reached = n > 0 ? std::string(target, n) : "?";
    if (isSanitizerWatch(reached)) continue;
    open[fd] = reached;
  }
  closedir(dir);
  return open;
}

size_t descriptorCount() {
  return openDescriptors().size();
}

FileId idOf(int fd) {
  struct stat s;
  if (fstat(fd, &s) != 0) return {0, 0};
  return {s.st_dev, s.st_ino};
}

// A test that could wait forever is ended instead, the whole process with
// it, which fails the test.
struct Deadline {
  explicit Deadline(unsigned seconds) { alarm(seconds); }
  ~Deadline() { alarm(0); }
};

std::string patterned(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; i++) {
    content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  return content;
}

const char* stateName(BatchOp::State state) {
  switch (state) {
    case BatchOp::State::kIdle:
      return "idle";
    case BatchOp::State::kTaken:
      return "taken";
    case BatchOp::State::kDone:
      return "done";
    case BatchOp::State::kNotDone:
      return "not done";
    case BatchOp::State::kLost:
      return "lost";
  }
  return "?";
}

// Closes and warm-ups that ride in a batch beside the operations a test
// looks at, each checked as it comes back.
class Companions {
 public:
  Companions(Batch& batch, int dirFd) : batch_(batch), dirFd_(dirFd) {}

  // Submits a close of a new descriptor of /dev/null and a warm-up of
  // `name`, as far as there is room.
  void add(const char* name) {
    if (batch_.room(BatchOp::Kind::kClose) > 1) {
      BatchOp& op = ops_.emplace_back();
      op.kind = BatchOp::Kind::kClose;
      op.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(op.fd, 0);
      ASSERT_TRUE(batch_.submit(op));
    }
    if (batch_.room(BatchOp::Kind::kWarm) > 1) {
      BatchOp& op = ops_.emplace_back();
      op.kind = BatchOp::Kind::kWarm;
      op.dirFd = dirFd_;
      op.name = name;
      ASSERT_TRUE(batch_.submit(op));
    }
  }
  // Whether `op` is one of them; then it is checked.
  bool take(BatchOp& op) {
    if (op.kind != BatchOp::Kind::kClose && op.kind != BatchOp::Kind::kWarm) {
      return false;
    }
    EXPECT_EQ(op.state, BatchOp::State::kDone) << stateName(op.state);
    if (op.kind == BatchOp::Kind::kClose) {
      EXPECT_EQ(op.result, 0);
      closes_++;
    }
    return true;
  }
  size_t closes() const { return closes_; }

 private:
  Batch& batch_;
  int dirFd_;
  std::deque<BatchOp> ops_;  // records stay in place
  size_t closes_ = 0;
};

// ---------------------------------------------------------------------------
// Which path this pass is there to test

TEST(SystemBatchTest, PresentExactlyWhereThePassExpectsIt) {
  // scripts/check tells each pass of the suite whether it runs with a ring
  // or without: a pass that silently took the other path would test it
  // twice and this one never.
  const char* expected = getenv("HYPHAE_EXPECT_IO_URING");
  if (!expected) {
    GTEST_SKIP() << "HYPHAE_EXPECT_IO_URING is not set; scripts/check sets it "
                    "for each pass";
  }
  Batch* batch = systemFileSystem().batch();
  EXPECT_EQ(batch != nullptr, std::string(expected) == "1")
      << "HYPHAE_EXPECT_IO_URING=" << expected;
  if (batch) {
    EXPECT_TRUE(batch->working());
  }
}

// ---------------------------------------------------------------------------
// The batch against lone calls

Batch* batchOrNull() {
  return systemFileSystem().batch();
}

// Ends the test, skipped, where the system's file system has no batch.
#define SKIP_WITHOUT_BATCH()                                        \
  do {                                                              \
    if (!batchOrNull()) {                                           \
      GTEST_SKIP() << "the system's file system has no batch here"; \
    }                                                               \
  } while (0)

TEST(SystemBatchTest, OpensAsLoneOpensDo) {
  SKIP_WITHOUT_BATCH();
  Batch* batch = batchOrNull();
  Deadline deadline(60);
  FileSystem& fs = systemFileSystem();
  TempTree tree;
  tree.file("file", "content");
  tree.dir("dir");
  tree.link("file", "link-to-file");
  tree.link("dir", "link-to-dir");
  tree.link("missing", "dangling");
  tree.fifo("fifo");
  FixtureDir top = tree.dir(".");
  const std::map<int, std::string> before = openDescriptors();
  // A writer that never writes: opening the FIFO to read never waits.
  const int writer = open(tree.path("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const char* const names[] = {
      "file",    "dir",    "link-to-file", "link-to-dir",  "dangling", "fifo",
      "missing", "dir/..", "../outside",   "file/nothing", ""};
  const int flagSets[] = {
      O_RDONLY | O_CLOEXEC,
      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY,
  };
  const uint64_t resolves[] = {0, RESOLVE_NO_XDEV, RESOLVE_BENEATH};

  // More operations than the batch has records, so that they go in as
  // room is made, over several sends.
  std::vector<BatchOp> ops;
  for (size_t i = 0; ops.size() < 200; i++) {
    BatchOp op;
    op.kind = BatchOp::Kind::kOpen;
    op.dirFd = top.fd();
    op.name = names[i % std::size(names)];
    op.flags = flagSets[(i / std::size(names)) % std::size(flagSets)];
    op.resolve =
        batch->opensWithResolve() ? resolves[(i / 3) % std::size(resolves)] : 0;
    ops.push_back(op);
  }
  Companions companions(*batch, top.fd());
  std::deque<BatchOp> closes;  // of what the batch opened
  size_t next = 0, compared = 0, sends = 0;
  while (compared < ops.size()) {
    while (next < ops.size() && batch->room(BatchOp::Kind::kOpen) > 2) {
      ASSERT_TRUE(batch->submit(ops[next]));
      if (next % 5 == 0) companions.add(ops[next].name);
      next++;
    }
    batch->send();
    sends++;
    // Some of them only, so that the next send finds some still on their
    // way.
    while (BatchOp* op = batch->finished(true)) {
      if (companions.take(*op)) continue;
      if (op->kind == BatchOp::Kind::kClose) {
        EXPECT_EQ(op->state, BatchOp::State::kDone);
        EXPECT_EQ(op->result, 0);
        continue;
      }
      compared++;
      SCOPED_TRACE(std::string("open \"") + op->name + "\" flags " +
                   std::to_string(op->flags) + " resolve " +
                   std::to_string(op->resolve));
      EXPECT_EQ(op->state, BatchOp::State::kDone) << stateName(op->state);
      // openat2 fails a ".." kept beneath its directory with EAGAIN when
      // anything on the system renamed or mounted meanwhile: the call is
      // to be made again, and the lone one is.
      const bool raced = (op->resolve & RESOLVE_BENEATH) != 0;
      int lone;
      int tries = 0;
      do {
        lone = fs.open(op->dirFd, op->name, op->flags, op->resolve);
      } while (raced && lone == -EAGAIN && ++tries < 100);
      if (raced && op->result == -EAGAIN) {
        if (lone >= 0) ::close(lone);
        continue;
      }
      if (lone < 0) {
        EXPECT_EQ(op->result, lone);
      } else {
        EXPECT_GE(op->result, 0) << "the lone open gave a descriptor";
      }
      if (op->result >= 0) {
        const int fd = static_cast<int>(op->result);
        if (lone >= 0) {
          EXPECT_EQ(idOf(fd), idOf(lone));
          EXPECT_EQ(fcntl(fd, F_GETFL), fcntl(lone, F_GETFL));
          EXPECT_EQ(fcntl(fd, F_GETFD), fcntl(lone, F_GETFD));
        }
        BatchOp& close = closes.emplace_back();
        close.kind = BatchOp::Kind::kClose;
        close.fd = fd;
        if (batch->room(BatchOp::Kind::kClose) == 0 || !batch->submit(close)) {
          ::close(fd);
        }
      }
      if (lone >= 0) ::close(lone);
      if (batch->room(BatchOp::Kind::kOpen) > 16 && next < ops.size()) break;
    }
  }
  batch->send();
  while (BatchOp* op = batch->finished(true)) {
    if (!companions.take(*op)) {
      EXPECT_EQ(op->state, BatchOp::State::kDone);
    }
  }
  EXPECT_GE(sends, 3u);
  EXPECT_GT(companions.closes(), 0u);
  EXPECT_EQ(batch->pending(), 0u);
  EXPECT_TRUE(batch->working());
  close(writer);
  EXPECT_EQ(openDescriptors(), before);
}

// What a kReadFile stands for: an open that follows no link and never
// waits, and one read from the start that never waits either.
long loneRead(int dirFd, const char* name, char* buffer, size_t size) {
  const int fd = openat(
      dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  iovec part = {buffer, size};
  const long n = preadv2(fd, &part, 1, -1, RWF_NOWAIT);
  const long result = n < 0 ? -errno : n;
  close(fd);
  return result;
}

TEST(SystemBatchTest, ReadsFilesAsALoneReadDoes) {
  SKIP_WITHOUT_BATCH();
  Batch* batch = batchOrNull();
  Deadline deadline(60);
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  TempTree tree;
  std::map<std::string, std::string> contents;
  std::vector<std::string> names;
  for (size_t size : {0, 1, 4095, 4096, 4097, 16383, 16384, 20000}) {
    // Appended: GCC 12 warns falsely of an overlap in "f" + a temporary.
    std::string name = "f";
    name += std::to_string(size);
    contents[name] = patterned(size);
    tree.file(name, contents[name]);
    names.push_back(name);
  }
  tree.link("f1", "link");
  tree.link("missing", "dangling");
  tree.fifo("fifo-with-writer");
  tree.fifo("fifo-without-writer");
  tree.dir("dir");
  for (const char* name : {"link", "dangling", "fifo-with-writer",
                           "fifo-without-writer", "dir", "missing"}) {
    names.push_back(name);
  }
  FixtureDir top = tree.dir(".");
  // Where reads that never wait are refused (tmpfs on some kernels), a
  // lone read fails whatever the file holds: nothing to compare with.
  char probe[16];
  if (loneRead(top.fd(), "f1", probe, sizeof probe) == -EOPNOTSUPP) {
    GTEST_SKIP() << "reads with RWF_NOWAIT are refused (EOPNOTSUPP) on "
                    "TMPDIR's file system; run with TMPDIR on a disk";
  }
  const std::map<int, std::string> before = openDescriptors();
  const int writer =
      open(tree.path("fifo-with-writer").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  struct Read {
    BatchOp op;
    std::vector<char> buffer;
  };
  std::deque<Read> reads;
  for (int round = 0; round < 3; round++) {
    for (const std::string& name : names) {
      for (uint32_t size : {16384u, 4096u}) {
        Read& read = reads.emplace_back();
        read.buffer.assign(size, '\0');
        read.op.kind = BatchOp::Kind::kReadFile;
        read.op.dirFd = top.fd();
        read.op.name = name.c_str();
        read.op.buffer = read.buffer.data();
        read.op.size = size;
      }
    }
  }
  ASSERT_GT(reads.size(), 64u);
  Companions companions(*batch, top.fd());
  size_t next = 0, compared = 0, sends = 0;
  std::vector<char> lone(16384);
  while (compared < reads.size()) {
    while (next < reads.size() && batch->room(BatchOp::Kind::kReadFile) > 2) {
      ASSERT_TRUE(batch->submit(reads[next].op));
      if (next % 4 == 0) companions.add(reads[next].op.name);
      next++;
    }
    batch->send();
    sends++;
    while (BatchOp* op = batch->finished(true)) {
      if (companions.take(*op)) continue;
      compared++;
      SCOPED_TRACE(std::string("read \"") + op->name + "\" of " +
                   std::to_string(op->size));
      EXPECT_EQ(op->state, BatchOp::State::kDone) << stateName(op->state);
      const long expected = loneRead(top.fd(), op->name, lone.data(), op->size);
      EXPECT_EQ(op->result, expected);
      if (op->result > 0 && op->result == expected) {
        EXPECT_EQ(std::string_view(op->buffer, op->result),
                  std::string_view(lone.data(), expected));
      }
      const auto content = contents.find(op->name);
      if (readWhole(*op, pageSize)) {
        ASSERT_NE(content, contents.end()) << "only a regular file is whole";
        EXPECT_EQ(std::string_view(op->buffer, op->result), content->second);
      } else if (content != contents.end()) {
        // Cached whole, a file shorter than asked and not of whole pages
        // is known to be read whole.
        const size_t size = content->second.size();
        EXPECT_FALSE(size > 0 && size < op->size && size % pageSize != 0);
      }
      if (batch->room(BatchOp::Kind::kReadFile) > 16 && next < reads.size()) {
        break;
      }
    }
  }
  batch->send();
  while (BatchOp* op = batch->finished(true)) {
    EXPECT_TRUE(companions.take(*op));
  }
  EXPECT_GE(sends, 3u);
  EXPECT_GT(companions.closes(), 0u);
  EXPECT_EQ(batch->pending(), 0u);
  EXPECT_TRUE(batch->working());
  close(writer);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(SystemBatchTest, APartlyCachedFileIsNeverTakenAsReadWhole) {
  SKIP_WITHOUT_BATCH();
  Batch* batch = batchOrNull();
  Deadline deadline(30);
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  TempTree tree;
  const std::string content = patterned(3 * pageSize - 1000);
  tree.file("doc", content);
  const int fd = open(tree.path("doc").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct statfs info;
  ASSERT_EQ(fstatfs(fd, &info), 0);
  if (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC) {
    close(fd);
    GTEST_SKIP() << "a file system in memory keeps every page cached; run "
                    "with TMPDIR on a disk";
  }
  // Written out, read whole once, then all but the first page dropped.
  ASSERT_EQ(fsync(fd), 0);
  std::vector<char> all(content.size());
  ASSERT_EQ(pread(fd, all.data(), all.size(), 0),
            static_cast<ssize_t>(all.size()));
  ASSERT_EQ(
      posix_fadvise(fd, static_cast<off_t>(pageSize), 0, POSIX_FADV_DONTNEED),
      0);
  void* map = mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  unsigned char resident[3] = {};
  ASSERT_EQ(mincore(map, content.size(), resident), 0);
  munmap(map, content.size());
  close(fd);
  // Pages may be cached in larger units, so the second may stay with the
  // first; the last one must be gone.
  if (!(resident[0] & 1) || (resident[2] & 1)) {
    GTEST_SKIP() << "the kernel kept the file's last page cached";
  }

  FixtureDir top = tree.dir(".");
  Companions companions(*batch, top.fd());
  std::vector<char> buffer(16384);
  BatchOp read;
  read.kind = BatchOp::Kind::kReadFile;
  read.dirFd = top.fd();
  read.name = "doc";
  read.buffer = buffer.data();
  read.size = static_cast<uint32_t>(buffer.size());
  companions.add("doc");
  ASSERT_TRUE(batch->submit(read));
  companions.add("doc");
  batch->send();
  while (BatchOp* op = batch->finished(true)) {
    if (op == &read) continue;
    EXPECT_TRUE(companions.take(*op));
  }
  ASSERT_EQ(read.state, BatchOp::State::kDone) << stateName(read.state);
  ASSERT_GE(read.result, 0);
  EXPECT_FALSE(readWhole(read, pageSize))
      << read.result << " of " << content.size() << " bytes read";
  EXPECT_EQ(std::string_view(buffer.data(), read.result),
            std::string_view(content).substr(0, read.result));
}

// ---------------------------------------------------------------------------
// A refused submission

// Fails io_uring_enter with EBUSY when it is asked to submit exactly
// `entries` entries, and lets every other call through: the batch's first
// send is refused, and anything it would send later with more would go in.
std::vector<sock_filter> refusedSubmissionFilter(unsigned entries) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  need(filter != nullptr, "seccomp_init");
  // Spelt out: SCMP_A1 leaves datum_b out, which clang warns of.
  const scmp_arg_cmp submitted = {
      .arg = 1, .op = SCMP_CMP_EQ, .datum_a = entries, .datum_b = 0};
  int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EBUSY),
                            SCMP_SYS(io_uring_enter), 1, submitted);
  return exportedFilter(filter, rc);
}

TEST(SystemBatchTest, ARefusedSubmissionIsNeverSentLater) {
  SKIP_WITHOUT_BATCH();
  TempTree tree;
  for (const char* name : {"a", "b", "c", "victim0", "victim1", "victim2",
                           "new0", "new1", "new2"}) {
    tree.file(name, name);
  }
  // Three opens, three reads of three entries each, three closes.
  constexpr unsigned kEntries = 3 + 3 * 3 + 3;
  const std::vector<sock_filter> filter = refusedSubmissionFilter(kEntries);
  inChild([&] {
    // A ring of the child's own: the test process's is shared with it.
    std::unique_ptr<Batch> batch = startUringBatch(16);
    ASSERT_TRUE(batch);
    FixtureDir top = tree.dir(".");
    int victims[3];
    FileId victimIds[3];
    for (int i = 0; i < 3; i++) {
      victims[i] = openat(top.fd(), ("victim" + std::to_string(i)).c_str(),
                          O_RDONLY | O_CLOEXEC);
      ASSERT_GE(victims[i], 0);
      victimIds[i] = idOf(victims[i]);
    }
    const std::map<int, std::string> before = openDescriptors();
    ASSERT_TRUE(loadFilter(filter));

    BatchOp ops[9];
    std::vector<char> buffers[3];
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) {
      ops[i].kind = BatchOp::Kind::kOpen;
      ops[i].dirFd = top.fd();
      ops[i].name = names[i];
      ops[i].flags = O_RDONLY | O_CLOEXEC;
      buffers[i].assign(4096, '\0');
      BatchOp& read = ops[3 + i];
      read.kind = BatchOp::Kind::kReadFile;
      read.dirFd = top.fd();
      read.name = names[i];
      read.buffer = buffers[i].data();
      read.size = 4096;
      ops[6 + i].kind = BatchOp::Kind::kClose;
      ops[6 + i].fd = victims[i];
    }
    for (BatchOp& op : ops) ASSERT_TRUE(batch->submit(op));
    batch->send();
    size_t handedBack = 0;
    while (BatchOp* op = batch->finished(true)) {
      handedBack++;
      EXPECT_EQ(op->state, BatchOp::State::kNotDone) << stateName(op->state);
    }
    EXPECT_EQ(handedBack, 9u);
    EXPECT_FALSE(batch->working());
    EXPECT_EQ(batch->pending(), 0u);
    for (auto kind : {BatchOp::Kind::kOpen, BatchOp::Kind::kReadFile,
                      BatchOp::Kind::kClose, BatchOp::Kind::kWarm}) {
      EXPECT_EQ(batch->room(kind), 0u);
    }
    // Nothing was opened, nothing closed.
    EXPECT_EQ(openDescriptors(), before);
    for (int i = 0; i < 3; i++) EXPECT_EQ(idOf(victims[i]), victimIds[i]);

    // As the scan does with what was not done: the closes are made the
    // plain way, and the numbers they free are taken again at once.
    for (int fd : victims) close(fd);
    int reused[3];
    for (int i = 0; i < 3; i++) {
      reused[i] = openat(top.fd(), ("new" + std::to_string(i)).c_str(),
                         O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reused[i], 0);
    }
    const std::map<int, std::string> after = openDescriptors();
    // Whatever is asked of the batch now, the refused entries never go in:
    // they would close the numbers taken again, and open more.
    BatchOp close;
    close.kind = BatchOp::Kind::kClose;
    close.fd = reused[0];
    EXPECT_FALSE(batch->submit(close));
    EXPECT_EQ(close.state, BatchOp::State::kIdle);
    batch->send();
    EXPECT_EQ(batch->finished(true), nullptr);
    EXPECT_EQ(batch->finished(false), nullptr);
    EXPECT_EQ(openDescriptors(), after);
    batch.reset();
    for (int i = 0; i < 3; i++) {
      struct stat s;
      ASSERT_EQ(fstatat(top.fd(), ("new" + std::to_string(i)).c_str(), &s, 0),
                0);
      EXPECT_EQ(idOf(reused[i]), (FileId{s.st_dev, s.st_ino}));
    }

    // The filter refuses that one submission only: a ring of a few entries
    // goes in, so one sent later would have too.
    std::unique_ptr<Batch> other = startUringBatch(4);
    ASSERT_TRUE(other);
    BatchOp open;
    open.kind = BatchOp::Kind::kOpen;
    open.dirFd = top.fd();
    open.name = "a";
    open.flags = O_RDONLY | O_CLOEXEC;
    ASSERT_TRUE(other->submit(open));
    other->send();
    EXPECT_EQ(other->finished(true), &open);
    EXPECT_EQ(open.state, BatchOp::State::kDone) << stateName(open.state);
    if (open.result >= 0) ::close(static_cast<int>(open.result));
  });
}

// ---------------------------------------------------------------------------
// The scan's count of descriptors against the process's

// The system's file system, with the count of what the scan holds checked
// against what the process holds after every primitive and every finished
// operation. Within a call of the scheduler, it may lag behind by the
// descriptors opened and closed during that call; between calls, it may
// only count more than there are by the closes still in the batch.
class AccountingFileSystem : public FileSystem, private Batch {
 public:
  AccountingFileSystem()
      : inner_(systemFileSystem()), innerBatch_(inner_.batch()) {}

  // Starts the checks; the baseline is what the process holds now.
  void watch(const Scheduler* scheduler) {
    baseline_ = descriptorCount();
    scheduler_ = scheduler;
  }
  void stopWatching() { scheduler_ = nullptr; }

  // Between two calls of the scheduler, after `call`.
  void settled(const std::string& call) {
    openedInCall_ = closedInCall_ = unopenedInCall_ = 0;
    check(call.c_str());
  }
  // After the scheduler is gone, nothing is held.
  void checkNothingHeld() {
    EXPECT_EQ(descriptorCount(), baseline_);
    if (innerBatch_) {
      EXPECT_EQ(innerBatch_->pending(), 0u);
    }
  }
  size_t checks() const { return checks_; }
  size_t batchedCloses() const { return batchedCloses_; }

  int open(int dirFd, const char* name, int flags, uint64_t resolve) override {
    const int fd = inner_.open(dirFd, name, flags, resolve);
    if (fd >= 0) openedInCall_++;
    check("open");
    return fd;
  }
  long read(int fd, char* buffer, size_t size, uint64_t offset) override {
    const long n = inner_.read(fd, buffer, size, offset);
    check("read");
    return n;
  }
  int status(int fd, FileStatus& status) override {
    const int result = inner_.status(fd, status);
    check("status");
    return result;
  }
  int statusAt(int dirFd, const char* name, FileStatus& status) override {
    const int result = inner_.statusAt(dirFd, name, status);
    check("statusAt");
    return result;
  }
  int list(int fd, Listing& listing) override {
    const int result = inner_.list(fd, listing);
    check("list");
    return result;
  }
  int close(int fd) override {
    const int result = inner_.close(fd);
    if (result == 0) closedInCall_++;
    check("close");
    return result;
  }
  size_t descriptorRoom() override { return inner_.descriptorRoom(); }
  bool searchesEveryDirectory(int fd) override {
    return inner_.searchesEveryDirectory(fd);
  }
  bool fillsEveryRead(int fd) override { return inner_.fillsEveryRead(fd); }
  Batch* batch() override { return innerBatch_ ? this : nullptr; }

 private:
  // Batch
  bool opensWithResolve() const override {
    return innerBatch_->opensWithResolve();
  }
  size_t room(BatchOp::Kind kind) const override {
    return innerBatch_->room(kind);
  }
  bool submit(BatchOp& op) override {
    const bool taken = innerBatch_->submit(op);
    if (taken && op.kind == BatchOp::Kind::kClose) closesInBatch_++;
    if (taken && op.kind == BatchOp::Kind::kOpen) opensInBatch_++;
    return taken;
  }
  void send() override { innerBatch_->send(); }
  BatchOp* finished(bool wait) override {
    BatchOp* op = innerBatch_->finished(wait);
    if (op && op->kind == BatchOp::Kind::kClose) {
      closesInBatch_--;
      batchedCloses_++;
      closedInCall_++;
    }
    if (op && op->kind == BatchOp::Kind::kOpen) {
      opensInBatch_--;
      if (op->state == BatchOp::State::kDone && op->result >= 0) {
        openedInCall_++;
      } else {
        unopenedInCall_++;
      }
    }
    check("finished");
    return op;
  }
  size_t pending() const override { return innerBatch_->pending(); }
  bool working() const override { return innerBatch_->working(); }
  uint64_t blocksRead() override { return innerBatch_->blocksRead(); }

  void check(const char* after) {
    if (!scheduler_) return;
    checks_++;
    const size_t real = descriptorCount() - baseline_;
    const size_t held = scheduler_->ledger().held();
    // An open or a close in the batch may have completed in the kernel
    // before it is handed back; an open counts from its submission, until
    // it is handed back without a descriptor.
    const bool tooFew = real + closedInCall_ + closesInBatch_ + opensInBatch_ +
                            unopenedInCall_ <
                        held;
    const bool tooMany = real > held + openedInCall_ + opensInBatch_;
    if ((tooFew || tooMany) && failures_++ < 5) {
      ADD_FAILURE() << "after " << after << ": the process holds " << real
                    << " descriptors, the scan counts " << held << " ("
                    << openedInCall_ << " opened and " << closedInCall_
                    << " closed since the scheduler was called, "
                    << opensInBatch_ << " opens and " << closesInBatch_
                    << " closes in the batch)";
    }
  }

  FileSystem& inner_;
  Batch* innerBatch_;
  const Scheduler* scheduler_ = nullptr;
  size_t baseline_ = 0;
  size_t openedInCall_ = 0;
  size_t closedInCall_ = 0;
  size_t unopenedInCall_ = 0;
  size_t opensInBatch_ = 0;
  size_t closesInBatch_ = 0;
  size_t batchedCloses_ = 0;
  size_t checks_ = 0;
  size_t failures_ = 0;
};

// Trees that make the scheduler open ahead, check candidates in groups,
// read documents in batches and give descriptors up.
struct AccountedTree {
  const char* name;
  std::function<void(const FixtureDir& wiki)> build;
};

const AccountedTree kAccountedTrees[] = {
    {"a hypha of 70 candidates, some broken",
     [](const FixtureDir& wiki) {
       FixtureDir hypha = wiki.dir("P");
       hypha.textHypha();
       for (int r = 1; r < 70; r++) {
         const std::string revision = std::to_string(r);
         switch (r % 7) {
           case 1:
             hypha.file(revision + "/t.txt", "");
             hypha.link("missing", revision + "/m.json");
             break;
           case 2:
             hypha.file(revision + "/t.txt", "");
             hypha.fifo(revision + "/m.json");
             break;
           case 3:
             hypha.file(revision + "/m.json", kTextRevision);
             break;
           case 4:
             hypha.file(revision + "/t.txt", "");
             hypha.file(revision + "/m.json",
                        R"({"mimeType": "application/x-hypha", "comment": ")" +
                            std::string(20000, 'c') + "\"}");
             break;
           default:
             hypha.textRevision(revision);
         }
       }
     }},
    {"40 hyphae side by side below one directory, each with a nested hypha",
     [](const FixtureDir& wiki) {
       for (int i = 0; i < 40; i++) {
         std::string name = "S";
         name += std::to_string(i);  // "S" + ... trips GCC 12's -Wrestrict
         FixtureDir hypha = wiki.dir(name);
         hypha.textHypha();
         hypha.textHypha("sub");
         hypha.textRevision("1");
       }
     }},
};

void checkAccounting(const std::function<void(const FixtureDir&)>& build) {
  TempTree tree;
  build(tree.dir("wiki"));
  AccountingFileSystem fs;
  {
    Scheduler io(fs);
    fs.watch(&io);
    EXPECT_TRUE(askAsTheWalkDoes(
        io, tree.path("wiki"),
        [&](const std::string& question) { fs.settled(question); }));
    fs.stopWatching();
  }
  fs.checkNothingHeld();
  EXPECT_GT(fs.checks(), 0u);
  if (fs.batch()) {
    EXPECT_TRUE(fs.batch()->working());
  }
}

TEST(SystemAccountingTest, TheScanCountsWhatTheProcessHolds) {
  Deadline deadline(300);
  for (const AccountedTree& shape : kAccountedTrees) {
    SCOPED_TRACE(shape.name);
    checkAccounting(shape.build);
  }
  for (const LimitShape& shape : kLimitShapes) {
    SCOPED_TRACE(shape.name);
    checkAccounting(shape.build);
  }
}

TEST(SystemAccountingTest, ClosesGoThroughTheBatchWhereThereIsOne) {
  // Otherwise the accounting above never meets a close under way.
  SKIP_WITHOUT_BATCH();
  TempTree tree;
  kAccountedTrees[0].build(tree.dir("wiki"));
  AccountingFileSystem fs;
  {
    Scheduler io(fs);
    fs.watch(&io);
    EXPECT_TRUE(askAsTheWalkDoes(
        io, tree.path("wiki"),
        [&](const std::string& question) { fs.settled(question); }));
    fs.stopWatching();
  }
  EXPECT_GT(fs.batchedCloses(), 0u);
}

// ---------------------------------------------------------------------------
// The ring within small descriptor limits

// Whether the system's file system has a working batch in a new process
// started under `options`.
std::string batchInChild(ChildOptions options) {
  setenv(kReportBatchVariable, "1", 1);
  const ChildRun run = runChild({"/proc/self/exe"}, options);
  unsetenv(kReportBatchVariable);
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
  return run.out;
}

TEST(SystemBatchLimitsTest, TheRingServesWithinSmallLimits) {
  const std::string expected = batchOrNull() ? "batch\n" : "none\n";
  for (rlim_t limit : {16, 32, 64, 113, 150, 200}) {
    ChildOptions options;
    options.openFiles = limit;
    EXPECT_EQ(batchInChild(options), expected) << "at a limit of " << limit;
  }
}

TEST(SystemBatchLimitsTest, ADeepChainOfLargeHyphaeWithinSmallLimits) {
  TempTree tree;
  {
    FixtureDir level = tree.dir("wiki");
    for (int k = 0; k < 150; k++) {
      level = level.dir("d");
      level.textHypha();
      for (int r = 1; r < 60; r++) level.textRevision(std::to_string(r));
    }
  }
  // The plain path is the truth the ring is held to.
  ChildOptions plain;
  plain.denyIoUring = true;
  const ChildRun expected = runTool({"hyphae", "wiki"}, tree.root(), plain);
  ASSERT_TRUE(expected.exitedWith(0)) << expected.describe();
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1)) {
      n++;
    }
    return n;
  };
  EXPECT_EQ(count(expected.out, ">\t Confirmed revision "), 150u * 60u);
  EXPECT_EQ(count(expected.out, " found!\n"), 150u);
  const ChildRun unlimited = runTool({"hyphae", "wiki"}, tree.root());
  ASSERT_TRUE(unlimited.exitedWith(0)) << unlimited.describe();
  ASSERT_PRED_FORMAT2(sameOutput, unlimited.out, expected.out);
  const std::string batch = batchOrNull() ? "batch\n" : "none\n";
  for (rlim_t limit :
       {16, 32, 64, 113, 120, 128, 140, 150, 160, 170, 180, 190, 200}) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " descriptors");
    ChildOptions options;
    options.openFiles = limit;
    // The ring is there at this limit, and so really used.
    EXPECT_EQ(batchInChild(options), batch);
    const ChildRun run = runTool({"hyphae", "wiki"}, tree.root(), options);
    EXPECT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_EQ(run.err.find("Too many open files"), std::string::npos)
        << visible(run.err.substr(0, 2000));
    EXPECT_PRED_FORMAT2(sameOutput, run.out, unlimited.out);
  }
}

}  // namespace
