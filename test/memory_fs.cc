/*
 * Models a read-only Linux file system in memory, with the errors, mounts, short reads and
 * descriptor limits a test asks for. Builder calls such as file(), link() and mount() shape a tree
 * of nodes; the system-call side resolves names through walk() and hands out numbered descriptors
 * that share ownership of their nodes. Operations are logged by begin(), which may inject a
 * failure, and end() fills in the result on the last log entry, so the two must not be interleaved
 * with another operation. Batched operations run through the same lookup and read code against the
 * same descriptor table. Wrong use by the code under test is collected in misuses_, while a wrong
 * builder call aborts.
 */
#include "test/memory_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A node is owned by its parent's children map and by any descriptor open on it, so it outlives
// its removal from the tree. It must be made with make_shared, because walk() gets an owning
// pointer from a raw parent through shared_from_this().
struct MemoryFileSystem::Node : std::enable_shared_from_this<Node> {
  enum class Type : uint8_t { kDirectory, kRegular, kLink, kFifo, kDevice };
  Type type;
  std::string content;  // of a file; of a link its target
  std::map<std::string, NodePtr, std::less<>> children;
  // Not owning: children already hold their nodes by shared pointer, and an owning pointer back
  // would make a cycle that is never freed.
  Node* parent = nullptr;  // null at the root and once removed
  ino_t inode = 0;
  dev_t mountDevice = 0;  // the device of a mount point, 0 elsewhere
  // walk() steps from a node to its cover, while the builder calls look only at children and so
  // reach the node beneath.
  NodePtr cover;          // a file system's root mounted over it
  bool searchable = true;
  bool root = false;
  bool stream = false;  // pread fails ESPIPE
  bool leased = false;
  // First offset at which reading gives EIO; the default is beyond any offset a test would use.
  uint64_t failsFrom = UINT64_MAX;

  bool isDir() const { return type == Type::kDirectory; }
  // The root has no parent either, so the root flag is what keeps it from counting as removed.
  bool detached() const { return !root && !parent; }
  // The nearest mount point at or above the node decides its device. With /a mounted as device 5,
  // /a/b climbs to /a and gives 5, while / finds no mount and gives 1.
  dev_t device() const {
    for (const Node* node = this; node; node = node->parent) {
      if (node->mountDevice) return node->mountDevice;
    }
    return 1;
  }
};

namespace {

using Node = MemoryFileSystem::Node;
using NodePtr = MemoryFileSystem::NodePtr;

// The builder is driven by tests: a call it cannot make is the test's fault.
[[noreturn]] void misbuilt(std::string_view what, std::string_view path) {
  std::fprintf(stderr, "MemoryFileSystem: %.*s: %.*s\n",
               static_cast<int>(what.size()), what.data(),
               static_cast<int>(path.size()), path.data());
  std::abort();
}

// Splits at slashes and drops empty parts, so "/a//b/" gives "a" and "b", and "/" gives nothing.
// "." and ".." are kept for the caller to deal with. The parts are views into path, which must
// outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// openNode() refuses other bits with EINVAL. walk() acts on RESOLVE_NO_XDEV and
// RESOLVE_NO_SYMLINKS; the other two are accepted and logged but change nothing in the lookup.
constexpr uint64_t kModelledResolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS |
                                      RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
constexpr int kLinksFollowed = 40;  // as Linux's MAXSYMLINKS
constexpr std::string_view kProcFd = "/proc/self/fd/";

// An open that waits is what breaks a lease.
int breakLease(Node& node, int flags) {
  if (!node.leased) return 0;
  // The lease stays in place, so a second open without waiting fails the same way until one that
  // waits has cleared it.
  if (flags & O_NONBLOCK) return -EWOULDBLOCK;
  node.leased = false;
  return 0;
}

}  // namespace

// Operations taken, sent and finished, the order of completions drawn from
// the seed. Nothing runs in submit(): all of it at send().
class MemoryFileSystem::MemoryBatch : public Batch {
 public:
  // The batch draws from a seed of its own: with option seed 7 it uses 15 while listings use 7, so
  // completions and listings follow separate sequences that a test can repeat.
  explicit MemoryBatch(MemoryFileSystem& fs)
      : fs_(fs), order_(fs.options_.seed * 2 + 1) {}

