#include "walk.h"

#include <fcntl.h>

#include <cerrno>
#include <unordered_set>

std::string rootWikiDir;

std::string devavName(std::string_view fullPath) {
  // Names come from the cleaned root, so that "wiki", "wiki/" and "./wiki"
  // name the same hyphae, and a path that does not lie below the root gets
  // no name rather than a cut in the middle of a word.
  static std::string rootCleanedFrom, root;
  if (root.empty() || rootCleanedFrom != rootWikiDir) {
    rootCleanedFrom = rootWikiDir;
    root = clean(rootWikiDir);
  }
  std::string cleaned;
  std::string_view path = fullPath;
  if (!isClean(path)) {
    cleaned = clean(fullPath);
    path = cleaned;
  }
  std::string_view name;
  std::string prefixed;
  // A clean path has ".." elements only at its start, so a path that goes
  // on from the root with ".." leads out of it.
  auto goesUp = [](std::string_view rest) {
    return rest == ".." || rest.starts_with("../") || rest == "/.." ||
           rest.starts_with("/../");
  };
  if (path == root) {
    name = "";
  } else if (root == ".") {
    if (!goesUp(path) && !path.starts_with("/")) {
      prefixed = "/";
      prefixed += path;
      name = prefixed;
    }
  } else if (root == "/") {
    if (path.starts_with("/")) name = path;  // its own name
  } else if (path.size() > root.size() && path.starts_with(root) &&
             path[root.size()] == '/' && !goesUp(path.substr(root.size()))) {
    name = path.substr(root.size());
  }
  std::string valid;
  appendValidUtf8(valid, name);
  return valid;
}

Error makeRevision(int parentFd, const char* name, const std::string& fullPath,
                   Revision& revision, Writer& out) {
  // Buffers kept from one call to the next: the walk is single-threaded and
  // checks one revision at a time.
  static Listing listing;
  static std::string content;
  static std::string text;
  trace(out, fullPath, ">\t Checking for being a revision");
  Error error;
  int fd = openDirectory(parentFd, name, false, error);
  if (fd < 0) return error;
  if (Error e = listDirectory(fd, listing)) {
    closeDirectory(fd);
    return e;
  }
  bool tTxtPresent = false, mJsonPresent = false, bPresent = false;
  bool mJsonRegular = false;
  for (const DirEntry& entry : listing.entries) {
    if (entry.isDir) continue;
    std::string_view entryName = listing.name(entry);
    if (entryName == "t.txt") {
      trace(out, fullPath, ">\t Found t.txt");
      tTxtPresent = true;
    } else if (entryName == "m.json") {
      trace(out, fullPath, ">\t Found m.json");
      mJsonPresent = true;
      mJsonRegular = entry.isRegular;
    } else if (entryName == "b") {
      trace(out, fullPath, ">\t Found b");
      bPresent = true;
    }
  }
  if (!mJsonPresent || !tTxtPresent) {
    closeDirectory(fd);
    return Error::fail("makeRevision: m.json and t.txt files are not found");
  }
  trace(out, fullPath, ">\t Revision file structure OK");
  std::string mJsonPath = join(fullPath, "m.json");
  trace(out, fullPath, ">\t Unmarshaling", mJsonPath);
  Error readError = readFile(fd, "m.json", mJsonPath, mJsonRegular, content);
  closeDirectory(fd);
  revision = Revision{};
  if (!readError) readError = readRevision(content, revision);
  if (readError) {
    trace(out, fullPath, ">\tError:", readError.message);
    return readError;
  }
  revision.TextPath = join(fullPath, "t.txt");
  if (revision.MimeType != "application/x-hypha") {
    if (!bPresent) return Error::fail("makeRevision: b file not present");
    revision.BinaryPath = join(fullPath, "b");
  }
  revision.Id = parseRevisionId(base(fullPath));
  text.clear();
  appendString(text, revision);
  trace(out, fullPath, ">\t", text);
  return {};
}

namespace {

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<uint64_t>()(id.inode * 31 + id.device);
  }
};

// Directories held open by the walk at once. Deeper ancestors are closed and
// opened again when the walk comes back to them, so that any depth of tree
// runs within a small descriptor limit.
constexpr size_t kOpenDirectoryBudget = 32;

