#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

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

namespace {

// Enters the directory `path` through `open`, a call of the descent that
// makes it the deepest level, and lists it into `listingOf()`, asked for
// only once the directory is open (`open` may read names that asking
// moves). A directory that cannot be entered or listed is left again and
// named as one that could not be listed.
void reportUnlisted(Scan& scan, std::string_view path, const Error& error) {
  if (scan.observer) scan.observer->beforeMessage();
  scan.err.write("hyphae: ");
  scan.err.write(error.of("cannot list", path).message);
  scan.err.write('\n');
  scan.err.flush();
  scan.unlisted++;
  if (scan.observer) scan.observer->afterMessage(scan.counts, scan.unlisted);
}

// Enters the directory `path` through `open`, a call of the descent that
// makes it the deepest level, and lists it into `listingOf()`, asked for
// only once the directory is open (`open` may read names that asking
// moves). A directory that cannot be entered or listed is left again and
// named as one that could not be listed.
template <class Open, class ListingOf>
Error enterAndList(Descent& descent, Scan& scan, std::string_view path,
                   Open open, ListingOf listingOf) {
  Error error = open();
  if (!error) {
    Listing& listing = listingOf();
    error = listDirectory(
        scan.fs, descent.directory(descent.depth() - 1, error), listing);
    if (error) descent.leave();
  }
  if (!error) scan.counts.directories++;
  if (error) reportUnlisted(scan, path, error);
  return error;
}

// A revision candidate of a hypha directory, checked in two steps so that
// the documents of several can be read at once: its directory is opened
// and listed, and once the documents are read, its trace is written.
struct Candidate {
  std::string_view name;
  std::string path;    // as the trace shows it
  Descent::Child dir;  // open from its listing to its trace
  Error listError;
  bool tTxtPresent = false, mJsonPresent = false, bPresent = false;
  bool mJsonRegular = false;  // as listed
  std::string content;
  bool contentRead = false;  // `content` holds the whole "m.json"
  std::string documentPath;  // "m.json" from the hypha's directory

  // Opened and listed, with a document that a batch may read.
  bool readsInBatch() const {
    return dir.fd >= 0 && dir.fillsReads && tTxtPresent && mJsonPresent &&
           mJsonRegular;
  }
};

// Lists the candidate, once its directory is open; the directory stays
// open for checkCandidate.
void listCandidate(Descent& descent, FileSystem& fs, Candidate& candidate) {
  // One listing at a time: the walk is single-threaded.
  static Listing listing;
  candidate.tTxtPresent = candidate.mJsonPresent = candidate.bPresent = false;
  candidate.mJsonRegular = candidate.contentRead = false;
  if (candidate.dir.fd < 0) return;
  candidate.listError = listDirectory(fs, candidate.dir.fd, listing);
  if (candidate.listError) {
    descent.closeChild(candidate.dir);
    return;
  }
  for (const DirEntry& entry : listing.entries) {
    if (entry.isDir) continue;
    std::string_view entryName = listing.name(entry);
    if (entryName == "t.txt") {
      candidate.tTxtPresent = true;
    } else if (entryName == "m.json") {
      candidate.mJsonPresent = true;
      candidate.mJsonRegular = entry.isRegular;
    } else if (entryName == "b") {
      candidate.bPresent = true;
    }
  }
}

// Writes the candidate's trace, reading its "m.json" unless a batch read it
// already, fills `revision` and closes the candidate's directory.
Error checkCandidate(Descent& descent, Candidate& candidate, Revision& revision,
                     Scan& scan) {
  static std::string mJsonPath;
  Writer& out = scan.out;
  const std::string& fullPath = candidate.path;
  trace(out, fullPath, ">\t Checking for being a revision");
  if (candidate.dir.fd < 0) {
    reportUnlisted(scan, fullPath, candidate.listError);
    return candidate.listError;
  }
  // The listing is in byte order of name, so they come in this order.
  if (candidate.bPresent) trace(out, fullPath, ">\t Found b");
  if (candidate.mJsonPresent) trace(out, fullPath, ">\t Found m.json");
  if (candidate.tTxtPresent) trace(out, fullPath, ">\t Found t.txt");
  if (!candidate.mJsonPresent || !candidate.tTxtPresent) {
    descent.closeChild(candidate.dir);
    return Error::fail("makeRevision: m.json and t.txt files are not found");
  }
  trace(out, fullPath, ">\t Revision file structure OK");
  joinName(mJsonPath, fullPath, "m.json");
  trace(out, fullPath, ">\t Unmarshaling", mJsonPath);
  Error readError;
  if (!candidate.contentRead) {
    readError =
        descent.readChildFile(candidate.dir, "m.json", mJsonPath,
                              candidate.mJsonRegular, candidate.content);
  }
  descent.closeChild(candidate.dir);
  clear(revision);
  if (!readError) readError = readRevision(candidate.content, revision);
  if (readError) {
    scan.counts.documentErrors++;
    trace(out, fullPath, ">\tError:", readError.message);
    return readError;
  }
  joinName(revision.TextPath, fullPath, "t.txt");
  if (revision.MimeType != "application/x-hypha") {
    if (!candidate.bPresent) {
      return Error::fail("makeRevision: b file not present");
    }
    joinName(revision.BinaryPath, fullPath, "b");
  }
  revision.Id = parseRevisionId(candidate.name);  // base(fullPath)
  out.write(fullPath);
  out.write(" >\t ");
  out.append([&](std::string& text) { appendString(text, revision); });
  out.write('\n');
  return {};
}

}  // namespace