  bool opensWithResolve() const override {
    return fs_.options_.batchOpensWithResolve && !fs_.options_.withoutOpenat2;
  }
  size_t room(BatchOp::Kind) const override {
    // Operations sent but not yet handed back still take up room. The difference cannot wrap,
    // since submit() takes nothing once pending() reaches the capacity.
    return working_ ? fs_.options_.batchCapacity - pending() : 0;
  }
  bool submit(BatchOp& op) override {
    // The state stays kTaken until finished() hands the record back, so a record reused too early
    // shows up here.
    if (op.state == BatchOp::State::kTaken) {
      fs_.misuses_.push_back("batch record submitted again while taken");
      return false;
    }
    if (!working_ || pending() >= fs_.options_.batchCapacity) return false;
    if ((op.kind == BatchOp::Kind::kOpen ||
         op.kind == BatchOp::Kind::kReadFile) &&
        op.resolve && !opensWithResolve()) {
      fs_.misuses_.push_back("batched open with resolve not taken");
      return false;
    }
    // Only the pointer is kept, so the record and what it points to must stay alive until
    // finished() returns it.
    op.state = BatchOp::State::kTaken;
    taken_.push_back(&op);
    return true;
  }
  void send() override {
    if (!working_ || taken_.empty()) return;
    // Counts from 1 and only sends that carry something, so a batchFailsAtSend of 0 never matches.
    ++sends_;
    const bool fails = sends_ == fs_.options_.batchFailsAtSend;
    // At the failing send the first batchLostAtFailure operations still take effect but come back
    // as kLost; the rest never run and come back as kNotDone. With 5 taken and a value of 3, three
    // run and two do not.
    for (size_t i = 0; i < taken_.size(); ++i) {
      BatchOp& op = *taken_[i];
      BatchOp::State state = BatchOp::State::kNotDone;
      if (!fails) {
        run(op);
        state = BatchOp::State::kDone;
      } else if (i < fs_.options_.batchLostAtFailure) {
        run(op);
        state = BatchOp::State::kLost;
      }
      // Its state tells only once it is handed back.
      finished_.push_back({&op, state});
    }
    taken_.clear();
    // Nothing is taken or sent after this, but what is already in finished_ can still be
    // collected.
    if (fails) working_ = false;
  }
  // Without wait, only operations already sent can come back. Null with wait set means that
  // nothing is pending, or that the batch had already failed and has handed everything back.
  BatchOp* finished(bool wait) override {
    if (wait) send();
    if (finished_.empty()) return nullptr;
    const size_t pick = order_() % finished_.size();
    BatchOp* op = finished_[pick].first;
    op->state = finished_[pick].second;
    finished_.erase(finished_.begin() + pick);
    // A batched close gives up its number only here. Between send() and this point the descriptor
    // is unusable, yet it still counts against the room and its number cannot be given out again.
    if (op->kind == BatchOp::Kind::kClose &&
        op->state != BatchOp::State::kNotDone) {
      auto it = fs_.descriptors_.find(op->fd);
      if (it != fs_.descriptors_.end() && it->second.closing) {
        fs_.descriptors_.erase(it);
      }
    }
    return op;
  }
  size_t pending() const override { return taken_.size() + finished_.size(); }
  bool working() const override { return working_; }
  uint64_t blocksRead() override {
    return fs_.listings_ * fs_.options_.blocksPerListing;
  }

 private:
  void run(BatchOp& op) {
    switch (op.kind) {
      case BatchOp::Kind::kOpen:
        // open() logs its own call, so there is no begin() or end() around it here.
        op.result =
            fs_.open(Op::kOpen, true, op.dirFd, op.name, op.flags, op.resolve);
        break;
      case BatchOp::Kind::kReadFile:
        readFile(op);
        break;
      case BatchOp::Kind::kClose:
        op.result = close(op.fd);
        break;
      case BatchOp::Kind::kWarm:
        // Warming looks nothing up: it is logged and counted, and succeeds even for a name that
        // does not exist.
        if (int failed =
                fs_.begin(Op::kWarm, true, fs_.pathOf(op.dirFd, op.name),
                          op.dirFd, op.resolve, op.size)) {
          op.result = failed;
        } else {
          ++fs_.warmed_;
          op.result = 0;
        }
        fs_.end(op.result);
        break;
    }
  }

