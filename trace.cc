#include "trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void (*beforeWriteError)() = nullptr;

void writeOperand(Writer& out, const std::vector<std::string_view>& list) {
  out.write('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out.write(' ');
    out.write(list[i]);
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
  if (fd_ < 0 || used_ == 0) return;
  writeAll();
}

void Writer::makeRoom(size_t size) {
  if (fd_ >= 0) {
    writeAll();
    if (size <= capacity_) return;
  }
  size_t capacity = capacity_;
  while (capacity - used_ < size) capacity *= 2;
  std::unique_ptr<char[]> grown(new char[capacity]);
  std::memcpy(grown.get(), buffer_.get(), used_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

void Writer::writeSlow(std::string_view bytes) {
  if (fd_ >= 0 && bytes.size() >= kDirect) {
    writeAll(bytes);
    return;
  }
  makeRoom(bytes.size());
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void Writer::writeAll(std::string_view more) {
  iovec parts[2] = {{buffer_.get(), used_},
                    {const_cast<char*>(more.data()), more.size()}};
  iovec* part = parts;
  int count = 2;
  while (count > 0) {
    if (part->iov_len == 0) {
      part++, count--;
      continue;
    }
    ssize_t n = writev(fd_, part, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Standard output was left non-blocking by whoever opened it.
        pollfd ready = {fd_, POLLOUT, 0};
        poll(&ready, 1, -1);
        continue;
      }
      if (kind_ == Kind::kMessages) break;
      const int reason = errno;  // before anything else is written
      if (beforeWriteError) beforeWriteError();
      std::string message =
          "hyphae: write error: " + std::string(std::strerror(reason)) + "\n";
      if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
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
  used_ = 0;
}
