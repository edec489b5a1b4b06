// The descent and the walk over a file system that fails where a test says:
// descriptor limits of every size, and each fault the system can give.
// These tests link the library built with the descent's invariant checks,
// so a broken invariant aborts them.

#include "io/descent.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "io/prefetch.h"
#include "sys/os.h"
#include "test/memory_fs.h"
#include "test/test_support.h"
#include "test/test_trace.h"
#include "test/test_tree.h"
#include "test/test_walk.h"
#include "walk.h"

namespace {

enum class Call {
  kOpenAt,
  kOpenAt2,
  kReadDirectory,
  kRead,
  kStatus,
  kStatusAt
};

// The system's file system, with a limit on the descriptors it hands out
// and a hook that can fail any call. It knows every descriptor by the path
// it was opened with, so hooks can pick their victim by name.
class FaultyFileSystem : public FileSystem {
 public:
  // Returns 0 to let the call through, or -errno to fail it.
  using Hook = std::function<int(Call, const std::string& path, int flags)>;

  size_t room = 1 << 20;  // descriptors it lets be open at once
  Hook hook;
  bool fillsReads = true;
  // When false, every listing looks one entry up, as for a process that
  // must be allowed to search the directory.
  bool searchesEverywhere = true;
  size_t readLimit = 0;  // when set, no read returns more
  // Paths whose identity is told as another's once they are opened again.
  std::map<std::string, int> opensOf;
  std::string replacedOnReopen;

  ~FaultyFileSystem() override { EXPECT_EQ(paths_.size(), 0u) << "leaked"; }

  int open(int dirFd, const char* name, int flags, uint64_t resolve) override {
    return open(resolve ? Call::kOpenAt2 : Call::kOpenAt, dirFd, name, flags,
                [&] { return real_.open(dirFd, name, flags, resolve); });
  }
  int list(int fd, Listing& listing) override {
    if (int fault = ask(Call::kReadDirectory, paths_[fd], 0)) return fault;
    return real_.list(fd, listing);
  }
  long read(int fd, char* buffer, size_t size, uint64_t offset) override {
    if (int fault = ask(Call::kRead, paths_[fd], 0)) return fault;
    if (readLimit && size > readLimit) size = readLimit;
    return real_.read(fd, buffer, size, offset);
  }
  int status(int fd, FileStatus& status) override {
    if (int fault = ask(Call::kStatus, paths_[fd], 0)) return fault;
    int result = real_.status(fd, status);
    if (result == 0 && paths_[fd] == replacedOnReopen &&
        opensOf[paths_[fd]] > 1) {
      status.id.inode ^= 1;  // another directory in its place
    }
    return result;
  }
  int statusAt(int dirFd, const char* name, FileStatus& status) override {
    if (int fault = ask(Call::kStatusAt, paths_[dirFd] + "/" + name, 0)) {
      return fault;
    }
    return real_.statusAt(dirFd, name, status);
  }
  int close(int fd) override {
    EXPECT_EQ(paths_.erase(fd), 1u) << "closing " << fd << ", not open";
    return real_.close(fd);
  }
  size_t descriptorRoom() override { return room; }
  bool searchesEveryDirectory(int) override { return searchesEverywhere; }
  bool fillsEveryRead(int) override { return fillsReads; }

  size_t openNow() const { return paths_.size(); }
  size_t mostOpen() const { return mostOpen_; }
  // Opens refused for want of room: none, when the budget fits the room.
  size_t refused() const { return refused_; }

 private:
  int ask(Call call, const std::string& path, int flags) {
    return hook ? hook(call, path, flags) : 0;
  }

  template <class Real>
  int open(Call call, int dirFd, const char* name, int flags, Real real) {
    std::string path = dirFd == AT_FDCWD ? name : paths_.at(dirFd) + "/" + name;
    if (std::string_view(name) == "..") {
      path = paths_.at(dirFd);
      path.resize(path.rfind('/'));
    }
    if (int fault = ask(call, path, flags)) return fault;
    if (paths_.size() >= room) {
      refused_++;
      return -EMFILE;
    }
    int fd = real();
    if (fd >= 0) {
      paths_[fd] = path;
      opensOf[path]++;
      mostOpen_ = std::max(mostOpen_, paths_.size());
    }
    return fd;
  }