// One directory on the current descent.
struct Frame {
  size_t pathLength;  // of its path, a prefix of Walk::paths_ (not the root)
  int fd;
  // Within one mount a directory cannot hold itself, so the identity of a
  // directory is read only where a loop is possible: below a mount point
  // crossed on the descent, or when another frame needs it to compare.
  FileId id;
  bool idKnown;
  bool belowMount;
  Listing nodes;
  size_t next;                             // the entry to look at next
  std::vector<uint32_t> foundRevisionIds;  // entry indices, in listing order
  bool mmJsonPresent;
  bool mmJsonRegular;  // as listed
  bool zeroDirPresent;
  DevavList devavBuf;
};

// The walk runs with an explicit stack of frames, so that its own depth does
// not follow the tree's. Frames are kept for reuse, with their buffers.
class Walk {
 public:
  explicit Walk(Writer& out) : out_(out) {}
  ~Walk() {
    for (size_t i = 0; i < depth_; i++) closeDirectory(frames_[i].fd);
  }

  DevavList run(const std::string& root) {
    root_ = root;
    trace(out_, root_, ">\tWelcome");
    if (!enter(AT_FDCWD, root_.c_str())) return {};
    for (;;) {
      Frame& frame = frames_[depth_ - 1];
      if (frame.next < frame.nodes.entries.size()) {
        step(depth_ - 1);
        continue;
      }
      DevavList found = finish(depth_ - 1);
      leave();
      if (depth_ == 0) return found;
      Frame& parent = frames_[depth_ - 1];
      parent.devavBuf.append(std::move(found));
      trace(out_, parent.devavBuf);
    }
  }

 private:
  std::string_view pathOf(size_t level) const {
    if (level == 0) return root_;
    return std::string_view(paths_).substr(0, frames_[level].pathLength);
  }

  // The name by which the directory at `level` was entered from its parent.
  const char* entryName(size_t level) const {
    if (level == 0) return root_.c_str();
    const Frame& parent = frames_[level - 1];
    return parent.nodes.cName(parent.nodes.entries[parent.next - 1]);
  }

  // Opens the directory entered by `name` from `dirFd` (the root when the
  // descent is empty), lists it and makes it the current frame. False when
  // it cannot be listed or is already on the descent (a directory mounted
  // inside itself); its Welcome line is written.
  bool enter(int dirFd, const char* name) {
    Error error;
    bool crossesMount = true;
    int fd = withinBudget(dirFd, [&] {
      return depth_ == 0 ? openDirectory(dirFd, name, true, error)
                         : openSubdirectory(dirFd, name, crossesMount, error);
    });
    if (fd < 0) return false;
    const bool belowMount =
        depth_ > 0 && (crossesMount || frames_[depth_ - 1].belowMount);
    FileId id{};
    const bool idKnown = depth_ == 0 || belowMount;
    if (idKnown) {
      if (belowMount) learnAncestorIds();
      if (directoryId(fd, id) || onDescent_.count(id)) {
        closeDirectory(fd);
        return false;
      }
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_];
    if (listDirectory(fd, frame.nodes)) {
      closeDirectory(fd);
      return false;
    }
    frame.pathLength = paths_.size();
    frame.fd = fd;
    frame.id = id;
    frame.idKnown = idKnown;
    frame.belowMount = belowMount;
    frame.next = 0;
    frame.foundRevisionIds.clear();
    frame.mmJsonPresent = frame.mmJsonRegular = frame.zeroDirPresent = false;
    frame.devavBuf.clear();
    if (idKnown) onDescent_.insert(id);
    depth_++;
    openCount_++;
    return true;
  }

  void learnId(Frame& frame, int fd) {
    if (frame.idKnown || directoryId(fd, frame.id)) return;
    frame.idKnown = true;
    onDescent_.insert(frame.id);
  }