  // Opens, reads once from the start and closes as a single operation. No descriptor number is
  // given out; a temporary Descriptor carries the read position.
  void readFile(BatchOp& op) {
    if (int failed = fs_.begin(Op::kReadFile, true,
                               fs_.pathOf(op.dirFd, op.name), op.dirFd)) {
      op.result = failed;
      return;
    }
    NodePtr node;
    // Its open holds a descriptor for as long as the operation runs.
    int result = fs_.descriptors_.size() >= fs_.options_.room
                     ? -EMFILE
                     : fs_.openNode(op.dirFd, op.name,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK,
                                    op.resolve, node);
    // The open never waits, so a leased file gives EWOULDBLOCK and keeps its lease.
    if (result == 0) result = breakLease(*node, O_NONBLOCK);
    if (result == 0) {
      // The temporary descriptor is not in the table, so it is added by hand to the high-water
      // mark.
      fs_.mostOpen_ = std::max(fs_.mostOpen_, fs_.descriptors_.size() + 1);
      const bool regular = node->type == Node::Type::kRegular;
      Descriptor descriptor;
      descriptor.node = node;
      descriptor.path = fs_.pathOf(op.dirFd, op.name);
      size_t size = op.size;
      // A regular file gives at most batchCachedBytes here, so a short result does not mean the
      // end of the file. Other types are not held to this limit.
      if (regular) size = std::min(size, fs_.options_.batchCachedBytes);
      op.result = fs_.readFrom(descriptor, op.buffer, size);
    } else {
      op.result = result;
    }
    fs_.end(op.result);
  }

  int close(int fd) {
    Descriptor* descriptor = fs_.usable(fd);
    const int failed =
        fs_.begin(Op::kClose, true, descriptor ? descriptor->path : "", fd);
    int result = failed;
    if (!descriptor) {
      fs_.misuses_.push_back("batched close of descriptor " +
                             std::to_string(fd) + ", not open");
      if (!failed) result = -EBADF;
    } else {
      // Marked even when a failure was injected: the descriptor is gone for its user either way,
      // and a second close of it is a misuse. finished() erases the entry.
      descriptor->closing = true;
    }
    fs_.end(result);
    return result;
  }

  MemoryFileSystem& fs_;
  std::mt19937_64 order_;
  std::vector<BatchOp*> taken_;  // not yet sent
  std::vector<std::pair<BatchOp*, BatchOp::State>>
      finished_;  // sent, not yet handed back
  size_t sends_ = 0;
  bool working_ = true;
};

MemoryFileSystem::MemoryFileSystem(Options options)
    : options_(options),
      root_(std::make_shared<Node>()),
      listOrder_(options.seed) {
  root_->type = Node::Type::kDirectory;
  root_->root = true;
  root_->inode = nextInode_++;
  // With a capacity of 0 there is no batch, and batch() returns null.
  if (options_.batchCapacity) batch_ = std::make_unique<MemoryBatch>(*this);
}

MemoryFileSystem::~MemoryFileSystem() = default;

Batch* MemoryFileSystem::batch() {
  return batch_.get();
}

// Logs the call before it has any effect, numbered from 1, then asks the test's fault hook. A
// nonzero return is the call's result and the operation must stop. For operations that look up a
// name, the hook runs before the lookup, so a change it makes to the tree is seen by the
// operation.
int MemoryFileSystem::begin(Op op, bool batched, std::string path, int fd,
                            uint64_t resolve, uint32_t size) {
  calls_.push_back(
      {op, batched, calls_.size() + 1, std::move(path), fd, 0, resolve, size});
  const int failed = fault ? fault(calls_.back()) : 0;
  calls_.back().result = failed;  // the call's end, when it fails here
  return failed;
}

void MemoryFileSystem::end(long result) {
  calls_.back().result = result;
}

// Matches by the end of the logged path, so "b" also counts "/a/ab", and an empty pathEnd matches
// every path. Batched and direct calls are counted apart.
size_t MemoryFileSystem::count(Op op, std::string_view pathEnd,
                               bool batched) const {
  return std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
    return call.op == op && call.batched == batched &&
           call.path.ends_with(pathEnd);
  });
}

// A descriptor whose batched close has run counts as closed, although its entry is still in the
// table.
MemoryFileSystem::Descriptor* MemoryFileSystem::usable(int fd) {
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end() || it->second.closing) return nullptr;
  return &it->second;
}

// The path is for the log and for messages, not for lookup. It is joined as text and not
// normalized: "b" under a descriptor opened as "/" becomes "//b". An unknown descriptor gives "?".
std::string MemoryFileSystem::pathOf(int dirFd, std::string_view name) const {
  if (name.starts_with('/') || dirFd == AT_FDCWD) return std::string(name);
  auto it = descriptors_.find(dirFd);
  std::string path = it == descriptors_.end() ? "?" : it->second.path;
  if (name.empty()) return path;
  return path.append("/").append(name);
}

