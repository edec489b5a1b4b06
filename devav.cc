#include "devav.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <variant>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The metadata reader is written by hand. The JSON libraries packaged for
// this system each break a rule these documents need: some accept a
// byte-order mark or stop at a NUL byte, some recurse and overflow the stack
// on deeply nested values, none replaces invalid UTF-8 with U+FFFD, all reject
// lone surrogate escapes, and some reject a huge exponent even in a member
// that is only skipped. This one works on (pointer, length), decodes straight
// onto the records through their key tables and skips unknown values with an
// iterative, validating scan whose nesting lives on the heap.

using namespace std::literals;

namespace {

// Length of the well-formed UTF-8 sequence starting at p, or 0 when the byte
// at p does not start one within the n bytes available.
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  unsigned lead = p[0];
  if (lead < 0x80) return 1;
  unsigned low = 0x80, high = 0xBF;
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

void appendCodePoint(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that stand for themselves inside a string: printable ASCII other
// than the quote and the backslash.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; c++) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// JSON's white space: nothing else, not even a form feed.
constexpr auto kSpaceByte = [] {
  std::array<bool, 256> space{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) space[c] = true;
  return space;
}();

// The first byte from `p` on that does not stand for itself in a string,
// or `end`. Where the processor has SSE2, sixteen bytes are looked at at
// once: a signed compare below 0x20 finds the control characters and the
// bytes beyond ASCII together. The last few bytes before `end` are looked
// at as the last sixteen of the document, which begins at `begin`, when it
// has as many. 5% of instructions on nested-3000 (callgrind).
[[gnu::always_inline]] inline const char* skipPlain(const char* p,
                                                    const char* end,
                                                    const char* begin) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  auto specialBytes = [&](const char* at) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote),
                                  _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_cmplt_epi8(chunk, space));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
  };
  while (end - p >= 16) {
    if (const unsigned mask = specialBytes(p)) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p < end && end - begin >= 16) {
    // Only the bytes from `p` on count.
    const unsigned mask = specialBytes(end - 16) >> (16 - (end - p));
    return mask ? p + __builtin_ctz(mask) : end;
  }
#else
  (void)begin;
#endif
  while (p < end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) joined.append(part);
  return joined;
}

