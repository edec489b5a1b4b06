#ifndef HYPHAE_MEMORY_FS_H_
#define HYPHAE_MEMORY_FS_H_

// A file system kept in memory, for tests: the primitives of FileSystem and
// the Batch capability, with faults at any operation and a record of what
// was done.
//
// The tree has one root, which is both "/" and the working directory
// (AT_FDCWD). Paths are the tree's own: "wiki/A/m.json". A descriptor
// remembers the path it was opened by, and every operation on it or
// relative to it is told and recorded by that path joined with the name.
//
// Descriptors behave as the kernel's: the lowest free number from
// `firstDescriptor` up, at most `room` open at once (then EMFILE). It opens
// for reading only; asking to write fails EROFS (EISDIR on a directory).
// O_PATH gives a descriptor that only tells its file's status, and
// "/proc/self/fd/N" opens the file of descriptor N again. Not modelled, and
// failing EINVAL: RESOLVE_BENEATH, RESOLVE_IN_ROOT.
//
// A batch runs its kOpen, kReadFile and kWarm when it sends them, on the
// tree as it is then. A kClose also runs then, but its descriptor stays
// taken until finished() hands the close back, as a close that a worker of
// the system finishes later still holds its descriptor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fs.h"

class MemoryFileSystem : public FileSystem {
 public:
  struct Options {
    int firstDescriptor = 3;      // 0 as when standard input is closed
    size_t room = 64;             // descriptors open at once
    uint64_t seed = 1;            // the order of listings and of completions
    bool typesUnknown = false;    // every listed entry kUnknown
    bool withoutOpenat2 = false;  // a `resolve` fails ENOSYS
    // Not 0: open() with a `resolve` fails with this error, as under a
    // filter that refuses openat2 and not the batch's.
    int openat2Refused = 0;
    // As root: "not searchable" is ignored, but for a mount made by
    // mountWithoutSearchCapability().
    bool searchesEveryDirectory = false;
    bool fillsEveryRead = true;  // what fillsEveryRead() says, nothing more
    size_t readLimit = 0;        // each read returns at most this, 0 no limit
    // A listing takes a directory this many entries a part, each part a
    // call of its own (kList) that a fault can fail; 0: all in one part.
    size_t listPart = 0;
    // The batch: none when its capacity is 0.
    size_t batchCapacity = 0;
    // What the batch's blocksRead() grows by with every listing, as where
    // the tree is read from a disk.
    uint64_t blocksPerListing = 0;
    bool batchOpensWithResolve = true;
    // A kReadFile of a file longer than this reads only this much, as a
    // read that never waits stops where the cached part of a file ends.
    size_t batchCachedBytes = SIZE_MAX;
    // The send() that fails and gives the batch up, counted from 1 among
    // those that carry something; 0 never.
    size_t batchFailsAtSend = 0;
    // Of what the failing send carries, how many reach the system all the
    // same (and are done) but come back kLost; the rest come back kNotDone.
    size_t batchLostAtFailure = 0;
  };

  // One operation, as the fault hook sees it and the record keeps it.
  enum class Op : uint8_t {
    kOpen,
    kRead,
    kStatus,
    kStatusAt,
    kList,
    kClose,
    kReadFile,  // batched only
    kWarm,      // batched only
  };
  struct Call {
    Op op;
    bool batched;          // an operation of the batch, not a primitive
    size_t index;          // every operation counted from 1, batched ones too
    std::string path;      // the path involved; of a descriptor, its path
    int fd;                // the descriptor involved, or -1
    long result = 0;       // in the record: what it returned
    uint64_t resolve = 0;  // of an open
    uint32_t size = 0;     // of a warming: the bytes read ahead
  };

  explicit MemoryFileSystem(Options options);
  MemoryFileSystem() : MemoryFileSystem(Options{}) {}
  ~MemoryFileSystem() override;

  // Building and changing the tree. A parent directory is made as needed;
  // what is at `path` already is replaced.
  void file(std::string_view path, std::string_view content);
  void dir(std::string_view path);
  void link(std::string_view target, std::string_view path);
  // A writer holds it open, having written `content`: reads that take the
  // file's position (the batch's) take that, then fail EAGAIN; a pread
  // fails ESPIPE.
  void fifo(std::string_view path, std::string_view content = "");
  void device(std::string_view path);  // reads give zeros without end
  // A regular file that pread refuses with ESPIPE, as a FUSE file opened
  // as a stream: read(2) reads it from the descriptor's position.
  void stream(std::string_view path, std::string_view content);
  // Another process holds a write lease on the file at `path`: an open of
  // it that may not wait (O_NONBLOCK, and the batch's) fails EWOULDBLOCK,
  // one that may waits until the holder gives the lease up, which it does.
  void lease(std::string_view path);
  // Reads of the file at `path` fail EIO from byte `offset` on, as at a
  // block that cannot be read: a read that starts before it stops there.
  void failFrom(std::string_view path, uint64_t offset);
  void remove(std::string_view path);  // with what is below it
  // rename(2): `to` replaced. exchange: renameat2 with RENAME_EXCHANGE.
  void rename(std::string_view from, std::string_view to);
  void exchange(std::string_view a, std::string_view b);
  // Names in the directory can be listed but not looked up: EACCES.
  void notSearchable(std::string_view path);
  // The directory becomes the root of a file system of its own. One that
  // does not fill reads returns at most kShortRead bytes a read, and
  // fillsEveryRead() of its descriptors says so.
  void mount(std::string_view path, bool fillsReads = true);
  // As mount(), a file system where searchesEveryDirectory does not apply,
  // and searchesEveryDirectory() of its descriptors says so: a FUSE or NFS
  // server's, an idmapped mount, one whose owners the process's user
  // namespace does not map.
  void mountWithoutSearchCapability(std::string_view path);
  // A file system of its own holding one file (or a FIFO, as fifo() makes
  // it) is mounted over the entry at `path`: lookups reach it, while a
  // listing still shows the entry beneath.
  void mountFileOver(std::string_view path, std::string_view content,
                     bool fillsReads = true);
  void mountFifoOver(std::string_view path, std::string_view content);
  static constexpr size_t kShortRead = 7;

