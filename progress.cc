#include "progress.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/trace.h"
#include "base/utf8.h"

bool wantsProgress(int outFd, int errFd) {
  if (!isatty(errFd)) return false;
  struct stat out;
  if (fstat(outFd, &out) != 0) return false;
  if (S_ISREG(out.st_mode)) return true;
  struct stat null;
  return S_ISCHR(out.st_mode) && stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev;
}

namespace {

// Whether the well-formed sequence of `length` bytes at `p` is a control
// that a terminal acts on: C1 (U+0080-U+009F), or one that reorders the
// text after it (U+202A-U+202E, U+2066-U+2069).
bool isControl(const unsigned char* p, size_t length) {
  if (length == 2) return p[0] == 0xC2 && p[1] <= 0x9F;
  if (length != 3 || p[0] != 0xE2) return false;
  return (p[1] == 0x80 && p[2] >= 0xAA && p[2] <= 0xAE) ||
         (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9);
}

}  // namespace

std::string terminalSafe(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  std::string shown;
  shown.reserve(name.size());
  auto escape = [&](size_t at, size_t count) {
    for (size_t i = at; i < at + count; i++) {
      shown += "\\x";
      shown += kHex[p[i] >> 4];
      shown += kHex[p[i] & 0xF];
    }
  };
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = p[i];
    if (c == '\\') {
      shown += "\\\\";
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      escape(i++, 1);
    } else if (c < 0x80) {
      shown += static_cast<char>(c);
      i++;
    } else if (const size_t length = utf8SequenceLength(p + i, name.size() - i);
               length == 0) {
      escape(i++, 1);
    } else {
      if (isControl(p + i, length)) {
        escape(i, length);
      } else {
        shown.append(name.data() + i, length);
      }
      i += length;
    }
  }
  return shown;
}

std::string withThousands(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

namespace {

// "1 page", "2 pages".
std::string counted(uint64_t n, const char* one, const char* many) {
  return withThousands(n) + ' ' + (n == 1 ? one : many);
}

// Tenths of a second, rounded down: "0.4 s", "12.0 s".
std::string seconds(std::chrono::milliseconds elapsed) {
  const uint64_t tenths = elapsed.count() < 0 ? 0 : elapsed.count() / 100;
  return withThousands(tenths / 10) + '.' + char('0' + tenths % 10) + " s";
}

}  // namespace

std::string progressLine(const ScanCounts& counts, size_t unlisted,
                         std::chrono::milliseconds elapsed) {
  return "hyphae: " + counted(counts.hyphae, "page", "pages") + ", " +
         counted(counts.directories, "directory", "directories") + ", " +
         withThousands(unlisted) + " not listable, " + seconds(elapsed);
}

std::string summaryLine(const ScanCounts& counts, size_t unlisted,
                        std::chrono::milliseconds elapsed) {
  return "hyphae: " + counted(counts.hyphae, "page", "pages") + " (" +
         counted(counts.revisions, "revision", "revisions") + ") in " +
         seconds(elapsed) + "; " +
         counted(counts.documentErrors, "document", "documents") +
         " not read, " + counted(unlisted, "directory", "directories") +
         " not listable";
}

namespace {

// Everything below that a signal handler calls is made of system calls
// alone, which are safe there.

// The columns a line may take on the terminal `fd` without wrapping: one
// less than its width, for terminals that wrap once the last column is
// written. SIZE_MAX when the terminal does not say.
size_t fitColumns(int fd) {
  winsize size = {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return SIZE_MAX;
  return size.ws_col - 1u;
}

bool inForegroundOf(int fd) {
  // A background job would write over whatever the terminal's foreground
  // shows, or be stopped for writing at all. Where the terminal is not the
  // process's own, which group it serves cannot be told.
  const pid_t foreground = tcgetpgrp(fd);
  return foreground < 0 || foreground == getpgrp();
}

struct Written {
  size_t bytes = 0;
  bool failed = false;
};

// Writes the `size` bytes at `data` to `fd`. Each write is made only once
// poll says `fd` can take more, so that a terminal that does not drain
// holds the caller `waitMs` at most (negative: without a bound), even
// where its descriptor blocks; where it is non-blocking, a write cut short
// goes on from where it stopped.
Written writeWaiting(int fd, const char* data, size_t size, int waitMs) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  Written done;
  while (done.bytes < size) {
    int left = -1;
    if (waitMs >= 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long spent = (now.tv_sec - start.tv_sec) * 1000 +
                         (now.tv_nsec - start.tv_nsec) / 1000000;
      left = spent >= waitMs ? 0 : static_cast<int>(waitMs - spent);
    }
    pollfd ready = {fd, POLLOUT, 0};
    const int n = poll(&ready, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      done.failed = true;
      return done;
    }
    if (n == 0) return done;  // not taken in time
    const ssize_t wrote = write(fd, data + done.bytes, size - done.bytes);
    if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (wrote < 0) {
      done.failed = true;
      return done;
    }
    done.bytes += wrote;
  }
  return done;
}

// What a signal's erase needs to know: the terminal, the columns of its row
// that the progress line may cover, and how long to wait for it.
volatile sig_atomic_t signalFd = -1;
volatile sig_atomic_t signalColumns = 0;
volatile sig_atomic_t signalWaitMs = 0;

constexpr size_t kMostColumns = 512;  // more than any progress line holds

// What blanks `columns` columns of the row (at most kMostColumns), the
// cursor left at its start, put down at `bytes`; how many bytes that is.
// It takes no memory: the erase before the message of a scan that ran out
// of it is made so.
size_t blanking(char (&bytes)[kMostColumns + 2], size_t columns) {
  columns = std::min(columns, kMostColumns);
  bytes[0] = '\r';
  std::memset(bytes + 1, ' ', columns);
  bytes[columns + 1] = '\r';
  return columns + 2;
}

// Erases the line drawn, if any, just before a signal ends the process.
void eraseForSignal() {
  const int fd = signalFd;
  if (fd >= 0 && signalColumns > 0 && inForegroundOf(fd)) {
    char bytes[kMostColumns + 2];
    const size_t size = blanking(
        bytes, std::min(static_cast<size_t>(signalColumns), fitColumns(fd)));
    writeWaiting(fd, bytes, size, signalWaitMs);
  }
  signalColumns = 0;
}

}  // namespace

ProgressDisplay::ProgressDisplay(int fd, Clock now,
                                 std::chrono::milliseconds wait)
    : fd_(fd), now_(now), wait_(wait), start_(now()), lastDrawn_(start_) {}

ProgressDisplay::~ProgressDisplay() {
  if (catching_) {
    signalFd = -1;
    signalColumns = 0;
  }
}

void ProgressDisplay::eraseOnSignals() {
  catching_ = true;
  signalWaitMs = static_cast<sig_atomic_t>(wait_.count());
  signalColumns = static_cast<sig_atomic_t>(drawn_);
  signalFd = fd_;
  endSignalsAtLineEnds(eraseForSignal);
}

void ProgressDisplay::progressed(const ScanCounts& counts, size_t unlisted) {
  if (failed_ || stalled_ || finished_) return;
  const auto now = now_();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  if (elapsed < kDelay) return;
  if (everDrawn_ && now - lastDrawn_ < kRedraw) return;
  everDrawn_ = true;
  lastDrawn_ = now;
  draw(counts, unlisted, elapsed);
}

void ProgressDisplay::beforeMessage() {
  // The progress comes back at the next timed redraw: a burst of messages
  // draws nothing between them.
  erase();
}

void ProgressDisplay::finish(const ScanCounts& counts, size_t unlisted) {
  if (finished_) return;
  finished_ = true;
  if (failed_ || !inForeground()) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_);
  // Over the progress line, in the same write.
  char bytes[kMostColumns + 2];
  const std::string_view blank(
      bytes,
      drawn_ == 0 ? 0 : blanking(bytes, std::min(drawn_, fitColumns(fd_))));
  const size_t written =
      put(std::string(blank) + summaryLine(counts, unlisted, elapsed) + '\n',
          wait_);
  if (failed_ || written >= blank.size()) record(0);
}

