#include "io/look_ahead.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <algorithm>

#include "io/entry_opener.h"

namespace {

// What a listing made ahead may open, and a warming look up: names from
// listings, which hold no "..", neither crossing a mount nor following a
// link, so that nothing outside the walk's own tree is read.
constexpr uint64_t kResolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
// Room in the batch left to the walk's own opens and reads: the look-ahead
// warms with what is left over.
constexpr size_t kBatchRoomForTheWalk = 8;
// Descriptors left to the walk: a listing ahead is made only with this
// much room, its own descriptor among it.
constexpr size_t kDescriptorRoomForTheWalk = 3;
// Listings made ahead in one advance, so that the walk is not kept from
// its own for long.
constexpr size_t kListedAtOnce = 16;

// What a tree node of known_ holds, about: its own size, its key, its
// path and its documents' paths.
size_t costOf(const std::vector<uint32_t>& place, size_t bytes) {
  return 96 + place.size() * sizeof(uint32_t) + bytes;
}

}  // namespace

LookAhead::LookAhead(FileSystem& fs, Ledger& ledger, Descent& descent,
                     size_t lead, size_t budget)
    : fs_(fs),
      ledger_(ledger),
      descent_(descent),
      lead_(lead),
      budget_(budget) {}

void LookAhead::start(const DirectoryRecords& directories, size_t depth) {
  stop();
  running_ = true;
  walk_.clear();
  walkPath_.clear();
  walkPathEnd_.assign(1, 0);
  for (size_t level = 1; level < depth; level++) {
    const DirectoryRecord& parent = *directories[level - 1];
    const uint32_t index = static_cast<uint32_t>(parent.nextDescent - 1);
    walk_.push_back(index);
    if (!walkPath_.empty()) walkPath_ += '/';
    walkPath_ +=
        parent.listed.listing.nameAt(parent.listed.plan.descents[index]);
    walkPathEnd_.push_back(walkPath_.size());
  }
  // What every level of the descent still goes into.
  Place place;
  for (size_t level = 0; level < depth; level++) {
    const DirectoryRecord& directory = *directories[level];
    place.assign(walk_.begin(), walk_.begin() + level);
    const std::string_view path(walkPath_.data(), walkPathEnd_[level]);
    takeIn(place, path, directory.listed, directory.nextDescent);
    takeInDocuments(place, path, directory.listed);
  }
  check();
}

void LookAhead::stop() {
  running_ = false;
  known_.clear();
  listed_.clear();
  warming_ = 0;
  memory_ = 0;
  check();
}

void LookAhead::entered(size_t level, uint32_t index, std::string_view name,
                        const ListedDirectory& directory) {
  if (level == 0) {
    walk_.clear();
    walkPath_.clear();
    walkPathEnd_.assign(1, 0);
  } else {
    walk_.resize(level - 1);
    walk_.push_back(index);
    walkPathEnd_.resize(level);
    walkPath_.resize(walkPathEnd_.back());
    if (!walkPath_.empty()) walkPath_ += '/';
    walkPath_ += name;
    walkPathEnd_.push_back(walkPath_.size());
  }
  // What lies before the walk's place, or is it, is behind the walk now.
  while (!known_.empty() && known_.begin()->first <= walk_) {
    forget(known_.begin());
  }
  bool listedAhead = false;
  while (!listed_.empty() && *listed_.begin() <= walk_) {
    listedAhead = listedAhead || *listed_.begin() == walk_;
    listed_.erase(listed_.begin());
  }
  if (!listedAhead) {
    takeIn(walk_, walkPath_, directory, 0);
    takeInDocuments(walk_, walkPath_, directory);
  }
  check();
}

void LookAhead::takeIn(const Place& place, std::string_view path,
                       const ListedDirectory& directory, size_t from) {
  const std::vector<uint32_t>& descents = directory.plan.descents;
  Place child = place;
  child.push_back(0);
  for (size_t i = from; i < descents.size(); i++) {
    child.back() = static_cast<uint32_t>(i);
    const std::string_view name = directory.listing.nameAt(descents[i]);
    const size_t cost = costOf(child, path.size() + 1 + name.size());
    if (memory_ + cost > budget_) return;
    Directory& known = known_[child];
    if (!known.path.empty()) continue;  // taken in already
    known.path.assign(path);
    if (!known.path.empty()) known.path += '/';
    known.path += name;
    memory_ += costOf(child, known.path.size());
  }
}