  FileSystem& real_ = systemFileSystem();
  std::map<int, std::string> paths_;
  size_t mostOpen_ = 0;
  size_t refused_ = 0;
};

// Whatever the descriptor limit, down to the least the walk needs, the
// output is that of a run without one, and the limit is never passed.
TEST(DescriptorLimitTest, EveryLimitGivesTheUnlimitedOutput) {
  for (const LimitShape& shape : kLimitShapes) {
    SCOPED_TRACE(shape.name);
    TempTree tree;
    shape.build(tree.dir("wiki"));
    FaultyFileSystem unlimited;
    const ScanRun expected = scan(unlimited, tree.path("wiki"));
    ASSERT_EQ(expected.err, "");
    ASSERT_NE(expected.out.find("flexing hard"), std::string::npos);
    for (size_t room : {2, 3, 4, 5, 7, 13, 33, 64}) {
      SCOPED_TRACE("room for " + std::to_string(room) + " descriptors");
      FaultyFileSystem limited;
      limited.room = room;
      const ScanRun run = scan(limited, tree.path("wiki"));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.unlisted, 0u);
      EXPECT_TRUE(run.out == expected.out)
          << "the output differs; first at byte "
          << std::mismatch(run.out.begin(), run.out.end(), expected.out.begin(),
                           expected.out.end())
                     .first -
                 run.out.begin();
      EXPECT_LE(limited.mostOpen(), room);
      EXPECT_EQ(limited.refused(), 0u);
    }
  }
}

// With room for only one descriptor nothing below the root can be opened:
// each such directory is named, never silently left out.
TEST(DescriptorLimitTest, BelowTheLeastEveryDirectoryLeftOutIsNamed) {
  TempTree tree;
  tree.file("wiki/A/mm.json", "{}");
  tree.file("wiki/A/0/m.json", "{}");
  tree.dir("wiki/B");
  FaultyFileSystem fs;
  fs.room = 1;
  const std::string wiki = tree.path("wiki");
  const ScanRun run = scan(fs, wiki);
  EXPECT_EQ(run.err, "hyphae: cannot list " + wiki +
                         "/A: Too many open files\n"
                         "hyphae: cannot list " +
                         wiki + "/B: Too many open files\n");
  EXPECT_EQ(run.unlisted, 2u);
  EXPECT_EQ(run.out.find("flexing hard"), std::string::npos);
}

// The fault tree: wiki/A, a hypha with revisions 0 and 1, holding the
// plain directory C; after it the plain directory wiki/Z, which keeps the
// root needed (and its descriptor one to give up) while A is scanned.
void buildFaultTree(const TempTree& tree) {
  tree.dir("wiki/Z");
  tree.file("wiki/A/mm.json", R"({"createdAt": 5})");
  for (const char* r : {"wiki/A/0", "wiki/A/1"}) {
    tree.file(std::string(r) + "/m.json",
              R"({"mimeType": "application/x-hypha"})");
    tree.file(std::string(r) + "/t.txt", "");
  }
  tree.dir("wiki/A/C");
}

// What the fault tree's trace holds for each part that a fault can change.
struct FaultTreeParts {
  bool rootListed = true;
  bool aListed = true;
  bool cListed = true;
  bool rev0 = true;  // revision 0 listed and confirmed
  bool rev1 = true;
  std::string mmJsonError;  // the Error line's message for A's mm.json
};

