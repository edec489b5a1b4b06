// The scan's I/O decisions over the memory file system: whatever the
// scheduler batches, groups, opens ahead or gives up, the trace is the one
// of a plain scan, no descriptor is lost or closed twice, and what it holds
// is what it counts. The library is linked with the descent's invariant
// checks, so a broken invariant aborts a test.

#include "io/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/os.h"
#include "test/memory_fs.h"
#include "test/plain_io.h"
#include "test/test_support.h"
#include "test/test_tree.h"
#include "test/test_walk.h"
#include "walk.h"

namespace {

using Op = MemoryFileSystem::Op;
using Options = MemoryFileSystem::Options;

// A hypha: its mm.json and a text revision for each of `revisions`.
void textHypha(TreePlan& tree, const std::string& hypha,
               std::initializer_list<const char*> revisions) {
  tree.file(hypha + "/mm.json", "{}");
  for (const char* r : revisions) {
    tree.file(hypha + "/" + r + "/m.json", kTextRevision);
    tree.file(hypha + "/" + r + "/t.txt", "");
  }
}

// A hypha of `count` candidates "0" on, most of them revisions, and nested
// hyphae: more candidates than one group of the scheduler holds, and a
// document failing in each way a revision can fail.
TreePlan largeTree(size_t count) {
  TreePlan tree;
  tree.file("wiki/A/mm.json", R"({"createdAt": 5})");
  for (size_t i = 0; i < count; i++) {
    const std::string r = "wiki/A/" + std::to_string(i);
    if (i % 17 == 7) {
      tree.file(r + "/m.json", kTextRevision);  // no t.txt
    } else if (i % 19 == 13) {
      tree.file(r + "/m.json", "{");
      tree.file(r + "/t.txt", "");
    } else if (i % 23 == 21) {
      tree.file(r + "/m.json", R"({"mimeType": "image/png", "comment": "b"})");
      tree.file(r + "/t.txt", "");
      tree.file(r + "/b", "");
    } else {
      tree.file(
          r + "/m.json",
          R"({"mimeType": "application/x-hypha", "comment": ")" + r + "\"}");
      tree.file(r + "/t.txt", "");
    }
  }
  textHypha(tree, "wiki/A/B", {"0", "1"});
  textHypha(tree, "wiki/A/B/C", {"0"});
  textHypha(tree, "wiki/D", {"0", "1", "2"});
  textHypha(tree, "wiki/E/F", {"0"});
  tree.dir("wiki/E/G");
  return tree;
}

// ---------------------------------------------------------------------------
// Random trees

const char* const kHyphaDocuments[] = {
    "{}",
    "null",
    R"({"name": "Named"})",
    R"({"createdAt": 12, "ChildrenNames": ["/x", "/y"], "deleted": true})",
    "{",
    "",
    "[1]",
    R"({"Revisions": [{"Id": 3, "name": "r"}]})",
};
const char* const kRevisionDocuments[] = {
    kTextRevision,
    kTextRevision,
    "{}",
    "null",
    R"({"mimeType": "image/png", "comment": "binary"})",
    R"({"mimeType": "application/x-hypha", "tags": ["a", "b"], "Id": 9})",
    "{",
    "",
    R"({"Id": "1"})",
    R"({"mimeType": "application/x-hypha", "BinaryPath": "kept"})",
};

class RandomTree {
 public:
  explicit RandomTree(uint64_t seed) : random_(seed) {
    tree_.dir("wiki");
    directory("wiki", 0);
  }
  const TreePlan& tree() const { return tree_; }

 private:
  bool chance(unsigned percent) { return random_() % 100 < percent; }
  size_t below(size_t n) { return random_() % n; }
  template <class T, size_t N>
  const T& any(const T (&items)[N]) {
    return items[below(N)];
  }

  // A document now and then larger than a batched read takes, or of a
  // size the page size divides.
  std::string padded(std::string document) {
    if (document.empty() || document.back() != '}' || !chance(5)) {
      return document;
    }
    const size_t size = chance(50) ? 4096 * (1 + below(5)) : 20000 + below(9);
    document.pop_back();
    document.resize(size - 1, ' ');
    return document + "}";
  }

  // A document `name` in `dir`: mostly a file, else what may stand there.
  void document(const std::string& dir, const char* name,
                const std::string& content, const char* linkTarget) {
    const std::string path = dir + "/" + name;
    const size_t kind = below(100);
    if (kind < 80) {
      tree_.file(path, padded(content));
    } else if (kind < 86) {
      tree_.link(linkTarget, path);
    } else if (kind < 89) {
      tree_.link("nowhere", path);
    } else if (kind < 91) {
      tree_.link(name, path);  // a loop
    } else if (kind < 95) {
      tree_.fifo(path);
    } else {
      tree_.dir(path);  // a directory named like the document
    }
  }

  void candidate(const std::string& path) {
    tree_.dir(path);
    if (chance(88)) {
      document(path, "m.json", any(kRevisionDocuments), "t.txt");
    }
    if (chance(88)) {
      if (chance(93)) {
        tree_.file(path + "/t.txt", "text");
      } else if (chance(50)) {
        tree_.dir(path + "/t.txt");
      } else {
        tree_.link("m.json", path + "/t.txt");
      }
    }
    if (chance(35)) {
      if (chance(90)) {
        tree_.file(path + "/b", "");
      } else {
        tree_.dir(path + "/b");
      }
    }
    if (chance(5)) tree_.file(path + "/other", "");
  }

  size_t candidateCount() {
    const size_t kind = below(100);
    if (kind < 45) return below(4);
    if (kind < 80) return 4 + below(10);
    return 30 + below(31);
  }

  void directory(const std::string& dir, int depth) {
    if (chance(75)) {
      document(dir, "mm.json", any(kHyphaDocuments), "0/m.json");
    }
    if (chance(80)) {
      candidate(dir + "/0");
    } else if (chance(20)) {
      tree_.file(dir + "/0", "");  // a file named "0" sets nothing
    }
    std::set<std::string> names;
    const size_t candidates = candidateCount();
    for (size_t i = 0; names.size() < candidates && i < 4 * candidates; i++) {
      static const char* const kShapes[] = {"", "", "", "r", "0", "-", "x"};
      std::string name = any(kShapes) + std::to_string(1 + below(70));
      if (chance(10)) name += "a";
      if (names.insert(name).second) candidate(dir + "/" + name);
    }
    if (depth >= 3) return;
    const size_t hyphae = depth == 0 ? 2 + below(4) : below(4);
    for (size_t i = 0; i < hyphae; i++) {
      const std::string name =
          std::string(1, char('A' + below(6))) + char('a' + i);
      directory(dir + "/" + name, depth + 1);
    }
    if (chance(15)) directory(dir + "/P2", 3);  // a candidate, never entered
    if (chance(10)) tree_.dir(dir + "/&&");
    if (chance(10)) tree_.link("..", dir + "/Up");
  }

