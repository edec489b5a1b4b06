#ifndef HYPHAE_BATCH_DESCRIPTORS_H_
#define HYPHAE_BATCH_DESCRIPTORS_H_

// The ledger's descriptors that are in the batch's hands: opens submitted,
// opens finished and not claimed, closes submitted (with the records they
// are made through), and those lost. It counts them apart, and the ledger
// counts them as part of what it holds.
//
// Invariant, checked by check() in the checked build:
// - Every close record is free or in a close under way: closeOps_ holds
//   freeCloseOps_ and `closing_` more.
// - Of the closes under way, `queued_` at most are not sent yet.
// - A lost descriptor is one whose close or open reached the system and
//   never told how it ended: its number may be taken again since, so it is
//   never closed, and it stays counted.

#include <cassert>
#include <cstddef>
#include <deque>
#include <vector>

#include "base/checked.h"
#include "sys/fs.h"

class BatchDescriptors {
 public:
  BatchDescriptors(FileSystem& fs, Batch* batch) : fs_(fs), batch_(batch) {}
  BatchDescriptors(const BatchDescriptors&) = delete;
  BatchDescriptors& operator=(const BatchDescriptors&) = delete;
  // Takes back whatever the batch still holds.
  ~BatchDescriptors();

  Batch* batch() const { return batch_; }
  bool batching() const { return batch_ && batch_->working(); }
  // The descriptors it counts, all of them held.
  size_t held() const { return opening_ + unclaimed_ + closing_ + lost_; }

  // Submits `op`, an open: counted from now on, until it fails or its
  // descriptor is claimed. False, with nothing counted, when the batch has
  // no room.
  bool submitOpen(BatchOp& op) {
    assert(op.kind == BatchOp::Kind::kOpen);
    if (!batch_->submit(op)) return false;
    opening_++;
    return true;
  }
  // Whether `op` opened a descriptor: then `fd` is it, no longer counted
  // here, and `op` is idle again; else `op` is untouched.
  bool claim(BatchOp& op, int& fd) {
    if (op.state != BatchOp::State::kDone || op.result < 0) return false;
    op.state = BatchOp::State::kIdle;
    unclaimed_--;
    fd = static_cast<int>(op.result);
    return true;
  }
  // Hands the close of `fd` to the batch, first taking back what has
  // finished; false when the batch has no room for it, and `fd` is still
  // the caller's to close.
  bool submitClose(int fd);
  // Sends what the batch took, closes held back included.
  void send() {
    batch_->send();
    queued_ = 0;
  }
  // Takes what the batch has finished; with `wait`, until `op` has.
  void collect(const BatchOp* op, bool wait);
  // Waits for the closes under way; false when there are none.
  bool awaitCloses();

  // Aborts when the invariant is broken; nothing at all where unchecked.
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

 private:
  // Takes back `op`, finished.
  void onFinished(BatchOp& op);

  FileSystem& fs_;
  Batch* batch_;
  size_t opening_ = 0;    // opens in the batch
  size_t unclaimed_ = 0;  // opened by the batch, not claimed
  size_t closing_ = 0;    // closes in the batch
  size_t queued_ = 0;     // of those, not sent yet
  size_t lost_ = 0;
  // Records of the closes in the batch, kept for reuse.
  std::deque<BatchOp> closeOps_;
  std::vector<BatchOp*> freeCloseOps_;
};

#endif  // HYPHAE_BATCH_DESCRIPTORS_H_
