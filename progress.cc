#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

bool wantsProgress(int outFd, int errFd) {
  if (!isatty(errFd)) return false;
  struct stat out;
  if (fstat(outFd, &out) != 0) return false;
  if (S_ISREG(out.st_mode)) return true;
  struct stat null;
  return S_ISCHR(out.st_mode) && stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev;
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
  return "hyphae: " + counted(counts.pages, "page", "pages") + ", " +
         counted(counts.directories, "directory", "directories") + ", " +
         withThousands(unlisted) + " not listable, " + seconds(elapsed);
}

std::string summaryLine(const ScanCounts& counts, size_t unlisted,
                        std::chrono::milliseconds elapsed) {
  return "hyphae: " + counted(counts.pages, "page", "pages") + " (" +
         counted(counts.revisions, "revision", "revisions") + ") in " +
         seconds(elapsed) + "; " +
         counted(counts.documentErrors, "document", "documents") +
         " not read, " + counted(unlisted, "directory", "directories") +
         " not listable";
}

ProgressDisplay::ProgressDisplay(int fd, Clock now)
    : fd_(fd), now_(now), start_(now()), lastDrawn_(start_) {
  winsize size = {};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0) width_ = size.ws_col;
}

void ProgressDisplay::progressed(const ScanCounts& counts, size_t unlisted) {
  if (failed_ || finished_) return;
  const auto now = now_();
  elapsed_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  if (elapsed_ < kDelay) return;
  if (showing_ && now - lastDrawn_ < kRedraw) return;
  showing_ = true;
  lastDrawn_ = now;
  draw(counts, unlisted);
}

void ProgressDisplay::beforeMessage() {
  erase();
}

void ProgressDisplay::afterMessage(const ScanCounts& counts, size_t unlisted) {
  // Drawn with the time last read: the clock is for progressed() alone.
  if (showing_ && !failed_ && !finished_) draw(counts, unlisted);
}

void ProgressDisplay::finish(const ScanCounts& counts, size_t unlisted) {
  if (finished_) return;
  finished_ = true;
  if (failed_ || !inForeground()) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_);
  // Over the progress line, in the same write.
  std::string bytes = blanking();
  drawn_ = 0;
  put(bytes + summaryLine(counts, unlisted, elapsed) + '\n');
}

bool ProgressDisplay::inForeground() const {
  // A background job would write over whatever the terminal's foreground
  // shows, or be stopped for writing at all. Where the terminal is not the
  // process's own, which group it serves cannot be told.
  const pid_t foreground = tcgetpgrp(fd_);
  return foreground < 0 || foreground == getpgrp();
}

void ProgressDisplay::draw(const ScanCounts& counts, size_t unlisted) {
  if (!inForeground()) return;
  // Counts and time only grow, so each line covers the one before it.
  std::string line = '\r' + progressLine(counts, unlisted, elapsed_);
  // A line that wrapped could not be drawn over from its start.
  if (width_ > 1 && line.size() > width_) line.resize(width_);
  drawn_ = line.size() - 1;
  put(line);
}

std::string ProgressDisplay::blanking() const {
  if (drawn_ == 0) return {};
  return '\r' + std::string(drawn_, ' ') + '\r';
}

void ProgressDisplay::erase() {
  if (drawn_ == 0 || failed_) return;
  put(blanking());
  drawn_ = 0;
}

void ProgressDisplay::put(const std::string& bytes) {
  // One write: a terminal takes a line this short whole, and a line drawn
  // in pieces could be split by a message.
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) failed_ = true;
}
