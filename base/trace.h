#ifndef HYPHAE_TRACE_H_
#define HYPHAE_TRACE_H_

// The trace: lines of operands in their text forms, written through one
// buffered writer.

#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Buffered output to a file descriptor, written with write(2). A failed write
// of the trace ends the process with status 1 after one line on standard
// error; a failed write of messages is dropped, there being nowhere left to
// say so. A closed pipe ends the process by SIGPIPE as usual. With no
// descriptor (fd < 0) everything is kept in memory, for tests.
//
// A line is what ends with write('\n') or endLine(). The trace goes out in
// whole lines: every write of it ends where a line does, except that a line
// longer than the buffer goes out in consecutive pieces, which nothing else
// of the process writes between. So a reader of standard output and
// standard error together never finds a message inside a line, and a scan
// ended by a signal leaves whole lines (see endSignalsAtLineEnds()).
class Writer {
 public:
  enum class Kind { kTrace, kMessages };
  // The buffer's size, which a line must pass to go out in pieces.
  static constexpr size_t kCapacity = 256 * 1024;

  explicit Writer(int fd, Kind kind = Kind::kTrace);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void write(std::string_view bytes) {
    if (bytes.size() <= capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      writeSlow(bytes, false);
    }
  }
  // The same for bytes that stay as they are until their line is ended: a
  // block of kDirect bytes or more then goes out from where it is, with the
  // rest of its line.
  void writeLasting(std::string_view bytes) {
    if (bytes.size() <= capacity_ - used_ && bytes.size() < kDirect) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      writeSlow(bytes, true);
    }
  }
  void write(char c) {
    if (used_ == capacity_) makeRoomForOne();
    buffer_[used_++] = c;
    if (c == '\n') endLine();
  }
  // Marks the end of a line whose line feed is written already.
  void endLine() {
    whole_ = used_;
    if (outAtLineEnd_) writeOut(true);
  }
  // Formats straight into the buffer, which saves building a text only to
  // copy it: `format` is given room for `most` bytes and returns the end of
  // what it wrote there. False, with nothing written, where the line so far
  // and `most` bytes do not fit in the buffer together: the text is then to
  // be written in pieces, which takes no more memory than the buffer.
  template <class Format>
  [[nodiscard]] bool writeFormatted(size_t most, Format format) {
    if (most > capacity_ - used_ && !makeRoomInLine(most)) return false;
    used_ = format(buffer_.get() + used_) - buffer_.get();
    return true;
  }
  // Writes out everything written so far.
  void flush();
  // Writes out the lines written whole so far, and keeps the rest: for a
  // process about to end.
  void flushWholeLines();

  // Everything written so far, when there is no descriptor.
  std::string_view kept() const { return {buffer_.get(), used_}; }

 private:
  // A block this large goes out from where it is, not through the buffer,
  // as the lists the trace repeats mostly do: copied, they cost 7% more
  // instructions on nested-3000 and 6 times as many on wide-2000
  // (callgrind).
  static constexpr size_t kDirect = 32 * 1024;
  // Such blocks in one line at most; any more are copied.
  static constexpr size_t kMostPending = 4;

  // A block that goes out after the buffer's first `at` bytes.
  struct Pending {
    size_t at;
    std::string_view bytes;
  };

  void writeSlow(std::string_view bytes, bool lasting);
  void makeRoomForOne();
  // Leaves room for `size` more bytes in the line being written, where it
  // can: writes out the whole lines before it, or, with no descriptor,
  // grows the buffer. Whether there is that room now.
  bool makeRoomInLine(size_t size);
  // Writes out the whole lines and moves the rest of the buffer to its
  // start.
  void writeWholeLines();
  // Writes out the buffer and the pending blocks, in as few system calls as
  // they take; `endsLine` when they end where a line does.
  void writeOut(bool endsLine);
  void writeParts(iovec* part, int count);
  // After a write that ends where a line does.
  void wroteWholeLines();

  int fd_;
  Kind kind_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t whole_ = 0;  // bytes of the buffer that end a line
  Pending pending_[kMostPending];
  size_t pendingCount_ = 0;
  // The line holds pending blocks or has gone out in part: it goes out as
  // soon as it ends.
  bool outAtLineEnd_ = false;
};

// From now on SIGINT, SIGTERM, SIGHUP and SIGXFSZ end the process as they
// would have without this, except that SIGINT, SIGTERM or SIGHUP coming
// while the trace is part way through a line (a write of it under way, or
// a line longer than the buffer between its pieces) ends it only once that
// line is written whole; another of them while it waits ends it at once.
// SIGXFSZ comes from the write itself, which cannot go on. Signals that were
// ignored stay ignored. `beforeEnd`, when given, is called just before a signal
// ends the process, in its handler: it must be async-signal-safe.
void endSignalsAtLineEnds(void (*beforeEnd)() = nullptr);

// Called, when set, just before the line that a failed write of the trace
// ends the process with, so that whatever is drawn on the terminal can be
// erased from under it.
extern void (*beforeWriteError)();

// Operands whose text is at hand, so that a line of only such operands is
// put down at once, with one check of the room left: 4% of instructions on
// nested-3000 (callgrind).
inline std::string_view plainText(std::string_view text) {
  return text;
}
template <size_t N>
std::string_view plainText(const char (&text)[N]) {
  return {text, N - 1};
}
inline std::string_view plainText(bool value) {
  return value ? "true" : "false";
}
template <class T>
concept PlainOperand = requires(const T& operand) {
  plainText(operand);
};
// An operand's text, which stays as it is until its trace line is ended.
template <PlainOperand T>
void writeOperand(Writer& out, const T& operand) {
  out.writeLasting(plainText(operand));
}

void writeOperand(Writer& out, const std::vector<std::string_view>& list);

// One trace line: the operands in their text forms, separated by single
// spaces, ended by a line feed.
template <class First, class... Rest>
void trace(Writer& out, const First& first, const Rest&... rest) {
  if constexpr (PlainOperand<First> && (PlainOperand<Rest> && ...)) {
    // The spaces and the line feed, and the texts.
    const size_t size = sizeof...(Rest) + 1 + plainText(first).size() +
                        (plainText(rest).size() + ... + 0);
    const bool written = out.writeFormatted(size, [&](char* at) {
      // Each text goes down with a copy of its own, whose length the
      // compiler knows for a literal.
      auto put = [&](const auto& operand) {
        const std::string_view text = plainText(operand);
        std::memcpy(at, text.data(), text.size());
        at += text.size();
      };
      put(first);
      ((*at++ = ' ', put(rest)), ...);
      *at++ = '\n';
      return at;
    });
    if (written) {
      out.endLine();
      return;
    }
  }
  writeOperand(out, first);
  ((out.write(' '), writeOperand(out, rest)), ...);
  out.write('\n');
}

#endif  // HYPHAE_TRACE_H_