int MemoryFileSystem::startOf(int dirFd, std::string_view name,
                              NodePtr& start) {
  // The working directory is taken to be the root, so AT_FDCWD and an absolute name start at the
  // same place.
  if (name.starts_with('/') || dirFd == AT_FDCWD) {
    start = root_;
    return 0;
  }
  Descriptor* descriptor = usable(dirFd);
  if (!descriptor) return -EBADF;
  if (!descriptor->node->isDir()) return -ENOTDIR;
  start = descriptor->node;
  return 0;
}

// Resolves path part by part from dir, calling itself for link targets. device is that of the
// original start and linksLeft is shared by reference, so both limits hold across nested links.
// found is set only on success, which openAny() depends on.
int MemoryFileSystem::walk(NodePtr dir, std::string_view path, bool followLast,
                           uint64_t resolve, dev_t device, int& linksLeft,
                           NodePtr& found) {
  if (path.empty()) return -ENOENT;
  if (path.starts_with('/')) {
    // An absolute path or link target restarts at the root, which under RESOLVE_NO_XDEV is already
    // a crossing if the lookup began on another device.
    dir = root_;
    if ((resolve & RESOLVE_NO_XDEV) && dir->device() != device) return -EXDEV;
  }
  const bool trailingSlash = path.ends_with('/');
  const std::vector<std::string_view> parts = components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (!dir->isDir()) return -ENOTDIR;
    if (part.size() > NAME_MAX) return -ENAMETOOLONG;
    if (!dir->searchable && !searchesPast(*dir)) return -EACCES;
    // A removed directory still exists for its descriptors but leads nowhere. This check must come
    // before "..", which uses the parent pointer.
    if (dir->detached()) return -ENOENT;
    NodePtr next;
    if (part == ".") {
      next = dir;
    } else if (part == "..") {
      // At the root ".." stays at the root.
      next = dir->root ? dir : dir->parent->shared_from_this();
    } else {
      auto it = dir->children.find(part);
      if (it == dir->children.end()) return -ENOENT;
      next = it->second;
    }
    while (next->cover) next = next->cover;
    if (next->type == Node::Type::kLink &&
        (!last || followLast || trailingSlash)) {
      if (resolve & RESOLVE_NO_SYMLINKS) return -ELOOP;
      // 40 links are followed and the 41st fails. A link that points to itself ends here too.
      if (--linksLeft < 0) return -ELOOP;
      NodePtr target;
      if (int result = walk(dir, next->content, true, resolve, device,
                            linksLeft, target)) {
        return result;
      }
      // The target is resolved from dir, the directory holding the link, so a relative target is
      // taken from there and not from the start of the lookup.
      next = target;
    }
    // Checked at each step and not only at the end, so a path that leaves the device and comes
    // back through ".." is refused as well.
    if ((resolve & RESOLVE_NO_XDEV) && next->device() != device) return -EXDEV;
    dir = next;
  }
  if (trailingSlash && !dir->isDir()) return -ENOTDIR;
  found = dir;
  return 0;
}

