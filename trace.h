#ifndef HYPHAE_TRACE_H_
#define HYPHAE_TRACE_H_

// The trace: lines of operands in their text forms, written through one
// buffered writer.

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
    if (bytes.size() < kDirect && buffer_.size() + bytes.size() <= kCapacity) {
      buffer_.append(bytes);
    } else {
      writeSlow(bytes);
    }
  }
  void write(char c) {
    if (buffer_.size() >= kCapacity) flush();
    buffer_ += c;
  }
  // Formats straight into the buffer: `format` appends to the string it is
  // given, which saves building a text only to copy it.
  template <class Format>
  void append(Format format) {
    format(buffer_);
    if (fd_ >= 0 && buffer_.size() >= kCapacity) flush();
  }
  void flush();

  // Everything written so far, when there is no descriptor.
  const std::string& kept() const { return buffer_; }

 private:
  static constexpr size_t kCapacity = 256 * 1024;
  // A block this large goes out from where it is, not through the buffer.
  static constexpr size_t kDirect = 32 * 1024;

  void writeSlow(std::string_view bytes);
  // Writes the buffer, then `more`, in as few system calls as they take.
  void writeAll(std::string_view more = {});

  int fd_;
  Kind kind_;
  std::string buffer_;
};

// Called, when set, just before the line that a failed write of the trace
// ends the process with, so that whatever is drawn on the terminal can be
// erased from under it.
extern void (*beforeWriteError)();

// One trace line: the operands in their text forms, separated by single
// spaces, ended by a line feed.
inline void writeOperand(Writer& out, std::string_view text) {
  out.write(text);
}
inline void writeOperand(Writer& out, const char* text) {
  out.write(text);
}
inline void writeOperand(Writer& out, bool value) {
  out.write(value ? "true" : "false");
}
void writeOperand(Writer& out, const std::vector<std::string_view>& list);

template <class First, class... Rest>
void trace(Writer& out, const First& first, const Rest&... rest) {
  writeOperand(out, first);
  ((out.write(' '), writeOperand(out, rest)), ...);
  out.write('\n');
}

#endif  // HYPHAE_TRACE_H_
