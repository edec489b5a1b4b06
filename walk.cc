// The scan of a content tree, rule by rule:
//
//   recurFindHyphae ── Walk::run: a loop over a stack of frames, one frame
//   │                  for each directory of the descent, root first
//   ├─ enter()      steps 1-2: welcome, and the directory as the I/O
//   │               layer listed and classified it
//   ├─ lookAt()     step 3: one entry, by the first rule that fits
//   │  └─ descend() rule 4: a subdirectory gets a frame of its own
//   └─ finish()     steps 4-14: a hypha directory's revisions and record
//      └─ makeRevision()  one revision candidate
//
// Every question about the tree goes to the I/O layer (walk_io.h), which
// decides how it is answered; the walk only writes the trace and builds
// the records.

#include "walk.h"

#include <memory>

std::string rootWikiDir;

namespace {

// devavName() into `out`, whose buffer is kept, for the content root
// cleaned, `root`.
void assignDevavName(std::string& out, std::string_view fullPath,
                     std::string_view root);

}  // namespace

std::string devavName(std::string_view fullPath) {
  std::string name;
  assignDevavName(name, fullPath, clean(rootWikiDir));
  return name;
}

namespace {

void assignDevavName(std::string& out, std::string_view fullPath,
                     std::string_view root) {
  // Names come from the cleaned root, so that "wiki", "wiki/" and "./wiki"
  // name the same hyphae, and a path that does not lie below the root gets
  // no name rather than a cut in the middle of a word.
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
  out.clear();
  appendValidUtf8(out, name);
}

// Buffers kept for the next document are given up once one document made
// them large, so that the rest of the scan does not hold its memory: a
// bound far above every document of the bench trees (at most 3,076 bytes),
// which keep theirs from first to last.
constexpr size_t kKeptBytes = 1 << 20;

void dropLarge(std::string& buffer) {
  if (buffer.capacity() > kKeptBytes) std::string().swap(buffer);
}

void dropLarge(Revision& revision) {
  if (revision.Tags.capacity() * sizeof(std::string) > kKeptBytes) {
    std::vector<std::string>().swap(revision.Tags);
  }
}

void reportUnlisted(Scan& scan, std::string_view path, const Error& error) {
  if (scan.observer) scan.observer->beforeMessage();
  std::string shown;
  if (scan.showPath) {
    shown = scan.showPath(path);
    path = shown;
  }
  scan.err.write("hyphae: ");
  scan.err.write(error.of("cannot list", path).message);
  scan.err.write('\n');
  scan.err.flush();
  scan.unlisted++;
}

void reportDocumentError(Scan& scan, std::string_view path,
                         const Error& error) {
  scan.counts.documentErrors++;
  trace(scan.out, path, ">\tError:", error.message);
}

}  // namespace

Error makeRevision(WalkIo& io, size_t candidate, std::string_view name,
                   const std::string& fullPath, Revision& revision,
                   CandidateBuffers& buffers, Scan& scan) {
  CandidatePlan& plan = buffers.plan;
  std::string& mJsonPath = buffers.documentPath;
  std::string& content = buffers.content;
  Writer& out = scan.out;
  trace(out, fullPath, ">\t Checking for being a revision");
  if (Error error = io.listCandidate(candidate, plan)) {
    reportUnlisted(scan, fullPath, error);
    return error;
  }
  for (RevisionFile file : plan.filesInOrder) {
    switch (file) {
      case RevisionFile::kText:
        trace(out, fullPath, ">\t Found t.txt");
        break;
      case RevisionFile::kDocument:
        trace(out, fullPath, ">\t Found m.json");
        break;
      case RevisionFile::kBinary:
        trace(out, fullPath, ">\t Found b");
        break;
      case RevisionFile::kNone:
        break;
    }
  }
  if (!plan.readsDocument()) {
    return Error::fail("makeRevision: m.json and t.txt files are not found");
  }
  trace(out, fullPath, ">\t Revision file structure OK");
  joinName(mJsonPath, fullPath, kRevisionDocument);
  trace(out, fullPath, ">\t Unmarshaling", mJsonPath);
  clear(revision);
  Error error = io.readCandidateDocument(mJsonPath, content);
  if (!error) error = readRevision(content, revision);
  dropLarge(content);
  if (error) {
    reportDocumentError(scan, fullPath, error);
    return error;
  }
  joinName(revision.TextPath, fullPath, kRevisionText);
  if (revision.MimeType != kHyphaMimeType) {
    if (!plan.bPresent) return Error::fail("makeRevision: b file not present");
    joinName(revision.BinaryPath, fullPath, kRevisionBinary);
  }
  revision.Id = parseRevisionId(name);  // base(fullPath)
  out.write(fullPath);
  out.write(" >\t ");
  // Straight into the trace's buffer: with the text forms put down in
  // place (devav.cc), 14% of instructions on nested-3000 (callgrind).
  writeText(out, revision);
  out.write('\n');
  return {};
}