int MemoryFileSystem::openNode(int dirFd, const char* name, int flags,
                               uint64_t resolve, NodePtr& node) {
  if (resolve && options_.withoutOpenat2) return -ENOSYS;
  // O_PATH has to be taken off by the caller, as openAny() does.
  if ((resolve & ~kModelledResolve) || (flags & O_PATH)) return -EINVAL;
  NodePtr start;
  if (int result = startOf(dirFd, name, start)) return result;
  int linksLeft = kLinksFollowed;
  const bool writes =
      (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
  int result = walk(start, name, !(flags & O_NOFOLLOW), resolve,
                    start->device(), linksLeft, node);
  // Creating a missing file fails as on a read-only file system, and so does opening an existing
  // one for writing further down.
  if (result == -ENOENT && (flags & O_CREAT)) return -EROFS;
  if (result) return result;
  // A link is left here only when O_NOFOLLOW is set and the name has no trailing slash. node stays
  // set along with the error, which lets openAny() open the link itself.
  if (node->type == Node::Type::kLink) {
    return (flags & O_DIRECTORY) ? -ENOTDIR : -ELOOP;
  }
  if ((flags & O_DIRECTORY) && !node->isDir()) return -ENOTDIR;
  if (writes) return node->isDir() ? -EISDIR : -EROFS;
  return 0;
}

// Gives out the lowest free number, as the system does. This needs the table in ascending order:
// from 3, with 3, 4 and 6 taken, the loop stops at 6 and returns 5.
int MemoryFileSystem::take(NodePtr node, std::string path) {
  int fd = options_.firstDescriptor;
  for (const auto& [taken, descriptor] : descriptors_) {
    if (taken != fd) break;
    ++fd;
  }
  Descriptor& descriptor = descriptors_[fd];
  descriptor = {};
  descriptor.node = std::move(node);
  descriptor.path = std::move(path);
  mostOpen_ = std::max(mostOpen_, descriptors_.size());
  return fd;
}

int MemoryFileSystem::open(Op op, bool batched, int dirFd, const char* name,
                           int flags, uint64_t resolve) {
  std::string path = pathOf(dirFd, name);
  if (int failed = begin(op, batched, path, dirFd, resolve)) {
    return failed;
  }
  // As the kernel does, a descriptor is found before the name is looked up.
  int result = -EMFILE;
  // The refusal touches only direct opens with resolve flags; batched ones have options of their
  // own.
  if (!batched && resolve && options_.openat2Refused) {
    result = -options_.openat2Refused;
  } else if (descriptors_.size() < options_.room) {
    NodePtr node;
    result = openAny(dirFd, name, flags, resolve, node, path);
    if (result == 0) {
      result = take(node, std::move(path));
      descriptors_[result].pathOnly = flags & O_PATH;
    }
  }
  end(result);
  return result;
}

int MemoryFileSystem::openAny(int dirFd, const char* name, int flags,
                              uint64_t resolve, NodePtr& node,
                              std::string& path) {
  // Reopens the node behind a descriptor without walking any path, so it works for a removed file
  // too. The new descriptor has a position of its own, and whether it can be read depends on its
  // own flags, not on those of the old one.
  if (std::string_view(name).starts_with(kProcFd)) {
    Descriptor* reopened = usable(std::atoi(name + kProcFd.size()));
    if (!reopened) return -ENOENT;
    node = reopened->node;
    path = reopened->path;
  } else if (flags & O_PATH) {
    const int result =
        openNode(dirFd, name, flags & ~O_PATH & ~O_NONBLOCK, resolve, node);
    // O_NOFOLLOW opens a last link itself.
    const bool link = result == -ELOOP && node &&
                      node->type == Node::Type::kLink && (flags & O_NOFOLLOW);
    // ELOOP from too many links or RESOLVE_NO_SYMLINKS leaves node null, so only a link found as
    // the last part turns into success.
    return link ? 0 : result;
  } else if (int result = openNode(dirFd, name, flags, resolve, node)) {
    return result;
  }
  // A real open would block at this point; here the misuse is noted and the open goes on.
  if (node->type == Node::Type::kFifo && !(flags & O_NONBLOCK)) {
    misuses_.push_back("open of FIFO " + path + " that waits for a writer");
  }
  return breakLease(*node, flags);
}

int MemoryFileSystem::open(int dirFd, const char* name, int flags,
                           uint64_t resolve) {
  return open(Op::kOpen, false, dirFd, name, flags, resolve);
}

size_t MemoryFileSystem::readSize(const Node& node, size_t size) const {
  // A readLimit of 0 means no limit. Where the limit and a short-reading device both apply, the
  // smaller size wins.
  if (options_.readLimit) size = std::min(size, options_.readLimit);
  if (std::count(shortReads_.begin(), shortReads_.end(), node.device())) {
    size = std::min(size, kShortRead);
  }
  return size;
}

// Reads at the descriptor's position and moves it on for regular files. FIFO content is instead
// taken off the node, so all its descriptors share what is left.
long MemoryFileSystem::readFrom(Descriptor& descriptor, char* buffer,
                                size_t size) {
  Node& node = *descriptor.node;
  size = readSize(node, size);
  if (descriptor.pathOnly) return -EBADF;
  switch (node.type) {
    case Node::Type::kDirectory:
      return -EISDIR;
    case Node::Type::kFifo:
      // Only the batch reads at the file's position, never waiting.
      if (node.content.empty()) return -EAGAIN;
      size = std::min(size, node.content.size());
      std::memcpy(buffer, node.content.data(), size);
      node.content.erase(0, size);
      return static_cast<long>(size);
    case Node::Type::kDevice:
      std::memset(buffer, 0, size);
      return static_cast<long>(size);
    case Node::Type::kRegular:
    case Node::Type::kLink:
      break;
  }
  // Bytes before failsFrom are still delivered. With failsFrom 10 and position 4, a read of 20
  // from a long file gives 6 bytes, and the next gives EIO. This comes before the end-of-file
  // test, so a file of exactly 10 bytes fails instead of ending.
  if (descriptor.offset >= node.failsFrom) return -EIO;
  size = std::min<uint64_t>(size, node.failsFrom - descriptor.offset);
  if (descriptor.offset >= node.content.size()) return 0;
  size = std::min<size_t>(size, node.content.size() - descriptor.offset);
  std::memcpy(buffer, node.content.data() + descriptor.offset, size);
  descriptor.offset += size;
  return static_cast<long>(size);
}

long MemoryFileSystem::read(int fd, char* buffer, size_t size,
                            uint64_t offset) {
  Descriptor* descriptor = usable(fd);
  if (long failed =
          begin(Op::kRead, false, descriptor ? descriptor->path : "", fd)) {
    return failed;
  }
  long result = -EBADF;
  if (descriptor) {
    const Node& node = *descriptor->node;
    if (offset == kAtPosition) {
      result = readFrom(*descriptor, buffer, size);
    } else if (node.type == Node::Type::kFifo || node.stream) {
      result = -ESPIPE;
    } else if (node.type == Node::Type::kRegular) {
      // pread: at `offset`, the descriptor's position left alone.
      Descriptor at = *descriptor;
      at.offset = offset;
      result = readFrom(at, buffer, size);
    } else {
      result = readFrom(*descriptor, buffer, size);
    }
  }
  end(result);
  return result;
}

// Tells whether a directory without search permission may be passed through all the same: the
// option grants it everywhere except on devices listed in searchChecked_.
bool MemoryFileSystem::searchesPast(const Node& dir) const {
  return options_.searchesEveryDirectory &&
         !std::count(searchChecked_.begin(), searchChecked_.end(),
                     dir.device());
}

bool MemoryFileSystem::searchesEveryDirectory(int fd) {
  Descriptor* descriptor = usable(fd);
  return descriptor && searchesPast(*descriptor->node);
}

// Answers for the descriptor's device first; an unknown descriptor gets the general option.
bool MemoryFileSystem::fillsEveryRead(int fd) {
  Descriptor* descriptor = usable(fd);
  if (descriptor && std::count(shortReads_.begin(), shortReads_.end(),
                               descriptor->node->device())) {
    return false;
  }
  return options_.fillsEveryRead;
}

void MemoryFileSystem::fill(const NodePtr& node, FileStatus& status) const {
  status.id = {node->device(), node->inode};
  switch (node->type) {
    case Node::Type::kDirectory:
      // A directory that is not searchable shows no execute bits, in line with the EACCES that
      // walk() gives for it.
      status.mode = S_IFDIR | (node->searchable ? 0755 : 0644);
      break;
    case Node::Type::kRegular:
      status.mode = S_IFREG | 0644;
      break;
    case Node::Type::kLink:
      status.mode = S_IFLNK | 0777;
      break;
    case Node::Type::kFifo:
      status.mode = S_IFIFO | 0644;
      break;
    case Node::Type::kDevice:
      status.mode = S_IFCHR | 0666;
      break;
  }
}

int MemoryFileSystem::status(int fd, FileStatus& status) {
  Descriptor* descriptor = usable(fd);
  if (int failed =
          begin(Op::kStatus, false, descriptor ? descriptor->path : "", fd)) {
    return failed;
  }
  int result = -EBADF;
  if (descriptor) {
    fill(descriptor->node, status);
    result = 0;
  }
  end(result);
  return result;
}

int MemoryFileSystem::statusAt(int dirFd, const char* name,
                               FileStatus& status) {
  if (int failed = begin(Op::kStatusAt, false, pathOf(dirFd, name), dirFd)) {
    return failed;
  }
  NodePtr start, node;
  int linksLeft = kLinksFollowed;
  int result = startOf(dirFd, name, start);
  if (result == 0) {
    // The last link is not followed, so a link reports itself, unless the name ends in a slash.
    result = walk(start, name, false, 0, start->device(), linksLeft, node);
  }
  if (result == 0) fill(node, status);
  end(result);
  return result;
}

int MemoryFileSystem::list(int fd, Listing& listing) {
  // Counts calls of list() and not the parts within one; blocksRead() is worked out from this.
  listings_++;
  Descriptor* descriptor = usable(fd);
  // The entries are copied before begin() runs the fault hook, so changes to the tree during or
  // after the first listing do not show up through this descriptor.
  if (descriptor && descriptor->node->isDir() && !descriptor->listing) {
    // The directory's order is drawn once, when it is first listed, and
    // its position moves on with every part taken, as getdents64's does.
    descriptor->listing = true;
    if (!descriptor->node->detached()) {
      for (const auto& [name, node] : descriptor->node->children) {
        EntryType type = EntryType::kOther;
        if (options_.typesUnknown) {
          type = EntryType::kUnknown;
        } else if (node->isDir()) {
          type = EntryType::kDirectory;
        } else if (node->type == Node::Type::kRegular) {
          type = EntryType::kRegular;
        }
        // The type is that of the node in the directory, not of a file mounted over it, so it can
        // differ from what opening the name gives. Links, FIFOs and devices are all kOther.
        descriptor->entries.emplace_back(name, type);
      }
      std::shuffle(descriptor->entries.begin(), descriptor->entries.end(),
                   listOrder_);
    }
  }
  bool first = true;
  for (;;) {
    int result =
        begin(Op::kList, false, descriptor ? descriptor->path : "", fd);
    // Past the first part, an interrupted part is taken again.
    if (result == -EINTR && !first) continue;
    if (result == 0) {
      result = -EBADF;
      if (descriptor) result = descriptor->node->isDir() ? 0 : -ENOTDIR;
    }
    // Parts added before a failure stay in listing, and the position stays past them, so another
    // list() on this descriptor goes on from there.
    if (result < 0) {
      end(result);
      return result;
    }
    first = false;
    auto& entries = descriptor->entries;
    // With 5 entries and a listPart of 2, the calls add 2, 2, 1 and 0 entries, so four are logged.
    // With 0, one call takes everything.
    const size_t part = options_.listPart ? options_.listPart : entries.size();
    const size_t before = descriptor->listed;
    const size_t last = std::min(entries.size(), before + part);
    for (; descriptor->listed < last; descriptor->listed++) {
      listing.add(entries[descriptor->listed].first,
                  entries[descriptor->listed].second);
    }
    end(0);
    // In parts, as the system's listing, the part that finds nothing more
    // ends it, and is a call of its own.
    if (!options_.listPart || last == before) return 0;
  }
}

int MemoryFileSystem::close(int fd) {
  auto it = descriptors_.find(fd);
  const bool open = it != descriptors_.end() && !it->second.closing;
  int result = begin(Op::kClose, false, open ? it->second.path : "", fd);
  if (!open) {
    misuses_.push_back("close of descriptor " + std::to_string(fd) +
                       ", not open");
    if (!result) result = -EBADF;
  } else {
    // The descriptor goes even when a failure was injected, as on Linux, so closing it again after
    // an error is a misuse.
    descriptors_.erase(it);
  }
  end(result);
  return result;
}

size_t MemoryFileSystem::descriptorRoom() {
  // Taking the smaller value keeps the unsigned difference from wrapping. Descriptors whose
  // batched close has not been handed back still count.
  return options_.room - std::min(options_.room, descriptors_.size());
}

// Finds the directory that holds the last part of path, making missing directories on the way.
// Paths start at the root and are taken literally: links and covers are not followed.
NodePtr MemoryFileSystem::parentFor(std::string_view path, std::string& name) {
  std::vector<std::string_view> parts = components(path);
  if (parts.empty()) misbuilt("no name in", path);
  NodePtr dir = root_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    NodePtr& child = dir->children[std::string(parts[i])];
    if (!child) {
      child = std::make_shared<Node>();
      child->type = Node::Type::kDirectory;
      child->inode = nextInode_++;
      child->parent = dir.get();
    } else if (!child->isDir()) {
      misbuilt("not a directory on the way to", path);
    }
    dir = child;
  }
  name = parts.back();
  if (name == "." || name == "..") misbuilt("no name in", path);
  return dir;
}