// Reads a signed decimal integer made of an optional '-' and digits only.
bool parseInt64(std::string_view text, int64_t& out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit = c - '0';
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out =
      negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// A hypha's "Revisions": its elements are checked as revisions, but kept
// nowhere, since no text form shows them; kept, ten million empty objects
// in a document of 29 MB would take gigabytes.
struct CheckedRevisions {};

template <class Record>
using Member =
    std::variant<std::string Record::*, int64_t Record::*, bool Record::*,
                 std::vector<std::string> Record::*, CheckedRevisions>;

bool isEmpty(const std::string& value) {
  return value.empty();
}
bool isEmpty(int64_t value) {
  return value == 0;
}
bool isEmpty(bool value) {
  return !value;
}
template <class T>
bool isEmpty(const std::vector<T>& value) {
  return value.empty();
}
void makeEmpty(std::string& value) {
  value.clear();
}
void makeEmpty(int64_t& value) {
  value = 0;
}
void makeEmpty(bool& value) {
  value = false;
}
template <class T>
void makeEmpty(std::vector<T>& value) {
  value.clear();
}

template <class Record>
struct Field {
  std::string_view key;
  Member<Record> member;
};

constexpr Field<Devav> kDevavFields[] = {
    {"Path", &Devav::Path},
    {"createdAt", &Devav::CreationTime},
    {"name", &Devav::Name},
    {"deleted", &Devav::Deleted},
    {"ParentName", &Devav::ParentName},
    {"ChildrenNames", &Devav::ChildrenNames},
    {"Revisions", CheckedRevisions{}},
};

constexpr Field<Revision> kRevisionFields[] = {
    {"Id", &Revision::Id},
    {"name", &Revision::Name},
    {"TextPath", &Revision::TextPath},
    {"markup", &Revision::Markup},
    {"BinaryPath", &Revision::BinaryPath},
    {"mimeType", &Revision::MimeType},
    {"createdAt", &Revision::RevisionTime},
    {"tags", &Revision::Tags},
    {"author", &Revision::RevisionAuthor},
    {"comment", &Revision::RevisionComment},
};

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The field a key names: the one spelt exactly so, or else one spelt so
// ignoring ASCII case.
template <class Record, size_t N>
const Field<Record>* findField(const Field<Record> (&fields)[N],
                               std::string_view key) {
  for (const Field<Record>& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field<Record>& field : fields) {
    if (equalIgnoringAsciiCase(field.key, key)) return &field;
  }
  return nullptr;
}

// The failure of a read that ran out of memory. Its message takes memory
// too; where even that is refused, the error goes without one rather than
// throw out of the reader.
Error outOfMemory() {
  try {
    return Error::system(ENOMEM);
  } catch (const std::bad_alloc&) {
    return {true, ENOMEM, {}};
  }
}

class Reader {
 public:
  // The byte after the document is a NUL, as a std::string keeps it:
  // looking at the next byte then needs no check of the end, since a NUL
  // is nothing that is looked for, and only where one is found does it
  // matter whether it is the end.
  explicit Reader(const std::string& document)
      : begin_(document.data()),
        p_(document.data()),
        end_(document.data() + document.size()) {}

  template <class Record, size_t N>
  Error readDocument(const Field<Record> (&fields)[N], Record& record) {
    skipSpace();
    if (p_ == end_) return Error::fail("empty document");
    // Members are applied in place; each field is saved before its first
    // change, so that a failed read can put the record back as it was. A
    // field that holds nothing yet, as in a record just cleared, needs no
    // copy: it goes back to nothing. A field counts as changed only once
    // its copy is made, so that a copy that runs out of memory leaves it
    // alone.
    std::optional<Record> saved;
    uint32_t changed = 0, copied = 0;
    auto save = [&](size_t index, auto member) {
      if (changed & (1u << index)) return;
      if (!isEmpty(record.*member)) {
        if (!saved) saved.emplace();
        (*saved).*member = record.*member;
        copied |= 1u << index;
      }
      changed |= 1u << index;
    };
    auto readMember = [&](const Field<Record>& field) {
      return std::visit(
          [&](auto member) {
            if constexpr (std::is_same_v<decltype(member), CheckedRevisions>) {
              return checkRevisions(field.key);
            } else {
              save(&field - fields, member);
              return readValue(field.key, record.*member);
            }
          },
          field.member);
    };
    auto restore = [&] {
      for (size_t i = 0; i < N; i++) {
        if (!(changed & (1u << i))) continue;
        std::visit(
            [&](auto member) {
              if constexpr (!std::is_same_v<decltype(member),
                                            CheckedRevisions>) {
                if (copied & (1u << i)) {
                  record.*member = std::move((*saved).*member);
                } else {
                  makeEmpty(record.*member);
                }
              }
            },
            fields[i].member);
      }
    };
    // Containers throw when memory runs out; the document then fails as
    // any other that cannot be read, and the scan goes on.
    try {
      bool ok;
      if (peek() == 'n') {
        ok = readLiteral("null");
      } else if (peek() == '{') {
        ok = readObject(fields, readMember);
      } else {
        std::string found = kindHere();
        ok = found.empty()
                 ? unexpected()
                 : failHere(
                       concat({"expected an object or null, found ", found}));
      }
      if (ok && endOfDocument()) return {};
    } catch (const std::bad_alloc&) {
      restore();
      return outOfMemory();
    }
    restore();
    return Error::fail(std::move(error_));
  }

 private:
  // The next byte, or the NUL after the document at its end.
  int peek() const { return static_cast<unsigned char>(*p_); }

  void skipSpace() {
    while (kSpaceByte[static_cast<unsigned char>(*p_)]) ++p_;
  }

  bool failHere(std::string_view what) {
    error_ = concat({what, " at offset ", std::to_string(p_ - begin_)});
    return false;
  }

  bool endOfDocument() {
    skipSpace();
    return p_ == end_ || failHere("unexpected data after the document");
  }

  // The error for a byte that cannot start or continue what is expected.
  bool unexpected() {
    if (p_ == end_) return failHere("unexpected end of input");
    int c = peek();
    char shown[] = "invalid character 'x'";
    if (c >= 0x20 && c < 0x7F) {
      shown[sizeof shown - 3] = static_cast<char>(c);
      return failHere(shown);
    }
    const char digits[] = "0123456789abcdef";
    const char hex[] = {digits[c >> 4], digits[c & 15], 0};
    return failHere(concat({"invalid byte 0x", hex}));
  }

  // The error for something other than `what` here.
  bool failExpected(std::string_view what) {
    if (p_ == end_) return failHere("unexpected end of input");
    return failHere(concat({"expected ", what}));
  }

  bool expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) {
      const char quoted[] = {'\'', c, '\'', 0};
      return failExpected(quoted);
    }
    ++p_;
    return true;
  }

  // What the value starting here is, for messages; empty when no value
  // can start here.
  std::string kindHere() const {
    switch (peek()) {
      case '"':
        return "a string";
      case '{':
        return "an object";
      case '[':
        return "an array";
      case 't':
      case 'f':
        return "a boolean";
      case 'n':
        return "null";
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return "a number";
      default:
        return "";
    }
  }

  bool wrongKind(std::string_view key, const char* wanted) {
    std::string found = kindHere();
    if (found.empty()) return unexpected();
    return failHere(
        concat({"\"", key, "\" must be ", wanted, ", found ", found}));
  }

  bool readLiteral(std::string_view word) {
    for (char c : word) {
      if (peek() != static_cast<unsigned char>(c)) return unexpected();
      ++p_;
    }
    return true;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; i++) {
      int c = peek();
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return failHere("invalid \\u escape");
      }
      out = out * 16 + digit;
      ++p_;
    }
    return true;
  }

  // The string starting at the opening quote, decoded into out (or only
  // checked, when out is null).
  bool readString(std::string* out) {
    // Most strings are plain bytes only, taken in one piece here; the rest
    // go on from their first other byte.
    const char* q = skipPlain(p_ + 1, end_, begin_);
    if (out) out->append(p_ + 1, q - (p_ + 1));
    p_ = q;
    if (*q == '"') {
      ++p_;
      return true;
    }
    return readRestOfString(out);
  }

  // The rest of a string, from a byte that does not stand for itself.
  [[gnu::noinline]] bool readRestOfString(std::string* out) {
    for (;;) {
      if (p_ == end_) return failHere("unterminated string");
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return failHere("control character in string");
      if (c >= 0x80) {
        size_t length = utf8SequenceLength(
            reinterpret_cast<const unsigned char*>(p_), end_ - p_);
        if (out) {
          if (length == 0) {
            out->append(kReplacement);
          } else {
            out->append(p_, length);
          }
        }
        p_ += length == 0 ? 1 : length;
      } else if (!readEscape(out)) {
        return false;
      }
      const char* run = p_;
      p_ = skipPlain(p_, end_, begin_);
      if (out) out->append(run, p_ - run);
    }
  }

  // Reads a member's key, decoded. A key of plain bytes only, as keys
  // nearly always are, is taken where it stands: 4% of instructions on
  // nested-3000 (callgrind).
  [[gnu::always_inline]] bool readKey(std::string_view& key) {
    const char* q = skipPlain(p_ + 1, end_, begin_);
    if (*q == '"') {
      key = std::string_view(p_ + 1, q - (p_ + 1));
      p_ = q + 1;
      return true;
    }
    key_.assign(p_ + 1, q - (p_ + 1));
    p_ = q;
    if (!readRestOfString(&key_)) return false;
    key = key_;
    return true;
  }

  bool readEscape(std::string* out) {
    ++p_;  // the backslash
    int c = peek();
    char decoded;
    switch (c) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        ++p_;
        uint32_t unit;
        if (!hex4(unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 &&
            p_[0] == '\\' && p_[1] == 'u') {
          // A high surrogate pairs only with a low one right after it;
          // anything else leaves the next escape to be read on its own.
          const char* next = p_;
          p_ += 2;
          uint32_t low;
          if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
            if (out) {
              appendCodePoint(
                  *out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            }
            return true;
          }
          p_ = next;
        }
        if (out) {
          if (unit >= 0xD800 && unit <= 0xDFFF) {
            out->append(kReplacement);
          } else {
            appendCodePoint(*out, unit);
          }
        }
        return true;
      }
      default:
        if (p_ == end_) return unexpected();
        return failHere("invalid escape in string");
    }
    ++p_;
    if (out) *out += decoded;
    return true;
  }

  // Checks the number starting here and hands back its text and whether it
  // is written as an integer (no fraction, no exponent).
  bool scanNumber(std::string_view& text, bool& integral) {
    const char* start = p_;
    auto digits = [&] {
      const char* first = p_;
      while (*p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > first;
    };
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return unexpected();
    }
    integral = true;
    if (peek() == '.') {
      ++p_;
      integral = false;
      if (!digits()) return unexpected();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      integral = false;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return unexpected();
    }
    text = std::string_view(start, p_ - start);
    return true;
  }

  // Skips one value of any kind, checking its syntax. Nesting is kept on a
  // heap stack so that no depth of input can exhaust the call stack.
  bool skipValue() {
    closers_.clear();
    for (;;) {
      skipSpace();
      switch (peek()) {
        case '{':
          ++p_;
          skipSpace();
          if (peek() == '}') {
            ++p_;
            break;
          }
          closers_.push_back('}');
          if (!skipMemberKey()) return false;
          continue;
        case '[':
          ++p_;
          skipSpace();
          if (peek() == ']') {
            ++p_;
            break;
          }
          closers_.push_back(']');
          continue;
        case '"':
          if (!readString(nullptr)) return false;
          break;
        case 't':
          if (!readLiteral("true")) return false;
          break;
        case 'f':
          if (!readLiteral("false")) return false;
          break;
        case 'n':
          if (!readLiteral("null")) return false;
          break;
        default: {
          std::string_view text;
          bool integral = false;
          if (!scanNumber(text, integral)) return false;
        }
      }
      // A value has ended; close every container that ends with it.
      for (;;) {
        if (closers_.empty()) return true;
        skipSpace();
        if (peek() == static_cast<unsigned char>(closers_.back())) {
          ++p_;
          closers_.pop_back();
          continue;
        }
        if (peek() != ',') {
          return closers_.back() == '}' ? failExpected("',' or '}'")
                                        : failExpected("',' or ']'");
        }
        ++p_;
        if (closers_.back() == '}') {
          if (!skipMemberKey()) return false;
        }
        break;
      }
    }
  }

  bool skipMemberKey() {
    skipSpace();
    if (peek() != '"') return failExpected("a string key");
    if (!readString(nullptr)) return false;
    skipSpace();
    return expect(':');
  }

  // Reads the members of the object starting here: `readMember` reads the
  // value of each member that matches one of `fields`, the rest are
  // skipped.
  template <class Record, size_t N, class ReadMember>
  bool readObject(const Field<Record> (&fields)[N], ReadMember readMember) {
    ++p_;
    skipSpace();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (peek() != '"') return failExpected("a string key");
      std::string_view key;
      if (!readKey(key)) return false;
      skipSpace();
      if (!expect(':')) return false;
      skipSpace();
      const Field<Record>* field = findField(fields, key);
      const bool ok = field ? readMember(*field) : skipValue();
      bool closed;
      if (!ok || !takeSeparator('}', closed)) return false;
      if (closed) return true;
    }
  }

  // After a value in a container that `closer` ends: takes the comma and
  // the white space after it, or the closer, which sets `closed`.
  bool takeSeparator(char closer, bool& closed) {
    skipSpace();
    const int next = peek();
    closed = next == closer;
    if (closed) {
      ++p_;
      return true;
    }
    if (next != ',') {
      return failExpected(closer == '}' ? "',' or '}'" : "',' or ']'");
    }
    ++p_;
    skipSpace();
    return true;
  }

  // Whether the value here is null, consumed if so; null leaves a plain
  // field as it was.
  bool takeNull(bool& ok) {
    if (peek() != 'n') return false;
    ok = readLiteral("null");
    return true;
  }

  bool readValue(std::string_view key, std::string& field) {
    bool ok;
    if (takeNull(ok)) return ok;
    if (peek() != '"') return wrongKind(key, "a string");
    field.clear();
    return readString(&field);
  }

  bool readValue(std::string_view key, int64_t& field) {
    bool ok;
    if (takeNull(ok)) return ok;
    int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      return wrongKind(key, "an integer");
    const char* start = p_;
    std::string_view text;
    bool integral = false;
    if (!scanNumber(text, integral)) return false;
    if (!integral || !parseInt64(text, field)) {
      p_ = start;
      return failHere(concat(
          {"\"", key, "\" must be an integer within 64 bits, found ", text}));
    }
    return true;
  }

  bool readValue(std::string_view key, bool& field) {
    bool ok;
    if (takeNull(ok)) return ok;
    if (peek() == 't') {
      field = true;
      return readLiteral("true");
    }
    if (peek() == 'f') {
      field = false;
      return readLiteral("false");
    }
    return wrongKind(key, "true or false");
  }

  // Reads an array element by element onto list; element i is handed to
  // readElement, which may leave it alone (for null). The list ends up as
  // long as the array.
  template <class T, class ReadElement>
  bool readArray(std::string_view key, std::vector<T>& list,
                 ReadElement readElement) {
    bool ok;
    if (takeNull(ok)) {
      list.clear();
      return ok;
    }
    if (peek() != '[') return wrongKind(key, "an array");
    ++p_;
    size_t count = 0;
    skipSpace();
    bool closed = peek() == ']';
    if (closed) ++p_;
    while (!closed) {
      if (count == list.size()) list.emplace_back();
      if (peek() == 'n') {
        if (!readLiteral("null")) return false;
      } else if (!readElement(list[count])) {
        return false;
      }
      ++count;
      if (!takeSeparator(']', closed)) return false;
    }
    list.resize(count);
    return true;
  }

  bool readValue(std::string_view key, std::vector<std::string>& field) {
    return readArray(key, field, [&](std::string& element) {
      if (peek() != '"') return wrongKind(key, "an array of strings");
      element.clear();
      return readString(&element);
    });
  }

  // The values checked as readValue checks them, with the same messages,
  // and kept nowhere.
  bool checkValue(std::string_view key, std::string Revision::*) {
    bool ok;
    if (takeNull(ok)) return ok;
    if (peek() != '"') return wrongKind(key, "a string");
    return readString(nullptr);
  }

  bool checkValue(std::string_view key, int64_t Revision::*) {
    int64_t ignored;
    return readValue(key, ignored);
  }

  bool checkValue(std::string_view key, bool Revision::*) {
    bool ignored;
    return readValue(key, ignored);
  }

  // As readArray, without a list.
  template <class CheckElement>
  bool checkArray(std::string_view key, CheckElement checkElement) {
    bool ok;
    if (takeNull(ok)) return ok;
    if (peek() != '[') return wrongKind(key, "an array");
    ++p_;
    skipSpace();
    bool closed = peek() == ']';
    if (closed) ++p_;
    while (!closed) {
      if (peek() == 'n') {
        if (!readLiteral("null")) return false;
      } else if (!checkElement()) {
        return false;
      }
      if (!takeSeparator(']', closed)) return false;
    }
    return true;
  }

  bool checkValue(std::string_view key, std::vector<std::string> Revision::*) {
    return checkArray(key, [&] {
      if (peek() != '"') return wrongKind(key, "an array of strings");
      return readString(nullptr);
    });
  }

  bool checkValue(std::string_view key, CheckedRevisions) {
    return checkRevisions(key);
  }

  // A "Revisions" array, each element null or an object whose members are
  // checked as a revision's.
  bool checkRevisions(std::string_view key) {
    return checkArray(key, [&] {
      if (peek() != '{') return wrongKind(key, "an array of objects");
      return readObject(kRevisionFields, [&](const Field<Revision>& field) {
        return std::visit(
            [&](auto member) { return checkValue(field.key, member); },
            field.member);
      });
    });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string key_;
  std::vector<char> closers_;
  std::string error_;
};

