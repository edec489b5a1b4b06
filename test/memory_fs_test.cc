/*
 * Checks the in-memory file system that other tests lean on, partly by holding it up to the real
 * Linux one. Two tests put tables of paths to the same tree in memory and on disk, and two more
 * repeat a few reads on a temporary disk tree. The rest pin down what the kernel leaves open or a
 * test wants to steer: listing order, descriptor numbers and room, faults, the record of calls,
 * and the batch from submit() through send() to finished(). Each test builds its own instance, so
 * descriptor numbers and call indexes start afresh. Many end by asking misuses(), since a wrong
 * close or an open that would hang is noted there.
 */
#include "test/memory_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test/test_support.h"
#include "test/test_tree.h"

namespace {

using Op = MemoryFileSystem::Op;
using Kind = BatchOp::Kind;
using State = BatchOp::State;

// Gives a descriptor or -errno, the convention of MemoryFileSystem::open(), so that one expression
// can judge both results. A `resolve` needs openat2, which openat has no argument for; without one
// plain openat is used, so those cases run on kernels that lack openat2 too.
int systemOpen(int dirFd, const char* name, int flags, uint64_t resolve) {
  int fd;
  if (resolve) {
    // Zeroed because openat2 checks the whole structure: a mode other than 0 without O_CREAT or
    // O_TMPFILE fails EINVAL.
    open_how how = {};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.resolve = resolve;
    fd = static_cast<int>(syscall(SYS_openat2, dirFd, name, &how, sizeof how));
  } else {
    fd = openat(dirFd, name, flags | O_CLOEXEC);
  }
  return fd < 0 ? -errno : fd;
}

// The same small tree in memory and on disk, so that every open can be put
// to both and must end the same way.
struct TwinTree {
  // One plan builds both trees, so a case cannot differ because the trees do. "locked" loses its
  // search permission last: without it an ordinary user could no longer create "locked/x" on disk.
  TwinTree() {
    TreePlan plan;
    plan.file("d/f", "abc");
    plan.dir("d/sub");
    plan.link("d/f", "lf");
    plan.link("d", "ld");
    plan.link("nope", "dangling");
    plan.link("loop", "loop");
    plan.link("../d/f", "d/up");
    plan.fifo("p");
    plan.file("locked/x", "");
    plan.build(memory);
    plan.build(disk);
    // An absolute link means another place on disk.
    memory.link("/d/f", "absolute");
    memory.notSearchable("locked");
    // 0644 keeps the read bit and drops the execute bit: the directory can still be opened and
    // listed, but looking up a name in it fails EACCES, which is what notSearchable() gives in
    // memory.
    need(fchmodat(disk.fd(), "locked", 0644, 0) == 0, "chmod locked");
  }
  // The body runs before the members are destroyed, so the directory can be searched again by the
  // time `disk` goes.
  ~TwinTree() {
    if (fchmodat(disk.fd(), "locked", 0755, 0) != 0) {
      // Left for removeTree, which opens every mode up again.
    }
  }

  MemoryFileSystem memory;
  TempTree disk;
};

}  // namespace

// Each case runs in memory first and then, where the machine allows it, on disk against the same
// expected error and file type. The table is thus itself checked against the kernel, and a wrong
// expectation shows up as an "on disk" failure.
TEST(MemoryFileSystemTest, OpensAsLinuxDoes) {
  TwinTree tree;
  // One character more than a path component may have. The table keeps only its c_str(), so the
  // string has to outlive the cases.
  const std::string longName(NAME_MAX + 1, 'n');
  // O_NONBLOCK lets the FIFO "p", which has no writer, open at once. Without it the open on disk
  // would wait for a writer and the test would hang.
  const int kRead = O_RDONLY | O_NONBLOCK;
  struct Case {
    const char* name;
    int flags;
    uint64_t resolve;
    int error;    // 0 where it opens
    mode_t type;  // what it opens
    bool onDisk;  // false where the disk's "/" is not the tree's
  };
  // The order of checks matters in several rows. "lf" with O_NOFOLLOW is ELOOP, but "ld" with
  // O_DIRECTORY added is ENOTDIR, since the link itself is not a directory. A trailing slash makes
  // the last link be followed in spite of O_NOFOLLOW, so "ld/" opens the directory. O_NOFOLLOW
  // speaks of the last component alone, so "ld/f" passes through the link, while
  // RESOLVE_NO_SYMLINKS refuses a link anywhere. "locked/nope" is EACCES and not ENOENT: without
  // search permission the kernel does not tell whether a name exists.
  const Case cases[] = {
      {"d", kRead | O_DIRECTORY, 0, 0, S_IFDIR, true},
      {"d/f", kRead, 0, 0, S_IFREG, true},
      {"d/f", kRead | O_DIRECTORY, 0, ENOTDIR, 0, true},
      {"d/f/", kRead, 0, ENOTDIR, 0, true},
      {"d/f/x", kRead, 0, ENOTDIR, 0, true},
      {"d/", kRead | O_NOFOLLOW, 0, 0, S_IFDIR, true},
      {"./d/../d/./f", kRead, 0, 0, S_IFREG, true},
      {"nope", kRead, 0, ENOENT, 0, true},
      {"nope/x", kRead, 0, ENOENT, 0, true},
      {"", kRead, 0, ENOENT, 0, true},
      {longName.c_str(), kRead, 0, ENAMETOOLONG, 0, true},
      {"lf", kRead, 0, 0, S_IFREG, true},
      {"lf", kRead | O_NOFOLLOW, 0, ELOOP, 0, true},
      {"ld", kRead | O_DIRECTORY, 0, 0, S_IFDIR, true},
      {"ld", kRead | O_NOFOLLOW | O_DIRECTORY, 0, ENOTDIR, 0, true},
      {"ld/", kRead | O_NOFOLLOW, 0, 0, S_IFDIR, true},
      {"ld/f", kRead | O_NOFOLLOW, 0, 0, S_IFREG, true},
      {"d/up", kRead, 0, 0, S_IFREG, true},
      {"dangling", kRead, 0, ENOENT, 0, true},
      {"dangling", kRead | O_NOFOLLOW, 0, ELOOP, 0, true},
      {"loop", kRead, 0, ELOOP, 0, true},
      {"p", kRead, 0, 0, S_IFIFO, true},
      {"p", kRead | O_DIRECTORY, 0, ENOTDIR, 0, true},
      // O_PATH takes the entry itself, and never waits on a FIFO.
      {"p", O_PATH, 0, 0, S_IFIFO, true},
      {"lf", O_PATH | O_NOFOLLOW, 0, 0, S_IFLNK, true},
      {"dangling", O_PATH | O_NOFOLLOW, 0, 0, S_IFLNK, true},
      {"lf", O_PATH, RESOLVE_NO_XDEV, 0, S_IFREG, true},
      {"d", O_WRONLY, 0, EISDIR, 0, true},
      {"locked", kRead | O_DIRECTORY, 0, 0, S_IFDIR, true},
      {"locked/x", kRead, 0, EACCES, 0, true},
      {"locked/nope", kRead, 0, EACCES, 0, true},
      {"d/f", kRead, RESOLVE_NO_XDEV, 0, S_IFREG, true},
      {"lf", kRead, RESOLVE_NO_XDEV, 0, S_IFREG, true},
      {"lf", kRead, RESOLVE_NO_SYMLINKS, ELOOP, 0, true},
      {"ld/f", kRead, RESOLVE_NO_SYMLINKS, ELOOP, 0, true},
      {"/d/f", kRead, 0, 0, S_IFREG, false},
      {"absolute", kRead, 0, 0, S_IFREG, false},
  };
  const bool root = geteuid() == 0;
  const bool openat2 =
      systemOpen(AT_FDCWD, "/", O_RDONLY, RESOLVE_NO_XDEV) != -ENOSYS;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags) +
                 " resolve " + std::to_string(c.resolve));
    int fd = tree.memory.open(AT_FDCWD, c.name, c.flags, c.resolve);
    // A failed open returns -errno and a good one a descriptor, so this turns both into the
    // table's form: -ENOENT becomes ENOENT, and descriptor 3 becomes 0.
    EXPECT_EQ(fd < 0 ? -fd : 0, c.error);
    if (fd >= 0) {
      FileStatus status;
      EXPECT_EQ(tree.memory.status(fd, status), 0);
      EXPECT_EQ(status.mode & S_IFMT, c.type);
      EXPECT_EQ(tree.memory.close(fd), 0);
    }
    const bool permissionCase = std::string_view(c.name).starts_with("locked/");
    // Root passes permission checks on disk, so the EACCES rows would open there; in memory they
    // hold for any user, since searchesEveryDirectory is off by default. Rows with a `resolve` are
    // left to the memory side where the kernel answers ENOSYS.
    if (!c.onDisk || (c.resolve && !openat2) || (permissionCase && root)) {
      continue;
    }
    fd = systemOpen(tree.disk.fd(), c.name, c.flags, c.resolve);
    EXPECT_EQ(fd < 0 ? -fd : 0, c.error) << "on disk";
    if (fd >= 0) {
      struct stat status;
      EXPECT_EQ(fstat(fd, &status), 0);
      EXPECT_EQ(status.st_mode & S_IFMT, c.type) << "on disk";
      ::close(fd);
    }
  }
  // No misuse means that no open in the table would have waited for ever. No open descriptor means
  // that the failed opens took none, as the good ones were closed in the loop.
  EXPECT_TRUE(tree.memory.misuses().empty());
  EXPECT_EQ(tree.memory.openDescriptors(), 0u);
}