Error makeRevision(Descent& descent, std::string_view name,
                   const std::string& fullPath, Revision& revision,
                   Scan& scan) {
  static Candidate candidate;
  candidate.name = name;
  candidate.path = fullPath;
  candidate.listError = {};
  candidate.dir =
      descent.openChild(descent.depth() - 1, name, candidate.listError);
  listCandidate(descent, scan.fs, candidate);
  return checkCandidate(descent, candidate, revision, scan);
}

namespace {

// One directory of the descent, as the walk sees it: its entries and what
// they told. Its descriptor is the descent's, at the same level.
struct Frame {
  size_t pathLength;  // of its path, a prefix of Walk::paths_ (not the root)
  Listing nodes;
  size_t next;      // the entry to look at next
  size_t warmedTo;  // entries before it were warmed or looked at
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
  explicit Walk(Scan& scan) : scan_(scan), out_(scan.out), descent_(scan.fs) {}

  DevavList run(const std::string& root) {
    root_ = root;
    blocksRead_ = scan_.fs.blocksRead();
    rootIsClean_ = root_ == "." || isClean(root_);
    trace(out_, root_, ">\tWelcome");
    if (!enter(root_, [&] { return descent_.enterRoot(root_); })) return {};
    for (;;) {
      const size_t level = descent_.depth() - 1;
      Frame& frame = frames_[level];
      if (frame.next < frame.nodes.entries.size()) {
        step(level);
        continue;
      }
      DevavList found = finish(level);
      descent_.leave();
      if (level == 0) return found;
      Frame& parent = frames_[level - 1];
      paths_.resize(level > 1 ? parent.pathLength : 0);
      parent.devavBuf.append(std::move(found));
      trace(out_, parent.devavBuf);
    }
  }

 private:
  std::string_view pathOf(size_t level) const {
    if (level == 0) return root_;
    return std::string_view(paths_).substr(0, frames_[level].pathLength);
  }

  // Enters and lists a directory into a fresh frame (see enterAndList).
  template <class Open>
  bool enter(std::string_view path, Open open) {
    const size_t level = descent_.depth();
    auto listingOf = [&]() -> Listing& {
      if (level == frames_.size()) frames_.emplace_back();
      return frames_[level].nodes;
    };
    const auto start = std::chrono::steady_clock::now();
    if (enterAndList(descent_, scan_, path, open, listingOf)) return false;
    // A slow listing is the disk's only when the process read from it
    // meanwhile; a busy machine, or a tracer, slows listings too. Listings
    // from the disk come in runs.
    if (listings_++ % kListingsJudged == 0) slowListings_ = 0;
    if (std::chrono::steady_clock::now() - start > scan_.slowListing &&
        ++slowListings_ == kSlowListingsForDisk) {
      const uint64_t blocks = scan_.fs.blocksRead();
      if (blocks != blocksRead_) coldUntil_ = listings_ + kColdListings;
      blocksRead_ = blocks;
    }
    Frame& frame = frames_[level];
    frame.pathLength = paths_.size();
    frame.next = 0;
    frame.warmedTo = 0;
    if (listings_ < coldUntil_ && scan_.fs.readsInBatches()) {
      // The disk is being read: what comes next is looked up beside the
      // walk, many at once, before the walk asks for it.
      warmAhead(level);
      if (level > 0) warmAhead(level - 1);
    }
    frame.foundRevisionIds.clear();
    frame.mmJsonPresent = frame.mmJsonRegular = frame.zeroDirPresent = false;
    frame.devavBuf.clear();
    return true;
  }