  // Reads the identity of every directory on the descent that lacks one,
  // opening the closed ones again from the nearest open ancestor in one
  // sweep. A directory that cannot be reached any more stays unknown.
  void learnAncestorIds() {
    size_t first = 0;
    while (first < depth_ && frames_[first].idKnown) first++;
    if (first == depth_) return;
    size_t start = first;
    while (start > 0 && frames_[start - 1].fd < 0) start--;
    int previous = start == 0 ? AT_FDCWD : frames_[start - 1].fd;
    bool previousIsOurs = false;
    for (size_t i = start; i < depth_; i++) {
      int fd = frames_[i].fd;
      bool ours = fd < 0;
      if (ours) {
        Error error;
        fd = openDirectory(previous, entryName(i), i == 0, error);
      }
      if (previousIsOurs) closeDirectory(previous);
      if (fd < 0) return;
      learnId(frames_[i], fd);
      previous = fd;
      previousIsOurs = ours;
    }
    if (previousIsOurs) closeDirectory(previous);
  }

  // Whether the frame still has work that needs its directory open: more
  // entries to look at, or revisions and a metadata document to read.
  static bool needsFd(const Frame& frame) {
    return frame.next < frame.nodes.entries.size() ||
           (frame.zeroDirPresent && frame.mmJsonPresent);
  }

  void releaseFd(Frame& frame) {
    if (frame.fd < 0) return;
    closeDirectory(frame.fd);
    frame.fd = -1;
    openCount_--;
  }

  void leave() {
    Frame& frame = frames_[depth_ - 1];
    if (frame.idKnown) onDescent_.erase(frame.id);
    depth_--;
    if (depth_ > 0) {
      Frame& parent = frames_[depth_ - 1];
      paths_.resize(depth_ > 1 ? parent.pathLength : 0);
      if (parent.fd < 0 && frame.fd >= 0 && needsFd(parent)) {
        // Back up one level through "..", if it still leads to the parent.
        Error error;
        int fd = openDirectory(frame.fd, "..", false, error);
        FileId id;
        if (fd >= 0 && parent.idKnown && !directoryId(fd, id) &&
            id == parent.id) {
          parent.fd = fd;
          openCount_++;
        } else {
          closeDirectory(fd);
        }
      }
    }
    releaseFd(frame);
    if (lowestOpen_ > depth_) lowestOpen_ = depth_;
  }

  // Runs `open` (which opens a directory relative to `dirFd`), first
  // closing the deepest-down ancestors held open when the budget or the
  // process's descriptor limit is reached.
  template <class Open>
  int withinBudget(int dirFd, Open open) {
    if (openCount_ >= kOpenDirectoryBudget) closeLowest(dirFd);
    for (;;) {
      int fd = open();
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
      if (!closeLowest(dirFd)) return fd;
    }
  }

  bool closeLowest(int keep) {
    for (; lowestOpen_ < depth_; lowestOpen_++) {
      Frame& frame = frames_[lowestOpen_];
      if (frame.fd >= 0 && frame.fd != keep) {
        // Its identity tells, when it is opened again, that it is the same.
        learnId(frame, frame.fd);
        closeDirectory(frame.fd);
        frame.fd = -1;
        openCount_--;
        return true;
      }
    }
    return false;
  }

  // The open directory of the frame at `level`, opened again from its
  // nearest open ancestor, one element at a time, if it was closed.
  int frameFd(size_t level, Error& error) {
    Frame& frame = frames_[level];
    if (frame.fd >= 0) return frame.fd;
    size_t from = level;
    while (from > 0 && frames_[from - 1].fd < 0) from--;
    int fd = from == 0 ? AT_FDCWD : frames_[from - 1].fd;
    for (size_t i = from; i <= level; i++) {
      int next = withinBudget(
          fd, [&] { return openDirectory(fd, entryName(i), i == 0, error); });
      if (i > from) closeDirectory(fd);
      if (next < 0) return -1;
      fd = next;
    }
    FileId id;
    if (frame.idKnown && (directoryId(fd, id) || !(id == frame.id))) {
      closeDirectory(fd);
      error = Error::fail("directory changed during the scan");
      return -1;
    }
    frame.fd = fd;
    openCount_++;
    if (lowestOpen_ > level) lowestOpen_ = level;
    return fd;
  }

