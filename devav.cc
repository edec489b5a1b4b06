#include "devav.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/trace.h"
#include "base/utf8.h"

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

// Where the number written at `p` ends, read into `value`, when it is an
// integer (no fraction, no exponent) that fits in 64 bits, in one pass over
// its digits; otherwise nullptr. The bytes from `p` on end with a NUL.
const char* integerEnd(const char* p, int64_t& value) {
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t magnitude = 0;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (*p >= '0' && *p <= '9') {
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, *p - '0', &magnitude)) {
        return nullptr;
      }
      ++p;
    }
  } else {
    return nullptr;
  }
  if (*p == '.' || *p == 'e' || *p == 'E') return nullptr;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return nullptr;
    value = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > uint64_t{INT64_MAX}) return nullptr;
    value = static_cast<int64_t>(magnitude);
  }
  return p;
}

// The value of a hexadecimal digit, or -1 for any other byte.
int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) joined.append(part);
  return joined;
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
// ignoring ASCII case. Inlined, it compares with keys whose lengths are
// known; called, it took 3% more instructions on nested-3000 (callgrind).
template <class Record, size_t N>
[[gnu::always_inline]] inline const Field<Record>* findField(
    const Field<Record> (&fields)[N], std::string_view key) {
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

// What the value starting with the byte `first` is, for messages; empty
// when no value starts so.
std::string_view kindOfValue(int first) {
  switch (first) {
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

// A position in a JSON document and the syntax read from it: white space,
// literals, strings, numbers, objects' and arrays' punctuation, and values
// skipped whole. On failure it keeps the message, with the offset where the
// document went wrong.
class JsonCursor {
 public:
  // The byte after the document is a NUL, as a std::string keeps it:
  // looking at the next byte then needs no check of the end, since a NUL
  // is nothing that is looked for, and only where one is found does it
  // matter whether it is the end.
  explicit JsonCursor(const std::string& document)
      : begin_(document.data()),
        p_(document.data()),
        end_(document.data() + document.size()) {}

  // The next byte, or the NUL after the document at its end.
  int peek() const { return static_cast<unsigned char>(*p_); }

  bool atEnd() const { return p_ == end_; }
  const char* here() const { return p_; }
  std::string takeError() { return std::move(error_); }

  void skipSpace() {
    while (kSpaceByte[static_cast<unsigned char>(*p_)]) ++p_;
  }

  bool failHere(std::string_view what) { return failAt(p_, what); }

  bool failAt(const char* at, std::string_view what) {
    error_ = concat({what, " at offset ", std::to_string(at - begin_)});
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

  bool readLiteral(std::string_view word) {
    for (char c : word) {
      if (peek() != static_cast<unsigned char>(c)) return unexpected();
      ++p_;
    }
    return true;
  }

  // Whether the value here is null, consumed if so.
  bool takeNull(bool& ok) {
    if (peek() != 'n') return false;
    ok = readLiteral("null");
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

  // Reads the number starting here into `value` when it is written as an
  // integer that fits in 64 bits; otherwise false, with nothing taken, for
  // scanNumber to tell what it is.
  bool readInteger(int64_t& value) {
    const char* end = integerEnd(p_, value);
    if (!end) return false;
    p_ = end;
    return true;
  }

  // Checks the number starting here and hands back its text.
  bool scanNumber(std::string_view& text) {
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
    if (peek() == '.') {
      ++p_;
      if (!digits()) return unexpected();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return unexpected();
    }
    text = std::string_view(start, p_ - start);
    return true;
  }

  // Reads the members of the object starting here: `readMember` reads the
  // value of each, given its key, decoded.
  template <class ReadMember>
  bool readMembers(ReadMember readMember) {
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
      bool closed;
      if (!readMember(key) || !takeSeparator('}', closed)) return false;
      if (closed) return true;
    }
  }

  // Reads the elements of the array starting here, each by
  // `readElement`, null ones too.
  template <class ReadElement>
  bool readElements(ReadElement readElement) {
    ++p_;
    skipSpace();
    bool closed = peek() == ']';
    if (closed) ++p_;
    while (!closed) {
      if (!readElement() || !takeSeparator(']', closed)) return false;
    }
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
          if (!scanNumber(text)) return false;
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

 private:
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

  bool hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; i++, ++p_) {
      const int digit = hexDigit(peek());
      if (digit < 0) return failHere("invalid \\u escape");
      out = out * 16 + digit;
    }
    return true;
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

  bool skipMemberKey() {
    skipSpace();
    if (peek() != '"') return failExpected("a string key");
    if (!readString(nullptr)) return false;
    skipSpace();
    return expect(':');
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

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string key_;
  std::vector<char> closers_;
  std::string error_;
};

// The fields of a record that a read has changed, each saved before its
// first change, so that a failed read can put the record back as it was. A
// field that holds nothing yet, as in a record just cleared, needs no copy:
// it goes back to nothing. A field counts as changed only once its copy is
// made, so that a copy that runs out of memory leaves it alone.
template <class Record, size_t N>
class SavedFields {
 public:
  SavedFields(const Field<Record> (&fields)[N], Record& record)
      : fields_(fields), record_(record) {}

  template <class T>
  void save(const Field<Record>& field, T Record::*member) {
    const uint32_t bit = 1u << (&field - fields_);
    if (changed_ & bit) return;
    if (!isEmpty(record_.*member)) {
      if (!saved_) saved_.emplace();
      (*saved_).*member = record_.*member;
      copied_ |= bit;
    }
    changed_ |= bit;
  }

  void restore() {
    for (size_t i = 0; i < N; i++) {
      if (!(changed_ & (1u << i))) continue;
      std::visit(
          [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), CheckedRevisions>) {
              if (copied_ & (1u << i)) {
                record_.*member = std::move((*saved_).*member);
              } else {
                makeEmpty(record_.*member);
              }
            }
          },
          fields_[i].member);
    }
  }

 private:
  const Field<Record> (&fields_)[N];
  Record& record_;
  std::optional<Record> saved_;
  uint32_t changed_ = 0, copied_ = 0;
};

// Applies a document's members onto a record through its fields table,
// with the messages for values of the wrong kind.
class RecordReader {
 public:
  explicit RecordReader(const std::string& document) : json_(document) {}

  template <class Record, size_t N>
  Error readDocument(const Field<Record> (&fields)[N], Record& record) {
    json_.skipSpace();
    if (json_.atEnd()) return Error::fail("empty document");
    // Members are applied in place, each field saved before its first
    // change.
    SavedFields<Record, N> saved(fields, record);
    auto readMember = [&](const Field<Record>& field) {
      return std::visit(
          [&](auto member) {
            if constexpr (std::is_same_v<decltype(member), CheckedRevisions>) {
              return checkRevisions(field.key);
            } else {
              saved.save(field, member);
              return readValue(field.key, record.*member);
            }
          },
          field.member);
    };
    // Containers throw when memory runs out; the document then fails as
    // any other that cannot be read, and the scan goes on.
    try {
      bool ok;
      if (json_.peek() == 'n') {
        ok = json_.readLiteral("null");
      } else if (json_.peek() == '{') {
        ok = readObject(fields, readMember);
      } else {
        std::string_view found = kindOfValue(json_.peek());
        ok = found.empty()
                 ? json_.unexpected()
                 : json_.failHere(
                       concat({"expected an object or null, found ", found}));
      }
      if (ok && json_.endOfDocument()) return {};
    } catch (const std::bad_alloc&) {
      saved.restore();
      return outOfMemory();
    }
    saved.restore();
    return Error::fail(json_.takeError());
  }

 private:
  bool wrongKind(std::string_view key, const char* wanted) {
    std::string_view found = kindOfValue(json_.peek());
    if (found.empty()) return json_.unexpected();
    return json_.failHere(
        concat({"\"", key, "\" must be ", wanted, ", found ", found}));
  }

  // Reads the members of the object starting here: `readMember` reads the
  // value of each member that matches one of `fields`, the rest are
  // skipped.
  template <class Record, size_t N, class ReadMember>
  bool readObject(const Field<Record> (&fields)[N], ReadMember readMember) {
    return json_.readMembers([&](std::string_view key) {
      const Field<Record>* field = findField(fields, key);
      return field ? readMember(*field) : json_.skipValue();
    });
  }

  // Null leaves a plain field as it was.
  bool readValue(std::string_view key, std::string& field) {
    bool ok;
    if (json_.takeNull(ok)) return ok;
    if (json_.peek() != '"') return wrongKind(key, "a string");
    field.clear();
    return json_.readString(&field);
  }

  bool readValue(std::string_view key, int64_t& field) {
    bool ok;
    if (json_.takeNull(ok)) return ok;
    int c = json_.peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      return wrongKind(key, "an integer");
    if (json_.readInteger(field)) return true;
    // A number all the same, with a fraction, an exponent or too many
    // digits.
    const char* start = json_.here();
    std::string_view text;
    if (!json_.scanNumber(text)) return false;
    // Quoted up to a bound, so that a document's number of any length gives
    // a message of a line's length: twice the digits of any 64-bit value
    // still shows what it was, a fraction, an exponent or an overflow.
    constexpr size_t kQuotedMost = 40;
    const bool cut = text.size() > kQuotedMost;
    return json_.failAt(
        start,
        concat({"\"", key, "\" must be an integer within 64 bits, found ",
                text.substr(0, kQuotedMost), cut ? "..." : ""}));
  }

  bool readValue(std::string_view key, bool& field) {
    bool ok;
    if (json_.takeNull(ok)) return ok;
    if (json_.peek() == 't') {
      field = true;
      return json_.readLiteral("true");
    }
    if (json_.peek() == 'f') {
      field = false;
      return json_.readLiteral("false");
    }
    return wrongKind(key, "true or false");
  }

  // Reads an array element by element onto list; element i is handed to
  // readElement, unless it is null, which leaves it alone. The list ends up
  // as long as the array.
  template <class T, class ReadElement>
  bool readArray(std::string_view key, std::vector<T>& list,
                 ReadElement readElement) {
    bool ok;
    if (json_.takeNull(ok)) {
      list.clear();
      return ok;
    }
    if (json_.peek() != '[') return wrongKind(key, "an array");
    size_t count = 0;
    ok = json_.readElements([&] {
      if (count == list.size()) list.emplace_back();
      bool elementOk;
      if (!json_.takeNull(elementOk)) elementOk = readElement(list[count]);
      ++count;
      return elementOk;
    });
    if (ok) list.resize(count);
    return ok;
  }

  bool readValue(std::string_view key, std::vector<std::string>& field) {
    return readArray(key, field, [&](std::string& element) {
      if (json_.peek() != '"') return wrongKind(key, "an array of strings");
      element.clear();
      return json_.readString(&element);
    });
  }

  // The values checked as readValue checks them, with the same messages,
  // and kept nowhere.
  bool checkValue(std::string_view key, std::string Revision::*) {
    bool ok;
    if (json_.takeNull(ok)) return ok;
    if (json_.peek() != '"') return wrongKind(key, "a string");
    return json_.readString(nullptr);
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
    if (json_.takeNull(ok)) return ok;
    if (json_.peek() != '[') return wrongKind(key, "an array");
    return json_.readElements([&] {
      bool elementOk;
      return json_.takeNull(elementOk) ? elementOk : checkElement();
    });
  }

  bool checkValue(std::string_view key, std::vector<std::string> Revision::*) {
    return checkArray(key, [&] {
      if (json_.peek() != '"') return wrongKind(key, "an array of strings");
      return json_.readString(nullptr);
    });
  }

  bool checkValue(std::string_view key, CheckedRevisions) {
    return checkRevisions(key);
  }

  // A "Revisions" array, each element null or an object whose members are
  // checked as a revision's.
  bool checkRevisions(std::string_view key) {
    return checkArray(key, [&] {
      if (json_.peek() != '{') return wrongKind(key, "an array of objects");
      return readObject(kRevisionFields, [&](const Field<Revision>& field) {
        return std::visit(
            [&](auto member) { return checkValue(field.key, member); },
            field.member);
      });
    });
  }

  JsonCursor json_;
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
  // Valid runs are appended whole, each invalid byte as a replacement.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t run = 0;
  for (size_t i = 0; i < n;) {
    if (const size_t length = utf8SequenceLength(p + i, n - i)) {
      i += length;
      continue;
    }
    out.append(bytes.data() + run, i - run);
    out.append(kReplacement);
    run = ++i;
  }
  out.append(bytes.data() + run, n - run);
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
  return RecordReader(document).readDocument(kDevavFields, devav);
}

Error readRevision(const std::string& document, Revision& revision) {
  return RecordReader(document).readDocument(kRevisionFields, revision);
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

namespace {

// Where a text form goes piece by piece: the trace itself, for a text too
// large for the room its buffer has.
struct Pieces {
  Writer* writer;
};

Pieces put(Pieces pieces, std::string_view bytes) {
  pieces.writer->writeLasting(bytes);
  return pieces;
}

Pieces putInteger(Pieces pieces, int64_t value) {
  char digits[kIntegerMost];
  pieces.writer->write({digits, putInteger(digits, value)});
  return pieces;
}

Pieces putList(Pieces pieces, const std::vector<std::string>& list) {
  pieces.writer->write('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) pieces.writer->write(' ');
    pieces.writer->writeLasting(list[i]);
  }
  pieces.writer->write(']');
  return pieces;
}

template <class Out>
Out putText(Out out, const Revision& revision) {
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

}  // namespace

char* writeText(char* out, const Revision& revision) {
  return putText(out, revision);
}

void writeText(Writer& out, const Revision& revision) {
  // Rendering never fails for want of memory: a text the buffer has no room
  // for goes out in pieces, its fields from where they are.
  if (out.writeFormatted(textSizeBound(revision),
                         [&](char* at) { return putText(at, revision); })) {
    return;
  }
  putText(Pieces{&out}, revision);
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
