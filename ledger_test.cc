#include "ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "memory_fs.h"

namespace {

using Options = MemoryFileSystem::Options;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens `path` through the ledger, never evicting `pinned`.
int openThrough(Ledger& ledger, MemoryFileSystem& fs, const std::string& path,
                int pinned = -1) {
  return ledger.open(pinned, [&] {
    return openAt(fs, AT_FDCWD, path.c_str(), kDirectoryFlags);
  });
}

// A ledger of capacity 8 holding the levels "l0", "l0/l1", "l0/l1/l2" and
// two groups opened ahead, "a0", "a1" and then "b0", "b1": full once one
// more is opened.
MemoryFileSystem& withDirectories(MemoryFileSystem& fs);

struct FullLedger {
  MemoryFileSystem fs;
  Ledger ledger;
  std::vector<Ledger::Slot> a, b;

  explicit FullLedger(Options options)
      : fs(build(options)), ledger(fs, fs.batch()) {
    withDirectories(fs);
    for (const char* path : {"l0", "l0/l1", "l0/l1/l2"}) {
      ledger.pushLevel(openThrough(ledger, fs, path), true);
    }
    hold({"a0", "a1"}, a);
    hold({"b0", "b1"}, b);
  }
  static Options build(Options options) {
    options.room = 8;
    return options;
  }
  void hold(std::initializer_list<const char*> paths,
            std::vector<Ledger::Slot>& slots) {
    std::vector<int> fds;
    for (const char* path : paths) fds.push_back(openThrough(ledger, fs, path));
    ledger.holdPrefetched(fds, slots);
  }
  // What is still open, in the order of eviction expected.
  std::vector<std::string> open() const {
    std::vector<std::string> names;
    const std::pair<const char*, Ledger::Slot> prefetched[] = {
        {"a1", a[1]}, {"a0", a[0]}, {"b1", b[1]}, {"b0", b[0]}};
    for (auto [name, slot] : prefetched) {
      if (ledger.prefetchedFd(slot) >= 0) names.push_back(name);
    }
    for (size_t level = 0; level < ledger.levelCount(); level++) {
      if (ledger.levelFd(level) >= 0) {
        std::string name = "level ";
        name += std::to_string(level);  // "level " + ... trips GCC 12
        names.push_back(name);
      }
    }
    return names;
  }
};

MemoryFileSystem& withDirectories(MemoryFileSystem& fs) {
  for (const char* path : {"l0/l1/l2", "a0", "a1", "b0", "b1", "x0", "x1", "x2",
                           "x3", "x4", "x5", "x6", "x7", "x8", "x9"}) {
    fs.dir(path);
  }
  return fs;
}

// Each open past the capacity evicts one: what was opened ahead first, the
// groups in the order held, each from its last; then the levels from the
// root down, passing over the one the open is made from.
TEST(LedgerTest, EvictsInOneOrder) {
  struct Case {
    const char* name;
    int pinnedLevel;  // -1: none
    std::vector<std::string> evicted;
  };
  const Case cases[] = {
      {"nothing pinned",
       -1,
       {"a1", "a0", "b1", "b0", "level 0", "level 1", "level 2"}},
      {"the root pinned", 0, {"a1", "a0", "b1", "b0", "level 1", "level 2"}},
      {"a level between pinned",
       1,
       {"a1", "a0", "b1", "b0", "level 0", "level 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    FullLedger full(options);
    ASSERT_EQ(full.ledger.capacity(), 8u);
    const int pinned =
        c.pinnedLevel < 0 ? -1 : full.ledger.levelFd(c.pinnedLevel);
    std::vector<int> opened;
    opened.push_back(openThrough(full.ledger, full.fs, "x0", pinned));
    ASSERT_EQ(full.ledger.room(), 0u);
    std::vector<std::string> before = full.open();
    for (size_t i = 0; i < c.evicted.size(); i++) {
      std::string path = "x";
      path += std::to_string(i + 1);
      const int fd = openThrough(full.ledger, full.fs, path, pinned);
      ASSERT_GE(fd, 0) << "open " << i;
      opened.push_back(fd);
      std::vector<std::string> after = full.open();
      ASSERT_FALSE(before.empty());
      ASSERT_EQ(after.size() + 1, before.size());
      // The one gone is the first of what was open, less what is pinned.
      std::string gone;
      for (const std::string& name : before) {
        if (std::find(after.begin(), after.end(), name) == after.end()) {
          gone = name;
        }
      }
      EXPECT_EQ(gone, c.evicted[i]) << "open " << i;
      EXPECT_EQ(full.ledger.held(), full.fs.openDescriptors());
      before = after;
    }
    // With nothing left to evict, an open fails as the system would.
    EXPECT_EQ(openThrough(full.ledger, full.fs, "x9", pinned), -EMFILE);
    for (int fd : opened) full.ledger.close(fd);
  }
}

// A level evicted has its identity noted, when asked, for the one opened
// again in its place to be checked against.
TEST(LedgerTest, NotesTheIdentityOfALevelItEvicts) {
  for (bool noteId : {true, false}) {
    SCOPED_TRACE(noteId ? "noted" : "not noted");
    Options options;
    options.room = 2;
    MemoryFileSystem fs(options);
    fs.dir("l0/l1");
    Ledger ledger(fs);
    const int root = openThrough(ledger, fs, "l0");
    FileStatus before;
    ASSERT_EQ(status(fs, root, before), 0);
    ledger.pushLevel(root, noteId);
    const int first = openThrough(ledger, fs, "l0/l1");
    const int second = openThrough(ledger, fs, "l0/l1");  // evicts the root
    ASSERT_GE(second, 0);
    EXPECT_EQ(ledger.levelFd(0), -1);
    FileId noted;
    EXPECT_EQ(ledger.notedId(0, noted), noteId);
    if (noteId) {
      EXPECT_EQ(noted, before.id);
    }
    ledger.close(first);
    ledger.close(second);
    ledger.popLevel();
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

// A close handed to the batch keeps its place in the count until it
// completes; when the ledger is full, the closes under way are waited for
// before anything is evicted. One whose end is lost stays counted for good,
// and is never waited for.
TEST(LedgerTest, ACloseInTheBatchHoldsItsPlaceUntilItCompletes) {
  struct Case {
    const char* name;
    size_t lost;  // of the closes when the batch fails at its first send
    bool levelEvicted;
  };
  const Case cases[] = {
      {"a close completes", 0, false},
      {"a close is lost", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.room = 3;
    options.batchCapacity = 8;
    if (c.lost > 0) {
      options.batchFailsAtSend = 1;
      options.batchLostAtFailure = c.lost;
    }
    MemoryFileSystem fs(options);
    withDirectories(fs);
    Ledger ledger(fs, fs.batch());
    ledger.pushLevel(openThrough(ledger, fs, "l0"), false);
    const int a = openThrough(ledger, fs, "x0");
    const int b = openThrough(ledger, fs, "x1");
    ASSERT_EQ(ledger.room(), 0u);
    ledger.close(a);
    // Queued, not sent: the descriptor is still open and still counted.
    EXPECT_EQ(ledger.held(), 3u);
    EXPECT_EQ(ledger.room(), 0u);
    EXPECT_EQ(fs.openDescriptors(), 3u);
    const int again = openThrough(ledger, fs, "x2");
    ASSERT_GE(again, 0);
    EXPECT_EQ(ledger.levelFd(0) < 0, c.levelEvicted);
    EXPECT_EQ(ledger.held(), 3u);
    ledger.close(b);
    ledger.close(again);
    ledger.send();
    ledger.collect(nullptr, true);
    EXPECT_EQ(ledger.held(), 1u + c.lost - (c.levelEvicted ? 1 : 0));
    ledger.popLevel();
    ledger.send();
    ledger.collect(nullptr, true);
    EXPECT_EQ(ledger.held(), c.lost);
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

// An open handed to the batch counts from its submission: until it fails,
// or until the descriptor it opened is claimed, and then as the caller's.
TEST(LedgerTest, ABatchedOpenCountsFromItsSubmission) {
  Options options;
  options.room = 4;
  options.batchCapacity = 8;
  MemoryFileSystem fs(options);
  withDirectories(fs);
  Ledger ledger(fs, fs.batch());
  BatchOp ops[3];
  const char* names[] = {"x0", "missing", "x1"};
  for (int i = 0; i < 3; i++) {
    ops[i].kind = BatchOp::Kind::kOpen;
    ops[i].dirFd = AT_FDCWD;
    ops[i].name = names[i];
    ops[i].flags = kDirectoryFlags;
    ASSERT_TRUE(ledger.submitOpen(ops[i]));
  }
  EXPECT_EQ(ledger.held(), 3u);
  EXPECT_EQ(fs.openDescriptors(), 0u);  // nothing sent yet
  BatchOp* waited[] = {&ops[0], &ops[1], &ops[2]};
  ledger.await(waited);
  // The one that failed gave its place back; the others are held, not yet
  // anyone's.
  EXPECT_EQ(ledger.held(), 2u);
  EXPECT_EQ(fs.openDescriptors(), 2u);
  EXPECT_EQ(ledger.claim(ops[1]), -1);
  EXPECT_EQ(ops[1].state, BatchOp::State::kDone);
  const int first = ledger.claim(ops[0]);
  const int second = ledger.claim(ops[2]);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(ops[0].state, BatchOp::State::kIdle);
  EXPECT_EQ(ledger.held(), 2u);
  // Within the room that is left, and no further.
  BatchOp more[3];
  size_t submitted = 0;
  for (BatchOp& op : more) {
    op.kind = BatchOp::Kind::kOpen;
    op.dirFd = AT_FDCWD;
    op.name = "x2";
    op.flags = kDirectoryFlags;
    submitted += ledger.submitOpen(op);
  }
  EXPECT_EQ(submitted, 2u);
  EXPECT_EQ(ledger.room(), 0u);
  BatchOp* moreWaited[] = {&more[0], &more[1]};
  ledger.await(moreWaited);
  ledger.close(ledger.claim(more[0]));
  ledger.close(ledger.claim(more[1]));
  ledger.close(first);
  ledger.close(second);
  ledger.send();
  ledger.collect(nullptr, true);
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(fs.openDescriptors(), 0u);
}

}  // namespace