void MemoryFileSystem::put(std::string_view path, NodePtr node) {
  std::string name;
  NodePtr dir = parentFor(path, name);
  NodePtr& slot = dir->children[name];
  // A replaced node becomes detached; descriptors open on it can still read it, but lookups from
  // it give ENOENT.
  if (slot) slot->parent = nullptr;
  slot = std::move(node);
  slot->parent = dir.get();
}

// The node comes back with its content, children and inode, so it can be put elsewhere and keep
// its identity.
NodePtr MemoryFileSystem::detach(std::string_view path) {
  std::string name;
  NodePtr dir = parentFor(path, name);
  auto it = dir->children.find(name);
  if (it == dir->children.end()) misbuilt("nothing at", path);
  NodePtr node = std::move(it->second);
  dir->children.erase(it);
  node->parent = nullptr;
  return node;
}

namespace {

NodePtr made(Node::Type type, std::string content, ino_t inode) {
  auto node = std::make_shared<Node>();
  node->type = type;
  node->content = std::move(content);
  node->inode = inode;
  return node;
}

}  // namespace

void MemoryFileSystem::file(std::string_view path, std::string_view content) {
  put(path, made(Node::Type::kRegular, std::string(content), nextInode_++));
}

void MemoryFileSystem::dir(std::string_view path) {
  put(path, made(Node::Type::kDirectory, "", nextInode_++));
}