void LookAhead::takeInDocuments(const Place& place, std::string_view path,
                                const ListedDirectory& directory) {
  const DirectoryPlan& plan = directory.plan;
  if (!plan.isHypha()) return;
  Place at = place;
  at.push_back(kDocumentsPlace);
  std::string& documents = scratchName_;
  documents.clear();
  for (uint32_t revision : plan.foundRevisionIds) {
    documents += directory.listing.nameAt(revision);
    documents += '/';
    documents += kRevisionDocument;
    documents += '\0';
  }
  documents += kDevavDocument;
  documents += '\0';
  const size_t cost = costOf(at, path.size() + documents.size());
  if (memory_ + cost > budget_) return;
  auto [it, added] = known_.try_emplace(at);
  if (!added) return;  // taken in already
  it->second.path.assign(path);
  it->second.documents = documents;
  memory_ += cost;
  // Next in the order, as the directory has nothing below it to enter:
  // warmed now, when there is room.
  if (plan.descents.empty() && warming_ + listed_.size() < lead_ &&
      warmDocuments(it)) {
    it->second.stage = Stage::kWarm;
  }
}

bool LookAhead::warmDocuments(std::map<Place, Directory>::iterator it) {
  Directory& documents = it->second;
  Place place(it->first.begin(), it->first.end() - 1);
  std::string_view rest;
  const int base = baseOf(place, documents.path, rest);
  if (base < 0) return false;
  if (documents.stage == Stage::kKnown) {
    documents.stage = Stage::kWarming;
    warming_++;
  }
  while (documents.warmedTo < documents.documents.size()) {
    const std::string_view left =
        std::string_view(documents.documents).substr(documents.warmedTo);
    const std::string_view name = left.substr(0, left.find('\0'));
    if (!warm(base, rest, name, nullptr)) return false;
    documents.warmedTo += name.size() + 1;
  }
  return true;
}

void LookAhead::forget(std::map<Place, Directory>::iterator it) {
  if (it->second.stage != Stage::kKnown) warming_--;
  memory_ -=
      costOf(it->first, it->second.path.size() + it->second.documents.size());
  known_.erase(it);
}

int LookAhead::baseOf(const Place& place, std::string_view path,
                      std::string_view& rest) {
  size_t common = 0;
  while (common < walk_.size() && common < place.size() &&
         walk_[common] == place[common]) {
    common++;
  }
  for (size_t level = std::min(common, descent_.depth() - 1) + 1;
       level-- > 0;) {
    const int fd = descent_.heldDirectory(level);
    if (fd < 0) continue;
    const size_t end = walkPathEnd_[level];
    const std::string_view prefix(walkPath_.data(), end);
    if (level == 0 || path == prefix) {
      rest = level > 0 ? std::string_view() : path;
      return fd;
    }
    if (path.size() <= end || path.substr(0, end) != prefix ||
        path[end] != '/') {
      return -1;  // the walk's directory there is another by now
    }
    rest = path.substr(end + 1);
    return fd;
  }
  return -1;
}

void LookAhead::advance() {
  ledger_.collect(nullptr, false);
  for (Record& record : records_) {
    if (!record.taken || record.op.state == BatchOp::State::kTaken) continue;
    record.taken = false;
    if (!record.directory) continue;
    auto it = known_.find(record.place);
    if (it != known_.end() && it->second.stage == Stage::kWarming) {
      it->second.stage = Stage::kWarm;
    }
  }
  // Listed earliest first; each listing takes in what lies below it, after
  // it in the order.
  size_t listings = 0;
  for (auto it = known_.begin();
       it != known_.end() && listings < kListedAtOnce;) {
    auto next = std::next(it);
    if (it->second.stage == Stage::kWarm && it->second.documents.empty()) {
      listAhead(it);
      listings++;
      next = known_.upper_bound(scratchPlace_);
    }
    it = next;
  }
  for (auto it = known_.begin(); it != known_.end(); ++it) {
    auto& [place, directory] = *it;
    if (roomToWarm() == 0) break;
    if (!directory.documents.empty()) {
      if (directory.stage == Stage::kWarm) continue;
      if (directory.stage == Stage::kKnown &&
          warming_ + listed_.size() >= lead_) {
        break;
      }
      if (warmDocuments(it)) directory.stage = Stage::kWarm;
      continue;
    }
    if (warming_ + listed_.size() >= lead_) break;
    if (directory.stage != Stage::kKnown) continue;
    std::string_view rest;
    const int base = baseOf(place, directory.path, rest);
    if (base < 0) continue;
    // The lookup of its own document brings the directory's blocks in, and
    // the document's inode where it is a hypha, the most there are; it
    // opens nothing. A name never there left a negative entry in the
    // kernel's cache of names for each directory, 30,000 on nested-30000,
    // kept after the scan.
    if (!warm(base, rest, kDevavDocument, &place)) break;
    directory.stage = Stage::kWarming;
    warming_++;
  }
  ledger_.send();
  check();
}