namespace {

// One directory of the descent: the state of its recurFindHyphae call.
struct Frame {
  size_t pathLength;  // of its path, a prefix of Walk::paths_ (not the root)
  // Its entries and what they are: the rule of each, foundRevisionIds
  // (entry indices, in listing order), mmJsonPresent and zeroDirPresent.
  // The I/O layer's, in place until the frame is left.
  const ListedDirectory* directory;
  size_t next;           // the entry to look at next
  size_t devavBufStart;  // its devavBuf: the hyphae of Walk::hyphae_ from it
  std::string name;      // of the hypha it would be, once asked for
  bool named;
};

// The walk runs with an explicit stack of frames, so that its own depth does
// not follow the tree's. Frames are kept for reuse, with their buffers, and
// stay in place while the stack grows.
class Walk {
 public:
  explicit Walk(Scan& scan)
      : scan_(scan),
        out_(scan.out),
        scheduler_(scan.walkIo ? nullptr : makeScheduler(scan.fs, scan.io)),
        io_(scan.walkIo ? *scan.walkIo : *scheduler_) {}

  DevavList run(const std::string& root) {
    root_ = root;
    cleanRoot_ = clean(rootWikiDir);
    rootIsClean_ = root_ == "." || isClean(root_);
    trace(out_, root_, ">\tWelcome");
    if (!enter(root_, [&](const ListedDirectory*& directory) {
          return io_.enterRoot(root_, directory);
        })) {
      return {};
    }
    for (;;) {
      Frame& frame = *frames_[depth_ - 1];
      if (frame.next < frame.directory->listing.entries.size()) {
        lookAt(frame);
        continue;
      }
      finish(frame);
      io_.leave();
      if (--depth_ == 0) return std::move(hyphae_);
      // What the frame returns is at the end of its parent's devavBuf
      // already.
      Frame& parent = *frames_[depth_ - 1];
      paths_.resize(depth_ > 1 ? parent.pathLength : 0);
      trace(out_, devavBuf(parent));
    }
  }

 private:
  std::string_view pathOf(const Frame& frame) const {
    if (&frame == frames_[0].get()) return root_;
    return std::string_view(paths_).substr(0, frame.pathLength);
  }

