#include "os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace {

// Whether this process can have a ring with the operations a batch needs,
// asked of the kernel directly.
bool kernelBatches() {
  io_uring ring;
  if (io_uring_queue_init(4, &ring, 0) < 0) return false;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool supported = probe &&
                         io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                         io_uring_opcode_supported(probe, IORING_OP_READ) &&
                         io_uring_opcode_supported(probe, IORING_OP_CLOSE);
  if (probe) io_uring_free_probe(probe);
  io_uring_queue_exit(&ring);
  return supported;
}

}  // namespace

TEST(SystemFileSystemTest, ReadsInBatchesExactlyWhereTheKernelLetsIt) {
  // The suite runs once as it is and once with io_uring filtered out; each
  // run must take the path it is there to test.
  EXPECT_EQ(systemFileSystem().readsInBatches(), kernelBatches());
}

TEST(SystemFileSystemTest, ABatchTellsOnlyWhatItReadWhole) {
  FileSystem& fs = systemFileSystem();
  if (!fs.readsInBatches()) GTEST_SKIP() << "no io_uring here";
  TempTree tree;
  const std::string small = R"({"name": "Apple"})";
  const std::string bound(16 * 1024 - 1, 'x');  // the most one read takes
  tree.file("small", small);
  tree.file("empty", "");
  tree.file("bound", bound);
  tree.file("over", bound + "yz");
  tree.link("small", "link");
  tree.fifo("fifo");
  tree.dir("directory");
  struct Case {
    const char* name;
    bool whole;
    const std::string* content;
  };
  const std::string none;
  const Case cases[] = {
      {"small", true, &small},       {"empty", true, &none},
      {"bound", true, &bound},       {"over", false, nullptr},
      {"link", false, nullptr},  // never followed
      {"fifo", false, nullptr},  // and never waited for
      {"directory", false, nullptr}, {"missing", false, nullptr},
  };
  // More files than one submission holds, each case several times over.
  constexpr size_t kRounds = 9;
  std::vector<std::string> contents(std::size(cases) * kRounds, "stale");
  std::vector<BatchRead> reads;
  for (size_t i = 0; i < contents.size(); i++) {
    reads.push_back(
        {tree.fd(), cases[i % std::size(cases)].name, &contents[i], true});
  }
  fs.readBatch(reads);
  for (size_t i = 0; i < reads.size(); i++) {
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(std::string(c.name) + " in place " + std::to_string(i));
    EXPECT_EQ(reads[i].whole, c.whole);
    if (c.whole) {
      EXPECT_EQ(contents[i], *c.content);
    }
  }
  // Nothing is left open: a descriptor taken now is the lowest free one.
  int probe = open("/", O_RDONLY | O_CLOEXEC);
  int next = dup(probe);
  EXPECT_EQ(next, probe + 1);
  close(next);
  close(probe);
}

TEST(SystemFileSystemTest, ABatchOfOpensGivesWhatEachOpenGives) {
  FileSystem& fs = systemFileSystem();
  TempTree tree;
  tree.dir("directory");
  tree.file("file", "");
  tree.link("directory", "link");
  tree.fifo("fifo");
  const char* names[] = {"directory", "file", "link", "fifo", "missing", "."};
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  std::vector<BatchOpen> opens;
  // More than one submission holds.
  for (int round = 0; round < 30; round++) {
    for (const char* name : names) {
      opens.push_back({tree.fd(), name, flags, RESOLVE_NO_XDEV});
    }
  }
  fs.openBatch(opens);
  for (const BatchOpen& open : opens) {
    SCOPED_TRACE(open.name);
    const int alone = fs.openAt2(tree.fd(), open.name, flags, RESOLVE_NO_XDEV);
    EXPECT_EQ(open.result >= 0, alone >= 0);
    if (open.result < 0) {
      EXPECT_EQ(open.result, alone);
    }
    for (int fd : {open.result, alone}) {
      if (fd < 0) continue;
      FileStatus status;
      EXPECT_EQ(fs.status(fd, status), 0);
      EXPECT_TRUE(S_ISDIR(status.mode));
      EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
      ::close(fd);
    }
  }
}

TEST(SystemFileSystemTest, WarmingNeverWaitsNorConfusesWhatFollows) {
  FileSystem& fs = systemFileSystem();
  if (!fs.readsInBatches()) GTEST_SKIP() << "no io_uring here";
  TempTree tree;
  tree.file("page/mm.json", R"({"name": "page"})");
  tree.fifo("page/fifo");
  tree.link("mm.json", "page/link");
  tree.dir("page/directory");
  // A writer holds the FIFO open and never writes: a read of it would wait
  // for good.
  const int writer =
      open(tree.path("page/fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::vector<std::string> paths = {"page/mm.json", "page/fifo",
                                          "page/link",    "page/directory",
                                          "page/missing", "missing/mm.json"};
  const std::string expected = R"({"name": "page"})";
  // More warming than there are slots, each round followed by a batch read
  // and a batch of opens that must see only their own completions.
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs.warm(tree.fd(), paths);
    std::string content;
    BatchRead read = {tree.fd(), "page/mm.json", &content};
    fs.readBatch(std::span(&read, 1));
    EXPECT_TRUE(read.whole);
    EXPECT_EQ(content, expected);
    BatchOpen opens[] = {
        {tree.fd(), "page", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0},
        {tree.fd(), "none", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0}};
    fs.openBatch(opens);
    EXPECT_GE(opens[0].result, 0);
    EXPECT_EQ(opens[1].result, -ENOENT);
    if (opens[0].result >= 0) fs.close(opens[0].result);
  }
  close(writer);
}
