// Fuzz target for the metadata reader: any bytes, read as an "mm.json" onto
// a hypha record and as an "m.json" onto a revision record.
//
// Besides the sanitizers' own checks, every input is held against:
// - a second, deliberately plain reader written here (a recursive parser to a
//   tree of values, then the rules applied member by member), which must
//   agree on success or failure and on the record that results;
// - the properties every read has: a failed read leaves the record exactly
//   as it was and carries a message; a successful one leaves only valid
//   UTF-8 in the record's strings, succeeds the same way from any starting
//   record, and gives the same record when the document is read again onto
//   its result;
// - white space: the four JSON white-space bytes around a document change
//   nothing, while a NUL byte, a form feed, a vertical tab or a byte-order
//   mark make it fail;
// - nesting: a revision document that reads on its own is accepted as the
//   only element of a hypha document's "Revisions" array, which is checked
//   and kept nowhere, so the hypha's revisions stay as they were;
// - appendValidUtf8 on the raw bytes, against the repair written here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "check.h"
#include "devav.h"

namespace {

using fuzzcheck::isValidUtf8;
using fuzzcheck::quoted;
using fuzzcheck::repairedUtf8;

// ---------------------------------------------------------------------------
// The plain reader.

struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  bool integer = false;  // a number within 64 bits written without . or e
  int64_t number = 0;
  std::string text;
  std::vector<Value> items;       // of an array, or the values of an object
  std::vector<std::string> keys;  // of an object, one for each item
};

enum class Parsed { kOk, kInvalid, kTooDeep };