TEST(MemoryFileSystemTest, ReadsAsLinuxDoes) {
  MemoryFileSystem::Options options;
  // Forces short reads, so a caller must go on until it gets 0. "abcde" arrives as 2, 2 and 1
  // bytes at offsets 0, 2 and 4, and the read at offset 5 returns 0.
  options.readLimit = 2;
  MemoryFileSystem fs(options);
  fs.file("f", "abcde");
  fs.fifo("p");
  fs.device("zero");
  fs.dir("d");
  char buffer[8];
  const int f = fs.open(AT_FDCWD, "f", O_RDONLY, 0);
  std::string content;
  long n;
  while ((n = fs.read(f, buffer, sizeof buffer, content.size())) > 0) {
    EXPECT_LE(n, 2);
    content.append(buffer, n);
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(content, "abcde");
  // A read is a pread: a FIFO fails it at once and keeps its bytes.
  fs.fifo("q", "xy");
  const int p = fs.open(AT_FDCWD, "q", O_RDONLY | O_NONBLOCK, 0);
  EXPECT_EQ(fs.read(p, buffer, sizeof buffer, 0), -ESPIPE);
  const int zero = fs.open(AT_FDCWD, "zero", O_RDONLY, 0);
  // The same offset gives bytes again and again, since a device has no end. The size asked for
  // equals readLimit, so the limit cuts nothing off here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fs.read(zero, buffer, 2, 0), 2);
  const int d = fs.open(AT_FDCWD, "d", O_RDONLY | O_DIRECTORY, 0);
  EXPECT_EQ(fs.read(d, buffer, sizeof buffer, 0), -EISDIR);
  // A read of a descriptor that is not open fails, but is not noted as a misuse, as the check
  // below shows; a close of one is.
  EXPECT_EQ(fs.read(99, buffer, sizeof buffer, 0), -EBADF);
  EXPECT_TRUE(fs.misuses().empty());

  // And on disk, a FIFO that a writer holds open, having written, reads so
  // too; a plain read would take the bytes.
  TempTree disk;
  disk.fifo("p");
  // The reader has to come first: opening a FIFO for writing with O_NONBLOCK fails ENXIO while
  // nobody has it open for reading.
  const int reader = openat(disk.fd(), "p", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int writer = openat(disk.fd(), "p", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "xy", 2), 2);
  errno = 0;
  EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ESPIPE);
  // Both bytes are still there, which proves that the pread refused before it consumed anything.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 2);
  ::close(writer);
  ::close(reader);
}

