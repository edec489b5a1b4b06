#ifndef HYPHAE_FUZZ_CHECK_H_
#define HYPHAE_FUZZ_CHECK_H_

// What the fuzz targets share: a check that stops the run with a message
// when an invariant breaks, and an independent UTF-8 validator and repairer
// to hold the library's results against.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Stops with the failed condition, where it is and the values that broke it.
// libFuzzer takes the abort as a crash and keeps the input.
[[noreturn]] inline void checkFailed(const char* what, const char* file,
                                     int line, std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()),
                 detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

#define CHECK(condition)                                               \
  do {                                                                 \
    if (!(condition)) checkFailed(#condition, __FILE__, __LINE__, ""); \
  } while (0)

#define CHECK_MSG(condition, detail)                                       \
  do {                                                                     \
    if (!(condition)) checkFailed(#condition, __FILE__, __LINE__, detail); \
  } while (0)

namespace fuzzcheck {

// Bytes shown with C escapes, for messages.
inline std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += '"';
  return out;
}

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
// Decodes the code point first and then checks its range, which is not how
// the library does it.
inline size_t wellFormedLength(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; i++) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length]) return 0;  // overlong
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  if (code > 0x10FFFF) return 0;
  return length;
}

inline bool isValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t length = wellFormedLength(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

// Every byte that is not part of a well-formed sequence becomes U+FFFD.
inline std::string repairedUtf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    size_t length = wellFormedLength(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace fuzzcheck

#endif  // HYPHAE_FUZZ_CHECK_H_