// The bytes put down at `out`, and the end of them.
char* put(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

constexpr size_t kIntegerMost = 20;  // "-9223372036854775808"

char* putInteger(char* out, int64_t value) {
  return std::to_chars(out, out + kIntegerMost, value).ptr;
}

size_t listSize(const std::vector<std::string>& list) {
  size_t size = 2 + list.size();
  for (const std::string& element : list) size += element.size();
  return size;
}

char* putList(char* out, const std::vector<std::string>& list) {
  *out++ = '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i) *out++ = ' ';
    out = put(out, list[i]);
  }
  *out++ = ']';
  return out;
}

// One sizing, then the text put down in place: appended piece by piece,
// the text forms cost 14% more instructions on nested-3000 (callgrind).
template <class Record>
void appendText(std::string& out, const Record& record) {
  const size_t start = out.size();
  out.resize(start + textSizeBound(record));
  out.resize(writeText(out.data() + start, record) - out.data());
}

}  // namespace

void appendValidUtf8(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    size_t length = utf8SequenceLength(p + i, n - i);
    if (length == 0) {
      out.append(kReplacement);
      i++;
    } else {
      out.append(bytes.data() + i, length);
      i += length;
    }
  }
}

void clear(Revision& revision) {
  revision.Id = 0;
  revision.Name.clear();
  revision.TextPath.clear();
  revision.Markup.clear();
  revision.BinaryPath.clear();
  revision.MimeType.clear();
  revision.RevisionTime = 0;
  revision.Tags.clear();
  revision.RevisionAuthor.clear();
  revision.RevisionComment.clear();
}

