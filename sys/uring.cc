#include "sys/uring.h"

#ifndef HYPHAE_HAVE_URING

std::unique_ptr<Batch> startUringBatch(unsigned) {
  return nullptr;
}

#else

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <vector>

namespace {

// A queue of at most N elements, kept in place.
template <class T, size_t N>
class FixedQueue {
 public:
  bool empty() const { return size_ == 0; }
  T& front() { return items_[head_]; }
  void push_back(const T& item) {
    assert(size_ < N);
    items_[(head_ + size_++) % N] = item;
  }
  void pop_front() {
    head_ = (head_ + 1) % N;
    size_--;
  }
  void clear() { head_ = size_ = 0; }
  template <class F>
  void forEach(F f) {
    for (size_t i = 0; i < size_; i++) f(items_[(head_ + i) % N]);
  }

 private:
  T items_[N] = {};
  size_t head_ = 0;
  size_t size_ = 0;
};

// An operation's way through the ring:
//
//   submit()           send()                 its last completion
//   ---------> taken  ---------> in flight  ---------------------> finished
//                 |                  |
//                 | ring given up    | ring given up, its end unknown
//                 v                  v
//              kNotDone            kLost
//
// Each operation has a record for as long as it is taken; every entry it
// puts in the ring points at one of the record's steps, so a completion
// says whose it is and which step it ends. An operation is one entry
// (open, close) or a chain of them (a file read or warmed through a slot
// of the ring's own, so that it holds no descriptor of the process), and
// it is finished when every entry it put in has completed: chains are
// hard-linked, so each of their entries completes whatever became of the
// others.
class UringBatch final : public Batch {
  static constexpr unsigned kMostEntries = 3;  // of one operation
  static constexpr unsigned kRecords = 64;
  // The rings are sized from what they may hold at once, so that neither
  // can overflow: every taken operation puts at most kMostEntries entries
  // in and gets as many completions out.
  static constexpr unsigned kSqEntries = kMostEntries * kRecords;
  static constexpr unsigned kCqEntries = 2 * kSqEntries;