void MemoryFileSystem::link(std::string_view target, std::string_view path) {
  put(path, made(Node::Type::kLink, std::string(target), nextInode_++));
}

void MemoryFileSystem::fifo(std::string_view path, std::string_view content) {
  put(path, made(Node::Type::kFifo, std::string(content), nextInode_++));
}

void MemoryFileSystem::device(std::string_view path) {
  put(path, made(Node::Type::kDevice, "", nextInode_++));
}

void MemoryFileSystem::remove(std::string_view path) {
  detach(path);
}

void MemoryFileSystem::rename(std::string_view from, std::string_view to) {
  // detach() runs before put(), and whatever was at the new name is replaced. The inode number
  // stays the same.
  put(to, detach(from));
}

void MemoryFileSystem::exchange(std::string_view a, std::string_view b) {
  NodePtr first = detach(a);
  // Both nodes are taken out before either is put back, or the first put() would replace the
  // second node. b is looked up with a already gone, so a b that lies inside a ends in misbuilt().
  NodePtr second = detach(b);
  put(a, std::move(second));
  put(b, std::move(first));
}

namespace {

// Unlike parentFor(), this creates nothing. Covers are not entered, so marking a path that has a
// file mounted over it changes the node beneath. "/" gives the root.
NodePtr existing(const NodePtr& root, std::string_view path) {
  NodePtr node = root;
  for (std::string_view part : components(path)) {
    auto it = node->children.find(part);
    if (!node->isDir() || it == node->children.end()) {
      misbuilt("nothing at", path);
    }
    node = it->second;
  }
  return node;
}

}  // namespace