// A lease, a file that takes no offset and a block that fails, as the
// system makes them: each read or open ends as there.
TEST(MemoryFileSystemTest, LeasesStreamsAndFailingBlocksAsLinuxHasThem) {
  MemoryFileSystem fs;
  fs.file("leased", "abc");
  fs.lease("leased");
  fs.stream("stream", "abcde");
  fs.file("bad", "abcdefgh");
  fs.failFrom("bad", 4);
  char buffer[8];
  // Only an open that may wait breaks the lease; O_PATH does not, and
  // through its descriptor the file is opened again.
  EXPECT_EQ(fs.open(AT_FDCWD, "leased", O_RDONLY | O_NONBLOCK, 0),
            -EWOULDBLOCK);
  // O_PATH does not open the file's content, so the lease does not stand in its way, and reading
  // through the descriptor is EBADF. The open that follows shows that the lease is still held.
  const int path = fs.open(AT_FDCWD, "leased", O_PATH, 0);
  ASSERT_GE(path, 0);
  EXPECT_EQ(fs.read(path, buffer, sizeof buffer, 0), -EBADF);
  EXPECT_EQ(fs.open(AT_FDCWD, "leased", O_RDONLY | O_NONBLOCK, 0),
            -EWOULDBLOCK);
  const std::string again = "/proc/self/fd/" + std::to_string(path);
  // Without O_NONBLOCK this open may wait, so the holder gives the lease up and the open succeeds.
  // That is why the non-blocking open of "leased" further down succeeds as well, where the two
  // before it failed.
  const int reopened = fs.open(AT_FDCWD, again.c_str(), O_RDONLY, 0);
  ASSERT_GE(reopened, 0);
  EXPECT_EQ(fs.read(reopened, buffer, sizeof buffer, 0), 3);
  // The record holds the path of the descriptor that was reopened and not the /proc name, so a
  // fault or a count keyed on the file's own path also catches reads made this way.
  EXPECT_EQ(fs.calls().back().path, "leased");
  EXPECT_EQ(fs.close(path), 0);
  // The name in `again` stands for a descriptor number, and that number has just been freed, so
  // there is nothing behind it any more.
  EXPECT_EQ(fs.open(AT_FDCWD, again.c_str(), O_RDONLY, 0), -ENOENT);
  const int free = fs.open(AT_FDCWD, "leased", O_RDONLY | O_NONBLOCK, 0);
  EXPECT_GE(free, 0);

  const int stream = fs.open(AT_FDCWD, "stream", O_RDONLY | O_NONBLOCK, 0);
  // An explicit offset is refused even when it is 0, where the position stands anyway. With
  // kAtPosition the reads move on by themselves: 2 bytes, then the 3 that are left of the 8 asked
  // for, then 0 at the end.
  EXPECT_EQ(fs.read(stream, buffer, 2, 0), -ESPIPE);
  EXPECT_EQ(fs.read(stream, buffer, 2, FileSystem::kAtPosition), 2);
  EXPECT_EQ(fs.read(stream, buffer, 8, FileSystem::kAtPosition), 3);
  EXPECT_EQ(std::string(buffer, 3), "cde");
  EXPECT_EQ(fs.read(stream, buffer, 8, FileSystem::kAtPosition), 0);

  const int bad = fs.open(AT_FDCWD, "bad", O_RDONLY | O_NONBLOCK, 0);
  // The read starts at byte 1 and stops before the failing byte 4, so it returns bytes 1 to 3 and
  // no error. The error appears once a read starts at byte 4 itself, so a caller that takes a
  // short read for the end of the file would miss it.
  EXPECT_EQ(fs.read(bad, buffer, 8, 1), 3);
  EXPECT_EQ(fs.read(bad, buffer, 8, 4), -EIO);
  for (int fd : {reopened, free, stream, bad}) EXPECT_EQ(fs.close(fd), 0);
  EXPECT_TRUE(fs.misuses().empty());

  // On disk, an O_PATH descriptor reads nothing, and opens its file again.
  TempTree disk;
  disk.file("f", "abc");
  const int onDisk = openat(disk.fd(), "f", O_PATH | O_CLOEXEC);
  ASSERT_GE(onDisk, 0);
  EXPECT_EQ(::pread(onDisk, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EBADF);
  const std::string diskAgain = "/proc/self/fd/" + std::to_string(onDisk);
  const int diskReopened = open(diskAgain.c_str(), O_RDONLY | O_CLOEXEC);
  // The open by way of /proc may fail for reasons of the machine, such as /proc not being mounted,
  // so the content is checked only where it works.
  if (diskReopened >= 0) {
    EXPECT_EQ(::pread(diskReopened, buffer, sizeof buffer, 0), 3);
    ::close(diskReopened);
  }
  ::close(onDisk);
}

// Compares statusAt() with fstatat under AT_SYMLINK_NOFOLLOW. A link as the last component tells
// its own status, so "dangling" succeeds, whereas a link in the middle or before a trailing slash
// is followed. "locked" itself can be asked about, since search permission is needed only for
// names inside it.
TEST(MemoryFileSystemTest, StatusAtDoesNotFollowTheLastLink) {
  TwinTree tree;
  struct Case {
    const char* name;
    int error;
    mode_t type;
  };
  const Case cases[] = {
      {"lf", 0, S_IFLNK},       {"ld/f", 0, S_IFREG},   {"ld/", 0, S_IFDIR},
      {"dangling", 0, S_IFLNK}, {"nope", ENOENT, 0},    {"d/f/", ENOTDIR, 0},
      {"p", 0, S_IFIFO},        {"locked", 0, S_IFDIR}, {"locked/x", EACCES, 0},
  };
  const bool root = geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileStatus status{};
    const int result = tree.memory.statusAt(AT_FDCWD, c.name, status);
    EXPECT_EQ(-result, c.error);
    if (result == 0) {
      EXPECT_EQ(status.mode & S_IFMT, c.type);
    }
    // Root can look up "locked/x" on disk, so there the EACCES case holds in memory alone.
    if (root && c.error == EACCES) continue;
    struct stat onDisk;
    const int diskResult =
        fstatat(tree.disk.fd(), c.name, &onDisk, AT_SYMLINK_NOFOLLOW) == 0
            ? 0
            : errno;
    EXPECT_EQ(diskResult, c.error) << "on disk";
    if (diskResult == 0) {
      EXPECT_EQ(onDisk.st_mode & S_IFMT, c.type);
    }
  }
}

