#include "os.h"

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// What a system call returned, or -errno when it failed.
long result(long value) {
  return value < 0 ? -errno : value;
}

FileStatus statusOf(const struct stat& s) {
  return {{s.st_dev, s.st_ino}, s.st_mode};
}

// Reads many small files with one system call: each file is a linked
// open, read and close of a descriptor the ring keeps for itself, so
// nothing counts against the process's descriptors. Everything else, and
// every file this cannot read whole, goes through the ordinary calls.
// Closes of the process's descriptors wait in the ring and go in with the
// next submission.
class Batcher {
 public:
  // Null where the kernel lacks what is needed (before 5.15, or with
  // io_uring disabled or filtered out, as many sandboxes do).
  static std::unique_ptr<Batcher> start() {
    auto batcher = std::unique_ptr<Batcher>(new Batcher);
    if (io_uring_queue_init(kEntries, &batcher->ring_, 0) < 0) return nullptr;
    batcher->started_ = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&batcher->ring_);
    const bool supported = probe &&
                           io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                           io_uring_opcode_supported(probe, IORING_OP_READ) &&
                           io_uring_opcode_supported(probe, IORING_OP_CLOSE) &&
                           io_uring_opcode_supported(probe, IORING_OP_FADVISE);
    batcher->opensInBatches_ =
        supported && io_uring_opcode_supported(probe, IORING_OP_OPENAT2);
    if (probe) io_uring_free_probe(probe);
    if (!supported) return nullptr;
    if (io_uring_register_files_sparse(&batcher->ring_, kSlots + kWarmSlots) <
        0) {
      return nullptr;
    }
    return batcher;
  }
  ~Batcher() {
    if (started_) io_uring_queue_exit(&ring_);
  }

  // False once the ring failed: the files are then read the ordinary way.
  bool working() const { return !broken_; }

  // Whether open() opens in batches; where it does not, the caller opens
  // one by one.
  bool opensInBatches() const { return opensInBatches_ && !broken_; }

  // Opens each of `opens` as openat2 would, into descriptors of the
  // process, and reads each of `reads` whole where it can, all in one
  // submission where they fit. An open the ring could not tell about is
  // failed with EAGAIN; a read it could not do is left not whole.
  void openAndRead(std::span<BatchOpen> opens, std::span<BatchRead> reads) {
    for (BatchOpen& open : opens) open.result = -EAGAIN;
    for (BatchRead& read : reads) read.whole = false;
    if (opens.size() <= kMostOpens && reads.size() <= kSlots) {
      submitTogether(opens, reads);
      return;
    }
    for (size_t first = 0; first < opens.size(); first += kMostOpens) {
      submitTogether(
          opens.subspan(first,
                        std::min<size_t>(kMostOpens, opens.size() - first)),
          {});
    }
    for (size_t first = 0; first < reads.size(); first += kSlots) {
      submitTogether(
          {},
          reads.subspan(first, std::min<size_t>(kSlots, reads.size() - first)));
    }
  }

  // Starts reading each of `paths` in `dirFd` into the caches, and returns
  // at once: the reads run beside the scan, in the kernel's own workers.
  // Each is a linked open, read-ahead and close in a slot of the ring's own
  // kept for them; a path for which no slot is free is left alone. Only
  // the closes are told, to free their slots.
  void warm(int dirFd, std::span<const std::string> paths) {
    if (broken_) return;
    takeUntold();
    bool queued = false;
    for (const std::string& path : paths) {
      unsigned slot = 0;
      while (slot < kWarmSlots && warmBusy_[slot]) slot++;
      if (slot == kWarmSlots) break;
      if (io_uring_sq_space_left(&ring_) < 3 && !submitQueued()) return;
      const unsigned file = kSlots + slot;
      io_uring_sqe *open, *advise, *close;
      if (!queueChain(dirFd, path.c_str(), file, open, advise, close)) return;
      // A FIFO or a device fails the read-ahead at once.
      io_uring_prep_fadvise(advise, file, 0, kChunk, POSIX_FADV_WILLNEED);
      // The close runs whatever became of the rest.
      open->flags |= IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
      advise->flags |=
          IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
      io_uring_sqe_set_data64(open, kWarmTag);
      io_uring_sqe_set_data64(advise, kWarmTag);
      io_uring_sqe_set_data64(close, kWarmSlotTag + slot);
      warmBusy_[slot] = true;
      queued = true;
    }
    // The paths are taken in as the operations go in, here.
    if (queued) submitQueued();
  }

  // Queues the close of `fd`, a descriptor of the process. Until the close
  // goes in, the descriptor stays open and its number taken; nothing may
  // use it any more.
  void close(int fd) {
    io_uring_sqe* sqe = broken_ ? nullptr : io_uring_get_sqe(&ring_);
    if (!sqe && submitQueued()) sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
      ::close(fd);
      return;
    }
    io_uring_prep_close(sqe, fd);
    // A close that fails has nothing to tell; one that works, nothing
    // either.
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(sqe, kCloseTag);
    queuedCloses_.push_back(fd);
  }

  // Puts the queued closes in now, for an open that found no descriptor
  // free. True when there were any and they went in.
  bool closeQueued() { return !queuedCloses_.empty() && submitQueued(); }

 private:
  static constexpr unsigned kSlots = 48;
  static constexpr unsigned kEntries = 256;
  // Documents are small; a larger one is read again alone.
  static constexpr unsigned kChunk = 16 * 1024;

  static constexpr unsigned kMostOpens = kEntries / 2;
  // The tag of a queued close; reads are tagged 3 * slot + step, opens
  // kOpenTag + their place.
  static constexpr uint64_t kCloseTag = ~uint64_t{0};
  static constexpr uint64_t kWarmTag = ~uint64_t{1};
  static constexpr unsigned kWarmSlots = 64;
  static constexpr uint64_t kWarmSlotTag = kWarmTag - kWarmSlots;
  // Operations whose completion nobody waits for.
  static constexpr uint64_t kUntold = kWarmSlotTag;

  // What a completion nobody waits for tells: a warming slot that is free.
  void untold(uint64_t tag) {
    if (tag >= kWarmSlotTag && tag < kWarmTag) {
      warmBusy_[tag - kWarmSlotTag] = false;
    }
  }

  // Takes the completions that are there, without waiting.
  void takeUntold() {
    io_uring_cqe* cqe;
    while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
      untold(io_uring_cqe_get_data64(cqe));
      io_uring_cqe_seen(&ring_, cqe);
    }
  }
  static constexpr uint64_t kOpenTag = uint64_t{1} << 32;

  // Queues the opens and the reads, submits them with whatever waits in
  // the ring, and takes their results.
  void submitTogether(std::span<BatchOpen> opens, std::span<BatchRead> reads) {
    if (broken_ || (opens.empty() && reads.empty())) return;
    // Room for them beside the closes waiting in the ring.
    const size_t needed = opens.size() + 3 * reads.size();
    if (io_uring_sq_space_left(&ring_) < needed && !submitQueued()) return;
    for (unsigned i = 0; i < opens.size(); i++) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      if (!sqe) {  // cannot be: there was room
        giveUp();
        return;
      }
      hows_[i] = {};
      hows_[i].flags = static_cast<uint64_t>(opens[i].flags);
      hows_[i].resolve = opens[i].resolve;
      io_uring_prep_openat2(sqe, opens[i].dirFd, opens[i].name, &hows_[i]);
      io_uring_sqe_set_data64(sqe, kOpenTag + i);
    }
    for (unsigned i = 0; i < reads.size(); i++) {
      io_uring_sqe *open, *read, *close;
      if (!queueChain(reads[i].dirFd, reads[i].name, i, open, read, close)) {
        return;
      }
      open->flags |= IOSQE_IO_LINK;
      io_uring_sqe_set_data64(open, 3 * i);
      // A FIFO or a device swapped in after the listing must not make the
      // read wait: RWF_NOWAIT fails it at once, which leaves the file to
      // the ordinary read.
      io_uring_prep_read(read, i, buffers_[i], kChunk, 0);
      read->rw_flags = RWF_NOWAIT;
      // The close runs whatever became of the read.
      read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(read, 3 * i + 1);
      io_uring_sqe_set_data64(close, 3 * i + 2);
    }
    const unsigned expected = static_cast<unsigned>(needed);
    if (!submitAndWait(expected)) return;
    for (unsigned seen = 0; seen < expected;) {
      uint64_t tag;
      int result;
      if (!nextCompletion(tag, result)) return;
      if (tag >= kUntold) {  // a queued close or a warm-up
        untold(tag);
        continue;
      }
      seen++;
      if (tag >= kOpenTag) {
        if (tag - kOpenTag < opens.size())
          opens[tag - kOpenTag].result = result;
        continue;
      }
      const unsigned i = tag / 3;
      if (tag % 3 != 1 || i >= reads.size()) continue;
      if (result >= 0 && static_cast<unsigned>(result) < kChunk) {
        reads[i].content->assign(buffers_[i], result);
        reads[i].whole = true;
      }
    }
  }

  // Takes three entries for a chain on the file `name` of `dirFd`: `open`
  // into the ring's own slot `file` and `close` of it, prepared here, and
  // `middle` between them, for the caller. Nothing it opens makes it wait:
  // O_NONBLOCK. False, the ring given up, where there are not three (which
  // cannot be: callers make room first).
  bool queueChain(int dirFd, const char* name, unsigned file,
                  io_uring_sqe*& open, io_uring_sqe*& middle,
                  io_uring_sqe*& close) {
    open = io_uring_get_sqe(&ring_);
    middle = io_uring_get_sqe(&ring_);
    close = io_uring_get_sqe(&ring_);
    if (!open || !middle || !close) {
      giveUp();
      return false;
    }
    io_uring_prep_openat_direct(open, dirFd, name,
                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW,
                                0, file);
    io_uring_prep_close_direct(close, file);
    return true;
  }

  // Submits everything queued and waits for `expected` completions (none:
  // returns at once).
  bool submitAndWait(unsigned expected) {
    int submitted;
    do {
      submitted = io_uring_submit_and_wait(&ring_, expected);
    } while (submitted == -EINTR);
    if (submitted < 0) {
      // What was queued must never go in later, naming files of the past.
      giveUp();
      return false;
    }
    queuedCloses_.clear();
    return true;
  }

  bool nextCompletion(uint64_t& tag, int& result) {
    io_uring_cqe* cqe;
    int waited;
    do {
      waited = io_uring_wait_cqe(&ring_, &cqe);
    } while (waited == -EINTR);
    if (waited < 0) {
      giveUp();
      return false;
    }
    tag = io_uring_cqe_get_data64(cqe);
    result = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    return true;
  }

  Batcher() = default;

  bool submitQueued() { return submitAndWait(0); }

  // After a submission that failed, which put nothing in: the ring is not
  // used again, and the closes it held are made here.
  void giveUp() {
    broken_ = true;
    for (int fd : queuedCloses_) ::close(fd);
    queuedCloses_.clear();
  }

  io_uring ring_{};
  bool started_ = false;
  bool broken_ = false;
  std::vector<int> queuedCloses_;  // since the last submission
  bool opensInBatches_ = false;
  open_how hows_[kMostOpens];
  bool warmBusy_[kWarmSlots] = {};
  alignas(64) char buffers_[kSlots][kChunk];
};