std::string faultTreeOutput(const FaultTreeParts& parts) {
  const std::string w = "wiki", a = "wiki/A", c = "wiki/A/C";
  std::string out = w + " >\tWelcome\n";
  if (!parts.rootListed) return out;
  out += w + " >\t A matched h, r: true false\n" + w +
         " >\tGoing deeper to A\n" + a + " >\tWelcome\n";
  const std::string hypha =
      "Devav /A {\n\tpath wiki/A\n\tcreated at 5\n\tchild of \n\tfather of "
      "[]\n\t}\n";
  const bool found = parts.aListed && parts.mmJsonError.empty();
  if (parts.aListed) {
    out += a + " >\t 0 matched h, r: false true\n" + a +
           " >\tFound 0 revision\n" + a + " >\t 1 matched h, r: false true\n" +
           a + " >\tFound 1 revision\n" + a +
           " >\t C matched h, r: true false\n" + a + " >\tGoing deeper to C\n" +
           c + " >\tWelcome\n";
    if (parts.cListed) {
      out += c + " >\t looked at everything\n" + c +
             " >\t mm.json and 0/ not found, return\n";
    }
    out += "[]\n" + a + " >\t mm.json matched h, r: true false\n" + a +
           " >\tFound mm.json\n" + a + " >\t looked at everything\n" + a +
           " >\t mm.json and 0/ found\n" + a +
           " >\t Suspecting these to be revisions: [0 1]\n";
    for (auto [id, confirmed] :
         {std::pair{"0", parts.rev0}, {"1", parts.rev1}}) {
      if (confirmed) {
        out += textRevisionTrace(a + "/" + id, id) + a +
               " >\t Confirmed revision " + id + "\n";
      } else {
        out += a + "/" + id + " >\t Checking for being a revision\n";
      }
    }
    out += a + " >\t Unmarshaling wiki/A/mm.json\n";
    if (found) {
      out +=
          "\tDevav /A found!\n" + a + " >\t " + hypha + "\n[" + hypha + "]\n";
    } else {
      out += a + " >\tError: " + parts.mmJsonError + "\n";
    }
  }
  const std::string list = found ? "[" + hypha + "]\n" : "[]\n";
  out += list + w + " >\t Z matched h, r: true false\n" + w +
         " >\tGoing deeper to Z\n" + "wiki/Z >\tWelcome\n" +
         "wiki/Z >\t looked at everything\n" +
         "wiki/Z >\t mm.json and 0/ not found, return\n" + list;
  out += w + " >\t looked at everything\n" + w +
         " >\t mm.json and 0/ not found, return\n";
  if (found) out += "flexing hard\n" + hypha + "\n";
  return out;
}

// Fails `call` on `path` with `error` the first `times` times it is asked.
FaultyFileSystem::Hook failing(Call call, std::string path, int error,
                               int times = 1 << 30) {
  auto left = std::make_shared<int>(times);
  return [=](Call c, const std::string& p, int) {
    if (c != call || p != path || *left == 0) return 0;
    --*left;
    return -error;
  };
}

// Every open of `path`, with openat2 or without, fails with `error`: the
// entry itself fails so.
FaultyFileSystem::Hook failingOpens(std::string path, int error) {
  return [=](Call c, const std::string& p, int) {
    return (c == Call::kOpenAt2 || c == Call::kOpenAt) && p == path ? -error
                                                                    : 0;
  };
}

// openat2 alone fails with `error`, as under a filter of that choice.
void refusingOpenat2(FaultyFileSystem& fs, int error) {
  fs.hook = [error](Call call, const std::string&, int) {
    return call == Call::kOpenAt2 ? -error : 0;
  };
}

struct FaultCase {
  const char* name;
  std::function<void(FaultyFileSystem&)> inject;
  std::function<void(FaultTreeParts&)> expect;  // what the fault changes
  std::string err;
};

