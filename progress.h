#ifndef HYPHAE_PROGRESS_H_
#define HYPHAE_PROGRESS_H_

// What a person watching a long scan on a terminal sees on standard error: a
// line of progress redrawn in place while the scan runs, and a summary line
// when it is over. Neither is ever written where a script could read it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "walk.h"

// Whether the progress and summary lines are wanted: `errFd` is a terminal
// and `outFd` a regular file or /dev/null. The trace on a terminal or in a
// pipe or socket is being read by someone or something, and is left alone.
bool wantsProgress(int outFd, int errFd);

// 1234567 as "1,234,567".
std::string withThousands(uint64_t n);

// "hyphae: 41,200 pages, 163,000 directories, 2 not listable, 3.1 s"
std::string progressLine(const ScanCounts& counts, size_t unlisted,
                         std::chrono::milliseconds elapsed);

// "hyphae: 100,000 pages (300,000 revisions) in 8.9 s; 2 documents not
// read, 0 directories not listable"
std::string summaryLine(const ScanCounts& counts, size_t unlisted,
                        std::chrono::milliseconds elapsed);

// Draws the progress line on the terminal `fd`, at most every kRedraw and
// only once the scan has run kDelay, each time in one write, and erases it
// around every message and at the end. The clock is read where the walk
// calls progressed(), which it does every few hundred entries, and at the
// start and end. A write that fails stops all drawing: the scan goes on
// as if nothing had been drawn.
class ProgressDisplay : public ScanObserver {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kRedraw{250};

  explicit ProgressDisplay(int fd, Clock now = std::chrono::steady_clock::now);

  void progressed(const ScanCounts& counts, size_t unlisted) override;
  void beforeMessage() override;
  void afterMessage(const ScanCounts& counts, size_t unlisted) override;
  // Erases the progress line and writes the summary line, once.
  void finish(const ScanCounts& counts, size_t unlisted);

 private:
  void draw(const ScanCounts& counts, size_t unlisted);
  // What blanks the line now drawn, the cursor left at its start.
  std::string blanking() const;
  void erase();
  void put(const std::string& bytes);
  bool inForeground() const;

  int fd_;
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
  std::chrono::milliseconds elapsed_{0};  // at the last reading of the clock
  size_t width_ = 0;      // the terminal's columns, 0 when it does not say
  size_t drawn_ = 0;      // the columns of the line now on the terminal
  bool showing_ = false;  // past kDelay: drawn again after each message
  bool failed_ = false;
  bool finished_ = false;
};

#endif  // HYPHAE_PROGRESS_H_
