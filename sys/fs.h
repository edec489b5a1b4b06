#ifndef HYPHAE_FS_H_
#define HYPHAE_FS_H_

// The file system as the scan sees it, in two parts:
// - FileSystem: a few primitives, each what one system call does. The
//   system's implementation is in os.cc, one kept in memory for tests in
//   memory_fs.cc.
// - Batch: an optional capability of a file system, to hand it many
//   operations at once and take their results as they finish. The
//   system's is io_uring (uring.cc), where the kernel and the build have it.
// Listings and whole-file reads are built on the primitives below them.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

struct FileStatus {
  FileId id;
  mode_t mode;
};

// An entry's type as a listing gives it. kUnknown where the file system
// does not tell (ext2 without its filetype feature, some network file
// systems); a symbolic link is kOther.
enum class EntryType : uint8_t { kUnknown, kDirectory, kRegular, kOther };

struct DirEntry {
  uint32_t nameOffset;
  uint32_t nameLength;
  EntryType type;

  bool isDir() const { return type == EntryType::kDirectory; }
  bool isRegular() const { return type == EntryType::kRegular; }
};

// The entries of one directory, "." and ".." left out.
struct Listing {
  // Every name followed by a NUL, to hand to open; a listing may keep
  // other bytes between them.
  std::string names;
  std::vector<DirEntry> entries;

  std::string_view name(const DirEntry& entry) const {
    return {names.data() + entry.nameOffset, entry.nameLength};
  }
  // The name of entry `index`.
  std::string_view nameAt(size_t index) const { return name(entries[index]); }
  const char* cName(const DirEntry& entry) const {
    return names.data() + entry.nameOffset;
  }
  void clear() {
    names.clear();
    entries.clear();
  }
  // Exchanges contents with `other`, buffers and all.
  void swap(Listing& other) {
    names.swap(other.names);
    entries.swap(other.entries);
  }
  void add(std::string_view name, EntryType type);
  // An entry whose name is already in `names`, at `offset`, followed by
  // a NUL.
  void addKept(size_t offset, size_t length, EntryType type) {
    entries.push_back(
        {static_cast<uint32_t>(offset), static_cast<uint32_t>(length), type});
  }
};

class Batch;
struct OpenedFile;

// Each call returns what the system call returns (a descriptor, a byte
// count, 0), or -errno on failure. Nothing retries: EINTR comes back as it
// is, and the functions below retry it.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat2(dirFd, name, flags, resolve); with `resolve` 0 it is openat, and
  // every system has it. A system without openat2 fails any other
  // `resolve` with ENOSYS, a filter with any error (EPERM, EINVAL, EACCES,
  // E2BIG...): only the plain open of the same entry tells that from the
  // entry's own failure.
  virtual int open(int dirFd, const char* name, int flags,
                   uint64_t resolve) = 0;
  // pread(2): a FIFO or a socket fails ESPIPE and keeps its bytes, and so
  // does a regular file that takes no offset (a FUSE file opened as a
  // stream or not seekable). With `offset` kAtPosition, read(2).
  virtual long read(int fd, char* buffer, size_t size, uint64_t offset) = 0;
  static constexpr uint64_t kAtPosition = UINT64_MAX;
  virtual int status(int fd, FileStatus& status) = 0;
  // The status of `name` in `dirFd`, not following a symbolic link.
  virtual int statusAt(int dirFd, const char* name, FileStatus& status) = 0;
  // Appends every entry of the open directory `fd` to `listing`, in the
  // order the directory gives, "." and ".." left out. On failure what was
  // appended means nothing, and the directory's position is wherever the
  // failure left it: a listing cannot be made again on the same descriptor.
  // It takes the directory in parts, and retries a part that was
  // interrupted itself; -EINTR only when it took nothing.
  virtual int list(int fd, Listing& listing) = 0;
  virtual int close(int fd) = 0;

  // How many more descriptors the process may open.
  virtual size_t descriptorRoom() = 0;
  // Whether the process may look up names in every directory on the mount
  // of the open directory `fd` whatever their permission bits say, as root
  // normally may. False wherever that is not known to hold: the kernel does
  // not grant it for files whose owner a user namespace does not map, on an
  // idmapped mount, or where a server decides (FUSE, NFS). It says nothing
  // of a directory on another mount.
  virtual bool searchesEveryDirectory(int fd) = 0;
  // Whether a read of a regular file on the file system of `fd` returns
  // less than asked only at the file's end. It says nothing of a file on
  // another file system: one reached through a link, or one mounted over
  // an entry of `fd`.
  virtual bool fillsEveryRead(int fd) = 0;

  // The batch capability, or null where there is none.
  virtual Batch* batch() { return nullptr; }

 private:
  friend Error readOpenFile(FileSystem& fs, int fd, OpenedFile file,
                            std::string& content);

  // What readOpenFile reads into, kept from file to file: one file is read
  // at a time.
  static constexpr size_t kReadChunk = 64 * 1024;
  alignas(8) char readChunk_[kReadChunk];
};