TEST(MemoryFileSystemTest, ListsInASeededOrder) {
  // Builds a fresh tree for a seed and returns the names in listing order. Everything but the seed
  // is the same from call to call, so a change of order can come from nothing else.
  auto listed = [](uint64_t seed) {
    MemoryFileSystem::Options options;
    options.seed = seed;
    MemoryFileSystem fs(options);
    for (char c = 'a'; c <= 't'; ++c) fs.file(std::string("d/") + c, "");
    fs.dir("d/sub");
    fs.link("a", "d/link");
    const int fd = fs.open(AT_FDCWD, "d", O_RDONLY | O_DIRECTORY, 0);
    Listing listing;
    EXPECT_EQ(fs.list(fd, listing), 0);
    std::vector<std::string> names;
    for (const DirEntry& entry : listing.entries) {
      const std::string name(listing.name(entry));
      names.push_back(name);
      // A link is kOther whatever it points to: the listing tells the type of the entry and does
      // not follow it.
      const EntryType type = name == "sub"    ? EntryType::kDirectory
                             : name == "link" ? EntryType::kOther
                                              : EntryType::kRegular;
      EXPECT_EQ(entry.type, type) << name;
      EXPECT_STREQ(listing.cName(entry), name.c_str());
    }
    return names;
  };
  const std::vector<std::string> first = listed(1);
  // The 20 letters from a to t, "sub" and "link". The names must not come out sorted, or a test
  // could pass although its caller relies on an order that no real directory promises.
  EXPECT_EQ(first.size(), 22u);
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(listed(1), first);
  EXPECT_NE(listed(2), first);
}

TEST(MemoryFileSystemTest, ListDirectoryLooksUpWhatTheListingDoesNotType) {
  for (bool unknown : {false, true}) {
    SCOPED_TRACE(unknown ? "types unknown" : "types given");
    MemoryFileSystem::Options options;
    options.typesUnknown = unknown;
    MemoryFileSystem fs(options);
    fs.file("w/b.txt", "");
    fs.dir("w/a");
    fs.link("a", "w/c");
    fs.fifo("w/d");
    fs.file("w/gone", "");
    // Only the lookup fails; the entry stays in the tree, so the listing still shows it. The
    // result therefore depends on whether listDirectory() asks about "gone" at all.
    fs.fault = [](const MemoryFileSystem::Call& call) {
      // As if removed between the listing and its lookup.
      return call.op == Op::kStatusAt && call.path == "w/gone" ? -ENOENT : 0;
    };
    const int fd = fs.open(AT_FDCWD, "w", O_RDONLY | O_DIRECTORY, 0);
    Listing listing;
    ASSERT_FALSE(listDirectory(fs, fd, false, listing));
    std::string seen;
    for (const DirEntry& entry : listing.entries) {
      seen.append(listing.name(entry)).append(":");
      // Indexes the string by the enumerator's number, so it depends on directory being 1, regular
      // file 2 and other 3. The expected strings also fix that listDirectory() returns entries in
      // byte order, whatever order the listing drew.
      seen += "?DRO"[static_cast<int>(entry.type)];
      seen += ' ';
    }
    EXPECT_EQ(seen,
              unknown ? "a:D b.txt:R c:O d:O " : "a:D b.txt:R c:O d:O gone:R ");
    // An empty ending matches every path, so this counts all lookups. Without types each of the
    // five entries is asked about, "gone" included. With types one lookup, of "a", proves that the
    // directory can be searched, and "gone" stays in the result unasked.
    EXPECT_EQ(fs.count(Op::kStatusAt, "", false), unknown ? 5u : 1u);
  }
}

// Entries vanish at each step of a careful listing: what the listing took
// stays, and what is gone when it is looked up is left out. Where the
// listing gives types, only the first entry in byte order is looked up, to
// check that the directory can be searched; that one gone, the next is.
TEST(MemoryFileSystemTest, EntriesVanishingAtEachStepOfAListingAreLeftOut) {
  // An entry leaves the tree just before the nth operation of its kind. Several may name the same
  // moment, and then all go together.
  struct Vanish {
    Op before;   // the operation before which the entry goes
    size_t nth;  // of those operations in the listing, from 1
    const char* name;
  };
  struct Case {
    const char* what;
    bool typesUnknown;
    bool searchesEveryDirectory;
    size_t listPart;
    std::vector<Vanish> vanishing;
    const char* listed;
    size_t lookups;
  };
  // `lookups` tells apart ways that give the same list. With "a" and "b" gone, the lookups are of
  // "a", "b" and then "c", the first to succeed: three. With "b" alone gone, the lookup of "a"
  // succeeds and ends the checking, so "b" stays listed after one lookup. In the rows listed in
  // parts, "a" goes before the second part and yet costs a lookup, because the descriptor's
  // entries were drawn when the listing began.
  const Case cases[] = {
      {"the first in byte order, after the listing",
       false,
       false,
       0,
       {{Op::kStatusAt, 1, "a"}},
       "b c",
       2},
      {"the first two, after the listing",
       false,
       false,
       0,
       {{Op::kStatusAt, 1, "a"}, {Op::kStatusAt, 1, "b"}},
       "c",
       3},
      {"every entry, after the listing",
       false,
       false,
       0,
       {{Op::kStatusAt, 1, "a"},
        {Op::kStatusAt, 1, "b"},
        {Op::kStatusAt, 1, "c"}},
       "",
       3},
      {"the first, then the next while the first is asked about",
       false,
       false,
       0,
       {{Op::kStatusAt, 1, "a"}, {Op::kStatusAt, 2, "b"}},
       "c",
       3},
      {"one after the first, after the listing",
       false,
       false,
       0,
       {{Op::kStatusAt, 1, "b"}},
       "a b c",
       1},
      {"the first, where every directory may be searched",
       false,
       true,
       0,
       {{Op::kStatusAt, 1, "a"}},
       "a b c",
       0},
      {"the first, during a listing in parts",
       false,
       false,
       1,
       {{Op::kList, 2, "a"}},
       "b c",
       2},
      {"one, where each entry is looked up",
       true,
       false,
       0,
       {{Op::kStatusAt, 1, "b"}},
       "a c",
       3},
      {"every entry, where each is looked up",
       true,
       false,
       0,
       {{Op::kStatusAt, 1, "a"},
        {Op::kStatusAt, 1, "b"},
        {Op::kStatusAt, 1, "c"}},
       "",
       3},
      {"the first, during a listing in parts that types nothing",
       true,
       false,
       1,
       {{Op::kList, 2, "a"}},
       "b c",
       3},
  };
  for (const Case& c : cases) {
    // Several seeds, because the outcome must follow byte order and not the order in which the
    // entries happen to be listed.
    for (uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      MemoryFileSystem::Options options;
      options.seed = seed;
      options.typesUnknown = c.typesUnknown;
      options.searchesEveryDirectory = c.searchesEveryDirectory;
      options.listPart = c.listPart;
      MemoryFileSystem fs(options);
      for (const char* name : {"c", "a", "b"}) {
        fs.file(std::string("d/") + name, "");
      }
      const int fd = fs.open(AT_FDCWD, "d", O_RDONLY | O_DIRECTORY, 0);
      ASSERT_GE(fd, 0);
      size_t lists = 0, lookups = 0;
      // Installed after the open, and it acts before the operation runs: the entry is removed from
      // the tree first, then 0 lets the lookup go ahead and find it missing by itself. Operations
      // other than the two counted get 0, which matches no `nth`, as those start from 1.
      fs.fault = [&](const MemoryFileSystem::Call& call) {
        const size_t nth = call.op == Op::kList       ? ++lists
                           : call.op == Op::kStatusAt ? ++lookups
                                                      : 0;
        for (const Vanish& v : c.vanishing) {
          if (v.before == call.op && v.nth == nth) {
            fs.remove(std::string("d/") + v.name);
          }
        }
        // A listing that asks about a vanished entry again and again fails
        // here instead of never ending.
        return lookups > 10 ? -ELOOP : 0;
      };
      Listing listing;
      // A vanished entry is not an error, not even when every one has gone. The capability is
      // asked of the descriptor, so the row that sets searchesEveryDirectory skips the check
      // altogether and makes no lookup.
      EXPECT_FALSE(
          listDirectory(fs, fd, fs.searchesEveryDirectory(fd), listing));
      std::string listed;
      for (const DirEntry& entry : listing.entries) {
        if (!listed.empty()) listed += ' ';
        listed.append(listing.name(entry));
      }
      EXPECT_EQ(listed, c.listed);
      EXPECT_EQ(lookups, c.lookups);
    }
  }
}

