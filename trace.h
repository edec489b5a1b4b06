#ifndef HYPHAE_TRACE_H_
#define HYPHAE_TRACE_H_

// The trace: lines of operands in their text forms, written through one
// buffered writer.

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
class Writer {
 public:
  enum class Kind { kTrace, kMessages };
  explicit Writer(int fd, Kind kind = Kind::kTrace);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void write(std::string_view bytes) {
    if (bytes.size() <= capacity_ - used_ && bytes.size() < kDirect) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      writeSlow(bytes);
    }
  }
  void write(char c) {
    if (used_ == capacity_) makeRoom(1);
    buffer_[used_++] = c;
  }
  // Formats straight into the buffer, which saves building a text only to
  // copy it: `format` is given room for `most` bytes and returns the end of
  // what it wrote there.
  template <class Format>
  void writeFormatted(size_t most, Format format) {
    if (most > capacity_ - used_) makeRoom(most);
    used_ = format(buffer_.get() + used_) - buffer_.get();
  }
  void flush();

  // Everything written so far, when there is no descriptor.
  std::string_view kept() const { return {buffer_.get(), used_}; }

 private:
  static constexpr size_t kCapacity = 256 * 1024;
  // A block this large goes out from where it is, not through the buffer,
  // as the lists the trace repeats mostly do: copied, they cost 7% more
  // instructions on nested-3000 and 6 times as many on wide-2000
  // (callgrind).
  static constexpr size_t kDirect = 32 * 1024;

  void writeSlow(std::string_view bytes);
  // Leaves room for `size` more bytes: writes the buffer out, or, with no
  // descriptor, grows it.
  void makeRoom(size_t size);
  // Writes the buffer, then `more`, in as few system calls as they take.
  void writeAll(std::string_view more = {});

  int fd_;
  Kind kind_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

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
template <PlainOperand T>
void writeOperand(Writer& out, const T& operand) {
  out.write(plainText(operand));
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
    out.writeFormatted(size, [&](char* at) {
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
  } else {
    writeOperand(out, first);
    ((out.write(' '), writeOperand(out, rest)), ...);
    out.write('\n');
  }
}

#endif  // HYPHAE_TRACE_H_