TEST(FaultTest, EachFaultGivesItsWholeOutput) {
  const FaultCase cases[] = {
      {"nothing fails", [](FaultyFileSystem&) {}, nullptr, ""},
      {"EIO listing a directory",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kReadDirectory, "wiki/A/C", EIO);
       },
       [](FaultTreeParts& p) { p.cListed = false; },
       "hyphae: cannot list wiki/A/C: Input/output error\n"},
      {"EIO listing a revision",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kReadDirectory, "wiki/A/1", EIO);
       },
       [](FaultTreeParts& p) { p.rev1 = false; },
       "hyphae: cannot list wiki/A/1: Input/output error\n"},
      {"EACCES looking up the entries of a directory",
       [](FaultyFileSystem& fs) {
         fs.searchesEverywhere = false;
         fs.hook = failing(Call::kStatusAt, "wiki/A/0", EACCES);
       },
       [](FaultTreeParts& p) { p.aListed = false; },
       "hyphae: cannot list wiki/A: Permission denied\n"},
      {"EIO reading a document",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kRead, "wiki/A/mm.json", EIO);
       },
       [](FaultTreeParts& p) {
         p.mmJsonError = "read wiki/A/mm.json: Input/output error";
       },
       ""},
      {"EINTR from every call, once each",
       [](FaultyFileSystem& fs) {
         fs.searchesEverywhere = false;
         auto asked = std::make_shared<std::map<std::string, bool>>();
         fs.hook = [asked](Call call, const std::string& path, int) {
           bool& seen = (*asked)[std::to_string(int(call)) + path];
           if (seen) return 0;
           seen = true;
           return -EINTR;
         };
       },
       nullptr, ""},
      {"EMFILE opening the root",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kOpenAt, "wiki", EMFILE);
       },
       [](FaultTreeParts& p) { p.rootListed = false; },
       "hyphae: cannot list wiki: Too many open files\n"},
      {"EMFILE opening a directory, nothing to give up",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kOpenAt2, "wiki/A", EMFILE);
       },
       [](FaultTreeParts& p) { p.aListed = false; },
       "hyphae: cannot list wiki/A: Too many open files\n"},
      {"EMFILE once opening a directory below an open ancestor",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kOpenAt2, "wiki/A/C", EMFILE, 1);
       },
       nullptr, ""},
      {"ENFILE once opening a revision",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kOpenAt2, "wiki/A/0", ENFILE, 1);
       },
       nullptr, ""},
      {"EMFILE once opening a document",
       [](FaultyFileSystem& fs) {
         fs.hook = failing(Call::kOpenAt, "wiki/A/1/m.json", EMFILE, 1);
       },
       nullptr, ""},
      {"openat2 missing (ENOSYS)",
       [](FaultyFileSystem& fs) {
         fs.hook = [](Call call, const std::string&, int) {
           return call == Call::kOpenAt2 ? -ENOSYS : 0;
         };
       },
       nullptr, ""},
      {"openat2 refused (EPERM)",
       [](FaultyFileSystem& fs) {
         fs.hook = [](Call call, const std::string&, int) {
           return call == Call::kOpenAt2 ? -EPERM : 0;
         };
       },
       nullptr, ""},
      {"openat2 flags unknown (EINVAL)",
       [](FaultyFileSystem& fs) {
         fs.hook = [](Call call, const std::string&, int) {
           return call == Call::kOpenAt2 ? -EINVAL : 0;
         };
       },
       nullptr, ""},
      {"openat2 refused (EACCES)",
       [](FaultyFileSystem& fs) { refusingOpenat2(fs, EACCES); }, nullptr, ""},
      {"openat2 refused (E2BIG)",
       [](FaultyFileSystem& fs) { refusingOpenat2(fs, E2BIG); }, nullptr, ""},
      {"openat2 refused (EOPNOTSUPP)",
       [](FaultyFileSystem& fs) { refusingOpenat2(fs, EOPNOTSUPP); }, nullptr,
       ""},
      {"short reads where the file system may give them",
       [](FaultyFileSystem& fs) {
         fs.fillsReads = false;
         fs.readLimit = 3;
       },
       nullptr, ""},
      {"a directory vanished after its listing",
       [](FaultyFileSystem& fs) { fs.hook = failingOpens("wiki/A/C", ENOENT); },
       [](FaultTreeParts& p) { p.cListed = false; },
       "hyphae: cannot list wiki/A/C: No such file or directory\n"},
      {"a revision vanished after its listing",
       [](FaultyFileSystem& fs) { fs.hook = failingOpens("wiki/A/0", ENOENT); },
       [](FaultTreeParts& p) { p.rev0 = false; },
       "hyphae: cannot list wiki/A/0: No such file or directory\n"},
      {"a document vanished after its listing",
       [](FaultyFileSystem& fs) {
         fs.hook = failingOpens("wiki/A/mm.json", ENOENT);
       },
       [](FaultTreeParts& p) {
         p.mmJsonError = "open wiki/A/mm.json: No such file or directory";
       },
       ""},
      {"a directory replaced by another between two opens",
       [](FaultyFileSystem& fs) {
         // Two descriptors: A is given up for its revisions' documents, and
         // what is opened again in its place is another directory.
         fs.room = 2;
         fs.replacedOnReopen = "wiki/A";
       },
       [](FaultTreeParts& p) {
         p.rev1 = false;
         p.mmJsonError =
             "open wiki/A/mm.json: directory changed during the scan";
       },
       "hyphae: cannot list wiki/A/1: directory changed during the scan\n"},
  };
  TempTree tree;
  buildFaultTree(tree);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem fs;
    c.inject(fs);
    ASSERT_EQ(chdir(tree.root().c_str()), 0);
    const ScanRun run = scan(fs, "wiki");
    FaultTreeParts parts;
    if (c.expect) c.expect(parts);
    EXPECT_EQ(run.out, faultTreeOutput(parts));
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.unlisted, c.err.empty() ? 0u : 1u);
  }
}