  void step(size_t level) {
    Frame& frame = frames_[level];
    const DirEntry& entry = frame.nodes.entries[frame.next];
    const uint32_t index = frame.next++;
    const std::string_view path = pathOf(level);
    const std::string_view name = frame.nodes.name(entry);
    const bool devav = matchedDevav(name);
    const bool rev = matchedRev(name);
    trace(out_, path, ">\t", name, "matched h, r:", devav, rev);
    if (name == "0" && entry.isDir) {
      trace(out_, path, ">\tFound 0 revision");
      frame.foundRevisionIds.push_back(index);
      frame.zeroDirPresent = true;
    } else if (name == "mm.json" && !entry.isDir) {
      trace(out_, path, ">\tFound mm.json");
      frame.mmJsonPresent = true;
      frame.mmJsonRegular = entry.isRegular;
    } else if (rev && entry.isDir) {
      trace(out_, path, ">\tFound", name, "revision");
      frame.foundRevisionIds.push_back(index);
    } else if (devav && entry.isDir) {
      trace(out_, path, ">\tGoing deeper to", name);
      descend(level, name);
    }
  }

  void descend(size_t level, std::string_view name) {
    // A child's path is join(parent, name). Below the root the parent's path
    // is already clean and the name a plain element, so join only appends.
    if (level == 0) {
      paths_ = join(root_, name);
    } else {
      paths_.resize(frames_[level].pathLength);
      paths_ += '/';
      paths_.append(name);
    }
    trace(out_, paths_, ">\tWelcome");
    Error error;
    int fd = frameFd(level, error);
    // frames_ may grow below: nothing of the parent frame is held over it.
    if (fd >= 0 && enter(fd, entryName(level + 1))) {
      // A directory whose last entry this was has nothing left to open.
      if (!needsFd(frames_[level])) releaseFd(frames_[level]);
      return;
    }
    paths_.resize(level > 0 ? frames_[level].pathLength : 0);
    trace(out_, frames_[level].devavBuf);
  }

  DevavList finish(size_t level) {
    Frame& frame = frames_[level];
    const std::string path(pathOf(level));
    trace(out_, path, ">\t looked at everything");
    if (!frame.zeroDirPresent || !frame.mmJsonPresent) {
      trace(out_, path, ">\t mm.json and 0/ not found, return");
      return std::move(frame.devavBuf);
    }
    trace(out_, path, ">\t mm.json and 0/ found");
    candidates_.clear();
    for (uint32_t index : frame.foundRevisionIds) {
      candidates_.push_back(frame.nodes.name(frame.nodes.entries[index]));
    }
    trace(out_, path, ">\t Suspecting these to be revisions:", candidates_);
    Error dirError;
    const int fd = frameFd(level, dirError);
    Devav devav;
    devav.Revisions.reserve(frame.foundRevisionIds.size());
    for (uint32_t index : frame.foundRevisionIds) {
      const DirEntry& entry = frame.nodes.entries[index];
      Revision revision;
      std::string_view candidate = frame.nodes.name(entry);
      if (!makeRevision(fd, frame.nodes.cName(entry), join(path, candidate),
                        revision, out_)) {
        devav.Revisions.push_back(std::move(revision));
        trace(out_, path, ">\t Confirmed revision", candidate);
      }
    }
    devav.Path = path;
    devav.Name = devavName(path);
    devav.ParentName = devavName(dir(path));
    const std::string mmJsonPath = join(path, "mm.json");
    trace(out_, path, ">\t Unmarshaling", mmJsonPath);
    Error error;
    if (fd < 0) {
      error = Error::fail("open " + mmJsonPath + ": " + dirError.message);
    } else {
      error =
          readFile(fd, "mm.json", mmJsonPath, frame.mmJsonRegular, content_);
    }
    if (!error) error = readDevav(content_, devav);
    if (error) {
      trace(out_, path, ">\tError:", error.message);
      return std::move(frame.devavBuf);
    }
    trace(out_, "\tDevav", devav.Name, "found!");
    text_.clear();
    appendString(text_, devav);
    trace(out_, path, ">\t", text_);
    frame.devavBuf.append(text_);
    trace(out_, frame.devavBuf);
    return std::move(frame.devavBuf);
  }

  Writer& out_;
  std::string root_;
  std::string paths_;  // the path of the deepest frame below the root
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  size_t openCount_ = 0;
  size_t lowestOpen_ = 0;  // no frame below this one holds a descriptor
  std::unordered_set<FileId, FileIdHash> onDescent_;
  std::string content_;
  std::string text_;
  std::vector<std::string_view> candidates_;
};

}  // namespace

DevavList recurFindHyphae(const std::string& fullPath, Writer& out) {
  return Walk(out).run(fullPath);
}