  // Called before every operation, batched ones included: 0 lets it run,
  // -errno makes it fail so without doing anything. A failed close still
  // frees its descriptor, as Linux's does.
  std::function<int(const Call&)> fault;

  const std::vector<Call>& calls() const { return calls_; }
  // How many recorded operations of `op` had a path ending in `pathEnd`.
  size_t count(Op op, std::string_view pathEnd, bool batched) const;
  size_t openDescriptors() const { return descriptors_.size(); }
  size_t mostOpen() const { return mostOpen_; }
  // What a caller did that a kernel would punish: a close of a descriptor
  // not open, an open that would wait for ever. Empty when all went well.
  const std::vector<std::string>& misuses() const { return misuses_; }
  const Options& options() const { return options_; }
  size_t warmed() const { return warmed_; }

  int open(int dirFd, const char* name, int flags, uint64_t resolve) override;
  long read(int fd, char* buffer, size_t size, uint64_t offset) override;
  int status(int fd, FileStatus& status) override;
  int statusAt(int dirFd, const char* name, FileStatus& status) override;
  int list(int fd, Listing& listing) override;
  int close(int fd) override;
  size_t descriptorRoom() override;
  bool searchesEveryDirectory(int fd) override;
  bool fillsEveryRead(int fd) override;
  Batch* batch() override;

  struct Node;
  using NodePtr = std::shared_ptr<Node>;

 private:
  class MemoryBatch;
  friend class MemoryBatch;
  struct Descriptor {
    NodePtr node;
    std::string path;
    uint64_t offset = 0;
    bool closing = false;   // closed by the batch, not yet handed back
    bool pathOnly = false;  // opened with O_PATH
    // Of a directory being listed: its entries in the order drawn for it,
    // of which `listed` were handed out.
    bool listing = false;
    std::vector<std::pair<std::string, EntryType>> entries;
    size_t listed = 0;
  };

  // Records a call; what `fault` gives for it, an error or 0, comes back,
  // and an error is the call's result already.
  int begin(Op op, bool batched, std::string path, int fd, uint64_t resolve = 0,
            uint32_t size = 0);
  void end(long result);
  std::string pathOf(int dirFd, std::string_view name) const;
  int startOf(int dirFd, std::string_view name, NodePtr& start);
  Descriptor* usable(int fd);
  int lookUp(const NodePtr& start, std::string_view path, bool followLast,
             uint64_t resolve, NodePtr& found);
  int walk(NodePtr dir, std::string_view path, bool followLast,
           uint64_t resolve, dev_t device, int& linksLeft, NodePtr& found);
  int openNode(int dirFd, const char* name, int flags, uint64_t resolve,
               NodePtr& node);
  int open(Op op, bool batched, int dirFd, const char* name, int flags,
           uint64_t resolve);
  // What open() opens: also O_PATH, and "/proc/self/fd/N", whose path
  // becomes that of N.
  int openAny(int dirFd, const char* name, int flags, uint64_t resolve,
              NodePtr& node, std::string& path);
  int take(NodePtr node, std::string path);
  // Reads at the descriptor's own position, as read(2) and the batch do.
  long readFrom(Descriptor& descriptor, char* buffer, size_t size);
  size_t readSize(const Node& node, size_t size) const;
  NodePtr mountedOver(std::string_view path, NodePtr node, bool fillsReads);
  void fill(const NodePtr& node, FileStatus& status) const;
  // Whether a lookup in `dir` may pass whatever its permission says.
  bool searchesPast(const Node& dir) const;
  NodePtr parentFor(std::string_view path, std::string& name);
  void put(std::string_view path, NodePtr node);
  NodePtr detach(std::string_view path);

  Options options_;
  NodePtr root_;
  ino_t nextInode_ = 2;
  dev_t nextDevice_ = 1;
  std::vector<dev_t> shortReads_;  // devices that do not fill reads
  // Devices where searchesEveryDirectory does not apply.
  std::vector<dev_t> searchChecked_;
  std::map<int, Descriptor> descriptors_;
  size_t mostOpen_ = 0;
  std::vector<Call> calls_;
  std::vector<std::string> misuses_;
  size_t warmed_ = 0;
  uint64_t listings_ = 0;  // calls of list()
  std::mt19937_64 listOrder_;
  std::unique_ptr<MemoryBatch> batch_;
};

#endif  // HYPHAE_MEMORY_FS_H_