  // Steps 1 and 2, after the welcome: enters the directory at `path`
  // through `open`, which hands it listed and classified, as a new frame.
  // One that cannot be listed gets no frame, and is named as one that
  // could not be listed.
  template <class Open>
  bool enter(std::string_view path, Open open) {
    if (depth_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
    Frame& frame = *frames_[depth_];
    if (Error error = open(frame.directory)) {
      reportUnlisted(scan_, path, error);
      return false;
    }
    depth_++;
    scan_.counts.directories++;
    frame.pathLength = paths_.size();
    frame.next = 0;
    frame.named = false;
    frame.devavBufStart = hyphae_.size();
    return true;
  }

  // Step 3, for the frame's next entry.
  void lookAt(Frame& frame) {
    const uint32_t index = frame.next++;
    if (++scan_.counts.entries % ScanObserver::kEntriesPerCall == 0 &&
        scan_.observer) {
      scan_.observer->progressed(scan_.counts, scan_.unlisted);
    }
    const std::string_view path = pathOf(frame);
    const std::string_view name = frame.directory->listing.nameAt(index);
    const Classification& c = frame.directory->plan.rules[index];
    trace(out_, path, ">\t", name, "matched h, r:", c.devav, c.rev);
    // The plan holds foundRevisionIds, mmJsonPresent and zeroDirPresent as
    // the rules set them, entry by entry.
    switch (c.rule) {
      case EntryRule::kZeroRevision:
        trace(out_, path, ">\tFound 0 revision");
        break;
      case EntryRule::kMetadata:
        trace(out_, path, ">\tFound mm.json");
        break;
      case EntryRule::kCandidate:
        trace(out_, path, ">\tFound", name, "revision");
        break;
      case EntryRule::kDescend:
        trace(out_, path, ">\tGoing deeper to", name);
        descend(frame, index, name);
        break;
      case EntryRule::kNone:
        break;
    }
  }

  // Rule 4: recurFindHyphae on join(D, N), N the parent's entry `index`,
  // as a new frame on the stack; the loop of run() takes it from there.
  void descend(const Frame& parent, uint32_t index, std::string_view name) {
    // A child's path is join(parent, name). Below the root the parent's path
    // is already clean and the name a plain element, so join only appends:
    // joined anew, deep-1500's paths take 62% more instructions (callgrind).
    if (depth_ == 1) {
      paths_ = join(root_, name);
    } else {
      paths_.resize(parent.pathLength);
      paths_ += '/';
      paths_.append(name);
    }
    trace(out_, paths_, ">\tWelcome");
    if (enter(paths_, [&](const ListedDirectory*& directory) {
          return io_.enter(index, directory);
        })) {
      return;
    }
    // It returned no hyphae.
    paths_.resize(depth_ > 1 ? parent.pathLength : 0);
    trace(out_, devavBuf(parent));
  }

  // Steps 4 to 14.
  // The hyphae found in and under the frame are left in its devavBuf.
  void finish(Frame& frame) {
    // Nothing changes the paths of the frames while one is finished.
    const std::string_view path = pathOf(frame);
    trace(out_, path, ">\t looked at everything");
    const DirectoryPlan& plan = frame.directory->plan;
    if (!plan.isHypha()) {
      trace(out_, path, ">\t mm.json and 0/ not found, return");
      return;
    }
    trace(out_, path, ">\t mm.json and 0/ found");
    candidates_.clear();
    for (uint32_t index : plan.foundRevisionIds) {
      candidates_.push_back(frame.directory->listing.nameAt(index));
    }
    trace(out_, path, ">\t Suspecting these to be revisions:", candidates_);
    // The record keeps its buffers from hypha to hypha. A hypha's text form
    // shows none of its revisions, and each revision's own is written when
    // it is confirmed: one record serves them all in turn, so that a hypha
    // holds one revision's fields at a time, however many it has.
    Devav& devav = devav_;
    clear(devav);
    for (size_t i = 0; i < candidates_.size(); i++) {
      const std::string_view candidate = candidates_[i];
      joinTo(revisionPath_, frame, path, candidate);
      const Error error = makeRevision(io_, i, candidate, revisionPath_,
                                       revision_, candidate_, scan_);
      if (!error) {
        scan_.counts.revisions++;
        trace(out_, path, ">\t Confirmed revision", candidate);
      }
      dropLarge(revision_);
    }
    devav.Path = path;
    devav.Name = nameOf(frame);
    // Below the first level, the parent's path is the frame's above, whose
    // name is made already: 4% of instructions on nested-3000 (callgrind).
    if (depth_ >= 3) {
      devav.ParentName = nameOf(*frames_[depth_ - 2]);
    } else {
      assignDevavName(devav.ParentName, dir(path), cleanRoot_);
    }
    joinTo(mmJsonPath_, frame, path, kDevavDocument);
    trace(out_, path, ">\t Unmarshaling", mmJsonPath_);
    Error error = io_.readDirectoryDocument(mmJsonPath_, content_);
    if (!error) error = readDevav(content_, devav);
    dropLarge(content_);
    if (error) {
      reportDocumentError(scan_, path, error);
      return;
    }
    scan_.counts.hyphae++;
    trace(out_, "\tDevav", devav.Name, "found!");
    text_.clear();
    appendString(text_, devav);
    trace(out_, path, ">\t", text_);
    hyphae_.append(text_);  // the end of the frame's devavBuf
    trace(out_, devavBuf(frame));
  }

  // The hyphae a frame has found in and under its directory. The walk goes
  // depth first, so they are always the last ones found: every frame's
  // devavBuf is a tail of one list, and what a frame returns needs no copy
  // to be in its parent's.
  DevavList::Tail devavBuf(const Frame& frame) const {
    return hyphae_.from(frame.devavBufStart);
  }

  // The name of the hypha `frame` would be, kept for the hyphae below it.
  const std::string& nameOf(Frame& frame) {
    if (!frame.named) {
      assignDevavName(frame.name, pathOf(frame), cleanRoot_);
      frame.named = true;
    }
    return frame.name;
  }

  // Whether the path of `frame` is clean: below the root a path is a clean
  // root joined with plain names.
  bool pathIsClean(const Frame& frame) const {
    return &frame != frames_[0].get() || rootIsClean_;
  }

  // join(path, name) for the path of `frame`: for a clean path, only an
  // append, which saves 7% of instructions on nested-3000 (callgrind).
  void joinTo(std::string& out, const Frame& frame, std::string_view path,
              std::string_view name) const {
    if (pathIsClean(frame)) {
      joinName(out, path, name);
    } else {
      out = join(path, name);
    }
  }

  Scan& scan_;
  Writer& out_;
  std::unique_ptr<WalkIo> scheduler_;
  WalkIo& io_;
  std::string root_;
  std::string cleanRoot_;     // rootWikiDir cleaned: what names are taken from
  bool rootIsClean_ = false;  // or "."
  std::string paths_;         // the path of the deepest frame below the root
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t depth_ = 0;  // frames in use
  std::string revisionPath_;
  std::string mmJsonPath_;
  std::string content_;
  std::string text_;
  std::vector<std::string_view> candidates_;
  Devav devav_;
  Revision revision_;  // of the candidate being checked
  CandidateBuffers candidate_;
  DevavList hyphae_;  // found so far, in the order found
};

}  // namespace

DevavList recurFindHyphae(const std::string& fullPath, Scan& scan) {
  return Walk(scan).run(fullPath);
}