  // Opens ahead, in one batch, the subdirectories of `level` that the walk
  // will go into next, from the entry `first` on.
  void openAhead(size_t level, size_t first) {
    const Frame& frame = frames_[level];
    const std::vector<DirEntry>& entries = frame.nodes.entries;
    aheadNames_.clear();
    for (size_t i = first;
         i < entries.size() && aheadNames_.size() < kMostAhead; i++) {
      const std::string_view name = frame.nodes.name(entries[i]);
      if (entries[i].isDir && !matchedRev(name) && matchedDevav(name)) {
        aheadNames_.push_back(name);
      }
    }
    descent_.openAhead(aheadNames_);
  }

  // Warms the next subdirectories of `level` not warmed yet: the metadata
  // document each would have, which brings the subdirectory's entries and
  // the document into the caches.
  void warmAhead(size_t level) {
    Frame& frame = frames_[level];
    const int fd = descent_.heldDirectory(level);
    if (fd < 0) return;
    size_t count = 0;
    auto add = [&](std::string_view name, std::string_view document) {
      if (count == warmPaths_.size()) warmPaths_.emplace_back();
      std::string& path = warmPaths_[count++];
      path.assign(name);
      path += document;
    };
    size_t i = std::max(frame.next, frame.warmedTo);
    const std::vector<DirEntry>& entries = frame.nodes.entries;
    if (i == 0) {
      // The directory's own document, read when it is done.
      for (const DirEntry& entry : entries) {
        if (!entry.isDir && frame.nodes.name(entry) == "mm.json") {
          add("mm.json", "");
        }
      }
    }
    for (; i < entries.size() && count < kWarmedAtOnce; i++) {
      if (!entries[i].isDir) continue;
      const std::string_view name = frame.nodes.name(entries[i]);
      if (matchedRev(name)) {
        add(name, "/m.json");
      } else {
        // A page's first revision, which every page has, with it.
        add(name, "/mm.json");
        add(name, "/0/m.json");
      }
    }
    frame.warmedTo = i;
    if (count > 0) scan_.fs.warm(fd, std::span(warmPaths_).first(count));
  }

  // Whether the frame still has work that needs its directory open: more
  // entries to look at, or revisions and a metadata document to read.
  static bool needsFd(const Frame& frame) {
    return frame.next < frame.nodes.entries.size() ||
           (frame.zeroDirPresent && frame.mmJsonPresent);
  }