void clear(Devav& devav) {
  devav.Path.clear();
  devav.CreationTime = 0;
  devav.Name.clear();
  devav.Deleted = false;
  devav.ParentName.clear();
  devav.ChildrenNames.clear();
  devav.Revisions.clear();
}

Error readDevav(const std::string& document, Devav& devav) {
  return Reader(document).readDocument(kDevavFields, devav);
}

Error readRevision(const std::string& document, Revision& revision) {
  return Reader(document).readDocument(kRevisionFields, revision);
}

size_t textSizeBound(const Devav& devav) {
  return 64 + kIntegerMost + devav.Name.size() + devav.Path.size() +
         devav.ParentName.size() + listSize(devav.ChildrenNames);
}

char* writeText(char* out, const Devav& devav) {
  out = put(out, "Devav "sv);
  out = put(out, devav.Name);
  out = put(out, " {\n\tpath "sv);
  out = put(out, devav.Path);
  out = put(out, "\n\tcreated at "sv);
  out = putInteger(out, devav.CreationTime);
  out = put(out, "\n\tchild of "sv);
  out = put(out, devav.ParentName);
  out = put(out, "\n\tfather of "sv);
  out = putList(out, devav.ChildrenNames);
  return put(out, "\n\t}\n"sv);
}

size_t textSizeBound(const Revision& revision) {
  return 160 + 2 * kIntegerMost + revision.Name.size() +
         revision.TextPath.size() + revision.Markup.size() +
         revision.BinaryPath.size() + revision.MimeType.size() +
         listSize(revision.Tags) + revision.RevisionAuthor.size() +
         revision.RevisionComment.size();
}