void MemoryFileSystem::notSearchable(std::string_view path) {
  NodePtr node = existing(root_, path);
  if (!node->isDir()) misbuilt("not a directory:", path);
  node->searchable = false;
}

void MemoryFileSystem::stream(std::string_view path, std::string_view content) {
  file(path, content);
  // The file still looks regular in status() and reads normally at its position; only reads at an
  // offset fail.
  existing(root_, path)->stream = true;
}

void MemoryFileSystem::lease(std::string_view path) {
  existing(root_, path)->leased = true;
}

void MemoryFileSystem::failFrom(std::string_view path, uint64_t offset) {
  existing(root_, path)->failsFrom = offset;
}

void MemoryFileSystem::mount(std::string_view path, bool fillsReads) {
  NodePtr node = existing(root_, path);
  if (!node->isDir()) misbuilt("not a directory:", path);
  // Turns the directory itself into the mount point. What is already under it moves to the new
  // device too, since device() climbs to it, and inode numbers do not change.
  node->mountDevice = ++nextDevice_;
  if (!fillsReads) shortReads_.push_back(node->mountDevice);
}

void MemoryFileSystem::mountWithoutSearchCapability(std::string_view path) {
  mount(path);
  // mount() has to come first, as it assigns the device that is recorded here.
  searchChecked_.push_back(existing(root_, path)->mountDevice);
}

// Puts a file over an existing one without touching the directory's entry: walk() reaches it only
// through cover. It takes the covered node's parent, but its own mountDevice is found first, so a
// lookup under RESOLVE_NO_XDEV from outside gives EXDEV.
NodePtr MemoryFileSystem::mountedOver(std::string_view path, NodePtr node,
                                      bool fillsReads) {
  NodePtr beneath = existing(root_, path);
  node->parent = beneath->parent;
  node->mountDevice = ++nextDevice_;
  if (!fillsReads) shortReads_.push_back(node->mountDevice);
  beneath->cover = node;
  return node;
}

void MemoryFileSystem::mountFileOver(std::string_view path,
                                     std::string_view content,
                                     bool fillsReads) {
  mountedOver(path,
              made(Node::Type::kRegular, std::string(content), nextInode_++),
              fillsReads);
}

void MemoryFileSystem::mountFifoOver(std::string_view path,
                                     std::string_view content) {
  mountedOver(path, made(Node::Type::kFifo, std::string(content), nextInode_++),
              true);
}
