#ifndef HYPHAE_PROGRESS_H_
#define HYPHAE_PROGRESS_H_

// What a person watching a long scan on a terminal sees on standard error: a
// line of progress redrawn in place while the scan runs, and a summary line
// when it is over. Neither is ever written where a script could read it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "walk.h"

// Whether the progress and summary lines are wanted: `errFd` is a terminal
// and `outFd` a regular file or /dev/null. The trace on a terminal or in a
// pipe or socket is being read by someone or something, and is left alone.
bool wantsProgress(int outFd, int errFd);

// `name` as it is safe to show on a terminal: every byte that could drive
// it (the C0 controls, DEL, the C1 controls and the bidirectional controls
// as UTF-8, and every byte not part of well-formed UTF-8) as \xHH, and a
// backslash as \\, so that what is shown tells the name's bytes apart.
std::string terminalSafe(std::string_view name);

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
// before every message and at the end. The clock is read where the walk
// calls progressed(), which it does every few hundred entries, and at the
// start and end; only progressed() draws, so messages in a burst cost one
// erase each and no redraw.
//
// Nothing is written while the process is not in the terminal's foreground
// process group, and no line is longer than the terminal's width, read
// again for every line. A write waits for the terminal to take it, at most
// `wait`: a line the terminal does not take in that time stops the drawing
// for the rest of the scan, and one that fails stops everything. The erase
// before a message waits as long as the message itself will.
class ProgressDisplay : public ScanObserver {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kRedraw{250};
  static constexpr std::chrono::milliseconds kWait{2000};

  explicit ProgressDisplay(int fd, Clock now = std::chrono::steady_clock::now,
                           std::chrono::milliseconds wait = kWait);
  ~ProgressDisplay() override;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void progressed(const ScanCounts& counts, size_t unlisted) override;
  void beforeMessage() override;
  // Erases the progress line and writes the summary line, once.
  void finish(const ScanCounts& counts, size_t unlisted);

  // From now on SIGINT, SIGTERM, SIGHUP and SIGXFSZ erase the line drawn,
  // if any, and then end the process as endSignalsAtLineEnds() (trace.h)
  // has them do. Signals that were ignored stay ignored. For one display at
  // a time.
  void eraseOnSignals();

 private:
  void draw(const ScanCounts& counts, size_t unlisted,
            std::chrono::milliseconds elapsed);
  void erase();
  // Writes `bytes` whole, waiting at most `wait` (negative: for as long as
  // it takes); how many of them went out.
  size_t put(std::string_view bytes, std::chrono::milliseconds wait);
  // Sets what is drawn, where a signal's erase finds it too.
  void record(size_t columns);
  bool inForeground();

  int fd_;
  Clock now_;
  std::chrono::milliseconds wait_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
  size_t drawn_ = 0;  // the columns of the row that the line may cover
  bool everDrawn_ = false;
  bool stalled_ = false;  // a line was not taken in time: drawing stopped
  bool failed_ = false;   // a write failed: nothing more is written
  bool finished_ = false;
  bool catching_ = false;  // the signals' erase follows this display
};

#endif  // HYPHAE_PROGRESS_H_