// Recursive, so it gives up past a depth that the stack surely holds; the
// other checks still run on such inputs.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Parsed document(Value& value) {
    space();
    if (Parsed p = parse(value, 0); p != Parsed::kOk) return p;
    space();
    return i_ == s_.size() ? Parsed::kOk : Parsed::kInvalid;
  }

 private:
  static constexpr int kMaxDepth = 1000;

  bool more() const { return i_ < s_.size(); }
  unsigned char at() const { return static_cast<unsigned char>(s_[i_]); }

  void space() {
    while (more() &&
           (at() == ' ' || at() == '\t' || at() == '\n' || at() == '\r')) {
      i_++;
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  Parsed parse(Value& value, int depth) {
    if (depth > kMaxDepth) return Parsed::kTooDeep;
    if (!more()) return Parsed::kInvalid;
    switch (at()) {
      case 'n':
        value.kind = Value::kNull;
        return word("null") ? Parsed::kOk : Parsed::kInvalid;
      case 't':
        value.kind = Value::kBool;
        value.boolean = true;
        return word("true") ? Parsed::kOk : Parsed::kInvalid;
      case 'f':
        value.kind = Value::kBool;
        value.boolean = false;
        return word("false") ? Parsed::kOk : Parsed::kInvalid;
      case '"':
        value.kind = Value::kString;
        return string(value.text) ? Parsed::kOk : Parsed::kInvalid;
      case '[': {
        value.kind = Value::kArray;
        i_++;
        space();
        if (more() && at() == ']') {
          i_++;
          return Parsed::kOk;
        }
        for (;;) {
          space();
          value.items.emplace_back();
          if (Parsed p = parse(value.items.back(), depth + 1);
              p != Parsed::kOk) {
            return p;
          }
          space();
          if (!more()) return Parsed::kInvalid;
          if (at() == ']') {
            i_++;
            return Parsed::kOk;
          }
          if (at() != ',') return Parsed::kInvalid;
          i_++;
        }
      }
      case '{': {
        value.kind = Value::kObject;
        i_++;
        space();
        if (more() && at() == '}') {
          i_++;
          return Parsed::kOk;
        }
        for (;;) {
          space();
          if (!more() || at() != '"') return Parsed::kInvalid;
          value.keys.emplace_back();
          if (!string(value.keys.back())) return Parsed::kInvalid;
          space();
          if (!more() || at() != ':') return Parsed::kInvalid;
          i_++;
          space();
          if (Parsed p = parse(value.items.emplace_back(), depth + 1);
              p != Parsed::kOk) {
            return p;
          }
          space();
          if (!more()) return Parsed::kInvalid;
          if (at() == '}') {
            i_++;
            return Parsed::kOk;
          }
          if (at() != ',') return Parsed::kInvalid;
          i_++;
        }
      }
      default:
        value.kind = Value::kNumber;
        return number(value) ? Parsed::kOk : Parsed::kInvalid;
    }
  }

  bool digits() {
    size_t first = i_;
    while (more() && at() >= '0' && at() <= '9') i_++;
    return i_ > first;
  }

  bool number(Value& value) {
    bool negative = more() && at() == '-';
    if (negative) i_++;
    const size_t firstDigit = i_;
    if (more() && at() == '0') {
      i_++;
    } else if (!(more() && at() >= '1' && at() <= '9') || !digits()) {
      return false;
    }
    const std::string_view magnitude = s_.substr(firstDigit, i_ - firstDigit);
    bool plain = true;
    if (more() && at() == '.') {
      i_++;
      plain = false;
      if (!digits()) return false;
    }
    if (more() && (at() == 'e' || at() == 'E')) {
      i_++;
      plain = false;
      if (more() && (at() == '+' || at() == '-')) i_++;
      if (!digits()) return false;
    }
    // Without leading zeros, 20 digits or more are past 64 bits, and 19
    // fit an unsigned 64-bit value.
    if (plain && magnitude.size() <= 19) {
      uint64_t m = 0;
      for (char c : magnitude) m = m * 10 + static_cast<uint64_t>(c - '0');
      const uint64_t limit =
          negative ? 9223372036854775808u : 9223372036854775807u;
      if (m <= limit) {
        value.integer = true;
        value.number = negative
                           ? static_cast<int64_t>(-static_cast<__int128>(m))
                           : static_cast<int64_t>(m);
      }
    }
    return true;
  }

  static void code(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Four hex digits at `from`, or -1.
  long hex4At(size_t from) const {
    if (from + 4 > s_.size()) return -1;
    long unit = 0;
    for (size_t k = from; k < from + 4; k++) {
      char c = s_[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      unit = unit * 16 + d;
    }
    return unit;
  }

  bool string(std::string& out) {
    i_++;  // the opening quote
    for (;;) {
      if (!more()) return false;
      unsigned char c = at();
      if (c == '"') {
        i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t length = fuzzcheck::wellFormedLength(s_.substr(i_));
        if (length == 0) {
          out += "\xEF\xBF\xBD";
          i_++;
        } else {
          out.append(s_.substr(i_, length));
          i_ += length;
        }
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        i_++;
        continue;
      }
      i_++;
      if (!more()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long unit = hex4At(i_);
          if (unit < 0) return false;
          i_ += 4;
          if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            long low = hex4At(i_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              i_ += 6;
              code(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
          }
          if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\xEF\xBF\xBD";  // a surrogate without its partner
          } else {
            code(out, static_cast<uint32_t>(unit));
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool apply(const Value& v, std::string& field) {
  if (v.kind == Value::kNull) return true;
  if (v.kind != Value::kString) return false;
  field = v.text;
  return true;
}

bool apply(const Value& v, int64_t& field) {
  if (v.kind == Value::kNull) return true;
  if (v.kind != Value::kNumber || !v.integer) return false;
  field = v.number;
  return true;
}

bool apply(const Value& v, bool& field) {
  if (v.kind == Value::kNull) return true;
  if (v.kind != Value::kBool) return false;
  field = v.boolean;
  return true;
}

bool apply(const Value& v, std::vector<std::string>& field) {
  if (v.kind == Value::kNull) {
    field.clear();
    return true;
  }
  if (v.kind != Value::kArray) return false;
  std::vector<std::string> list(v.items.size());
  for (size_t i = 0; i < v.items.size(); i++) {
    const Value& item = v.items[i];
    if (item.kind == Value::kNull) {
      if (i < field.size()) list[i] = field[i];
    } else if (item.kind == Value::kString) {
      list[i] = item.text;
    } else {
      return false;
    }
  }
  field = std::move(list);
  return true;
}

bool applyObject(const Value& object, Revision& r) {
  for (size_t i = 0; i < object.keys.size(); i++) {
    const std::string k = lower(object.keys[i]);
    const Value& v = object.items[i];
    bool ok = true;
    if (k == "id") {
      ok = apply(v, r.Id);
    } else if (k == "name") {
      ok = apply(v, r.Name);
    } else if (k == "textpath") {
      ok = apply(v, r.TextPath);
    } else if (k == "markup") {
      ok = apply(v, r.Markup);
    } else if (k == "binarypath") {
      ok = apply(v, r.BinaryPath);
    } else if (k == "mimetype") {
      ok = apply(v, r.MimeType);
    } else if (k == "createdat") {
      ok = apply(v, r.RevisionTime);
    } else if (k == "tags") {
      ok = apply(v, r.Tags);
    } else if (k == "author") {
      ok = apply(v, r.RevisionAuthor);
    } else if (k == "comment") {
      ok = apply(v, r.RevisionComment);
    }
    if (!ok) return false;
  }
  return true;
}

// A hypha's "Revisions": every element must read as a revision would, but
// the list is left as it was.
bool checkRevisions(const Value& v) {
  if (v.kind == Value::kNull) return true;
  if (v.kind != Value::kArray) return false;
  for (const Value& item : v.items) {
    Revision ignored;
    if (item.kind == Value::kObject) {
      if (!applyObject(item, ignored)) return false;
    } else if (item.kind != Value::kNull) {
      return false;
    }
  }
  return true;
}

bool applyObject(const Value& object, Devav& d) {
  for (size_t i = 0; i < object.keys.size(); i++) {
    const std::string k = lower(object.keys[i]);
    const Value& v = object.items[i];
    bool ok = true;
    if (k == "path") {
      ok = apply(v, d.Path);
    } else if (k == "createdat") {
      ok = apply(v, d.CreationTime);
    } else if (k == "name") {
      ok = apply(v, d.Name);
    } else if (k == "deleted") {
      ok = apply(v, d.Deleted);
    } else if (k == "parentname") {
      ok = apply(v, d.ParentName);
    } else if (k == "childrennames") {
      ok = apply(v, d.ChildrenNames);
    } else if (k == "revisions") {
      ok = checkRevisions(v);
    }
    if (!ok) return false;
  }
  return true;
}

// What the plain reader expects of reading `document` onto `start`.
template <class Record>
struct Expected {
  bool known = false;  // false when the plain reader gave up on the depth
  bool ok = false;
  Record record;
};

template <class Record>
Expected<Record> expectedRead(std::string_view document, const Record& start) {
  Expected<Record> expected;
  Value value;
  Parsed parsed = Parser(document).document(value);
  if (parsed == Parsed::kTooDeep) return expected;
  expected.known = true;
  expected.record = start;
  if (parsed == Parsed::kInvalid) return expected;
  if (value.kind == Value::kNull) {
    expected.ok = true;
  } else if (value.kind == Value::kObject) {
    expected.ok = applyObject(value, expected.record);
  }
  if (!expected.ok) expected.record = start;
  return expected;
}

// ---------------------------------------------------------------------------
// The records and the checks.

template <class Visit>
void forEachString(const Revision& r, Visit visit) {
  visit(r.Name);
  visit(r.TextPath);
  visit(r.Markup);
  visit(r.BinaryPath);
  visit(r.MimeType);
  for (const std::string& tag : r.Tags) visit(tag);
  visit(r.RevisionAuthor);
  visit(r.RevisionComment);
}

template <class Visit>
void forEachString(const Devav& d, Visit visit) {
  visit(d.Path);
  visit(d.Name);
  visit(d.ParentName);
  for (const std::string& child : d.ChildrenNames) visit(child);
  for (const Revision& r : d.Revisions) forEachString(r, visit);
}

Error read(std::string_view document, Devav& d) {
  return readDevav(std::string(document), d);
}
Error read(std::string_view document, Revision& r) {
  return readRevision(std::string(document), r);
}

const char* kindName(const Devav&) {
  return "readDevav";
}
const char* kindName(const Revision&) {
  return "readRevision";
}

// Records filled with known values, all of them valid UTF-8 and some not
// ASCII, so that a field the document leaves alone is seen to stay.
Revision filledRevision(int n) {
  Revision r;
  r.Id = 7 + n;
  r.Name = "r\xC3\xA9vision " + std::to_string(n);
  r.TextPath = "wiki/\xC3\x84pfel/" + std::to_string(n) + "/t.txt";
  r.Markup = "mycomarkup";
  r.BinaryPath = "wiki/\xC3\x84pfel/" + std::to_string(n) + "/b";
  r.MimeType = "image/png";
  r.RevisionTime = -1234567890123 - n;
  r.Tags = {"red", "", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8D\x8E"};
  r.RevisionAuthor = "ann";
  r.RevisionComment = "first\tline\nsecond";
  return r;
}

Devav filledDevav() {
  Devav d;
  d.Path = "wiki/\xC3\x84pfel";
  d.CreationTime = 1234567890123;
  d.Name = "/\xC3\x84pfel";
  d.Deleted = true;
  d.ParentName = "/";
  d.ChildrenNames = {"/\xC3\x84pfel/Kern", "", "/\xC3\x84pfel/Stiel"};
  d.Revisions = {filledRevision(0), filledRevision(1)};
  return d;
}

template <class Record>
std::string describe(std::string_view document, const Record& got,
                     const Record& want) {
  return std::string(kindName(got)) + " of " + quoted(document.substr(0, 400)) +
         "\n got: " + quoted(String(got)) + "\nwant: " + quoted(String(want));
}

// Reads `document` onto a copy of `start` and checks everything that holds
// for that one read; returns whether it succeeded and the record.
template <class Record>
bool checkedRead(std::string_view document, const Record& start,
                 Record& result) {
  result = start;
  Error error = read(document, result);
  if (error) {
    CHECK_MSG(result == start, describe(document, result, start));
    CHECK_MSG(!error.message.empty(), quoted(document.substr(0, 400)));
    return false;
  }
  CHECK(error.message.empty());
  forEachString(result, [&](const std::string& s) {
    CHECK_MSG(isValidUtf8(s), quoted(s));
  });
  // Reading the same document onto its own result changes nothing: each
  // member either sets a value outright or keeps one, so a second pass
  // ends where the first one did.
  Record again = result;
  Error second = read(document, again);
  CHECK_MSG(!second, second.message);
  CHECK_MSG(again == result, describe(document, again, result));
  // The text forms render whatever was read.
  std::string text = String(result);
  if constexpr (std::is_same_v<Record, Devav>) {
    CHECK(text.size() >= 4 && text.compare(text.size() - 4, 4, "\n\t}\n") == 0);
  } else {
    CHECK(!text.empty() && text.back() == '}');
  }
  return true;
}

template <class Record>
void checkRecord(std::string_view document, const Record& empty,
                 const Record& filled) {
  Record fromEmpty, fromFilled;
  const bool okEmpty = checkedRead(document, empty, fromEmpty);
  const bool okFilled = checkedRead(document, filled, fromFilled);
  // Whether a read succeeds depends on the document alone.
  CHECK_MSG(okEmpty == okFilled, quoted(document.substr(0, 400)));

  auto compare = [&](const Record& start, bool ok, const Record& got) {
    Expected<Record> expected = expectedRead(document, start);
    if (!expected.known) return;
    CHECK_MSG(ok == expected.ok, std::string(kindName(start)) +
                                     (ok ? " succeeded" : " failed") + " on " +
                                     quoted(document.substr(0, 400)));
    CHECK_MSG(got == expected.record, describe(document, got, expected.record));
  };
  compare(empty, okEmpty, fromEmpty);
  compare(filled, okFilled, fromFilled);

  // White space around the document changes nothing.
  std::string padded = " \t\r\n";
  padded += document;
  padded += " \t\r\n";
  Record fromPadded;
  CHECK_MSG(checkedRead(padded, filled, fromPadded) == okFilled,
            quoted(padded.substr(0, 400)));
  CHECK_MSG(fromPadded == fromFilled, describe(padded, fromPadded, fromFilled));
  std::string suffixed(document);
  suffixed += " \t\r\n";
  CHECK_MSG(checkedRead(suffixed, filled, fromPadded) == okFilled,
            quoted(suffixed.substr(0, 400)));

  // Other bytes after or before it make it fail.
  for (std::string_view extra :
       {std::string_view("\0", 1), std::string_view("\f"),
        std::string_view("\v"), std::string_view("\xEF\xBB\xBF")}) {
    Record scratch;
    std::string after = std::string(document) + std::string(extra);
    CHECK_MSG(!checkedRead(after, filled, scratch),
              quoted(after.substr(0, 400)));
    std::string before = std::string(extra) + std::string(document);
    CHECK_MSG(!checkedRead(before, filled, scratch),
              quoted(before.substr(0, 400)));
  }
}

// A revision document that reads on its own reads as the one element of a
// hypha's "Revisions" array, which changes nothing in the hypha.
void checkNested(std::string_view document) {
  Revision alone = filledRevision(0);
  if (readRevision(std::string(document), alone)) return;
  Devav hypha = filledDevav();
  std::string wrapped = "{\"Revisions\":[";
  wrapped += document;
  wrapped += "]}";
  const Devav expected = hypha;
  Error error = readDevav(wrapped, hypha);
  CHECK_MSG(!error, error.message + " on " + quoted(wrapped.substr(0, 400)));
  CHECK_MSG(hypha == expected, describe(wrapped, hypha, expected));
}

void checkValidUtf8(std::string_view bytes) {
  std::string out = "prefix ";
  appendValidUtf8(out, bytes);
  const std::string want = "prefix " + repairedUtf8(bytes);
  CHECK_MSG(out == want, quoted(out.substr(0, 400)));
  if (isValidUtf8(bytes)) CHECK(out.compare(7, std::string::npos, bytes) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  checkValidUtf8(document);
  static const Devav kFilledDevav = filledDevav();
  static const Revision kFilledRevision = filledRevision(0);
  checkRecord(document, Devav{}, kFilledDevav);
  checkRecord(document, Revision{}, kFilledRevision);
  checkNested(document);
  return 0;
}
