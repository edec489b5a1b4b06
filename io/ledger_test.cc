#include "io/ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test/memory_fs.h"

namespace {

using Options = MemoryFileSystem::Options;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens `path` through the ledger once it has made room: -EMFILE when it
// has nothing of its own left to give up.
int openThrough(Ledger& ledger, MemoryFileSystem& fs, const std::string& path) {
  if (!ledger.makeRoom()) return -EMFILE;
  return ledger.open(
      [&] { return openAt(fs, AT_FDCWD, path.c_str(), kDirectoryFlags); });
}

MemoryFileSystem& withDirectories(MemoryFileSystem& fs) {
  for (const char* path : {"l0/l1/l2", "a0", "a1", "b0", "b1", "x0", "x1", "x2",
                           "x3", "x4", "x5", "x6", "x7", "x8", "x9"}) {
    fs.dir(path);
  }
  return fs;
}

// Each open past the capacity evicts one of what was opened ahead: the
// groups in the order held, each from its last. With none left, the ledger
// gives up nothing its callers hold, and says so: they give one up and ask
// again.
TEST(LedgerTest, EvictsWhatWasOpenedAheadInOrderThenAsksForOne) {
  Options options;
  options.room = 8;
  MemoryFileSystem fs(options);
  withDirectories(fs);
  Ledger ledger(fs, fs.batch());
  ASSERT_EQ(ledger.capacity(), 8u);
  // The callers' own, as the descent's levels are.
  std::vector<int> opened;
  for (const char* path : {"l0", "l0/l1", "l0/l1/l2"}) {
    opened.push_back(openThrough(ledger, fs, path));
  }
  std::vector<Ledger::Slot> a, b;
  auto hold = [&](std::initializer_list<const char*> paths,
                  std::vector<Ledger::Slot>& slots) {
    std::vector<int> fds;
    for (const char* path : paths) fds.push_back(openThrough(ledger, fs, path));
    ledger.holdPrefetched(fds, slots);
  };
  hold({"a0", "a1"}, a);
  hold({"b0", "b1"}, b);
  opened.push_back(openThrough(ledger, fs, "x0"));
  ASSERT_EQ(ledger.room(), 0u);
  const std::pair<const char*, Ledger::Slot> order[] = {
      {"a1", a[1]}, {"a0", a[0]}, {"b1", b[1]}, {"b0", b[0]}};
  for (size_t i = 0; i < std::size(order); i++) {
    SCOPED_TRACE(order[i].first);
    std::string path = "x";
    path += std::to_string(i + 1);
    const int fd = openThrough(ledger, fs, path);
    ASSERT_GE(fd, 0);
    opened.push_back(fd);
    // The one gone is the first of what is left.
    for (size_t j = 0; j < std::size(order); j++) {
      EXPECT_EQ(ledger.prefetchedFd(order[j].second) < 0, j <= i) << j;
    }
    EXPECT_EQ(ledger.held(), fs.openDescriptors());
  }
  EXPECT_EQ(ledger.prefetchedHeld(), 0u);
  EXPECT_FALSE(ledger.makeRoom());
  EXPECT_EQ(openThrough(ledger, fs, "x9"), -EMFILE);
  EXPECT_EQ(ledger.callersHeld(), opened.size());
  EXPECT_EQ(fs.openDescriptors(), opened.size());
  // A caller gives one up: there is room again.
  ledger.close(opened.back());
  opened.pop_back();
  EXPECT_TRUE(ledger.makeRoom());
  for (int fd : opened) ledger.close(fd);
  for (const auto& [name, slot] : order) ledger.dropPrefetched(slot);
  EXPECT_EQ(fs.openDescriptors(), 0u);
}

// A close handed to the batch keeps its place in the count until it
// completes; when the ledger is full, the closes under way are waited for
// before its caller is asked to give one up. One whose end is lost stays
// counted for good, and is never waited for.
TEST(LedgerTest, ACloseInTheBatchHoldsItsPlaceUntilItCompletes) {
  struct Case {
    const char* name;
    size_t lost;  // of the closes when the batch fails at its first send
    bool levelGivenUp;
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
    // The caller's own, as a level of the descent is.
    int level = openThrough(ledger, fs, "l0");
    const int a = openThrough(ledger, fs, "x0");
    const int b = openThrough(ledger, fs, "x1");
    ASSERT_EQ(ledger.room(), 0u);
    ledger.close(a);
    // Queued, not sent: the descriptor is still open and still counted.
    EXPECT_EQ(ledger.held(), 3u);
    EXPECT_EQ(ledger.room(), 0u);
    EXPECT_EQ(fs.openDescriptors(), 3u);
    if (!ledger.makeRoom()) {
      ledger.close(level);
      level = -1;
    }
    EXPECT_EQ(level < 0, c.levelGivenUp);
    const int again = openThrough(ledger, fs, "x2");
    ASSERT_GE(again, 0);
    EXPECT_EQ(ledger.held(), 3u);
    ledger.close(b);
    ledger.close(again);
    ledger.send();
    ledger.collect(nullptr, true);
    EXPECT_EQ(ledger.held(), 1u + c.lost - (c.levelGivenUp ? 1 : 0));
    if (level >= 0) ledger.close(level);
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
