/*
 * Derives the expected scan output of a fixture tree by reading that tree from disk. The
 * constructor opens the base folder, lets a recursive visit append trace lines to `out_` as it
 * goes down, and then appends the hypha texts the visit returned. A visit lists its directory in
 * sorted order, treats an entry by its name and kind, and passes the hyphae found below up to its
 * caller. A tree holding something the derivation has no rule for ends in an exception rather than
 * a guessed trace.
 */
#include "test/test_trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "test/test_support.h"
#include "test/test_tree.h"

namespace {

[[noreturn]] void unexpected(const std::string& path) {
  throw std::runtime_error("no derived trace for what is at " + path);
}

// Texts are parted by one space: "a" and "b" give "[a b]", and an empty list gives "[]".
std::string joined(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) list += ' ';
    list += texts[i];
  }
  return list + "]\n";
}

}  // namespace

std::string textRevisionTrace(const std::string& r, const std::string& id) {
  // The path `r` prefixes the log lines and the file paths, while `id` appears once, after
  // "Revision". With `r` as "w/a/0" the text path reads "w/a/0/t.txt".
  return r + " >\t Checking for being a revision\n" + r +
         " >\t Found m.json\n" + r + " >\t Found t.txt\n" + r +
         " >\t Revision file structure OK\n" + r + " >\t Unmarshaling " + r +
         "/m.json\n" + r + " >\t Revision " + id +
         " created at 0 {\n\tname: \n\ttextPath: " + r +
         "/t.txt\n\tmarkup: \n\tbinaryPath: \n"
         "\tmimeType: application/x-hypha\n\ttags: []\n"
         "\trevisionAuthor: \n\trevisionComment: \n}\n";
}

std::string hyphaText(std::string_view name, std::string_view path,
                      std::string_view parent) {
  std::string text = "Devav ";
  text.append(name);
  text += " {\n\tpath ";
  text.append(path);
  text += "\n\tcreated at 0\n\tchild of ";
  text.append(parent);
  text += "\n\tfather of []\n\t}\n";
  return text;
}

FixtureTrace::FixtureTrace(const std::string& base, const std::string& wiki) {
  base_ = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  need(base_ >= 0, "open " + base);
  // The wiki folder itself has an empty name and an empty parent, so a hypha in its folder "a" is
  // named "/a" and its parent is printed as nothing.
  std::vector<std::string> gathered = visit(wiki, "", "");
  for (const std::string& text : gathered) {
    out_ += "flexing hard\n" + text + "\n";
  }
  // The descriptor serves the visit alone; afterwards just `out_` is read.
  close(base_);
}

std::vector<FixtureTrace::Entry> FixtureTrace::entries(
    const std::string& path) const {
  int fd = openat(base_, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  need(fd >= 0, "open " + path);
  // On success the listing owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* listing = fdopendir(fd);
  if (!listing) close(fd);
  need(listing != nullptr, "list " + path);
  std::vector<Entry> entries;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    // Links are not followed, so a symbolic link counts as neither a directory nor a regular file
    // and ends in the exception below.
    need(fstatat(dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
             0,
         "stat " + path + "/" + name);
    const bool directory = S_ISDIR(status.st_mode);
    if (!directory && !S_ISREG(status.st_mode)) unexpected(path + "/" + name);
    entries.push_back({name, directory});
  }
  closedir(listing);
  // readdir promises no order. Byte order puts m.json before t.txt and revision 0 before the
  // others, and the visit relies on both.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::string FixtureTrace::content(const std::string& path) const {
  int fd = openat(base_, path.c_str(), O_RDONLY | O_CLOEXEC);
  need(fd >= 0, "open " + path);
  std::string content;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    content.append(buffer, n);
  }
  close(fd);
  return content;
}

std::vector<std::string> FixtureTrace::visit(const std::string& path,
                                             const std::string& name,
                                             const std::string& parent) {
  const std::string at = path + " >\t";
  out_ += at + "Welcome\n";
  std::vector<std::string> gathered, revisions;
  bool document = false;
  for (const Entry& e : entries(path)) {
    const std::string below = path + "/" + e.name;
    const bool number = std::all_of(e.name.begin(), e.name.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (e.name == "mm.json" && !e.directory) {
      if (content(below) != "{}") unexpected(below);
      out_ +=
          at + " mm.json matched h, r: true false\n" + at + "Found mm.json\n";
      document = true;
    } else if (number && e.directory) {
      // Revisions of one digit: their order is the same by any rule.
      if (e.name.size() != 1) unexpected(below);
      const std::vector<Entry> parts = entries(below);
      if (parts.size() != 2 || parts[0].name != "m.json" ||
          parts[1].name != "t.txt" || parts[0].directory ||
          parts[1].directory || content(below + "/m.json") != kTextRevision ||
          content(below + "/t.txt") != "text") {
        unexpected(below);
      }
      out_ += at + " " + e.name + " matched h, r: false true\n" + at +
              "Found " + e.name + " revision\n";
      revisions.push_back(e.name);
    } else if (e.directory) {
      // Digits within a directory's name, as in "v2", have no rule here; names made of digits
      // alone took the branch above.
      if (number || e.name.find_first_of("0123456789") != std::string::npos)
        unexpected(below);
      out_ += at + " " + e.name + " matched h, r: true false\n" + at +
              "Going deeper to " + e.name + "\n";
      // Texts from below join those of earlier sibling directories, so the list written after the
      // second of two siblings shows the hyphae of both.
      for (std::string& text : visit(below, name + "/" + e.name, name)) {
        gathered.push_back(std::move(text));
      }
      out_ += joined(gathered);
    } else {
      // A plain file has to be empty, and its name must not consist of digits alone.
      if (number || !content(below).empty()) unexpected(below);
      out_ += at + " " + e.name + " matched h, r: true false\n";
    }
  }
  out_ += at + " looked at everything\n";
  // The revisions were collected in sorted order, so looking at the first one tells whether 0
  // exists.
  const bool hypha = document && !revisions.empty() && revisions[0] == "0";
  if (!hypha) {
    // Half a hypha is refused: mm.json without revision 0, or revisions without mm.json. A
    // directory with neither just hands up what it gathered.
    if (document || !revisions.empty()) unexpected(path);
    out_ += at + " mm.json and 0/ not found, return\n";
    return gathered;
  }
  out_ += at + " mm.json and 0/ found\n" + at +
          " Suspecting these to be revisions: [";
  for (size_t i = 0; i < revisions.size(); i++) {
    out_ += (i ? " " : "") + revisions[i];
  }
  out_ += "]\n";
  for (const std::string& r : revisions) {
    out_ += textRevisionTrace(path + "/" + r, r) + at + " Confirmed revision " +
            r + "\n";
  }
  const std::string text = hyphaText(name, path, parent);
  out_ += at + " Unmarshaling " + path + "/mm.json\n\tDevav " + name +
          " found!\n" + at + " " + text + "\n";
  // A hypha's own text goes after those of its descendants, and the caller receives them in that
  // order.
  gathered.push_back(text);
  out_ += joined(gathered);
  return gathered;
}