class SystemFileSystem : public FileSystem {
 public:
  SystemFileSystem() : batcher_(Batcher::start()) {}

  bool readsInBatches() override { return batcher_ && batcher_->working(); }
  void readBatch(std::span<BatchRead> reads) override {
    if (batcher_) batcher_->openAndRead({}, reads);
  }
  void openAndReadBatch(std::span<BatchOpen> opens,
                        std::span<BatchRead> reads) override {
    if (batcher_ && batcher_->opensInBatches()) {
      batcher_->openAndRead(opens, reads);
    } else {
      FileSystem::openAndReadBatch(opens, reads);
    }
  }
  void warm(int dirFd, std::span<const std::string> paths) override {
    if (batcher_) batcher_->warm(dirFd, paths);
  }
  bool opensInBatches() override {
    return batcher_ && batcher_->opensInBatches();
  }
  void openBatch(std::span<BatchOpen> opens) override {
    if (batcher_ && batcher_->opensInBatches()) {
      batcher_->openAndRead(opens, {});
    } else {
      FileSystem::openBatch(opens);
    }
  }

  int openAt(int dirFd, const char* name, int flags) override {
    return opened([&] { return openat(dirFd, name, flags); });
  }
  int openAt2(int dirFd, const char* name, int flags,
              uint64_t resolve) override {
    open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = resolve;
    return opened(
        [&] { return syscall(SYS_openat2, dirFd, name, &how, sizeof how); });
  }
  long readDirectory(int fd, char* buffer, size_t size) override {
    return result(getdents64(fd, buffer, size));
  }
  long read(int fd, char* buffer, size_t size) override {
    return result(::read(fd, buffer, size));
  }
  int status(int fd, FileStatus& status) override {
    struct stat s;
    if (fstat(fd, &s) != 0) return -errno;
    status = statusOf(s);
    return 0;
  }
  int statusAt(int dirFd, const char* name, FileStatus& status) override {
    struct stat s;
    if (fstatat(dirFd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    status = statusOf(s);
    return 0;
  }
  void close(int fd) override {
    if (batcher_) {
      batcher_->close(fd);
    } else {
      ::close(fd);
    }
  }

  size_t descriptorRoom() override {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 16;
    size_t most =
        limit.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : limit.rlim_cur;
    size_t open = descriptorsOpen(most);
    return most > open ? most - open : 0;
  }

  // Descriptors the process holds, counted through /proc; where /proc is
  // not there, by asking for each one up to `limit`.
  size_t descriptorsOpen(size_t limit) {
    int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      Listing listing;
      Error error = listDirectory(*this, fd, listing);
      ::close(fd);
      // Less the listing's own descriptor.
      if (!error)
        return listing.entries.empty() ? 0 : listing.entries.size() - 1;
    }
    size_t count = 0;
    for (size_t i = 0; i < limit && i < 65536; i++) {
      if (fcntl(static_cast<int>(i), F_GETFD) >= 0) count++;
    }
    return count;
  }

  bool searchesEveryDirectory() override {
    static const bool searches = [] {
      __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      if (syscall(SYS_capget, &header, data) != 0) return false;
      return (data[0].effective & (1u << CAP_DAC_READ_SEARCH)) != 0;
    }();
    return searches;
  }

  uint64_t blocksRead() override {
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<uint64_t>(usage.ru_inblock);
  }

  bool fillsEveryRead(int fd) override {
    // Local disk and memory file systems return less than asked only at
    // the end of a file; network and user-space ones may return less
    // anywhere.
    struct statfs info;
    if (fstatfs(fd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
      case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case F2FS_SUPER_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:
      case RAMFS_MAGIC:
        return true;
      default:
        return false;
    }
  }

 private:
  // An open that finds no descriptor free tries once more after the closes
  // waiting in the ring have gone in.
  template <class Open>
  int opened(Open open) {
    long fd = result(open());
    if ((fd == -EMFILE || fd == -ENFILE) && batcher_ &&
        batcher_->closeQueued()) {
      fd = result(open());
    }
    return static_cast<int>(fd);
  }

  std::unique_ptr<Batcher> batcher_;
};

}  // namespace

FileSystem& systemFileSystem() {
  static SystemFileSystem fs;
  return fs;
}