 public:
  static std::unique_ptr<UringBatch> start(unsigned slots) {
    auto batch = std::unique_ptr<UringBatch>(new UringBatch(slots));
    io_uring_params params = {};
    // What the kernel's workers finish is posted when the process next
    // enters the kernel, not by interrupting it: cold, with many lookups
    // and reads ahead finishing in the workers, the interruptions took
    // about a fifth of the scan's time on nested-30000 (3.1-3.5 s with
    // this against 3.8-4.1 s without, alternating). Kernels before 5.19
    // refuse it, and go without.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
    params.cq_entries = kCqEntries;
    if (io_uring_queue_init_params(kSqEntries, &batch->ring_, &params) < 0) {
      params = {};
      params.flags = IORING_SETUP_CQSIZE;
      params.cq_entries = kCqEntries;
      if (io_uring_queue_init_params(kSqEntries, &batch->ring_, &params) < 0) {
        return nullptr;
      }
    }
    batch->started_ = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&batch->ring_);
    bool supported = probe != nullptr;
    for (int op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE,
                   IORING_OP_FADVISE}) {
      supported = supported && io_uring_opcode_supported(probe, op);
    }
    batch->opensWithResolve_ =
        supported && io_uring_opcode_supported(probe, IORING_OP_OPENAT2);
    if (probe) io_uring_free_probe(probe);
    if (!supported) return nullptr;
    // The table of slots counts against RLIMIT_NOFILE, which the caller
    // has checked, so that liburing need not raise it.
    if (io_uring_register_files_sparse(&batch->ring_, slots) < 0) {
      return nullptr;
    }
    return batch;
  }

  ~UringBatch() override {
    if (started_) io_uring_queue_exit(&ring_);
  }

  bool opensWithResolve() const override { return opensWithResolve_; }

  size_t room(BatchOp::Kind kind) const override {
    if (broken_) return 0;
    // No more are taken than there are records, also while finished ones
    // wait to be handed back, so that the queue of those stays bounded.
    const size_t records =
        std::min(freeRecords_.size(), size_t{kRecords} - pending_);
    if (kind == BatchOp::Kind::kReadFile || kind == BatchOp::Kind::kWarm) {
      return std::min(records, freeSlots_.size());
    }
    return records;
  }

  bool submit(BatchOp& op) override {
    if (room(op.kind) == 0) return false;
    if ((op.kind == BatchOp::Kind::kOpen ||
         op.kind == BatchOp::Kind::kReadFile) &&
        op.resolve && !opensWithResolve_) {
      return false;
    }
    Record& record = *freeRecords_.back();
    freeRecords_.pop_back();
    record.op = &op;
    record.cut = false;
    record.slot = -1;
    record.entries = 0;
    record.sent = 0;
    record.completed = 0;
    op.state = BatchOp::State::kTaken;
    op.result = 0;
    switch (op.kind) {
      case BatchOp::Kind::kOpen:
        if (op.resolve) {
          record.how = {};
          record.how.flags = static_cast<uint64_t>(op.flags);
          record.how.resolve = op.resolve;
          io_uring_prep_openat2(entry(record), op.dirFd, op.name, &record.how);
        } else {
          io_uring_prep_openat(entry(record), op.dirFd, op.name, op.flags, 0);
        }
        break;
      case BatchOp::Kind::kClose:
        io_uring_prep_close(entry(record), op.fd);
        break;
      case BatchOp::Kind::kReadFile: {
        takeSlot(record);
        io_uring_sqe* open = openSlot(record);
        open->flags |= IOSQE_IO_LINK;
        io_uring_sqe* read = entry(record);
        io_uring_prep_read(read, record.slot, op.buffer, op.size, 0);
        // A FIFO or a device swapped in after the listing must not make the
        // read wait: RWF_NOWAIT fails it, or cuts it short, at once.
        read->rw_flags = RWF_NOWAIT;
        read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_prep_close_direct(entry(record), record.slot);
        break;
      }
      case BatchOp::Kind::kWarm: {
        takeSlot(record);
        // A lookup alone opens nothing: no device is opened, no lease is
        // broken, no FIFO waited for, and the kernel does less.
        io_uring_sqe* open = openSlot(record, op.size == 0);
        // Straight to the kernel's workers: warming is done only while the
        // disk is read, where the first try on this thread, in the caches,
        // mostly fails, and cost it a fifth of its time (perf, cold
        // nested-30000). Cold, 2.56-2.90 s against 2.93-3.15 s, and on the
        // loop device 2.63-2.66 s against 2.80-3.97 s (alternating rounds).
        open->flags |= IOSQE_IO_HARDLINK | IOSQE_ASYNC;
        if (op.size > 0) {
          // A read-ahead always goes to a worker of the kernel: only where
          // there are bytes to read. A FIFO or a device fails it at once.
          io_uring_sqe* advise = entry(record);
          io_uring_prep_fadvise(advise, record.slot, 0, op.size,
                                POSIX_FADV_WILLNEED);
          advise->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        }
        io_uring_prep_close_direct(entry(record), record.slot);
        break;
      }
    }
    taken_.push_back(&record);
    pending_++;
    return true;
  }

  void send() override {
    while (!broken_ && !taken_.empty()) {
      int submitted = io_uring_submit(&ring_);
      if (submitted == -EINTR) continue;
      if (submitted == -EBUSY || submitted == -EAGAIN) {
        // The completions waiting make room; then once more.
        if (reap() > 0) continue;
      }
      if (submitted <= 0) {
        giveUp();
        return;
      }
      consumed(static_cast<unsigned>(submitted));
    }
  }

  BatchOp* finished(bool wait) override {
    // Completions are taken from the ring many at once, and handed back
    // one a call from those.
    if (ready_.empty() && !awaitReady(wait)) return nullptr;
    auto [op, state] = ready_.front();
    ready_.pop_front();
    // Its state tells only once it is handed back, so that a caller
    // waiting for one operation never takes another for finished.
    op->state = state;
    pending_--;
    return op;
  }

  size_t pending() const override { return pending_; }
  bool working() const override { return !broken_; }

  uint64_t blocksRead() override {
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<uint64_t>(usage.ru_inblock);
  }

 private:
  struct Record;
  struct Step {
    Record* record;
  };
  struct Record {
    BatchOp* op = nullptr;  // null while the record is free
    int slot;
    unsigned entries;    // put in the ring
    unsigned sent;       // of them, taken by the kernel
    unsigned completed;  // of them
    bool cut;            // its chain went in in two parts, or not whole
    long results[kMostEntries];
    Step steps[kMostEntries];
    open_how how;
  };

  explicit UringBatch(unsigned slots) : records_(kRecords) {
    for (Record& record : records_) freeRecords_.push_back(&record);
    for (unsigned slot = slots; slot-- > 0;) {
      freeSlots_.push_back(static_cast<int>(slot));
    }
  }

  // The record's next entry. There is one: its room was asked for.
  io_uring_sqe* entry(Record& record) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    assert(sqe && record.entries < kMostEntries);
    Step& step = record.steps[record.entries];
    step.record = &record;
    record.results[record.entries] = 0;
    record.entries++;
    io_uring_sqe_set_data(sqe, &step);
    return sqe;
  }

  void takeSlot(Record& record) {
    record.slot = freeSlots_.back();
    freeSlots_.pop_back();
  }

  // Opens the operation's file into the record's slot, or where
  // `pathOnly` looks it up only (O_PATH). Nothing it opens makes the ring
  // wait, a link is not followed, and the operation's `resolve` holds.
  io_uring_sqe* openSlot(Record& record, bool pathOnly = false) {
    io_uring_sqe* open = entry(record);
    const int kFlags = pathOnly ? O_PATH | O_NOFOLLOW
                                : O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    const BatchOp& op = *record.op;
    if (op.resolve) {
      record.how = {};
      record.how.flags = static_cast<uint64_t>(kFlags);
      record.how.resolve = op.resolve;
      io_uring_prep_openat2_direct(open, op.dirFd, op.name, &record.how,
                                   static_cast<unsigned>(record.slot));
    } else {
      io_uring_prep_openat_direct(open, op.dirFd, op.name, kFlags, 0,
                                  static_cast<unsigned>(record.slot));
    }
    return open;
  }

  // Takes finished operations from the ring into ready_, sending and, when
  // `wait`, waiting as needed; whether any is there.
  [[gnu::noinline]] bool awaitReady(bool wait) {
    for (;;) {
      if (!ready_.empty()) return true;
      if (pending_ == 0) return false;
      if (reap() > 0) continue;
      if (!wait) return false;
      send();
      if (!ready_.empty()) continue;
      if (inFlight_ == 0) return false;  // cannot be: all are ready
      io_uring_cqe* cqe;
      int waited = io_uring_wait_cqe(&ring_, &cqe);
      if (waited == -EINTR) continue;
      if (waited < 0) {
        // Nothing more can be learnt from the ring.
        giveUp();
        loseInFlight();
      }
    }
  }

  // The kernel took the first `count` entries of those taken, in order.
  void consumed(unsigned count) {
    while (count > 0 && !taken_.empty()) {
      Record& record = *taken_.front();
      const unsigned left = record.entries - record.sent;
      const unsigned now = std::min(left, count);
      record.sent += now;
      count -= now;
      if (record.sent < record.entries) {
        record.cut = true;  // the rest go in as a chain of their own
        break;
      }
      taken_.pop_front();
      inFlight_++;
    }
  }

  // Takes the completions that are there; how many operations finished.
  unsigned reap() {
    // The queue of completions cannot overflow (see kCqEntries), so all
    // there is lies between its head and tail, taken in one pass.
    unsigned finishedNow = 0, seen = 0, head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      seen++;
      Step* step = static_cast<Step*>(io_uring_cqe_get_data(cqe));
      Record& record = *step->record;
      record.results[step - record.steps] = cqe->res;
      if (++record.completed == record.entries) {
        finish(record);
        finishedNow++;
      }
    }
    io_uring_cq_advance(&ring_, seen);
    return finishedNow;
  }

  void finish(Record& record) {
    BatchOp& op = *record.op;
    const BatchOp::State state =
        record.cut ? BatchOp::State::kNotDone : BatchOp::State::kDone;
    switch (op.kind) {
      case BatchOp::Kind::kOpen:
      case BatchOp::Kind::kClose:
        op.result = record.results[0];
        break;
      case BatchOp::Kind::kReadFile:
        op.result =
            record.results[0] < 0 ? record.results[0] : record.results[1];
        break;
      case BatchOp::Kind::kWarm:
        break;
    }
    release(record);
    inFlight_--;
    ready_.push_back({&op, state});
  }

  void release(Record& record) {
    if (record.slot >= 0) freeSlots_.push_back(record.slot);
    record.slot = -1;
    record.op = nullptr;
    freeRecords_.push_back(&record);
  }

  // After a submission that failed: the ring is not used again. What was
  // taken and not sent comes back not done; its entries stay in the ring,
  // which no call ever submits again. What was sent is still waited for.
  void giveUp() {
    broken_ = true;
    taken_.forEach([&](Record* record) {
      if (record->sent > 0) {
        // Part of its chain went in: only those entries complete.
        record->cut = true;
        record->entries = record->sent;
        inFlight_++;
        if (record->completed == record->entries) finish(*record);
        return;
      }
      ready_.push_back({record->op, BatchOp::State::kNotDone});
      release(*record);
    });
    taken_.clear();
  }

  // Once the ring cannot even be waited on.
  void loseInFlight() {
    for (Record& record : records_) {
      if (!record.op) continue;  // free
      ready_.push_back({record.op, BatchOp::State::kLost});
      release(record);
    }
    inFlight_ = 0;
  }

  io_uring ring_{};
  bool started_ = false;
  bool broken_ = false;
  bool opensWithResolve_ = false;
  std::vector<Record> records_;
  std::vector<Record*> freeRecords_;
  std::vector<int> freeSlots_;
  // Neither holds more than there are records.
  FixedQueue<Record*, kRecords> taken_;  // not yet all sent, in ring order
  FixedQueue<std::pair<BatchOp*, BatchOp::State>, kRecords> ready_;
  size_t pending_ = 0;   // taken, not handed back
  size_t inFlight_ = 0;  // sent, not finished
};

}  // namespace

std::unique_ptr<Batch> startUringBatch(unsigned slots) {
  return UringBatch::start(slots);
}

#endif