  std::mt19937_64 random_;
  TreePlan tree_;
};

// Checks what a scan left in the memory file system: nothing open, nothing
// closed that was not open.
void expectNoMisuse(const MemoryFileSystem& fs) {
  for (const std::string& misuse : fs.misuses()) ADD_FAILURE() << misuse;
}

void expectClean(const MemoryFileSystem& fs) {
  EXPECT_EQ(fs.openDescriptors(), 0u) << "descriptors left open";
  expectNoMisuse(fs);
}

// Random trees scanned with batches of every size, completions in any
// order, listings with or without types and little room, and without a
// batch, and on the disk: the same bytes each time.
TEST(SchedulerTest, RandomTreesGiveTheSameOutputEveryWay) {
  constexpr uint64_t kTrees = 30;
  for (uint64_t seed = 1; seed <= kTrees; seed++) {
    SCOPED_TRACE("tree " + std::to_string(seed));
    const TreePlan plan = RandomTree(seed).tree();
    TempTree disk;
    plan.build(disk);
    // The memory tree lies at the disk tree's own path, so that the paths
    // in the trace agree.
    const std::string root = disk.path("wiki");
    auto inMemory = [&](Options options) {
      MemoryFileSystem fs(options);
      plan.build(fs, disk.root());
      ScanRun run = scan(fs, root);
      expectClean(fs);
      EXPECT_LE(fs.mostOpen(), options.room);
      return run;
    };
    const ScanRun expected = scan(systemFileSystem(), root);
    ASSERT_NE(expected.out.find("looked at everything"), std::string::npos);
    struct Variant {
      size_t capacity;
      uint64_t seed;
      bool typesUnknown;
      size_t room;
    };
    const Variant variants[] = {
        {0, 1, false, 64},  {0, 2, true, 64},  {0, 3, false, 5},
        {2, 4, false, 64},  {5, 5, false, 64}, {5, 6, true, 7},
        {64, 7, false, 64}, {64, 8, true, 64}, {64, 9, false, 6},
    };
    {
      SCOPED_TRACE("every call one by one");
      MemoryFileSystem fs;
      plan.build(fs, disk.root());
      {
        PlainIo plain(fs);
        EXPECT_SAME_RUN(scan(fs, root, &plain), expected);
      }
      expectClean(fs);
    }
    for (const Variant& v : variants) {
      SCOPED_TRACE("batch of " + std::to_string(v.capacity) + ", seed " +
                   std::to_string(v.seed) +
                   (v.typesUnknown ? ", untyped" : "") + ", room " +
                   std::to_string(v.room));
      Options options;
      options.batchCapacity = v.capacity;
      options.seed = v.seed;
      options.typesUnknown = v.typesUnknown;
      options.room = v.room;
      const ScanRun run = inMemory(options);
      EXPECT_SAME_RUN(run, expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Faults

constexpr int kErrors[] = {EIO, EMFILE, ENFILE, EINTR};

bool opens(Op op) {
  return op == Op::kOpen || op == Op::kReadFile;
}

// Every operation of a batched scan failed in turn, with each error it can
// give: nothing leaks or is closed twice and the invariants hold. Where
// the output cannot change it is required not to: an interrupted call is
// made again, and anything a batch failed at is done again the plain way.
TEST(SchedulerTest, AFaultAtAnyOperationOfTheBatchedPath) {
  const TreePlan plan = largeTree(52);
  for (size_t room : {64, 9}) {
    SCOPED_TRACE("room " + std::to_string(room));
    Options plain;
    plain.room = room;
    MemoryFileSystem unbatched(plain);
    plan.build(unbatched);
    const ScanRun expected = scan(unbatched, "wiki");
    expectClean(unbatched);

    Options options = plain;
    options.batchCapacity = 64;
    MemoryFileSystem clean(options);
    plan.build(clean);
    EXPECT_SAME_OUTPUT(scan(clean, "wiki").out, expected.out);
    const std::vector<MemoryFileSystem::Call> calls = clean.calls();
    ASSERT_GT(clean.count(Op::kOpen, "", true), 48u);
    for (const MemoryFileSystem::Call& at : calls) {
      for (int error : kErrors) {
        if ((error == EMFILE || error == ENFILE) && !opens(at.op)) continue;
        SCOPED_TRACE("operation " + std::to_string(at.index) + " on " +
                     at.path + (at.batched ? ", batched" : "") + " fails " +
                     std::to_string(error));
        MemoryFileSystem fs(options);
        plan.build(fs);
        bool reached = false;
        fs.fault = [&](const MemoryFileSystem::Call& call) {
          if (call.index != at.index) return 0;
          // The scan is the same up to the fault.
          EXPECT_EQ(call.op, at.op);
          EXPECT_EQ(call.path, at.path);
          reached = true;
          return -error;
        };
        const ScanRun run = scan(fs, "wiki");
        EXPECT_TRUE(reached);
        expectClean(fs);
        if (error == EINTR || at.batched) {
          EXPECT_SAME_RUN(run, expected);
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// A chain of `levels` hyphae "d" below "wiki", each with revisions "0" and
// "1" and a file beside its "d", so that a level may be needed again after
// its descent.
TreePlan chainTree(size_t levels) {
  TreePlan tree;
  std::string path = "wiki";
  for (size_t k = 1; k <= levels; k++) {
    path += "/d";
    textHypha(tree, path, {"0", "1"});
    tree.file(path + "/z", "");
  }
  return tree;
}

// A batch that fails at any send, with some of what it carried done all
// the same: the output is the plain scan's. An open that was done but came
// back lost holds a descriptor nobody knows of; nothing else is left open.
// In the chain deeper than the room, room is made again after the batch
// failed while a close it lost stays counted: a scan that waits for closes
// no longer under way never ends, and the child it runs in is ended.
TEST(SchedulerTest, ABatchFailingAtAnySendChangesNothing) {
  struct Tree {
    const char* name;
    TreePlan plan;
    std::vector<size_t> rooms;
  };
  const Tree trees[] = {
      {"a large hypha", largeTree(52), {64, 9}},
      {"a chain of 24 hyphae", chainTree(24), {9}},
  };
  for (const Tree& tree : trees) {
    SCOPED_TRACE(tree.name);
    inChild(
        [&] {
          size_t lostCloses = 0;
          for (size_t room : tree.rooms) {
            Options plain;
            plain.room = room;
            MemoryFileSystem unbatched(plain);
            tree.plan.build(unbatched);
            const ScanRun expected = scan(unbatched, "wiki");
            for (size_t capacity : {64, 5}) {
              for (size_t lost : {0, 1, 3}) {
                size_t send = 1;
                for (;; send++) {
                  SCOPED_TRACE("room " + std::to_string(room) + ", batch of " +
                               std::to_string(capacity) + " failing at send " +
                               std::to_string(send) + ", " +
                               std::to_string(lost) + " lost");
                  Options options = plain;
                  options.batchCapacity = capacity;
                  options.batchFailsAtSend = send;
                  options.batchLostAtFailure = lost;
                  MemoryFileSystem fs(options);
                  tree.plan.build(fs);
                  const ScanRun run = scan(fs, "wiki");
                  EXPECT_SAME_RUN(run, expected);
                  expectNoMisuse(fs);
                  // What the failed send lost is the last of the batched
                  // calls.
                  size_t lostOpens = 0, seen = 0;
                  for (auto it = fs.calls().rbegin();
                       it != fs.calls().rend() && seen < lost; ++it) {
                    if (!it->batched) continue;
                    seen++;
                    lostOpens += it->op == Op::kOpen && it->result >= 0;
                    lostCloses += it->op == Op::kClose;
                  }
                  EXPECT_LE(fs.openDescriptors(), lostOpens);
                  if (testing::Test::HasFailure()) return;
                  if (fs.batch()->working()) break;  // the scan sent no more
                }
                EXPECT_GT(send, 3u) << "the scan sent too little to test";
              }
            }
          }
          EXPECT_GT(lostCloses, 0u) << "no failed batch lost a close";
        },
        60);
  }
}

// ---------------------------------------------------------------------------
// Descriptor accounting

// Asks the scheduler what the walk asks, in the walk's order, and checks
// before every plain operation of the file system, and after every
// question, that the scheduler counts exactly the descriptors open.
class CountingWalk {
 public:
  explicit CountingWalk(MemoryFileSystem& fs) : fs_(fs), io_(fs) {
    fs_.fault = [this](const MemoryFileSystem::Call& call) {
      // Within a batch's send its opens are not yet handed to anyone.
      if (!call.batched) check(call.path);
      return 0;
    };
  }
  ~CountingWalk() { fs_.fault = nullptr; }

  void run(const std::string& root) {
    askAsTheWalkDoes(io_, root,
                     [this](const std::string& question) { check(question); });
  }
  size_t checks() const { return checks_; }

 private:
  void check(const std::string& where) {
    checks_++;
    EXPECT_EQ(io_.ledger().held(), fs_.openDescriptors()) << "at " << where;
  }

  MemoryFileSystem& fs_;
  Scheduler io_;
  size_t checks_ = 0;
};

TEST(SchedulerTest, WhatItHoldsIsWhatIsOpenAtEveryOperation) {
  const TreePlan plan = largeTree(52);
  for (uint64_t seed : {3, 4}) {
    const TreePlan random = RandomTree(seed).tree();
    for (size_t room = 2; room <= 8; room++) {
      for (size_t capacity : {0, 5, 64}) {
        SCOPED_TRACE("room " + std::to_string(room) + ", batch of " +
                     std::to_string(capacity) + ", random tree " +
                     std::to_string(seed));
        for (const TreePlan* tree : {&plan, &random}) {
          Options options;
          options.room = room;
          options.batchCapacity = capacity;
          options.seed = seed;
          MemoryFileSystem fs(options);
          tree->build(fs);
          {
            CountingWalk walk(fs);
            walk.run("wiki");
            EXPECT_GT(walk.checks(), 100u);
          }
          expectClean(fs);
          EXPECT_LE(fs.mostOpen(), room);
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Asks `io` what the walk asks, in its order, until `stopAt` questions are
// asked; then it only leaves every directory it is in, as a walk that gives
// up. How many it asked.
size_t askUntil(WalkIo& io, const std::string& root, size_t stopAt) {
  size_t asked = 0;
  auto ask = [&] { return asked < stopAt && ++asked; };
  std::string content;
  std::function<void(const ListedDirectory&)> visit =
      [&](const ListedDirectory& directory) {
        const DirectoryPlan& plan = directory.plan;
        for (uint32_t index : plan.descents) {
          const ListedDirectory* below = nullptr;
          if (!ask()) break;
          const Error error = io.enter(index, below);
          if (!error) visit(*below);
        }
        for (size_t i = 0; i < plan.foundRevisionIds.size(); i++) {
          if (!plan.isHypha() || !ask()) break;
          CandidatePlan files;
          if (io.listCandidate(i, files)) continue;
          if (files.readsDocument() && ask()) {
            (void)io.readCandidateDocument("m.json", content);
          }
        }
        if (plan.isHypha() && ask())
          (void)io.readDirectoryDocument("mm.json", content);
        io.leave();
      };
  const ListedDirectory* top = nullptr;
  const Error error = io.enterRoot(root, top);
  if (!error) visit(*top);
  return asked;
}

// A walk that gives up at any question leaves nothing open: the next hypha
// listed ahead, a group of candidates half asked for and the subdirectories
// opened ahead are all given up as it leaves.
TEST(SchedulerTest, AWalkGivingUpAtAnyQuestionLeavesNothingOpen) {
  TreePlan hyphae;  // a run of hyphae, each taken while the last is read
  for (const char* name : {"H0", "H1", "H2", "H3"}) {
    textHypha(hyphae, std::string("wiki/") + name, {"0", "1", "2"});
  }
  const TreePlan large = largeTree(52);
  const TreePlan random = RandomTree(5).tree();
  struct Case {
    const char* name;
    const TreePlan* tree;
    size_t room;
  };
  const Case cases[] = {
      {"run of hyphae", &hyphae, 64}, {"run of hyphae", &hyphae, 6},
      {"large", &large, 64},          {"large", &large, 9},
      {"random", &random, 64},        {"random", &random, 7},
  };
  for (const Case& c : cases) {
    Options options;
    options.room = c.room;
    options.batchCapacity = 64;
    size_t questions = 0;
    {
      MemoryFileSystem fs(options);
      c.tree->build(fs);
      Scheduler io(fs);
      questions = askUntil(io, "wiki", SIZE_MAX);
    }
    for (size_t stopAt = 1; stopAt < questions; stopAt++) {
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(c.room) +
                   ", given up after " + std::to_string(stopAt));
      MemoryFileSystem fs(options);
      c.tree->build(fs);
      {
        Scheduler io(fs);
        askUntil(io, "wiki", stopAt);
        EXPECT_EQ(io.depth(), 0u);
        EXPECT_EQ(io.ledger().held(), fs.openDescriptors());
      }
      expectClean(fs);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------
// What the record of the file system tells

// Listings without entry types make the scan look each entry up: the same
// output, batched or not.
TEST(SchedulerTest, ListingsWithoutTypesGiveTheSameOutput) {
  for (uint64_t seed : {11, 12, 13}) {
    const TreePlan plan = RandomTree(seed).tree();
    for (size_t capacity : {0, 64}) {
      SCOPED_TRACE("tree " + std::to_string(seed) + ", batch of " +
                   std::to_string(capacity));
      Options options;
      options.batchCapacity = capacity;
      MemoryFileSystem typed(options);
      plan.build(typed);
      const ScanRun expected = scan(typed, "wiki");
      options.typesUnknown = true;
      MemoryFileSystem untyped(options);
      plan.build(untyped);
      const ScanRun run = scan(untyped, "wiki");
      EXPECT_SAME_RUN(run, expected);
      EXPECT_GT(untyped.count(Op::kStatusAt, "", false), 100u)
          << "the entries were not looked up";
      expectClean(untyped);
    }
  }
}

// Descriptor 0 is a descriptor like any other, at the root, at a level and
// at a revision directory.
TEST(SchedulerTest, DescriptorZeroServesAsAnyOther) {
  struct Tree {
    const char* name;
    TreePlan plan;
  };
  std::vector<Tree> trees(2);
  // A level gives its descriptor up as the walk goes into its last entry
  // when it is no hypha, so 0, the root's, is free again further down.
  trees[0].name = "a chain";
  textHypha(trees[0].plan, "wiki/A/B/C", {"0", "1", "2"});
  textHypha(trees[0].plan, "wiki/A/B/C/D", {"0"});
  // The root keeps 0 while the walk is in its first hypha, and still holds
  // it when the walk comes back: it is not opened again.
  trees[1].name = "a root of two hyphae";
  textHypha(trees[1].plan, "wiki/Pa", {"0", "1"});
  textHypha(trees[1].plan, "wiki/Pb", {"0"});
  for (size_t capacity : {0, 5, 64}) {
    SCOPED_TRACE("batch of " + std::to_string(capacity));
    std::set<std::string> openedAsZero;  // what it was handed to
    for (const Tree& tree : trees) {
      SCOPED_TRACE(tree.name);
      for (size_t room : {3, 4, 5, 64}) {
        SCOPED_TRACE("room " + std::to_string(room));
        Options options;
        options.batchCapacity = capacity;
        options.room = room;
        MemoryFileSystem fromThree(options);
        tree.plan.build(fromThree);
        const ScanRun expected = scan(fromThree, "wiki");
        options.firstDescriptor = 0;
        MemoryFileSystem fromZero(options);
        tree.plan.build(fromZero);
        const ScanRun run = scan(fromZero, "wiki");
        EXPECT_SAME_RUN(run, expected);
        expectClean(fromZero);
        for (const MemoryFileSystem::Call& call : fromZero.calls()) {
          if (call.op != Op::kOpen || call.result != 0) continue;
          const std::string_view last =
              std::string_view(call.path).substr(call.path.rfind('/') + 1);
          if (call.path == "wiki") {
            openedAsZero.insert("the root");
          } else if (last.find_first_of("0123456789") != last.npos) {
            openedAsZero.insert("a revision");
          } else if (last.find('.') == last.npos) {
            openedAsZero.insert("a level");
          }
        }
      }
    }
    for (const char* place : {"the root", "a level", "a revision"}) {
      EXPECT_TRUE(openedAsZero.count(place))
          << "descriptor 0 never went to " << place;
    }
  }
}

// A hypha of more candidates than one group holds: every m.json goes
// through the batch, none is opened alone, and the output is the plain
// scan's.
TEST(SchedulerTest, ALargeHyphaReadsEveryDocumentInTheBatch) {
  TreePlan plan;
  textHypha(plan, "wiki/A", {});
  for (int i = 0; i < 60; i++) {
    const std::string r = "wiki/A/" + std::to_string(i);
    plan.file(
        r + "/m.json",
        R"({"mimeType": "application/x-hypha", "comment": ")" + r + "\"}");
    plan.file(r + "/t.txt", "");
  }
  textHypha(plan, "wiki/A/B", {"0", "1"});
  MemoryFileSystem unbatched;
  plan.build(unbatched);
  const ScanRun expected = scan(unbatched, "wiki");
  for (size_t capacity : {64, 128}) {
    for (uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE("batch of " + std::to_string(capacity) + ", seed " +
                   std::to_string(seed));
      Options options;
      options.batchCapacity = capacity;
      options.seed = seed;
      MemoryFileSystem fs(options);
      plan.build(fs);
      const ScanRun run = scan(fs, "wiki");
      EXPECT_SAME_RUN(run, expected);
      EXPECT_EQ(fs.count(Op::kOpen, "/m.json", false), 0u);
      EXPECT_EQ(fs.count(Op::kReadFile, "/m.json", true), 62u);
      EXPECT_EQ(fs.count(Op::kRead, "/m.json", false), 0u);
      EXPECT_EQ(fs.count(Op::kOpen, "wiki/A/59", true), 1u)
          << "the candidates were not opened in the batch";
      expectClean(fs);
    }
  }
}

// A batched read that stops where the cached part of a document ends has
// not read it whole: the document is read again the plain way, whether the
// whole is valid or not.
TEST(SchedulerTest, AHalfCachedDocumentIsReadWholeThePlainWay) {
  const std::string comment(10000, 'c');
  TreePlan plan;
  plan.file("wiki/A/mm.json",
            R"({"createdAt": 3, "name": ")" + comment + "\"}");
  plan.file(
      "wiki/A/0/m.json",
      R"({"mimeType": "application/x-hypha", "comment": ")" + comment + "\"}");
  plan.file("wiki/A/0/t.txt", "");
  // Valid up to its last byte: cut anywhere, it is another error.
  plan.file("wiki/A/1/m.json",
            R"({"mimeType": "application/x-hypha", "comment": "cut"})" +
                std::string(10000, ' ') + "x");
  plan.file("wiki/A/1/t.txt", "");
  plan.file("wiki/A/2/m.json", kTextRevision);
  plan.file("wiki/A/2/t.txt", "");
  MemoryFileSystem unbatched;
  plan.build(unbatched);
  const ScanRun expected = scan(unbatched, "wiki");
  ASSERT_NE(expected.out.find("wiki/A/1 >\tError: "), std::string::npos);
  ASSERT_NE(expected.out.find("\tDevav " + comment + " found!"),
            std::string::npos);
  for (size_t cached : {4096, 8192}) {
    SCOPED_TRACE(std::to_string(cached) + " bytes cached");
    Options options;
    options.batchCapacity = 64;
    options.batchCachedBytes = cached;
    MemoryFileSystem fs(options);
    plan.build(fs);
    const ScanRun run = scan(fs, "wiki");
    EXPECT_SAME_OUTPUT(run.out, expected.out);
    // The short ones were read again; the small one was not.
    EXPECT_EQ(fs.count(Op::kReadFile, "m.json", true), 4u);
    EXPECT_EQ(fs.count(Op::kOpen, "/0/m.json", false), 1u);
    EXPECT_EQ(fs.count(Op::kOpen, "/1/m.json", false), 1u);
    EXPECT_EQ(fs.count(Op::kOpen, "/2/m.json", false), 0u);
    EXPECT_EQ(fs.count(Op::kOpen, "A/mm.json", false), 1u);
    expectClean(fs);
  }
}

// ---------------------------------------------------------------------------
// What the shortcuts of the I/O layer assume, checked

// Hyphae "wiki/Pa" and "wiki/Pb", each of two text revisions.
TreePlan twoHyphae() {
  TreePlan plan;
  textHypha(plan, "wiki/Pa", {"0", "1"});
  textHypha(plan, "wiki/Pb", {"0", "1"});
  return plan;
}

// The document that stands in for one of the tree's: longer than a short
// read, and valid only whole.
constexpr char kFarRevision[] =
    R"({"mimeType": "application/x-hypha", "comment": "from afar"})";
constexpr char kFarHypha[] = R"({"createdAt": 77, "name": "Far"})";

// A file system of its own at "store", whose reads return a few bytes
// each, holding `document` as "store/doc".
void pieceStore(MemoryFileSystem& fs, const std::string& document,
                bool fillsReads) {
  fs.file("store/doc", document);
  fs.mount("store", fillsReads);
}

// Each tree holds something that a shortcut taken on its word would read
// wrongly, beside a tree that shows the same thing plainly; the scan of
// the first, with a batch, without, and without openat2, must write what a
// plain scan of the second writes. Every listing comes in parts of two
// entries, as the system's does in parts of its buffer.
TEST(ShortcutTest, WhatEachShortcutAssumesIsCheckedOrItIsNotTaken) {
  using Change = std::function<void(MemoryFileSystem&)>;
  struct Case {
    std::string name;
    Change hostile;
    Change plain;
    std::string shows;  // in the trace or on standard error
    // False where the batch's read is another story: a FIFO renamed in
    // during the read gives it what a writer put there, as a plain read
    // of the FIFO would, where the plain way refuses it.
    bool batched = true;
    // The first scanned as a process that may search every directory,
    // where that is granted.
    bool searchCapability = false;
  };
  auto linkedFrom = [](const char* document, const char* content) {
    return [=](MemoryFileSystem& fs) {
      pieceStore(fs, content, false);
      fs.link("/store/doc", document);
    };
  };
  auto plainly = [](const char* document, std::string content) {
    return [=](MemoryFileSystem& fs) { fs.file(document, content); };
  };
  auto mountedOver = [](const char* document, std::string content) {
    return [=](MemoryFileSystem& fs) {
      fs.mountFileOver(document, content, false);
    };
  };
  // The listing of "wiki/Pb" fails at its `part`-th part.
  auto listingFails = [](size_t part, int error) {
    return [=](MemoryFileSystem& fs) {
      auto seen = std::make_shared<size_t>(0);
      fs.fault = [=](const MemoryFileSystem::Call& call) {
        if (call.op != Op::kList || call.path != "wiki/Pb") return 0;
        return ++*seen == part ? -error : 0;
      };
    };
  };
  // Between the listing and the read, "m.json" of "wiki/Pa/0" is replaced
  // by a link to a document elsewhere.
  auto linkRenamedOver = [](MemoryFileSystem& fs) {
    fs.file("store/doc", kFarRevision);
    fs.fault = [&fs, done = false](const MemoryFileSystem::Call& call) mutable {
      if (!done && (call.op == Op::kOpen || call.op == Op::kReadFile) &&
          call.path == "wiki/Pa/0/m.json") {
        done = true;
        fs.link("/store/doc", "wiki/Pa/0/m.json");
      }
      return 0;
    };
  };
  std::vector<Case> cases = {
      {"a revision's document linked to one read in pieces",
       linkedFrom("wiki/Pa/0/m.json", kFarRevision),
       plainly("wiki/Pa/0/m.json", kFarRevision), "from afar"},
      {"a hypha's document linked to one read in pieces",
       linkedFrom("wiki/Pa/mm.json", kFarHypha),
       plainly("wiki/Pa/mm.json", kFarHypha), "Devav Far found!"},
      {"a revision's document mounted over from one read in pieces",
       mountedOver("wiki/Pa/0/m.json", kFarRevision),
       plainly("wiki/Pa/0/m.json", kFarRevision), "from afar"},
      {"a hypha's document mounted over from one read in pieces",
       mountedOver("wiki/Pa/mm.json", kFarHypha),
       plainly("wiki/Pa/mm.json", kFarHypha), "Devav Far found!"},
      {"a document mounted over with a stray byte past its first piece",
       mountedOver("wiki/Pa/1/m.json", std::string(kTextRevision) + "x"),
       plainly("wiki/Pa/1/m.json", std::string(kTextRevision) + "x"),
       "wiki/Pa/1 >\tError: "},
      {"a FIFO mounted over a revision's document",
       [](MemoryFileSystem& fs) {
         fs.mountFifoOver("wiki/Pa/0/m.json", kFarRevision);
       },
       [](MemoryFileSystem& fs) { fs.fifo("wiki/Pa/0/m.json", kFarRevision); },
       "not a regular file"},
      {"a FIFO mounted over a hypha's document",
       [](MemoryFileSystem& fs) {
         fs.mountFifoOver("wiki/Pb/mm.json", kFarHypha);
       },
       [](MemoryFileSystem& fs) { fs.fifo("wiki/Pb/mm.json", kFarHypha); },
       "not a regular file"},
      {"a FIFO renamed over a document",
       [](MemoryFileSystem& fs) {
         fs.fault = [&fs,
                     done = false](const MemoryFileSystem::Call& call) mutable {
           if (!done && call.op == Op::kOpen &&
               call.path == "wiki/Pb/0/m.json") {
             done = true;
             fs.fifo("wiki/Pb/0/m.json", kFarRevision);
           }
           return 0;
         };
       },
       [](MemoryFileSystem& fs) { fs.fifo("wiki/Pb/0/m.json", kFarRevision); },
       "not a regular file", false},
      {"a link renamed over a document listed as regular", linkRenamedOver,
       [](MemoryFileSystem& fs) {
         fs.file("store/doc", kFarRevision);
         fs.link("/store/doc", "wiki/Pa/0/m.json");
       },
       "from afar"},
      // Directories that can be listed but not searched, where the
      // capability to search every directory does not apply.
      {"a capability that does not apply on the root's mount",
       [](MemoryFileSystem& fs) {
         fs.mountWithoutSearchCapability("wiki");
         fs.notSearchable("wiki/Pa/1");
         fs.notSearchable("wiki/Pb");
       },
       [](MemoryFileSystem& fs) {
         fs.notSearchable("wiki/Pa/1");
         fs.notSearchable("wiki/Pb");
       },
       "hyphae: cannot list wiki/Pa/1: Permission denied\n"
       "hyphae: cannot list wiki/Pb: Permission denied\n",
       true, true},
      {"a capability that does not apply below a mount",
       [](MemoryFileSystem& fs) {
         fs.notSearchable("wiki/Pa");
         fs.mountWithoutSearchCapability("wiki/Pb");
         fs.notSearchable("wiki/Pb/0");
       },
       [](MemoryFileSystem& fs) { fs.notSearchable("wiki/Pb/0"); },
       "hyphae: cannot list wiki/Pb/0: Permission denied\n", true, true},
  };
  // What a plain open or read of a document gets, for each of its ways
  // to differ from a file that is read at once.
  auto leased = [](const char* document, const char* content) {
    return [=](MemoryFileSystem& fs) {
      fs.file(document, content);
      fs.lease(document);
    };
  };
  auto streamed = [](const char* document, const char* content) {
    return [=](MemoryFileSystem& fs) { fs.stream(document, content); };
  };
  // The document's first page reads as a whole document, and the block
  // after it fails; the plain read fails as it does where the first block
  // fails.
  auto failingAfterAPage = [](const char* document, const char* whole,
                              bool atFirst) {
    return [=](MemoryFileSystem& fs) {
      const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      std::string content = whole;
      content.resize(pageSize, ' ');
      fs.file(document, content + "more");
      fs.failFrom(document, atFirst ? 0 : pageSize);
    };
  };
  struct Document {
    const char* path;
    const char* content;
    const char* shows;
  };
  for (Document d : {Document{"wiki/Pa/0/m.json", kFarRevision, "from afar"},
                     Document{"wiki/Pb/mm.json", kFarHypha, "Devav Far"}}) {
    const std::string of = std::string(" of ") + d.path;
    cases.push_back({"a lease" + of, leased(d.path, d.content),
                     plainly(d.path, d.content), d.shows});
    cases.push_back({"a stream" + of, streamed(d.path, d.content),
                     plainly(d.path, d.content), d.shows});
    cases.push_back(
        {"a failing block" + of, failingAfterAPage(d.path, d.content, false),
         failingAfterAPage(d.path, d.content, true), "Input/output error"});
  }
  // A FIFO renamed over a leased document once its open without waiting
  // failed is never opened as a plain open would, to wait for a writer: the
  // open fails as it did, as when every open of it fails so.
  static constexpr char leasedDocument[] = "wiki/Pa/0/m.json";
  cases.push_back(
      {"a FIFO renamed over a leased document",
       [=](MemoryFileSystem& fs) {
         leased(leasedDocument, kFarRevision)(fs);
         fs.fault = [&fs](const MemoryFileSystem::Call& call) {
           const auto& calls = fs.calls();  // this one the last
           if (calls.size() < 2) return 0;
           const MemoryFileSystem::Call& last = calls[calls.size() - 2];
           if (call.op == Op::kOpen && last.op == Op::kOpen && !last.batched &&
               last.path == leasedDocument && last.result == -EWOULDBLOCK) {
             fs.fifo(leasedDocument, kFarRevision);
           }
           return 0;
         };
       },
       [=](MemoryFileSystem& fs) {
         fs.fault = [](const MemoryFileSystem::Call& call) {
           const bool opens = call.op == Op::kOpen || call.op == Op::kReadFile;
           return opens && call.path == leasedDocument ? -EWOULDBLOCK : 0;
         };
       },
       "open wiki/Pa/0/m.json: Resource temporarily unavailable"});
  for (int error : {EIO, EMFILE}) {
    // Its second part holds its last entry; its third finds the end.
    for (size_t part : {2, 3}) {
      Change fails = listingFails(part, error);
      cases.push_back({"a listing failing " + std::string(strerror(error)) +
                           " at part " + std::to_string(part),
                       fails, fails, "hyphae: cannot list wiki/Pb: "});
    }
  }
  const TreePlan plan = twoHyphae();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options plainOptions;
    plainOptions.listPart = 2;
    MemoryFileSystem truth(plainOptions);
    plan.build(truth);
    c.plain(truth);
    const ScanRun expected = scan(truth, "wiki");
    ASSERT_NE((expected.out + expected.err).find(c.shows), std::string::npos)
        << visible(expected.out + expected.err);
    struct Way {
      const char* name;
      size_t batchCapacity;
      bool withoutOpenat2;
    };
    for (const Way& way :
         {Way{"with a batch", 64, false}, Way{"without a batch", 0, false},
          Way{"without openat2", 0, true}}) {
      SCOPED_TRACE(way.name);
      if (way.batchCapacity && !c.batched) continue;
      Options options = plainOptions;
      options.batchCapacity = way.batchCapacity;
      options.withoutOpenat2 = way.withoutOpenat2;
      options.searchesEveryDirectory = c.searchCapability;
      MemoryFileSystem fs(options);
      plan.build(fs);
      c.hostile(fs);
      const ScanRun run = scan(fs, "wiki");
      EXPECT_SAME_RUN(run, expected);
      fs.fault = nullptr;
      expectClean(fs);
    }
  }
}

// A filter that refuses openat2 chooses its error, which an entry's own
// failure may share, and leaves the batch's openat2 alone: the scan, with a
// batch and without, writes what a scan without the filter writes, the
// entries that fail of themselves (a revision directory, a document) failing
// alike.
TEST(ShortcutTest, AnOpenat2RefusedWithAnyErrorChangesNothing) {
  for (int error : {EACCES, E2BIG, EOPNOTSUPP, ENOENT, EXDEV}) {
    SCOPED_TRACE(std::string("openat2 refused with ") + strerrorname_np(error));
    // EXDEV, what openat2 fails with at a mount, no plain open gives.
    const bool ownFailures = error != EXDEV;
    auto failing = [&](MemoryFileSystem& fs) {
      if (!ownFailures) return;
      fs.fault = [error](const MemoryFileSystem::Call& call) {
        const bool opens = call.op == Op::kOpen || call.op == Op::kReadFile;
        return opens && (call.path == "wiki/Pa/1/m.json" ||
                         call.path == "wiki/Pb/0")
                   ? -error
                   : 0;
      };
    };
    const TreePlan plan = twoHyphae();
    Options plainOptions;
    plainOptions.listPart = 2;
    MemoryFileSystem truth(plainOptions);
    plan.build(truth);
    failing(truth);
    const ScanRun expected = scan(truth, "wiki");
    if (ownFailures) {
      ASSERT_NE(expected.out.find("Error: open wiki/Pa/1/m.json"),
                std::string::npos);
      ASSERT_NE(expected.err.find("cannot list wiki/Pb/0"), std::string::npos);
    }
    for (size_t batchCapacity : {64, 4, 0}) {
      SCOPED_TRACE("a batch of " + std::to_string(batchCapacity));
      Options options = plainOptions;
      options.batchCapacity = batchCapacity;
      options.openat2Refused = error;
      MemoryFileSystem fs(options);
      plan.build(fs);
      failing(fs);
      const ScanRun run = scan(fs, "wiki");
      EXPECT_SAME_RUN(run, expected);
      fs.fault = nullptr;
      expectClean(fs);
    }
  }
}

// ---------------------------------------------------------------------------
// The look-ahead

// A tree read from the disk, as the scheduler tells it: every listing slow,
// and blocks read with each. The look-ahead opens up at once.
IoSettings coldSettings(size_t lead, size_t bytes = 4 << 20) {
  IoSettings settings;
  settings.slowListing = std::chrono::microseconds(-1);
  settings.lookAheadDirectories = lead;
  settings.lookAheadBytes = bytes;
  return settings;
}

Options coldOptions(size_t room, uint64_t seed) {
  Options options;
  options.batchCapacity = 64;
  options.room = room;
  options.seed = seed;
  options.blocksPerListing = 64;
  return options;
}

ScanRun coldScan(MemoryFileSystem& fs, IoSettings settings) {
  Scheduler scheduler(fs, settings);
  return scan(fs, "wiki", &scheduler);
}

ScanRun plainScan(const TreePlan& plan) {
  MemoryFileSystem fs;
  plan.build(fs);
  PlainIo plain(fs);
  return scan(fs, "wiki", &plain);
}

// A lookup that warms a directory ahead of the walk: of its mm.json,
// reading nothing ahead.
bool isLookupAhead(const MemoryFileSystem::Call& call) {
  return call.op == Op::kWarm && call.size == 0 &&
         call.path.ends_with("/mm.json");
}

// Those of `directory`, or of any.
size_t lookupsAhead(const MemoryFileSystem& fs,
                    std::string_view directory = "") {
  size_t n = 0;
  for (const MemoryFileSystem::Call& call : fs.calls()) {
    if (isLookupAhead(call) &&
        (directory.empty() ||
         call.path == std::string(directory) + "/mm.json")) {
      n++;
    }
  }
  return n;
}

// The directory a lookup ahead warms, or "".
std::string warmedAhead(const MemoryFileSystem::Call& call) {
  if (!isLookupAhead(call)) return "";
  return call.path.substr(0, call.path.size() - std::strlen("/mm.json"));
}

// The most directories listed ahead at once that the walk had not reached
// yet. Every listing of a directory after the lookup that warms it comes
// before the walk is done entering it: the look-ahead's, and the walk's
// own (listed as the next hypha, or when entered). From the first of two
// such to the second the directory is ahead, as far as can be seen.
size_t mostListedAhead(const MemoryFileSystem& fs) {
  std::map<std::string, size_t> afterLookup;
  for (bool counting : {true, false}) {
    std::set<std::string> warmed;
    std::map<std::string, size_t> listings;
    size_t ahead = 0, most = 0;
    for (const MemoryFileSystem::Call& call : fs.calls()) {
      if (const std::string dir = warmedAhead(call); !dir.empty()) {
        warmed.insert(dir);
      }
      if (call.op != Op::kList || !warmed.count(call.path)) continue;
      if (counting) {
        afterLookup[call.path]++;
        continue;
      }
      if (afterLookup[call.path] < 2) continue;
      const size_t n = ++listings[call.path];
      if (n == 1) {
        most = std::max(most, ++ahead);
      } else if (n == 2) {
        ahead--;
      }
    }
    if (!counting) return most;
  }
  return 0;
}

// With the look-ahead wide open, every random tree gives the plain scan's
// bytes, at every lead, in any order of completions, within little room;
// never more are listed ahead than the lead, nor more descriptors open
// than the room.
TEST(LookAheadTest, RandomTreesGiveThePlainBytesWithTheWindowWide) {
  size_t lookups = 0;
  for (uint64_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE("tree " + std::to_string(seed));
    const TreePlan plan = RandomTree(seed).tree();
    const ScanRun expected = plainScan(plan);
    for (size_t lead : {1, 3, 512}) {
      for (size_t room : {64, 6, 7, 12}) {
        SCOPED_TRACE("lead " + std::to_string(lead) + ", room " +
                     std::to_string(room));
        MemoryFileSystem fs(coldOptions(room, seed + lead + room));
        plan.build(fs);
        const ScanRun run = coldScan(fs, coldSettings(lead));
        EXPECT_SAME_RUN(run, expected);
        expectClean(fs);
        EXPECT_LE(fs.mostOpen(), room);
        EXPECT_LE(mostListedAhead(fs), lead);
        lookups += lookupsAhead(fs);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(lookups, 100u) << "the look-ahead hardly ran";
}

// Hyphae side by side, each with hyphae below: many directories ahead.
TreePlan wideTree(size_t hyphae) {
  TreePlan tree;
  for (size_t i = 0; i < hyphae; i++) {
    const std::string hypha =
        std::string("wiki/H") + char('a' + i / 26) + char('a' + i % 26);
    textHypha(tree, hypha, {"0", "1"});
    textHypha(tree, hypha + "/In", {"0"});
    textHypha(tree, hypha + "/In/Deep", {"0"});
  }
  return tree;
}

// What the look-ahead holds stays within its budget, however small: past
// it, directories are taken in as the walk lists them, and the bytes are
// the same. (The budget is an invariant, checked after every operation.)
TEST(LookAheadTest, ATightMemoryBudgetChangesNothingButHowFarItSees) {
  const TreePlan plan = wideTree(40);
  const ScanRun expected = plainScan(plan);
  for (size_t bytes : {0, 200, 1000, 4 << 20}) {
    SCOPED_TRACE("budget " + std::to_string(bytes));
    MemoryFileSystem fs(coldOptions(64, 3));
    plan.build(fs);
    const ScanRun run = coldScan(fs, coldSettings(512, bytes));
    EXPECT_SAME_RUN(run, expected);
    expectClean(fs);
    if (bytes == 0) {
      EXPECT_EQ(lookupsAhead(fs), 0u);
    } else if (bytes >= 1000) {
      EXPECT_GT(lookupsAhead(fs), 0u);
    }
  }
}

// Warmed ahead, the walk's listings are fast: the look-ahead keeps running
// for as long as blocks are read, far beyond the run of listings the
// slow ones started, and stops once none are.
TEST(LookAheadTest, ItKeepsRunningWhileTheDiskIsRead) {
  // 1200 directories entered, beyond the 1024 listings that slow ones
  // make cold.
  const TreePlan plan = wideTree(400);
  const ScanRun expected = plainScan(plan);
  for (uint64_t blocks : {64, 0}) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks a listing");
    Options options = coldOptions(64, 9);
    options.blocksPerListing = blocks;
    MemoryFileSystem fs(options);
    plan.build(fs);
    // The first listings are slow, as from the disk; none after.
    size_t listings = 0;
    fs.fault = [&](const MemoryFileSystem::Call& call) {
      if (call.op == Op::kList && listings++ < 8) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
      return 0;
    };
    IoSettings settings = coldSettings(64);
    settings.slowListing = std::chrono::milliseconds(2);
    const ScanRun run = coldScan(fs, settings);
    EXPECT_SAME_RUN(run, expected);
    ASSERT_GT(listings, 2700u);
    // The last hypha.
    const size_t last = lookupsAhead(fs, "wiki/Hpj");
    if (blocks > 0) {
      EXPECT_EQ(last, 1u);
    } else {
      EXPECT_EQ(last, 0u);
      EXPECT_EQ(lookupsAhead(fs), 0u);
    }
  }
}

// A hypha's documents are read once the walk is done with everything below
// it: they are warmed when the window gets to their place after its
// subtree, not when the hypha is listed ahead, so that no more than the
// lead is warmed ahead of any read. Counted in lookups of directories
// ahead made between a document's warming and the walk's read of it.
TEST(LookAheadTest, AHyphasDocumentsAreWarmedOnlyAsTheWalkNearsThem) {
  TreePlan plan;
  // Enough before it for the look-ahead to be running when it lists Big.
  for (char c = 'a'; c <= 'h'; c++) {
    textHypha(plan, std::string("wiki/A") + c, {"0"});
  }
  textHypha(plan, "wiki/Big", {"0", "1"});
  // Names without digits, which could be taken for revisions.
  for (char c = 'a'; c <= 'z'; c++) {
    textHypha(plan, std::string("wiki/Big/Sub") + c, {"0"});
    textHypha(plan, std::string("wiki/C") + c, {"0"});
  }
  const ScanRun expected = plainScan(plan);
  constexpr size_t kLead = 4;
  MemoryFileSystem fs(coldOptions(64, 5));
  plan.build(fs);
  const ScanRun run = coldScan(fs, coldSettings(kLead));
  EXPECT_SAME_RUN(run, expected);
  expectClean(fs);
  for (const std::string document :
       {"wiki/Big/mm.json", "wiki/Big/0/m.json", "wiki/Big/1/m.json",
        "wiki/Big/Subm/mm.json", "wiki/Cm/0/m.json"}) {
    SCOPED_TRACE(document);
    bool warmed = false, read = false;
    size_t lookupsBetween = 0;
    for (const MemoryFileSystem::Call& call : fs.calls()) {
      if (call.op == Op::kWarm && call.size > 0 && call.path == document) {
        warmed = true;
        lookupsBetween = 0;
      } else if (warmed && !warmedAhead(call).empty()) {
        lookupsBetween++;
      } else if (warmed && call.path == document &&
                 (call.op == Op::kReadFile || call.op == Op::kOpen)) {
        read = true;
        break;
      }
    }
    EXPECT_TRUE(warmed);
    EXPECT_TRUE(read);
    EXPECT_LE(lookupsBetween, kLead);
  }
}

// Every operation the look-ahead makes, failed in turn with each error it
// can give: nothing but the figures change.
TEST(LookAheadTest, AFaultAheadChangesNothingButTheFigures) {
  const TreePlan plan = wideTree(6);
  const ScanRun expected = plainScan(plan);
  for (size_t room : {64, 8}) {
    SCOPED_TRACE("room " + std::to_string(room));
    MemoryFileSystem clean(coldOptions(room, 5));
    plan.build(clean);
    const ScanRun run = coldScan(clean, coldSettings(512));
    EXPECT_SAME_RUN(run, expected);
    // With little room, nothing is listed ahead, but lookups still warm.
    ASSERT_GT(lookupsAhead(clean), 0u);
    if (room == 64) {
      ASSERT_GT(mostListedAhead(clean), 0u);
    }
    // Its operations: the lookups ahead, and each listing made ahead, with
    // the open before it, which alone follows no link on the way.
    std::vector<MemoryFileSystem::Call> ahead;
    const std::vector<MemoryFileSystem::Call>& calls = clean.calls();
    for (size_t i = 0; i < calls.size(); i++) {
      const MemoryFileSystem::Call& call = calls[i];
      if (call.op == Op::kWarm) ahead.push_back(call);
      if (call.op != Op::kOpen || call.batched ||
          !(call.resolve & RESOLVE_NO_SYMLINKS)) {
        continue;
      }
      ahead.push_back(call);
      if (i + 1 < calls.size() && calls[i + 1].op == Op::kList) {
        ahead.push_back(calls[i + 1]);
      }
    }
    ASSERT_GT(ahead.size(), room == 64 ? 20u : 5u);
    for (const MemoryFileSystem::Call& at : ahead) {
      for (int error : {EIO, ENOENT, EACCES, EMFILE, EINTR}) {
        SCOPED_TRACE("operation " + std::to_string(at.index) + " on " +
                     at.path + " fails " + std::to_string(error));
        MemoryFileSystem fs(coldOptions(room, 5));
        plan.build(fs);
        bool reached = false;
        fs.fault = [&](const MemoryFileSystem::Call& call) {
          if (call.index != at.index) return 0;
          EXPECT_EQ(call.path, at.path);
          reached = true;
          return -error;
        };
        const ScanRun run = coldScan(fs, coldSettings(512));
        EXPECT_SAME_RUN(run, expected);
        EXPECT_TRUE(reached);
        expectClean(fs);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// A directory the look-ahead has seen changes before the walk enters it:
// renamed, replaced by a file or by a link, or removed. The walk sees it
// as it would without the look-ahead: the change made at the first
// operation on it, whoever makes it, gives the same bytes with the
// look-ahead as without.
TEST(LookAheadTest, ADirectoryChangedAheadIsSeenAsTheWalkFindsIt) {
  const TreePlan plan = wideTree(12);
  const std::string target = "wiki/Hah";
  struct Change {
    const char* what;
    std::function<void(MemoryFileSystem&)> make;
  };
  const Change changes[] = {
      {"renamed", [&](MemoryFileSystem& fs) { fs.rename(target, "wiki/Z"); }},
      {"replaced by a file",
       [&](MemoryFileSystem& fs) {
         fs.remove(target);
         fs.file(target, "{}");
       }},
      {"replaced by a link",
       [&](MemoryFileSystem& fs) {
         fs.remove(target);
         fs.link("Hai", target);
       }},
      {"replaced by another",
       [&](MemoryFileSystem& fs) {
         fs.remove(target);
         fs.file(target + "/mm.json", "{\"other\": 1}");
         fs.file(target + "/0/m.json", kTextRevision);
         fs.file(target + "/0/t.txt", "");
       }},
      {"removed", [&](MemoryFileSystem& fs) { fs.remove(target); }},
  };
  auto run = [&](const Change& change, bool cold, size_t& lookups) {
    Options options = coldOptions(64, 7);
    if (!cold) options.blocksPerListing = 0;
    MemoryFileSystem fs(options);
    plan.build(fs);
    bool changed = false;
    fs.fault = [&](const MemoryFileSystem::Call& call) {
      const bool onIt =
          call.path == target || call.path.starts_with(target + "/");
      if (onIt && !changed) {
        changed = true;
        change.make(fs);
      }
      return 0;
    };
    ScanRun result = coldScan(fs, coldSettings(512));
    EXPECT_TRUE(changed);
    fs.fault = nullptr;
    expectClean(fs);
    lookups = lookupsAhead(fs, target);
    return result;
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    size_t lookups = 0;
    const ScanRun expected = run(change, false, lookups);
    EXPECT_EQ(lookups, 0u);
    const ScanRun cold = run(change, true, lookups);
    EXPECT_SAME_RUN(cold, expected);
    // The look-ahead was first on it.
    EXPECT_EQ(lookups, 1u);
  }
}

}  // namespace