void LookAhead::listAhead(std::map<Place, Directory>::iterator it) {
  scratchPlace_ = it->first;
  scratchPath_ = it->second.path;
  forget(it);
  std::string_view rest;
  const int base = baseOf(scratchPlace_, scratchPath_, rest);
  if (base < 0 || ledger_.room() < kDescriptorRoomForTheWalk) return;
  // The name as the system takes it, NUL-terminated.
  const std::string name(rest);
  const int fd = ledger_.open([&] {
    return openAt(fs_, base, name.c_str(), kDirectoryOpenFlags | O_NOFOLLOW,
                  kResolve);
  });
  // Whatever fails here is the walk's to meet, when it gets there.
  if (fd < 0) return;
  Error error = listDirectory(fs_, fd, true, scratch_.listing);
  ledger_.close(fd);
  if (error) return;
  listingsAhead_++;
  scratch_.plan.build(scratch_.listing);
  listed_.insert(scratchPlace_);
  takeIn(scratchPlace_, scratchPath_, scratch_, 0);
  takeInDocuments(scratchPlace_, scratchPath_, scratch_);
}

size_t LookAhead::roomToWarm() const {
  const size_t room = ledger_.batch()->room(BatchOp::Kind::kWarm);
  return room > kBatchRoomForTheWalk ? room - kBatchRoomForTheWalk : 0;
}

bool LookAhead::warm(int base, std::string_view rest, std::string_view last,
                     const Place* place) {
  if (roomToWarm() == 0) return false;
  Record& record = freeRecord();
  record.name.assign(rest);
  if (!record.name.empty()) record.name += '/';
  record.name += last;
  record.directory = place != nullptr;
  if (place) record.place = *place;
  record.op.kind = BatchOp::Kind::kWarm;
  // A directory's blocks come with the lookup in it; a document's with a
  // read-ahead.
  record.op.size = place ? 0 : kWarmedDocumentBytes;
  record.op.dirFd = base;
  record.op.name = record.name.c_str();
  record.op.resolve = kResolve;
  if (!ledger_.batch()->submit(record.op)) return false;
  record.taken = true;
  return true;
}

LookAhead::Record& LookAhead::freeRecord() {
  // They are handed back about in the order they went in: the one after
  // the last taken is most likely free.
  for (size_t n = 0; n < records_.size(); n++) {
    nextRecord_ = (nextRecord_ + 1) % records_.size();
    Record& record = records_[nextRecord_];
    if (!record.taken && record.op.state != BatchOp::State::kTaken) {
      return record;
    }
  }
  nextRecord_ = records_.size();
  return records_.emplace_back();
}

#ifdef HYPHAE_CHECK_DESCENT
void LookAhead::check() const {
  auto fail = [](const char* what) { invariantBroken("look-ahead", what); };
  if (!running_ && (!known_.empty() || !listed_.empty())) {
    fail("directories ahead while stopped");
  }
  if (warming_ + listed_.size() > lead_) fail("more ahead than the lead");
  if (memory_ > budget_) fail("more held than the budget");
  if (!known_.empty() && known_.begin()->first <= walk_) {
    fail("a directory known ahead behind the walk");
  }
  if (!listed_.empty() && *listed_.begin() <= walk_) {
    fail("a directory listed ahead behind the walk");
  }
  size_t warming = 0, memory = 0;
  for (const auto& [place, directory] : known_) {
    if (directory.stage != Stage::kKnown) warming++;
    memory += costOf(place, directory.path.size() + directory.documents.size());
    if (!directory.documents.empty() &&
        (place.empty() || place.back() != kDocumentsPlace)) {
      fail("documents at a directory's place");
    }
  }
  if (warming != warming_) fail("warming miscounted");
  if (memory != memory_) fail("memory held miscounted");
  for (const Record& record : records_) {
    if (record.op.state == BatchOp::State::kTaken && !record.taken) {
      fail("a record in the batch not marked taken");
    }
  }
}
#endif