bool ProgressDisplay::inForeground() {
  if (inForegroundOf(fd_)) return true;
  // The rows are another job's now: whatever was drawn is theirs to keep.
  record(0);
  return false;
}

void ProgressDisplay::draw(const ScanCounts& counts, size_t unlisted,
                           std::chrono::milliseconds elapsed) {
  if (!inForeground()) return;
  std::string line = progressLine(counts, unlisted, elapsed);
  // All ASCII: a byte a column. Counts and time only grow, so each line
  // covers the one before it, within the width of now.
  line.resize(std::min(line.size(), fitColumns(fd_)));
  if (line.empty()) return;  // nothing fits
  const std::string bytes = '\r' + line;
  const size_t before = drawn_;
  // A signal while it is being written erases as much as it may cover.
  record(std::max(before, line.size()));
  const size_t written = put(bytes, wait_);
  if (failed_) {
    record(0);
  } else if (written == bytes.size()) {
    record(line.size());
  } else {
    // The terminal did not take the line in time. What reached it is
    // known, and blanked with the rest when the line is next erased.
    stalled_ = true;
    record(std::max(before, written > 1 ? written - 1 : 0));
  }
}

void ProgressDisplay::erase() {
  if (drawn_ == 0 || failed_ || !inForeground()) return;
  const size_t cover = std::min(drawn_, fitColumns(fd_));
  char blank[kMostColumns + 2];
  const std::string_view bytes =
      cover == 0 ? std::string_view("\r")
                 : std::string_view(blank, blanking(blank, cover));
  // The message waits for the terminal however long it takes; so does
  // its erase, or the message would land on the line.
  const size_t written = put(bytes, std::chrono::milliseconds(-1));
  if (failed_ || written == bytes.size()) record(0);
}

size_t ProgressDisplay::put(std::string_view bytes,
                            std::chrono::milliseconds wait) {
  const Written done = writeWaiting(fd_, bytes.data(), bytes.size(),
                                    static_cast<int>(wait.count()));
  if (done.failed) failed_ = true;
  return done.bytes;
}

void ProgressDisplay::record(size_t columns) {
  drawn_ = columns;
  if (catching_) signalColumns = static_cast<sig_atomic_t>(columns);
}