// The descent alone, driven at random over a real tree with a random
// budget and random EMFILE: every level it hands out is the directory it
// names, and its invariants hold throughout (the checked build aborts when
// one breaks).
TEST(DescentTest, RandomWalksKeepEveryLevelTheDirectoryItNames) {
  TempTree tree;
  buildLimitChain(tree.dir("t"), 60, [](size_t l) { return l % 3 == 0; });
  std::mt19937 random(20261220);
  for (int round = 0; round < 40; round++) {
    FaultyFileSystem fs;
    fs.room = 2 + random() % 8;
    fs.hook = [&random](Call call, const std::string&, int) {
      return call != Call::kRead && random() % 16 == 0 ? -EMFILE : 0;
    };
    Ledger ledger(fs);
    Descent descent(fs, ledger);
    // A record for every level the chain has, as the scheduler keeps.
    DirectoryRecords directories;
    for (int level = 0; level <= 61; level++) {
      directories.push_back(std::make_unique<DirectoryRecord>());
    }
    Prefetch prefetch(ledger, descent, directories);
    // Entered as the scheduler enters: opened ahead where it was.
    auto enter = [&] {
      const size_t parent = descent.depth() - 1;
      // Entry 1 is "d" of those opened ahead below.
      Descent::Child ahead =
          descent.adoptChild(parent, prefetch.take(parent, 1));
      if (ahead.fd >= 0) {
        return descent.enterOpened("d", ahead);
      }
      return descent.enter("d");
    };
    const std::string root = tree.path("t");
    if (Error error = descent.enterRoot(root)) continue;
    std::vector<std::string> paths = {root};
    for (int step = 0; step < 400; step++) {
      const size_t level = random() % descent.depth();
      switch (random() % 6) {
        case 0:
        case 1:
          if (Error error = enter()) break;
          paths.push_back(paths.back() + "/d");
          break;
        case 2:
          if (descent.depth() > 1) {
            prefetch.drop(descent.depth() - 1);
            descent.leave();
            paths.pop_back();
          }
          break;
        case 3: {
          std::string content;
          if (Error error = descent.readFile(descent.depth() - 1, "mm.json",
                                             "mm.json", true, content)) {
            break;
          }
          EXPECT_EQ(content, "{}");  // what textHypha writes
          break;
        }
        case 4: {
          int fd;
          if (descent.directory(level, fd)) break;
          struct stat got, want;
          ASSERT_EQ(fstat(fd, &got), 0);
          ASSERT_EQ(stat(paths[level].c_str(), &want), 0);
          EXPECT_EQ(got.st_ino, want.st_ino) << "level " << level;
          break;
        }
        case 5: {
          // Opened ahead as the scheduler does, within the ledger's room:
          // "0" is there at some levels, and is passed over for "d".
          const std::string_view names[] = {"0", "d", "none"};
          const uint32_t entries[] = {0, 1, 2};
          const int parent = descent.heldDirectory(descent.depth() - 1);
          if (parent < 0 || ledger.room() < 3) break;
          int fds[3];
          for (int i = 0; i < 3; i++) {
            fds[i] = ledger.open([&] {
              return openAt(fs, parent, std::string(names[i]).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            });
          }
          prefetch.hold(descent.depth() - 1, entries, fds);
          break;
        }
      }
      EXPECT_LE(fs.openNow(), fs.room);
    }
    while (descent.depth() > 0) {
      prefetch.drop(descent.depth() - 1);
      descent.leave();
    }
    EXPECT_EQ(fs.openNow(), 0u);
  }
}

// Below a mount every level's identity is learned, for the loop check;
// levels left and entered again, at any depth, are learned afresh. The
// memory file system gives a scan of the tree with "wiki/m" mounted the
// same trace as without, every step checked against the descent's own
// invariants in this build.
TEST(DescentTest, LevelsBelowAMountAreLearnedAgainAfterTheyAreLeft) {
  auto build = [](MemoryFileSystem& fs) {
    for (const char* hypha : {"wiki/m/a/b/c", "wiki/m/a/bb", "wiki/m/d",
                              "wiki/m/d/e/f/g", "wiki/m/h", "wiki/m/a/b/i"}) {
      fs.file(std::string(hypha) + "/mm.json", "{}");
      fs.file(std::string(hypha) + "/0/t.txt", "");
      fs.file(std::string(hypha) + "/0/m.json",
              R"({"mimeType": "application/x-hypha"})");
    }
  };
  MemoryFileSystem plain;
  build(plain);
  const ScanRun expected = scan(plain, "wiki");
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "one by one");
    MemoryFileSystem::Options options;
    options.batchCapacity = batched ? 64 : 0;
    MemoryFileSystem mounted(options);
    build(mounted);
    mounted.mount("wiki/m");
    EXPECT_SAME_RUN(scan(mounted, "wiki"), expected);
  }
}

