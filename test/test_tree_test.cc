// A tree described once is the same tree on disk and in the memory file
// system: the same entries of the same types, the same bytes in its files,
// and its links lead to the same ends.

#include "test/test_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "test/memory_fs.h"
#include "test/test_support.h"

namespace {

// Built with appends: GCC 12 warns of an overlap, falsely, where a literal
// is put before a temporary string.
std::string inQuotes(std::string_view text) {
  std::string line(1, '"');
  line += text;
  line += '"';
  return line;
}

// Takes a positive error number, so that both walks give the same line for the same failure: the
// memory side negates its negative result, the disk side passes errno.
std::string failed(int error) {
  std::string line("error ");
  line += std::to_string(error);
  return line;
}

// What stands at a path, as a line: its type, a regular file's bytes, and
// where a link leads when opened.
std::string shape(const std::string& path, mode_t type,
                  const std::function<std::string()>& content,
                  const std::function<std::string()>& through) {
  // Only the branch taken calls its function: content() for a regular file, through() for a link.
  // A FIFO is named without being opened, since a plain read-only open of one would wait for a
  // writer.
  std::string line = path;
  switch (type & S_IFMT) {
    case S_IFDIR:
      line += " dir";
      break;
    case S_IFREG:
      line += " file ";
      line += inQuotes(content());
      break;
    case S_IFLNK:
      line += " link to ";
      line += through();
      break;
    case S_IFIFO:
      line += " fifo";
      break;
    default:
      line += " other";
  }
  return line;
}

// Every path below `dir` of the memory tree, sorted.
std::vector<std::string> inMemory(MemoryFileSystem& fs,
                                  const std::string& dir) {
  // Takes over `fd`: reads it to the end and closes it, so callers must not close it again.
  auto read = [&](int fd) {
    std::string content;
    char buffer[256];
    // Each read names its offset, the bytes gathered so far, so a 300-byte file read in full
    // pieces is asked for at 0, 256 and 300. Zero or a negative result ends the loop.
    for (long n; (n = fs.read(fd, buffer, sizeof buffer, content.size())) > 0;)
      content.append(buffer, n);
    fs.close(fd);
    return content;
  };
  std::vector<std::string> lines;
  // Appends to `lines` instead of returning them, because gtest's ASSERT macros need a function
  // returning void. A failed ASSERT leaves only the current directory's visit; the visits above it
  // go on.
  std::function<void(const std::string&, const std::string&)> visit =
      [&](const std::string& at, const std::string& shown) {
        const int fd = fs.open(AT_FDCWD, at.c_str(), O_RDONLY | O_DIRECTORY, 0);
        ASSERT_GE(fd, 0) << at;
        Listing listing;
        ASSERT_EQ(fs.list(fd, listing), 0) << at;
        // The listing is used after this close, and closing before the descent keeps nested visits
        // from holding a descriptor each.
        fs.close(fd);
        for (const DirEntry& entry : listing.entries) {
          const std::string name(listing.name(entry));
          const std::string path = at + "/" + name;
          // Paths are shown relative to the starting directory, "d" and then "d/f", so that trees
          // with different roots can be compared line by line.
          const std::string relative =
              shown.empty() ? name : shown + "/" + name;
          FileStatus status{};
          ASSERT_EQ(fs.statusAt(AT_FDCWD, path.c_str(), status), 0) << path;
          lines.push_back(shape(
              relative, status.mode,
              [&] {
                return read(fs.open(AT_FDCWD, path.c_str(), O_RDONLY, 0));
              },
              [&] {
                const int end =
                    fs.open(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK, 0);
                if (end < 0) return failed(-end);
                FileStatus reached{};
                fs.status(end, reached);
                if (S_ISREG(reached.mode)) return inQuotes(read(end));
                fs.close(end);
                return std::string(S_ISDIR(reached.mode) ? "a dir" : "other");
              }));
          if (S_ISDIR(status.mode)) visit(path, relative);
        }
      };
  visit(dir, "");
  // Listing order may differ between the two file systems, and the test compares the vectors
  // element by element.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every path below the directory `dir` on disk, sorted.
std::vector<std::string> onDisk(const std::string& dir) {
  auto read = [](int fd) {
    std::string content;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      content.append(buffer, n);
    ::close(fd);
    return content;
  };
  std::vector<std::string> lines;
  std::function<void(const std::string&, const std::string&)> visit =
      [&](const std::string& at, const std::string& shown) {
        DIR* listing = opendir(at.c_str());
        ASSERT_NE(listing, nullptr) << at;
        std::vector<std::string> names;
        // Names are copied because a later readdir may overwrite the entry. "." and ".." are
        // dropped, or the descent would revisit the directory itself and climb to its parent.
        while (dirent* entry = readdir(listing)) {
          const std::string name = entry->d_name;
          if (name != "." && name != "..") names.push_back(name);
        }
        closedir(listing);
        for (const std::string& name : names) {
          const std::string path = at + "/" + name;
          const std::string relative =
              shown.empty() ? name : shown + "/" + name;
          struct stat status;
          // lstat describes a link itself, so "ld", which leads to the directory "d", gives one
          // line and is not descended into. Following links would list what is in "d" twice, and
          // "loop" would fail this ASSERT.
          ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
          lines.push_back(shape(
              relative, status.st_mode,
              [&] { return read(open(path.c_str(), O_RDONLY | O_CLOEXEC)); },
              [&] {
                // Follows the link to its end. O_NONBLOCK keeps the open from waiting if that end
                // is a FIFO.
                const int end =
                    open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (end < 0) return failed(errno);
                struct stat reached;
                fstat(end, &reached);
                if (S_ISREG(reached.st_mode)) return inQuotes(read(end));
                ::close(end);
                return std::string(S_ISDIR(reached.st_mode) ? "a dir"
                                                            : "other");
              }));
          if (S_ISDIR(status.st_mode)) visit(path, relative);
        }
      };
  visit(dir, "");
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(TreePlanTest, OneDescriptionBuildsTheSameTreeOnDiskAndInMemory) {
  struct Case {
    const char* name;
    std::function<void(TreePlan&)> describe;
    std::vector<std::string> expected;  // some of the lines, on both
  };
  const Case cases[] = {
      {"text hyphae at the top and below, with a revision more",
       [](TreePlan& plan) {
         plan.textHypha();
         plan.textHypha("A/B", "null");
         plan.textRevision("A/B/1");
       },
       {"mm.json file \"{}\"", "0/t.txt file \"text\"",
        "A/B/mm.json file \"null\"",
        "A/B/1/m.json file " + inQuotes(kTextRevision)}},
      {"a directory described after what is in it keeps it",
       [](TreePlan& plan) {
         // The file comes before its directory, and "d/e" is described twice: neither may empty
         // "d" or fail.
         plan.file("d/f", "kept");
         plan.dir("d");
         plan.dir("d/e");
         plan.dir("d/e");
       },
       {"d dir", "d/f file \"kept\"", "d/e dir"}},
      {"a file described twice has the later bytes",
       [](TreePlan& plan) {
         plan.file("f", "old and long");
         // The later text is shorter, so bytes left from the first would show: overwriting in
         // place would give "new and long".
         plan.file("f", "new");
       },
       {"f file \"new\""}},
      {"links and a FIFO",
       [](TreePlan& plan) {
         plan.file("d/f", "target");
         plan.link("d/f", "lf");
         plan.link("d", "ld");
         // A relative target starts from the link's own directory, so from "d" this goes up and
         // back down to "d/f".
         plan.link("../d/f", "d/up");
         plan.link("nowhere", "dangling");
         plan.link("loop", "loop");
         plan.fifo("p");
       },
       {"lf link to \"target\"", "ld link to a dir", "d/up link to \"target\"",
        "dangling link to " + failed(ENOENT), "loop link to " + failed(ELOOP),
        "p fifo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreePlan plan;
    c.describe(plan);
    TempTree disk;
    plan.build(disk.dir("top"));
    MemoryFileSystem fs;
    plan.build(fs, "top");
    const std::vector<std::string> memory = inMemory(fs, "top");
    EXPECT_EQ(onDisk(disk.path("top")), memory);
    // Looked up in `memory` only; the comparison above extends the result to the disk.
    for (const std::string& line : c.expected) {
      EXPECT_NE(std::find(memory.begin(), memory.end(), line), memory.end())
          << line;
    }
    EXPECT_TRUE(fs.misuses().empty());
  }
}

}  // namespace