// One operation of a batch: a record the caller owns, which must stay in
// place from submit() until finished() hands it back.
struct BatchOp {
  enum class Kind : uint8_t {
    kOpen,      // open(dirFd, name, flags, resolve): `result` a descriptor
    kReadFile,  // see below: `result` the bytes read
    kClose,     // close(fd): the descriptor is the caller's until it is
                // handed back finished
    kWarm,      // bring `name` of `dirFd` into the caches, and its first
                // `size` bytes; with none, a lookup that opens nothing;
                // no result
  };
  enum class State : uint8_t {
    kIdle,
    kTaken,    // submitted, not yet handed back
    kDone,     // it ran: `result` tells
    kNotDone,  // it never reached the system: do it another way
    kLost,     // it reached the system, but how it ended is unknown
  };

  Kind kind = Kind::kOpen;
  State state = State::kIdle;
  int dirFd = -1;
  const char* name = nullptr;  // NUL-terminated, kept by the caller
  int flags = 0;
  uint64_t resolve = 0;
  int fd = -1;             // kClose
  char* buffer = nullptr;  // kReadFile
  uint32_t size = 0;       // kReadFile, kWarm
  long result = 0;         // or -errno
};

// kReadFile opens `name` (one element) of `dirFd` without following a link,
// with `resolve` (RESOLVE_NO_XDEV: a file mounted over the entry fails
// EXDEV) and without waiting on it, reads at most `size` bytes from its
// start with a read that never waits, so that a FIFO swapped in cannot stop
// the scan, and closes it. The read is short where the file ends, and also
// where the part of it in the page cache ends, which is always at a
// multiple of the page size: a read reached the end for certain only when
// it is shorter than asked and not such a multiple. This holds for file
// systems read through the page cache, those that fill every read, and for
// a file known to lie on the file system of `dirFd`; elsewhere nothing read
// ahead is taken. Anything else is read again the plain way.
inline bool readWhole(const BatchOp& op, size_t pageSize) {
  return op.state == BatchOp::State::kDone && op.result > 0 &&
         static_cast<uint64_t>(op.result) < op.size &&
         static_cast<uint64_t>(op.result) % pageSize != 0;
}

// Many operations in flight at once, finished in any order. Its capacity
// is fixed, and asked before submitting: it can never overflow. Once it
// fails it is given up for good: nothing it took and had not sent goes to
// the system later (those come back kNotDone), and it takes nothing more.
class Batch {
 public:
  virtual ~Batch() = default;
  // Whether it takes kOpen and kReadFile with a `resolve` (openat2).
  virtual bool opensWithResolve() const = 0;
  // How many more operations of `kind` submit() takes now.
  virtual size_t room(BatchOp::Kind kind) const = 0;
  // Takes `op`, or returns false (leaving it kIdle) without room or once
  // given up.
  virtual bool submit(BatchOp& op) = 0;
  // Sends what it took on its way, without waiting.
  virtual void send() = 0;
  // An operation that has finished, handed back once; with `wait`, sending
  // what it took and waiting for one if any is on its way. Null when none.
  // An operation stays kTaken until it is handed back here.
  virtual BatchOp* finished(bool wait) = 0;
  // Operations taken and not yet handed back.
  virtual size_t pending() const = 0;
  virtual bool working() const = 0;
  // Blocks the process has read from storage so far, its threads and the
  // kernel's workers for it included; 0 where the system does not tell.
  virtual uint64_t blocksRead() { return 0; }
};

// The same calls, with EINTR retried.
int openAt(FileSystem& fs, int dirFd, const char* name, int flags,
           uint64_t resolve = 0);
int status(FileSystem& fs, int fd, FileStatus& status);

// Lists an open directory, in byte order of name, every entry with its
// type: where the listing gives none, from the entry's own status. An
// entry that vanishes before its status can be read is left out; any
// other failure fails the whole listing, as a directory that can be read
// but not searched does. `searchesAll` is what searchesEveryDirectory()
// says of the directory's mount: then the search is not checked.
Error listDirectory(FileSystem& fs, int fd, bool searchesAll, Listing& listing);

// What is known of a file opened to be read whole, and what it spares.
struct OpenedFile {
  // Listed as a regular file, and opened as that very entry: without
  // following a link and without crossing into a mount over it. Its status
  // is not asked (a FIFO renamed in since fails its first read ESPIPE, and
  // is asked then).
  bool listedRegular = false;
  // On a file system that fills every read, known to be the file's own: a
  // short read is its end, unless it ends at a multiple of the page size,
  // where such a read also stops before a block that fails to read.
  // Elsewhere it is read until a read returns 0.
  bool fillsReads = false;
};

// Reads the open file `fd` whole into `content`. Never blocks on a FIFO or
// a device: those fail as "not a regular file". A regular file that takes
// no offset is read from its position. Reading stops at the first
// NUL byte, kept as the content's last: no document holds one, so nothing
// after it can change how the content reads, and a hole of a sparse file
// costs no more than its first bytes. Where memory runs out, it fails with
// ENOMEM.
Error readOpenFile(FileSystem& fs, int fd, OpenedFile file,
                   std::string& content);

#endif  // HYPHAE_FS_H_
