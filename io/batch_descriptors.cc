#include "io/batch_descriptors.h"

namespace {

// Closes queued beyond this many are sent on their way. Measured warm on
// nested-3000 with the ring, against 16: 1 takes 7% longer (4% at a limit
// of 12 descriptors), 4 and 64 are within 2%.
constexpr size_t kClosesHeldBack = 16;

}  // namespace

BatchDescriptors::~BatchDescriptors() {
  if (!batch_) return;
  // Nothing the batch holds may outlive the records it points at.
  batch_->send();
  while (BatchOp* op = batch_->finished(true)) onFinished(*op);
}

bool BatchDescriptors::submitClose(int fd) {
  // What has finished gives its room in the batch back.
  collect(nullptr, false);
  if (batch_->room(BatchOp::Kind::kClose) == 0) return false;
  if (freeCloseOps_.empty()) {
    closeOps_.emplace_back();
    freeCloseOps_.push_back(&closeOps_.back());
  }
  BatchOp& op = *freeCloseOps_.back();
  op.kind = BatchOp::Kind::kClose;
  op.fd = fd;
  if (!batch_->submit(op)) return false;
  freeCloseOps_.pop_back();
  closing_++;
  if (++queued_ >= kClosesHeldBack) send();
  return true;
}

bool BatchDescriptors::awaitCloses() {
  if (closing_ == 0) return false;
  const size_t before = closing_;
  while (closing_ == before) {
    BatchOp* op = batch_->finished(true);
    if (!op) break;
    onFinished(*op);
  }
  queued_ = 0;  // finished() sent them
  return closing_ < before;
}

void BatchDescriptors::onFinished(BatchOp& op) {
  switch (op.kind) {
    case BatchOp::Kind::kClose:
      if (op.state == BatchOp::State::kLost) {
        lost_++;
      } else if (op.state == BatchOp::State::kNotDone) {
        // One that never reached the system is made here, and counted
        // until it is.
        fs_.close(op.fd);
      }
      closing_--;
      op.state = BatchOp::State::kIdle;
      freeCloseOps_.push_back(&op);
      break;
    case BatchOp::Kind::kOpen:
      opening_--;
      if (op.state == BatchOp::State::kLost) {
        lost_++;
      } else if (op.state == BatchOp::State::kDone && op.result >= 0) {
        unclaimed_++;
      }
      break;
    case BatchOp::Kind::kReadFile:
    case BatchOp::Kind::kWarm:
      // Its owner looks at its state.
      break;
  }
}

void BatchDescriptors::collect(const BatchOp* op, bool wait) {
  while (!op || op->state == BatchOp::State::kTaken) {
    BatchOp* finished = batch_->finished(wait);
    if (!finished) {
      // A batch hands back all it took before it says it has none.
      assert(!op || op->state != BatchOp::State::kTaken);
      break;
    }
    onFinished(*finished);
  }
}

#ifdef HYPHAE_CHECK_DESCENT
void BatchDescriptors::check() const {
  auto fail = [](const char* what) {
    invariantBroken("batch descriptors", what);
  };
  if (queued_ > closing_) fail("more closes queued than in the batch");
  if (closeOps_.size() != freeCloseOps_.size() + closing_) {
    fail("a close record neither free nor under way");
  }
}
#endif