TEST(MemoryFileSystemTest, ANotSearchableDirectoryListsButLooksNothingUp) {
  // Searched past with the capability, but for on a mount where it does not
  // apply.
  for (bool unknown : {false, true}) {
    for (bool everyDirectory : {false, true}) {
      for (bool applies : {true, false}) {
        SCOPED_TRACE(std::to_string(unknown) + std::to_string(everyDirectory) +
                     std::to_string(applies));
        MemoryFileSystem::Options options;
        options.typesUnknown = unknown;
        options.searchesEveryDirectory = everyDirectory;
        MemoryFileSystem fs(options);
        fs.file("m/locked/x", "");
        fs.notSearchable("m/locked");
        if (!applies) fs.mountWithoutSearchCapability("m");
        // Both are needed: the process has the capability, and the mount honours it. With either
        // missing, "locked" still opens and lists, but nothing in it can be looked up.
        const bool searches = everyDirectory && applies;
        const int fd = fs.open(AT_FDCWD, "m/locked", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fs.searchesEveryDirectory(fd), searches);
        Listing raw;
        EXPECT_EQ(fs.list(fd, raw), 0);
        EXPECT_EQ(raw.entries.size(), 1u);
        // Listed once, the directory is at its end on that descriptor.
        const int again =
            fs.open(AT_FDCWD, "m/locked", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_GE(again, 0);
        Listing listing;
        Error error = listDirectory(fs, again, searches, listing);
        // Unlike a vanished entry, a refused lookup fails the whole listing and leaves no entries
        // behind, whether or not the types were given. A caller thus never takes names it could
        // not open for a good listing.
        EXPECT_EQ(error.code, searches ? 0 : EACCES);
        EXPECT_EQ(listing.entries.size(), searches ? 1u : 0u);
        FileStatus status;
        EXPECT_EQ(fs.statusAt(again, "x", status), searches ? 0 : -EACCES);
      }
    }
  }
}

TEST(MemoryFileSystemTest, HandsOutTheLowestFreeDescriptorWithinItsRoom) {
  MemoryFileSystem::Options options;
  options.firstDescriptor = 0;
  options.room = 3;
  MemoryFileSystem fs(options);
  fs.file("f", "");
  EXPECT_EQ(fs.descriptorRoom(), 3u);
  EXPECT_EQ(fs.open(AT_FDCWD, "f", O_RDONLY, 0), 0);
  EXPECT_EQ(fs.open(AT_FDCWD, "f", O_RDONLY, 0), 1);
  EXPECT_EQ(fs.open(AT_FDCWD, "f", O_RDONLY, 0), 2);
  EXPECT_EQ(fs.descriptorRoom(), 0u);
  // Out of room, even a missing name fails so: the descriptor comes first.
  EXPECT_EQ(fs.open(AT_FDCWD, "f", O_RDONLY, 0), -EMFILE);
  EXPECT_EQ(fs.open(AT_FDCWD, "nope", O_RDONLY, 0), -EMFILE);
  EXPECT_EQ(fs.close(1), 0);
  // Number 1 is handed out again because it is the lowest free one. Of the three numbers it alone
  // is still open after the two closes that follow, while mostOpen() keeps the peak of 3.
  EXPECT_EQ(fs.open(AT_FDCWD, "f", O_RDONLY, 0), 1);
  EXPECT_EQ(fs.close(0), 0);
  EXPECT_EQ(fs.close(2), 0);
  EXPECT_EQ(fs.openDescriptors(), 1u);
  EXPECT_EQ(fs.mostOpen(), 3u);
  EXPECT_TRUE(fs.misuses().empty());
  // Descriptor 2 was closed a moment ago and 7 was never opened. Both fail alike and both are
  // noted, since in a real process such a number might by then belong to some other file.
  EXPECT_EQ(fs.close(2), -EBADF);
  EXPECT_EQ(fs.close(7), -EBADF);
  EXPECT_EQ(fs.misuses().size(), 2u);

  MemoryFileSystem later;  // as a process with its standard streams open
  later.file("f", "");
  EXPECT_EQ(later.open(AT_FDCWD, "f", O_RDONLY, 0), 3);
}

TEST(MemoryFileSystemTest, ADescriptorKeepsWhatItOpenedAsTheTreeChanges) {
  MemoryFileSystem fs;
  fs.file("a/x", "in a");
  fs.file("b/y", "in b");
  const int a = fs.open(AT_FDCWD, "a", O_RDONLY | O_DIRECTORY, 0);
  // The names change places, but the descriptor stays with the directory it opened: through it "x"
  // is still found, while the path "a/y" now reaches what used to be in "b".
  fs.exchange("a", "b");
  FileStatus status;
  EXPECT_EQ(fs.statusAt(a, "x", status), 0);
  EXPECT_EQ(fs.statusAt(a, "y", status), -ENOENT);
  const int y = fs.open(AT_FDCWD, "a/y", O_RDONLY, 0);
  char buffer[8];
  EXPECT_EQ(fs.read(y, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "in b");
  fs.rename("b", "c");
  EXPECT_EQ(fs.statusAt(AT_FDCWD, "c/x", status), 0);
  // By now "c" is the directory that `a` holds, after the exchange and the rename. Removing it
  // empties it, so the descriptor remains usable but finds no names, and its listing succeeds with
  // nothing in it.
  fs.remove("c");
  EXPECT_EQ(fs.statusAt(a, "x", status), -ENOENT);
  Listing listing;
  EXPECT_EQ(fs.list(a, listing), 0);
  EXPECT_TRUE(listing.entries.empty());
  // Replacing a directory by a link between a listing and an open.
  fs.file("out/secret", "");
  fs.dir("w/r");
  fs.link("../out", "w/s");
  fs.rename("w/s", "w/r");
  const int w = fs.open(AT_FDCWD, "w", O_RDONLY | O_DIRECTORY, 0);
  // What was a directory when "w" was filled is now a link. O_NOFOLLOW together with O_DIRECTORY
  // refuses it, while the next open, with "r" as a middle component, goes through the link and
  // ends up in "out".
  EXPECT_EQ(fs.open(w, "r", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0), -ENOTDIR);
  EXPECT_GE(fs.open(w, "r/secret", O_RDONLY, 0), 0);
}

TEST(MemoryFileSystemTest, AMountPointIsCrossedOnlyWithoutNoXdev) {
  MemoryFileSystem fs;
  fs.file("top/m/f", "");
  fs.file("top/g", "");
  fs.mount("top/m");
  const int top = fs.open(AT_FDCWD, "top", O_RDONLY | O_DIRECTORY, 0);
  // "m" lies on a device of its own, so reaching it from "top" is a crossing. The flag works in
  // both directions: further down, "../g" from inside the mount fails as well, while "f" within it
  // opens.
  EXPECT_EQ(fs.open(top, "m", O_RDONLY | O_DIRECTORY, RESOLVE_NO_XDEV), -EXDEV);
  EXPECT_EQ(fs.open(top, "g", O_RDONLY, RESOLVE_NO_XDEV) >= 0, true);
  const int m = fs.open(top, "m", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(m, 0);
  FileStatus above, below;
  EXPECT_EQ(fs.status(top, above), 0);
  EXPECT_EQ(fs.status(m, below), 0);
  EXPECT_NE(above.id.device, below.id.device);
  EXPECT_GE(fs.open(m, "f", O_RDONLY, RESOLVE_NO_XDEV), 0);
  EXPECT_EQ(fs.open(m, "../g", O_RDONLY, RESOLVE_NO_XDEV), -EXDEV);

  MemoryFileSystem::Options options;
  options.withoutOpenat2 = true;
  MemoryFileSystem old(options);
  old.file("f", "");
  EXPECT_EQ(old.open(AT_FDCWD, "f", O_RDONLY, RESOLVE_NO_XDEV), -ENOSYS);
  EXPECT_GE(old.open(AT_FDCWD, "f", O_RDONLY, 0), 0);

  // A filter refuses the call, not the batch's.
  options = {};
  options.openat2Refused = E2BIG;
  options.batchCapacity = 1;
  MemoryFileSystem filtered(options);
  filtered.file("f", "");
  EXPECT_EQ(filtered.open(AT_FDCWD, "f", O_RDONLY, RESOLVE_NO_XDEV), -E2BIG);
  // The batch has its own way to open with a `resolve`, so a caller must not conclude from a
  // refused open() that the batch cannot do it either. The operation below is the same open and
  // succeeds.
  ASSERT_TRUE(filtered.batch()->opensWithResolve());
  BatchOp op;
  op.dirFd = AT_FDCWD;
  op.name = "f";
  op.flags = O_RDONLY;
  op.resolve = RESOLVE_NO_XDEV;
  ASSERT_TRUE(filtered.batch()->submit(op));
  ASSERT_EQ(filtered.batch()->finished(true), &op);
  EXPECT_GE(op.result, 0);
}

TEST(MemoryFileSystemTest, FaultsAndTheRecordFollowDescriptorPaths) {
  MemoryFileSystem fs;
  fs.file("wiki/A/m.json", "{}");
  fs.file("wiki/B/m.json", "{}");
  // The calls in order are: open "wiki", open A's file, open B's file, read, close. The close is
  // number 5 and fails by its index; B's open fails by its path, which was given relative to
  // `wiki` and reaches the hook joined to the descriptor's path.
  fs.fault = [](const MemoryFileSystem::Call& call) {
    if (call.index == 5) return -EIO;
    if (call.op == Op::kOpen && call.path.ends_with("B/m.json")) return -EACCES;
    return 0;
  };
  const int wiki = fs.open(AT_FDCWD, "wiki", O_RDONLY | O_DIRECTORY, 0);
  const int a = fs.open(wiki, "A/m.json", O_RDONLY, 0);
  ASSERT_GE(a, 0);
  EXPECT_EQ(fs.open(wiki, "B/m.json", O_RDONLY, 0), -EACCES);
  char buffer[4];
  EXPECT_EQ(fs.read(a, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(fs.close(a), -EIO);  // the fifth, and freed all the same
  EXPECT_EQ(fs.openDescriptors(), 1u);
  const std::vector<std::string> paths = {"wiki", "wiki/A/m.json",
                                          "wiki/B/m.json", "wiki/A/m.json",
                                          "wiki/A/m.json"};
  ASSERT_EQ(fs.calls().size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(fs.calls()[i].path, paths[i]);
    EXPECT_EQ(fs.calls()[i].index, i + 1);
  }
  EXPECT_EQ(fs.calls()[2].result, -EACCES);
  EXPECT_EQ(fs.calls()[3].op, Op::kRead);
  // Failed operations are recorded too, so the refused open of B's file counts. "wiki" does not
  // end in "m.json" and is left out.
  EXPECT_EQ(fs.count(Op::kOpen, "m.json", false), 2u);
  EXPECT_TRUE(fs.misuses().empty());
}

namespace {

// A capacity is needed for any test of the batch: with the default of 0, batch() returns null.
MemoryFileSystem::Options batched(size_t capacity, uint64_t seed = 1) {
  MemoryFileSystem::Options options;
  options.batchCapacity = capacity;
  options.seed = seed;
  return options;
}

}  // namespace

TEST(MemoryFileSystemTest, ABatchFinishesInTheOrderItsSeedChooses) {
  auto order = [](uint64_t seed) {
    MemoryFileSystem fs(batched(8, seed));
    Batch& batch = *fs.batch();
    // Sized once and not changed afterwards: the batch hands back pointers to these very records,
    // so they must stay where they are until finished() returns them.
    std::vector<BatchOp> ops(8);
    for (size_t i = 0; i < ops.size(); ++i) {
      ops[i].kind = Kind::kWarm;
      ops[i].dirFd = AT_FDCWD;
      ops[i].name = "x";
      EXPECT_TRUE(batch.submit(ops[i]));
      EXPECT_EQ(ops[i].state, State::kTaken);
    }
    EXPECT_EQ(batch.finished(false), nullptr);  // nothing sent yet
    std::vector<size_t> finished;
    // finished(true) sends what is waiting, then hands back one record a call, and null once
    // nothing is pending. finished(false) above neither sends nor waits, so it had nothing to
    // give.
    while (BatchOp* op = batch.finished(true)) {
      EXPECT_EQ(op->state, State::kDone);
      finished.push_back(op - ops.data());
    }
    EXPECT_EQ(batch.pending(), 0u);
    EXPECT_EQ(fs.warmed(), 8u);
    EXPECT_EQ(fs.count(Op::kWarm, "x", true), 8u);
    return finished;
  };
  std::vector<size_t> first = order(1);
  EXPECT_EQ(order(1), first);
  EXPECT_NE(order(2), first);
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
  // Sorted, the indexes must be 0 to 7, which shows that each record came back exactly once.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(MemoryFileSystem().batch(), nullptr);
}

TEST(MemoryFileSystemTest, ABatchTakesNoMoreThanItsRoom) {
  MemoryFileSystem fs(batched(2));
  Batch& batch = *fs.batch();
  BatchOp ops[3];
  for (BatchOp& op : ops) op = {.kind = Kind::kWarm, .name = "x"};
  EXPECT_EQ(batch.room(Kind::kWarm), 2u);
  EXPECT_TRUE(batch.submit(ops[0]));
  EXPECT_TRUE(batch.submit(ops[1]));
  // The room is shared by all kinds of operation: two warmings leave none for an open.
  EXPECT_EQ(batch.room(Kind::kOpen), 0u);
  // Being full is an ordinary answer and not a misuse; the record stays idle and can be submitted
  // later, as it is at the end.
  EXPECT_FALSE(batch.submit(ops[2]));
  EXPECT_EQ(ops[2].state, State::kIdle);
  EXPECT_TRUE(fs.misuses().empty());
  EXPECT_FALSE(batch.submit(ops[0]));  // a record is in one place at a time
  EXPECT_EQ(fs.misuses().size(), 1u);
  batch.send();
  // Sending and finishing free no room. A place comes back when finished() hands its record over,
  // so a caller that never collects will be stuck with a full batch.
  EXPECT_EQ(batch.room(Kind::kWarm), 0u);  // finished, not yet handed back
  EXPECT_NE(batch.finished(false), nullptr);
  EXPECT_EQ(batch.room(Kind::kWarm), 1u);
  EXPECT_TRUE(batch.submit(ops[2]));
}

TEST(MemoryFileSystemTest, ABatchedReadTellsWhetherItTookTheFileWhole) {
  const std::string big(100, 'b');
  struct Case {
    const char* name;
    bool whole;
    long result;  // the bytes read, or -errno
    size_t cached;
  };
  // Caches are cut at a multiple of the page size: a small one here.
  constexpr size_t kPage = 4;
  // A read counts as whole only if it is shorter than the buffer and does not end on a page
  // boundary, where the cached part might have stopped. With pages of 4 and a buffer of 16, 5
  // bytes are whole. 4 bytes may be a cut, 0 may be an uncached first page, and 16 fill the
  // buffer, so in these cases the caller has to read again.
  const Case cases[] = {
      {"small", true, 5, SIZE_MAX},
      {"empty", false, 0, SIZE_MAX},   // or its first page not cached
      {"bound", false, 16, SIZE_MAX},  // as much as asked: maybe more
      {"big", false, 16, SIZE_MAX},
      {"small", false, 4, 4},  // only partly cached
      {"link", false, -ELOOP, SIZE_MAX},
      {"fifo", false, -EAGAIN, SIZE_MAX},
      {"dir", false, -EISDIR, SIZE_MAX},
      {"device", false, 16, SIZE_MAX},
      {"nope", false, -ENOENT, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cached " + std::to_string(c.cached));
    MemoryFileSystem::Options options = batched(4);
    options.batchCachedBytes = c.cached;
    MemoryFileSystem fs(options);
    fs.file("w/small", "small");
    fs.file("w/empty", "");
    fs.file("w/bound", std::string(16, 's'));
    fs.file("w/big", big);
    fs.link("small", "w/link");
    fs.fifo("w/fifo");
    fs.dir("w/dir");
    fs.device("w/device");
    const int w = fs.open(AT_FDCWD, "w", O_RDONLY | O_DIRECTORY, 0);
    char buffer[16];
    BatchOp op = {.kind = Kind::kReadFile,
                  .dirFd = w,
                  .name = c.name,
                  .buffer = buffer,
                  .size = sizeof buffer};
    ASSERT_TRUE(fs.batch()->submit(op));
    EXPECT_EQ(fs.batch()->finished(true), &op);
    EXPECT_EQ(op.result, c.result);
    EXPECT_EQ(readWhole(op, kPage), c.whole);
    if (c.whole) {
      EXPECT_EQ(std::string(buffer, op.result),
                std::string(c.name) == "small" ? "small" : "");
    }
    // The descriptor of "w" is the one left: a batched read leaves none of its own behind, and the
    // record shows a single kReadFile with no primitive open beside it.
    EXPECT_EQ(fs.openDescriptors(), 1u);
    EXPECT_EQ(fs.count(Op::kReadFile, std::string("w/") + c.name, true), 1u);
    EXPECT_EQ(fs.count(Op::kOpen, c.name, false), 0u);
    EXPECT_TRUE(fs.misuses().empty());
  }
}

TEST(MemoryFileSystemTest, ABatchRunsOnTheTreeAsItIsWhenSent) {
  MemoryFileSystem fs(batched(4));
  fs.file("m.json", "old");
  char buffer[8];
  BatchOp op = {.kind = Kind::kReadFile,
                .dirFd = AT_FDCWD,
                .name = "m.json",
                .buffer = buffer,
                .size = sizeof buffer};
  // The file is replaced once between submit and send and once between send and finished. Getting
  // "new!" proves that the path is looked up and read at the send, neither earlier nor later.
  ASSERT_TRUE(fs.batch()->submit(op));
  fs.file("m.json", "new!");
  fs.batch()->send();
  fs.file("m.json", "newest");
  ASSERT_EQ(fs.batch()->finished(false), &op);
  EXPECT_EQ(std::string(buffer, op.result), "new!");
}

TEST(MemoryFileSystemTest, ABatchedCloseHoldsItsDescriptorUntilHandedBack) {
  MemoryFileSystem::Options options = batched(8);
  options.room = 2;
  MemoryFileSystem fs(options);
  fs.file("f", "");
  Batch& batch = *fs.batch();
  BatchOp opens[3];
  for (BatchOp& op : opens) {
    op = {.kind = Kind::kOpen, .dirFd = AT_FDCWD, .name = "f"};
    ASSERT_TRUE(batch.submit(op));
  }
  batch.send();
  std::vector<long> results;
  while (BatchOp* op = batch.finished(false)) results.push_back(op->result);
  // The seed decides the order of completion, so the results are sorted. With room for two, the
  // opens get 3 and 4, and the third fails.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<long>{-EMFILE, 3, 4}));
  EXPECT_EQ(fs.descriptorRoom(), 0u);

  BatchOp close = {.kind = Kind::kClose, .fd = 3};
  ASSERT_TRUE(batch.submit(close));
  batch.send();
  // The close has run but was not handed back, so 3 still counts as taken beside 4, and a new open
  // finds no room. Once finished() returns the record, 3 is free and is the next number given out.
  EXPECT_EQ(fs.openDescriptors(), 2u);
  EXPECT_EQ(fs.descriptorRoom(), 0u);
  EXPECT_EQ(fs.open(AT_FDCWD, "f", O_RDONLY, 0), -EMFILE);
  char buffer[1];
  EXPECT_EQ(fs.read(3, buffer, 1, 0), -EBADF);  // closed, though still taken
  ASSERT_EQ(batch.finished(false), &close);
  EXPECT_EQ(close.result, 0);
  EXPECT_EQ(fs.descriptorRoom(), 1u);
  EXPECT_EQ(fs.open(AT_FDCWD, "f", O_RDONLY, 0), 3);
  EXPECT_TRUE(fs.misuses().empty());
}

TEST(MemoryFileSystemTest, AFailedBatchDoesNothingMoreItWasGiven) {
  // Run once with nothing lost and once with one operation that reached the system although its
  // answer did not come back.
  for (size_t lost : {0, 1}) {
    SCOPED_TRACE("lost " + std::to_string(lost));
    MemoryFileSystem::Options options = batched(8);
    options.batchFailsAtSend = 2;
    options.batchLostAtFailure = lost;
    MemoryFileSystem fs(options);
    fs.file("f", "");
    Batch& batch = *fs.batch();
    BatchOp first = {.kind = Kind::kOpen, .dirFd = AT_FDCWD, .name = "f"};
    ASSERT_TRUE(batch.submit(first));
    // This first send succeeds, but its result is left uncollected on purpose: it must still come
    // back as done after the batch has failed.
    batch.send();
    BatchOp refused[3];
    for (BatchOp& op : refused) {
      op = {.kind = Kind::kOpen, .dirFd = AT_FDCWD, .name = "f"};
      ASSERT_TRUE(batch.submit(op));
    }
    batch.send();
    EXPECT_FALSE(batch.working());
    // A batch that gave up takes nothing more, not even a close, so descriptors must then be
    // closed with the primitive. The further send() changes nothing.
    EXPECT_EQ(batch.room(Kind::kClose), 0u);
    BatchOp late = {.kind = Kind::kClose, .fd = 3};
    EXPECT_FALSE(batch.submit(late));
    EXPECT_EQ(late.state, State::kIdle);
    batch.send();
    size_t done = 0, lostSeen = 0, notDone = 0;
    // Every record taken is still handed back after the failure, each in one of three states. With
    // one lost, that is one done, one lost and two not done.
    while (BatchOp* op = batch.finished(true)) {
      done += op->state == State::kDone;
      lostSeen += op->state == State::kLost;
      notDone += op->state == State::kNotDone;
    }
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(first.state, State::kDone);
    EXPECT_EQ(lostSeen, lost);
    EXPECT_EQ(notDone, 3 - lost);
    EXPECT_EQ(batch.pending(), 0u);
    // What never reached the system left no trace in it.
    EXPECT_EQ(fs.openDescriptors(), 1 + lost);
    EXPECT_EQ(fs.count(Op::kOpen, "f", true), 1 + lost);
  }
}

TEST(MemoryFileSystemTest, FaultsReachEveryBatchedOperation) {
  MemoryFileSystem fs(batched(8));
  fs.file("w/a/m.json", "{}");
  fs.file("w/b/m.json", "{}");
  fs.fault = [](const MemoryFileSystem::Call& call) {
    // The hook sees the joined path "w/b/m.json" and is told that the call is batched, so the
    // primitive open of "w" below goes through.
    return call.batched && call.path.ends_with("b/m.json") ? -EIO : 0;
  };
  const int w = fs.open(AT_FDCWD, "w", O_RDONLY | O_DIRECTORY, 0);
  char buffers[2][8];
  BatchOp ops[3] = {
      {.kind = Kind::kReadFile,
       .dirFd = w,
       .name = "a/m.json",
       .buffer = buffers[0],
       .size = 8},
      {.kind = Kind::kReadFile,
       .dirFd = w,
       .name = "b/m.json",
       .buffer = buffers[1],
       .size = 8},
      {.kind = Kind::kOpen, .dirFd = w, .name = "b/m.json"},
  };
  for (BatchOp& op : ops) ASSERT_TRUE(fs.batch()->submit(op));
  while (fs.batch()->finished(true)) {
  }
  // "{}" is 2 bytes, fewer than the 8 asked for and no multiple of 4096, so it is whole. An error
  // is never whole, and the refused batched open left no descriptor beside `w`.
  EXPECT_TRUE(readWhole(ops[0], 4096));
  EXPECT_EQ(ops[1].result, -EIO);
  EXPECT_FALSE(readWhole(ops[1], 4096));
  EXPECT_EQ(ops[2].result, -EIO);
  EXPECT_EQ(fs.openDescriptors(), 1u);
}