// Each open past the capacity evicts one, in one order: what the ledger
// opened ahead first, the groups in the order held, each from its last;
// then the descent's levels from the root down, passing over the one the
// open is made from. With nothing left to evict, the open fails as the
// system would.
TEST(DescentTest, EvictsInOneOrder) {
  struct Case {
    const char* name;
    size_t pinnedLevel;  // what the children are opened from
    std::vector<std::string> evicted;
  };
  const Case cases[] = {
      {"the root pinned", 0, {"a1", "a0", "b1", "b0", "level 1", "level 2"}},
      {"a level between pinned",
       1,
       {"a1", "a0", "b1", "b0", "level 0", "level 2"}},
      {"the deepest pinned", 2, {"a1", "a0", "b1", "b0", "level 0", "level 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for 8: three levels, two groups of two opened ahead, and one
    // child.
    MemoryFileSystem::Options options;
    options.room = 8;
    MemoryFileSystem fs(options);
    for (const char* level : {"l0", "l0/l1", "l0/l1/l2"}) {
      for (int i = 0; i < 10; i++) {
        fs.dir(std::string(level) + "/x" + std::to_string(i));
      }
    }
    for (const char* ahead : {"a0", "a1", "b0", "b1"}) fs.dir(ahead);
    Ledger ledger(fs, fs.batch());
    Descent descent(fs, ledger);
    ASSERT_FALSE(descent.enterRoot("l0"));
    ASSERT_FALSE(descent.enter("l1"));
    ASSERT_FALSE(descent.enter("l2"));
    std::vector<Ledger::Slot> a, b;
    auto hold = [&](std::initializer_list<const char*> paths,
                    std::vector<Ledger::Slot>& slots) {
      std::vector<int> fds;
      for (const char* path : paths) {
        ASSERT_TRUE(ledger.makeRoom());
        fds.push_back(ledger.open([&] {
          return openAt(fs, AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
        }));
      }
      ledger.holdPrefetched(fds, slots);
    };
    hold({"a0", "a1"}, a);
    hold({"b0", "b1"}, b);
    // What is still open, in the order of eviction expected.
    auto open = [&] {
      std::vector<std::string> names;
      const std::pair<const char*, Ledger::Slot> prefetched[] = {
          {"a1", a[1]}, {"a0", a[0]}, {"b1", b[1]}, {"b0", b[0]}};
      for (auto [name, slot] : prefetched) {
        if (ledger.prefetchedFd(slot) >= 0) names.push_back(name);
      }
      for (size_t level = 0; level < descent.depth(); level++) {
        if (descent.heldDirectory(level) >= 0) {
          std::string name = "level ";
          name += std::to_string(level);  // "level " + ... trips GCC 12
          names.push_back(name);
        }
      }
      return names;
    };
    std::vector<Descent::Child> children(c.evicted.size() + 1);
    ASSERT_FALSE(descent.openChild(c.pinnedLevel, "x0", children[0]));
    ASSERT_EQ(ledger.room(), 0u);
    std::vector<std::string> before = open();
    for (size_t i = 0; i < c.evicted.size(); i++) {
      const std::string name = "x" + std::to_string(i + 1);
      ASSERT_FALSE(descent.openChild(c.pinnedLevel, name, children[i + 1]))
          << "open " << i;
      std::vector<std::string> after = open();
      ASSERT_EQ(after.size() + 1, before.size());
      // The one gone is the first of what was open, less what is pinned.
      std::string gone;
      for (const std::string& name : before) {
        if (std::find(after.begin(), after.end(), name) == after.end()) {
          gone = name;
        }
      }
      EXPECT_EQ(gone, c.evicted[i]) << "open " << i;
      EXPECT_EQ(ledger.held(), fs.openDescriptors());
      before = after;
    }
    Descent::Child last;
    const Error refused = descent.openChild(c.pinnedLevel, "x9", last);
    EXPECT_EQ(refused.code, EMFILE);
    for (Descent::Child& child : children) descent.closeChild(child);
    for (Ledger::Slot slot : {a[0], a[1], b[0], b[1]}) {
      ledger.dropPrefetched(slot);
    }
    while (descent.depth() > 0) descent.leave();
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

// A level evicted and opened again must be the directory it was: its
// identity is known from its opening (the root) or asked when it is
// evicted (below it), and checked when it is opened again.
TEST(DescentTest, ALevelOpenedAgainIsCheckedAgainstItsIdentity) {
  struct Case {
    const char* name;
    std::string replaced;  // what is another directory once opened again
    bool changed;
  };
  const Case cases[] = {
      {"nothing replaced", "", false},
      {"the root replaced", "t", true},
      {"a level below it replaced", "t/d", true},
  };
  TempTree tree;
  tree.dir("t/d/d/0");
  ASSERT_EQ(chdir(tree.root().c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem fs;
    fs.room = 3;
    fs.replacedOnReopen = c.replaced;
    Ledger ledger(fs);
    Descent descent(fs, ledger);
    ASSERT_FALSE(descent.enterRoot("t"));
    ASSERT_FALSE(descent.enter("d"));
    ASSERT_FALSE(descent.enter("d"));
    // Two children of the deepest level evict the two levels above it.
    Descent::Child children[2];
    for (Descent::Child& child : children) {
      ASSERT_FALSE(descent.openChild(2, "0", child));
    }
    EXPECT_EQ(descent.heldDirectory(0), -1);
    EXPECT_EQ(descent.heldDirectory(1), -1);
    for (Descent::Child& child : children) descent.closeChild(child);
    int fd;
    const Error error = descent.directory(1, fd);
    EXPECT_EQ(error.message,
              c.changed ? "directory changed during the scan" : "");
    if (!c.changed) {
      struct stat got, want;
      ASSERT_EQ(fstat(fd, &got), 0);
      ASSERT_EQ(stat("t/d", &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino);
    }
    while (descent.depth() > 0) descent.leave();
  }
}

}  // namespace
