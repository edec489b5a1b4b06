#include "base/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

void (*beforeWriteError)() = nullptr;

void writeOperand(Writer& out, const std::vector<std::string_view>& list) {
  out.write('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out.write(' ');
    out.writeLasting(list[i]);
  }
  out.write(']');
}

Writer::Writer(int fd, Kind kind)
    : fd_(fd), kind_(kind), buffer_(new char[kCapacity]), capacity_(kCapacity) {
  if (fd_ < 0 || kind_ == Kind::kMessages) return;
  // A pipe as large as the buffer takes a whole flush at once, so the tool
  // and its reader take turns less often: left as it was, the wide-2000 row
  // is 12% slower (bench/alternate.py). A larger pipe is left alone, and
  // where the system refuses, the pipe stays as it was.
  struct stat status;
  if (fstat(fd_, &status) == 0 && S_ISFIFO(status.st_mode) &&
      fcntl(fd_, F_GETPIPE_SZ) < static_cast<int>(kCapacity)) {
    fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(kCapacity));
  }
}

Writer::~Writer() {
  flush();
}

void Writer::flush() {
  if (fd_ < 0 || (used_ == 0 && pendingCount_ == 0)) return;
  writeOut(whole_ == used_ && pendingCount_ == 0);
}

void Writer::flushWholeLines() {
  if (fd_ >= 0 && whole_ > 0) writeWholeLines();
}

bool Writer::makeRoomInLine(size_t size) {
  if (fd_ >= 0) {
    if (whole_ > 0) writeWholeLines();
    return size <= capacity_ - used_;
  }
  size_t capacity = capacity_;
  while (capacity - used_ < size) capacity *= 2;
  std::unique_ptr<char[]> grown(new char[capacity]);
  std::memcpy(grown.get(), buffer_.get(), used_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
  return true;
}

void Writer::makeRoomForOne() {
  // What is left of a line that fills the buffer goes out as a piece.
  if (!makeRoomInLine(1)) writeOut(false);
}

void Writer::writeSlow(std::string_view bytes, bool lasting) {
  if (lasting && fd_ >= 0 && bytes.size() >= kDirect &&
      pendingCount_ < kMostPending) {
    pending_[pendingCount_++] = {used_, bytes};
    outAtLineEnd_ = true;
    return;
  }
  if (makeRoomInLine(bytes.size())) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  // A line longer than the buffer: it goes out a buffer at a time.
  while (!bytes.empty()) {
    if (used_ == capacity_) writeOut(false);
    const size_t taken = std::min(bytes.size(), capacity_ - used_);
    std::memcpy(buffer_.get() + used_, bytes.data(), taken);
    used_ += taken;
    bytes.remove_prefix(taken);
  }
}

void Writer::writeWholeLines() {
  // Blocks still pending are in the line not yet ended, after whole_.
  iovec lines = {buffer_.get(), whole_};
  writeParts(&lines, 1);
  std::memmove(buffer_.get(), buffer_.get() + whole_, used_ - whole_);
  for (size_t i = 0; i < pendingCount_; i++) pending_[i].at -= whole_;
  used_ -= whole_;
  whole_ = 0;
  wroteWholeLines();
}

namespace {

// The trace is part way through a line on its descriptor: a write of it
// is under way, or a line has gone out in part. A signal that would end
// the process then waits in heldSignal.
volatile sig_atomic_t midLine = 0;
volatile sig_atomic_t heldSignal = 0;
void (*signalBeforeEnd)() = nullptr;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

void endBySignal(int signo) {
  if (signo != SIGXFSZ && midLine && heldSignal == 0) {
    heldSignal = signo;
    return;
  }
  if (signalBeforeEnd) signalBeforeEnd();
  // Blocked while this runs, the signal ends the process, as it would have
  // from the start, as soon as this returns.
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

void endSignalsAtLineEnds(void (*beforeEnd)()) {
  signalBeforeEnd = beforeEnd;
  struct sigaction action = {};
  action.sa_handler = endBySignal;
  // A held signal returns to the write it came in, which goes on.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : kEndingSignals) sigaddset(&action.sa_mask, signo);
  for (int signo : kEndingSignals) {
    // An ignored signal, as SIGHUP under nohup, is meant to change nothing.
    struct sigaction old;
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signo, &action, nullptr);
  }
}

void Writer::writeOut(bool endsLine) {
  // The buffer cut where each pending block goes, and the blocks.
  iovec parts[2 * kMostPending + 1];
  int count = 0;
  size_t from = 0;
  for (size_t i = 0; i < pendingCount_; i++) {
    const Pending& block = pending_[i];
    parts[count++] = {buffer_.get() + from, block.at - from};
    parts[count++] = {const_cast<char*>(block.bytes.data()),
                      block.bytes.size()};
    from = block.at;
  }
  parts[count++] = {buffer_.get() + from, used_ - from};
  writeParts(parts, count);
  used_ = whole_ = 0;
  pendingCount_ = 0;
  // A piece of a line longer than the buffer: the rest follows it at once.
  outAtLineEnd_ = !endsLine;
  if (endsLine) wroteWholeLines();
}

void Writer::wroteWholeLines() {
  if (kind_ != Kind::kTrace) return;
  midLine = 0;
  if (const int signo = heldSignal) raise(signo);
}

void Writer::writeParts(iovec* part, int count) {
  const bool trace = kind_ == Kind::kTrace;
  if (trace) midLine = 1;
  while (count > 0) {
    if (part->iov_len == 0) {
      part++, count--;
      continue;
    }
    ssize_t n = writev(fd_, part, std::min(count, IOV_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Standard output was left non-blocking by whoever opened it.
        pollfd ready = {fd_, POLLOUT, 0};
        poll(&ready, 1, -1);
        continue;
      }
      if (!trace) break;
      const int reason = errno;  // before anything else is written
      if (beforeWriteError) beforeWriteError();
      // Put together without memory, which may be what ran out.
      const char* text = std::strerror(reason);
      iovec message[] = {{const_cast<char*>("hyphae: write error: "), 21},
                         {const_cast<char*>(text), std::strlen(text)},
                         {const_cast<char*>("\n"), 1}};
      if (::writev(STDERR_FILENO, message, 3) < 0) {
        // Nothing more can be reported.
      }
      _exit(1);
    }
    for (size_t left = n; left > 0;) {
      size_t taken = std::min(left, part->iov_len);
      part->iov_base = static_cast<char*>(part->iov_base) + taken;
      part->iov_len -= taken;
      left -= taken;
      if (part->iov_len == 0) part++, count--;
    }
  }
}