  void step(size_t level) {
    Frame& frame = frames_[level];
    const DirEntry& entry = frame.nodes.entries[frame.next];
    const uint32_t index = frame.next++;
    if (++scan_.counts.entries % ScanObserver::kEntriesPerCall == 0 &&
        scan_.observer) {
      scan_.observer->progressed(scan_.counts, scan_.unlisted);
    }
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
      if (!descent_.hasAhead(level)) openAhead(level, index);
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
    // frames_ may grow below: nothing of the parent frame is held over it.
    if (enter(paths_, [&] {
          return descent_.enter(name, Descent::Kind::kDirectory);
        })) {
      // A directory whose last entry this was has nothing left to open.
      if (!needsFd(frames_[level])) descent_.release(level);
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
    // The record and its revisions keep their buffers from page to page.
    Devav& devav = devav_;
    std::vector<Revision> revisions = std::move(devav.Revisions);
    clear(devav);
    size_t confirmed = 0;
    joinTo(mmJsonPath_, level, path, "mm.json");
    bool mmJsonRead = false;
    // Candidates go in groups whose directories can be held open at once,
    // with one descriptor to spare for a document read alone.
    const size_t count = frame.foundRevisionIds.size();
    for (size_t first = 0; first < count;) {
      const size_t room = descent_.room();
      const size_t size = std::min(
          {count - first, kMostCandidatesAtOnce, room > 1 ? room - 1 : 1});
      if (group_.size() < size) group_.resize(size);
      const auto names = std::span(candidates_).subspan(first, size);
      for (size_t i = 0; i < size; i++) {
        Candidate& candidate = group_[i];
        candidate.name = names[i];
        joinTo(candidate.path, level, path, candidate.name);
      }
      // Where the file system reads in batches, their documents are read
      // with the opens, before the listings tell whether they are there:
      // a document is taken once its listing says it is a regular file.
      // The hypha's own goes with the last group.
      reads_.clear();
      const bool batches = scan_.fs.readsInBatches();
      for (size_t i = 0; batches && i < size; i++) {
        Candidate& candidate = group_[i];
        candidate.documentPath.assign(candidate.name);
        candidate.documentPath += "/m.json";
        reads_.push_back(
            {-1, candidate.documentPath.c_str(), &candidate.content});
      }
      const bool withMmJson = batches && first + size == count &&
                              frame.mmJsonRegular && descent_.fillsReads(level);
      if (withMmJson) reads_.push_back({-1, "mm.json", &content_});
      dirs_.resize(size);
      openErrors_.resize(size);
      descent_.openChildren(level, names, dirs_, openErrors_, reads_);
      // Fewer descriptors than counted on: the candidates from the first
      // that found none wait for the next group, when those of this one
      // are closed again.
      size_t listed = size;
      for (size_t i = 1; i < size && listed == size; i++) {
        const int code = openErrors_[i].code;
        if (code == EMFILE || code == ENFILE) listed = i;
      }
      for (size_t i = 0; i < size; i++) {
        if (i >= listed) {
          if (dirs_[i].fd >= 0) descent_.closeChild(dirs_[i]);
          continue;
        }
        group_[i].dir = dirs_[i];
        group_[i].listError = openErrors_[i];
        listCandidate(descent_, scan_.fs, group_[i]);
        group_[i].contentRead =
            batches && reads_[i].whole && group_[i].readsInBatch();
      }
      const size_t end = first + listed;
      // A group cut short leaves the hypha's document to a later one.
      if (withMmJson && listed == size) mmJsonRead = reads_[size].whole;
      for (size_t i = 0; i < listed; i++) {
        Candidate& candidate = group_[i];
        if (confirmed == revisions.size()) revisions.emplace_back();
        if (!checkCandidate(descent_, candidate, revisions[confirmed], scan_)) {
          confirmed++;
          scan_.counts.revisions++;
          trace(out_, path, ">\t Confirmed revision", candidate.name);
        }
      }
      first = end;
    }
    revisions.resize(confirmed);
    devav.Revisions = std::move(revisions);
    devav.Path = path;
    devav.Name = devavName(path);
    // Below the first level, the parent's path is the frame's above.
    devav.ParentName = devavName(level >= 2 ? pathOf(level - 1) : dir(path));
    trace(out_, path, ">\t Unmarshaling", mmJsonPath_);
    Error error;
    if (!mmJsonRead) {
      error = descent_.readFile(level, "mm.json", mmJsonPath_,
                                frame.mmJsonRegular, content_);
    }
    if (!error) error = readDevav(content_, devav);
    if (error) {
      scan_.counts.documentErrors++;
      trace(out_, path, ">\tError:", error.message);
      return std::move(frame.devavBuf);
    }
    scan_.counts.pages++;
    trace(out_, "\tDevav", devav.Name, "found!");
    text_.clear();
    appendString(text_, devav);
    trace(out_, path, ">\t", text_);
    frame.devavBuf.append(text_);
    trace(out_, frame.devavBuf);
    return std::move(frame.devavBuf);
  }

  static constexpr size_t kMostCandidatesAtOnce = 32;
  static constexpr size_t kMostAhead = 32;
  // So many slow listings among so many in a row tell the disk.
  static constexpr uint64_t kListingsJudged = 32;
  static constexpr uint64_t kSlowListingsForDisk = 4;
  static constexpr size_t kWarmedAtOnce = 32;
  // Listings, after the disk was told, for which what comes next is warmed.
  static constexpr uint64_t kColdListings = 1024;

  // join(path, name) for the path of `level`: below the root, or at a
  // clean root, only an append.
  void joinTo(std::string& out, size_t level, std::string_view path,
              std::string_view name) const {
    if (level > 0 || rootIsClean_) {
      joinName(out, path, name);
    } else {
      out = join(path, name);
    }
  }

  Scan& scan_;
  Writer& out_;
  Descent descent_;
  std::string root_;
  bool rootIsClean_ = false;  // or "."
  std::string revisionPath_;
  std::string mmJsonPath_;
  std::string paths_;  // the path of the deepest frame below the root
  std::vector<Frame> frames_;
  std::string content_;
  std::string text_;
  std::vector<std::string_view> candidates_;
  std::vector<Candidate> group_;  // kept for reuse, with their buffers
  Devav devav_;
  std::vector<std::string_view> aheadNames_;
  std::vector<Descent::Child> dirs_;
  std::vector<Error> openErrors_;
  std::vector<std::string> warmPaths_;  // kept for reuse
  uint64_t listings_ = 0;
  uint64_t slowListings_ = 0;  // among the latest listings judged
  uint64_t blocksRead_ = 0;    // by the process, when last asked
  uint64_t coldUntil_ = 0;     // the listing count up to which to warm
  std::vector<BatchRead> reads_;
};

}  // namespace

DevavList recurFindHyphae(const std::string& fullPath, Scan& scan) {
  return Walk(scan).run(fullPath);
}