char* writeText(char* out, const Revision& revision) {
  out = put(out, "Revision "sv);
  out = putInteger(out, revision.Id);
  out = put(out, " created at "sv);
  out = putInteger(out, revision.RevisionTime);
  out = put(out, " {\n\tname: "sv);
  out = put(out, revision.Name);
  out = put(out, "\n\ttextPath: "sv);
  out = put(out, revision.TextPath);
  out = put(out, "\n\tmarkup: "sv);
  out = put(out, revision.Markup);
  out = put(out, "\n\tbinaryPath: "sv);
  out = put(out, revision.BinaryPath);
  out = put(out, "\n\tmimeType: "sv);
  out = put(out, revision.MimeType);
  out = put(out, "\n\ttags: "sv);
  out = putList(out, revision.Tags);
  out = put(out, "\n\trevisionAuthor: "sv);
  out = put(out, revision.RevisionAuthor);
  out = put(out, "\n\trevisionComment: "sv);
  out = put(out, revision.RevisionComment);
  return put(out, "\n}"sv);
}

void appendString(std::string& out, const Devav& devav) {
  appendText(out, devav);
}

void appendString(std::string& out, const Revision& revision) {
  appendText(out, revision);
}

std::string String(const Devav& devav) {
  std::string out;
  appendString(out, devav);
  return out;
}

std::string String(const Revision& revision) {
  std::string out;
  appendString(out, revision);
  return out;
}
