#include "devav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// GCC 12 warns of an overlap that cannot be on string assignments from a
// literal inlined into the tables' lambdas (GCC bug 105329); which one it
// picks moves with the inlining of the code under test.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

using namespace std::string_literals;

// This test binary's allocation can be made to fail, for the reads that run
// out of memory: every request above a size, or the one request with a
// given number since the count was started. The replacements are kept out
// of line, as the library's own are: inlined, they lead GCC to warn that
// free() is called on a block from new, which is what they pair on purpose.
namespace allocation {
size_t failAbove = SIZE_MAX;
long failAt = -1;
long count = 0;
}  // namespace allocation

[[gnu::noinline]] void* operator new(size_t size) {
  if (size > allocation::failAbove ||
      allocation::count++ == allocation::failAt) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t size) {
  return operator new(size);
}
[[gnu::noinline]] void* operator new(size_t size,
                                     const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](size_t size,
                                       const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p,
                                       const std::nothrow_t&) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p,
                                         const std::nothrow_t&) noexcept {
  std::free(p);
}

// Failure output shows every field, Deleted and Revisions included, with the
// strings escaped.
void PrintTo(const Revision& r, std::ostream* os) {
  using testing::PrintToString;
  *os << "{Id " << r.Id << ", Name " << PrintToString(r.Name) << ", TextPath "
      << PrintToString(r.TextPath) << ", Markup " << PrintToString(r.Markup)
      << ", BinaryPath " << PrintToString(r.BinaryPath) << ", MimeType "
      << PrintToString(r.MimeType) << ", RevisionTime " << r.RevisionTime
      << ", Tags " << PrintToString(r.Tags) << ", RevisionAuthor "
      << PrintToString(r.RevisionAuthor) << ", RevisionComment "
      << PrintToString(r.RevisionComment) << "}";
}

void PrintTo(const Devav& d, std::ostream* os) {
  using testing::PrintToString;
  *os << "{Path " << PrintToString(d.Path) << ", CreationTime "
      << d.CreationTime << ", Name " << PrintToString(d.Name) << ", Deleted "
      << d.Deleted << ", ParentName " << PrintToString(d.ParentName)
      << ", ChildrenNames " << PrintToString(d.ChildrenNames)
      << ", Revisions [";
  for (const Revision& r : d.Revisions) {
    *os << "\n  ";
    PrintTo(r, os);
  }
  *os << "]}";
}

namespace {

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD

// Starting records with every field set, so that a field a read must leave
// alone is seen to stay as it was.
Revision firstRevision() {
  Revision r;
  r.Id = 7;
  r.Name = "first";
  r.TextPath = "wiki/Apple/7/t.txt";
  r.Markup = "mycomarkup";
  r.BinaryPath = "wiki/Apple/7/b";
  r.MimeType = "image/png";
  r.RevisionTime = 1600000000;
  r.Tags = {"red", "round"};
  r.RevisionAuthor = "ann";
  r.RevisionComment = "initial";
  return r;
}

Revision secondRevision() {
  Revision r = firstRevision();
  r.Id = 8;
  r.Name = "second";
  r.TextPath = "wiki/Apple/8/t.txt";
  r.Tags = {"green"};
  return r;
}

Devav appleDevav() {
  Devav d;
  d.Path = "wiki/Apple";
  d.CreationTime = 42;
  d.Name = "/Apple";
  d.Deleted = true;
  d.ParentName = "/Fruit";
  d.ChildrenNames = {"/Apple/Seed", "/Apple/Core"};
  d.Revisions = {firstRevision(), secondRevision()};
  return d;
}

template <class Record>
using ReadFunction = Error (*)(const std::string&, Record&);

// One document read onto a starting record.
template <class Record>
struct Case {
  std::string document;
  // Turns the starting record into the expected result; absent when the read
  // leaves the record as it was.
  std::function<void(Record&)> change{};
  bool fails = false;
};

// A failure message names the byte offset where reading stopped, within the
// document, unless there is no document at all.
void expectOffsetInMessage(const Error& error, std::string_view document) {
  const std::string& message = error.message;
  if (message == "empty document") return;
  const std::string marker = " at offset ";
  size_t at = message.rfind(marker);
  ASSERT_NE(at, std::string::npos) << "message: " << message;
  std::string digits = message.substr(at + marker.size());
  ASSERT_FALSE(digits.empty()) << "message: " << message;
  ASSERT_TRUE(std::all_of(digits.begin(), digits.end(),
                          [](char c) { return c >= '0' && c <= '9'; }))
      << "message: " << message;
  EXPECT_LE(std::stoull(digits), document.size()) << "message: " << message;
}

template <class Record>
void runCases(ReadFunction<Record> read, const Record& start,
              const std::vector<Case<Record>>& cases) {
  for (const Case<Record>& c : cases) {
    SCOPED_TRACE("document " + testing::PrintToString(c.document));
    Record record = start;
    Error error = read(c.document, record);
    if (c.fails) {
      EXPECT_TRUE(error.failed) << "the read succeeded";
      if (error.failed) expectOffsetInMessage(error, c.document);
      EXPECT_EQ(record, start) << "a failed read changed the record";
      // So it must a record holding nothing, whose fields go back empty
      // rather than to a saved copy.
      Record empty{};
      read(c.document, empty);
      EXPECT_EQ(empty, Record{}) << "a failed read changed an empty record";
    } else {
      EXPECT_FALSE(error.failed) << error.message;
      Record want = start;
      if (c.change) c.change(want);
      EXPECT_EQ(record, want);
    }
  }
}

// Cases on the shape of the whole document, the same for both records.
template <class Record>
std::vector<Case<Record>> documentCases() {
  return {
      {.document = "", .fails = true},
      {.document = " \t\r\n", .fails = true},
      {.document = "{}"},
      {.document = " \t\r\n{ \t\r\n} \t\r\n"},
      {.document = "null"},
      {.document = "\n null \r\n"},
      // A byte-order mark, form feed, vertical tab and no-break space are
      // not white space.
      {.document = "\xEF\xBB\xBF{}", .fails = true},
      {.document = "\f{}", .fails = true},
      {.document = "{}\f", .fails = true},
      {.document = "\v{}", .fails = true},
      {.document = "{\v}", .fails = true},
      {.document = "{}\v", .fails = true},
      {.document = "\xC2\xA0{}", .fails = true},
      // The document is all of its bytes: a NUL byte does not end it.
      {.document = "{}\0"s, .fails = true},
      {.document = "\0{}"s, .fails = true},
      {.document = "null\0"s, .fails = true},
      // Trailing data.
      {.document = "{}x", .fails = true},
      {.document = "{} {}", .fails = true},
      {.document = "{}}", .fails = true},
      {.document = "null null", .fails = true},
      {.document = "nullx", .fails = true},
      // Other top-level values.
      {.document = "[]", .fails = true},
      {.document = "[{}]", .fails = true},
      {.document = "\"name\"", .fails = true},
      {.document = "5", .fails = true},
      {.document = "-1", .fails = true},
      {.document = "true", .fails = true},
      {.document = "false", .fails = true},
      {.document = "nul", .fails = true},
      {.document = "Null", .fails = true},
      // Broken objects.
      {.document = "{", .fails = true},
      {.document = "}", .fails = true},
      {.document = "{\"name\"}", .fails = true},
      {.document = "{\"name\":}", .fails = true},
      {.document = "{\"name\" \"x\"}", .fails = true},
      {.document = "{\"name\":\"x\"", .fails = true},
      {.document = "{\"name\":\"x\",}", .fails = true},
      {.document = "{\"name\":\"x\" \"author\":\"y\"}", .fails = true},
      {.document = "{,}", .fails = true},
      {.document = "{name:\"x\"}", .fails = true},
      {.document = "{'name':'x'}", .fails = true},
      {.document = "{1:\"x\"}", .fails = true},
      {.document = "{\"a\":1;\"b\":2}", .fails = true},
      // Members with keys that name no field are skipped whatever their
      // value, but the value must still be well-formed.
      {.document = R"({"links": ["/Pear", {"a": [1, 2.5e-3, null]}],
                       "text": "Some \"text\" \u00e9", "x": {}, "y": [],
                       "z": true, "w": false, "v": null, "": 0,
                       "big": 1e400, "small": -0.0E-400, "long":
                       123456789012345678901234567890})"},
      {.document = R"({"links": [1,]})", .fails = true},
      {.document = R"({"links": [1 2]})", .fails = true},
      {.document = R"({"links": [1})", .fails = true},
      {.document = R"({"links": {"a"}})", .fails = true},
      {.document = R"({"links": {"a":1,}})", .fails = true},
      {.document = R"({"links": {1:2}})", .fails = true},
      {.document = R"({"links": 01})", .fails = true},
      {.document = R"({"links": 1.})", .fails = true},
      {.document = R"({"links": .5})", .fails = true},
      {.document = R"({"links": 1e})", .fails = true},
      {.document = R"({"links": +1})", .fails = true},
      {.document = R"({"links": tru})", .fails = true},
      {.document = R"({"links": nil})", .fails = true},
      {.document = R"({"links": "\x"})", .fails = true},
      {.document = "{\"links\": \"a\tb\"}", .fails = true},
      {.document = R"({"links": "open})", .fails = true},
      {.document = R"({"links": })", .fails = true},
      {.document = R"({"links": [})", .fails = true},
      {.document = R"({"links": ]})", .fails = true},
  };
}

TEST(ReadDocument, DocumentShape) {
  runCases<Devav>(readDevav, appleDevav(), documentCases<Devav>());
  runCases<Revision>(readRevision, firstRevision(), documentCases<Revision>());
}

TEST(ReadDevav, KeysAndMembers) {
  // What both spellings of a document that sets every field give; the
  // revisions are checked, not kept, so they stay.
  auto setEveryField = [](Devav& d) {
    d.Path = "p";
    d.CreationTime = 5;
    d.Name = "n";
    d.Deleted = false;
    d.ParentName = "pn";
    d.ChildrenNames = {"c"};
  };
  runCases<Devav>(
      readDevav, appleDevav(),
      {
          // Every key, exactly as declared.
          {.document = R"({"Path": "p", "createdAt": 5, "name": "n",
                           "deleted": false, "ParentName": "pn",
                           "ChildrenNames": ["c"], "Revisions": []})",
           .change = setEveryField},
          // Keys differing only in letter case.
          {.document = R"({"path": "p", "CREATEDAT": 5, "Name": "n",
                           "DeLeTeD": false, "parentname": "pn",
                           "CHILDRENNAMES": ["c"], "revisions": []})",
           .change = setEveryField},
          // Only the members present change their fields.
          {.document = R"({"name": "Pear"})",
           .change = [](Devav& d) { d.Name = "Pear"; }},
          {.document = R"({"CreatedAt": -7})",
           .change = [](Devav& d) { d.CreationTime = -7; }},
          // Members that match the same field are applied in document order.
          {.document = R"({"name": "a", "name": "b"})",
           .change = [](Devav& d) { d.Name = "b"; }},
          {.document = R"({"name": "a", "Name": "b"})",
           .change = [](Devav& d) { d.Name = "b"; }},
          {.document = R"({"Name": "b", "name": "a"})",
           .change = [](Devav& d) { d.Name = "a"; }},
          {.document = R"({"name": "a", "name": null})",
           .change = [](Devav& d) { d.Name = "a"; }},
          {.document = R"({"createdAt": 1, "CREATEDAT": 2, "createdat": 3})",
           .change = [](Devav& d) { d.CreationTime = 3; }},
          {.document = R"({"deleted": false, "Deleted": true})"},
          // Keys are compared after their escapes are decoded.
          {.document = R"({"n\u0061me": "x"})",
           .change = [](Devav& d) { d.Name = "x"; }},
          {.document = R"({"\u004EAME": "x", "P\u0061th": "y"})",
           .change =
               [](Devav& d) {
                 d.Name = "x";
                 d.Path = "y";
               }},
          // Keys that only look like a field's key name no field.
          {.document = R"({"name\u0000": "x", " name": "x", "name ": "x",
                           "nam": "x", "names": "x", "ParentName2": "x",
                           "Parent_Name": "x", "Children": ["x"]})"},
          // Letter case is folded for ASCII letters only: U+017F (long s)
          // and U+212A (Kelvin sign) do not stand for "s" and "k".
          {.document = R"({"revi\u017Fions": 5, "Revi\u017Fions": []})"},
          // Wrong kinds fail even in a member that another member replaces.
          {.document = R"({"name": 5, "name": "x"})", .fails = true},
          // A failed read leaves the record as it was, also when members
          // before the failure were read.
          {.document = R"({"name": "Pear", "ChildrenNames": [],
                           "Revisions": [], "createdAt": "5"})",
           .fails = true},
          {.document = R"({"name": "Pear", "Revisions": [{"name": "x"}]} x)",
           .fails = true},
          {.document = R"({"Revisions": [{"name": "x"}, 1]})", .fails = true},
          {.document = R"({"ChildrenNames": ["a", "b"], "x": [})",
           .fails = true},
      });
}

TEST(ReadRevision, KeysAndMembers) {
  // What both spellings of a document that sets every field give.
  auto setEveryField = [](Revision& r) {
    r.Id = 1;
    r.Name = "n";
    r.TextPath = "t";
    r.Markup = "m";
    r.BinaryPath = "b";
    r.MimeType = "text/plain";
    r.RevisionTime = 2;
    r.Tags = {"x"};
    r.RevisionAuthor = "a";
    r.RevisionComment = "c";
  };
  runCases<Revision>(
      readRevision, firstRevision(),
      {
          {.document = R"({"Id": 1, "name": "n", "TextPath": "t",
                           "markup": "m", "BinaryPath": "b",
                           "mimeType": "text/plain", "createdAt": 2,
                           "tags": ["x"], "author": "a", "comment": "c"})",
           .change = setEveryField},
          {.document = R"({"ID": 1, "NAME": "n", "textpath": "t",
                           "Markup": "m", "binarypath": "b",
                           "MIMETYPE": "text/plain", "CreatedAt": 2,
                           "Tags": ["x"], "AUTHOR": "a", "Comment": "c"})",
           .change = setEveryField},
          {.document = R"({"mimeType": "application/x-hypha"})",
           .change = [](Revision& r) { r.MimeType = "application/x-hypha"; }},
          {.document = R"({"id": 3, "Id": 4, "iD": 5})",
           .change = [](Revision& r) { r.Id = 5; }},
          {.document = R"({"comment": "a", "COMMENT": "b", "comment": "c"})",
           .change = [](Revision& r) { r.RevisionComment = "c"; }},
          {.document = R"({"t\u0061gs": [], "\u0049d": 9})",
           .change =
               [](Revision& r) {
                 r.Tags = {};
                 r.Id = 9;
               }},
          // The keys of the hypha document name no field of a revision, and
          // neither do the field names that declare another key.
          {.document = R"({"Path": "p", "ParentName": "p", "deleted": 1,
                           "ChildrenNames": 1, "Revisions": 1,
                           "RevisionTime": "x", "Tag": 1, "MimeType ": 1,
                           "RevisionAuthor": 1, "RevisionComment": 1,
                           "ta\u017F": 1, "mar\u212Aup": 1})"},
          // The scan replaces Id afterwards, but its kind is still checked.
          {.document = R"({"Id": "1"})", .fails = true},
          {.document = R"({"id": "1", "Id": 2})", .fails = true},
          {.document = R"({"author": "bob", "Id": 1.5})", .fails = true},
      });
}

// Values for an integer field, written as the member's JSON text.
struct IntegerCase {
  std::string json;
  std::optional<int64_t> value;  // absent: the read fails
};

TEST(ReadDocument, IntegerFields) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<IntegerCase> cases = {
      {"0", 0},
      {"-0", 0},
      {"5", 5},
      {"-7", -7},
      {"1700000000123", 1700000000123},
      // Around eight digits, which are taken at once.
      {"12345678", 12345678},
      {"-98765432", -98765432},
      {"123456789", 123456789},
      {"1234567890123456", 1234567890123456},
      {"90000000", 90000000},
      {"12345678.5", {}},
      {"1234567.5", {}},
      {"1234567e1", {}},
      {"12345678e1", {}},
      // Around the most digits read without an overflow check.
      {"999999999999999999", 999999999999999999},
      {"-999999999999999999", -999999999999999999},
      {"1000000000000000000", 1000000000000000000},
      {"-1000000000000000001", -1000000000000000001},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", {}},
      {"-9223372036854775809", {}},
      {"18446744073709551615", {}},
      {"18446744073709551616", {}},
      {"99999999999999999999", {}},
      {"-99999999999999999999", {}},
      {"5.0", {}},
      {"5.5", {}},
      {"-0.0", {}},
      {"5e0", {}},
      {"1E2", {}},
      {"1e+2", {}},
      {"-1e-2", {}},
      {"01", {}},
      {"-01", {}},
      {"00", {}},
      {"-", {}},
      {"- 1", {}},
      {"+1", {}},
      {".5", {}},
      {"1.", {}},
      {"0x10", {}},
      {"1 2", {}},
      {"Infinity", {}},
      {"\"5\"", {}},
      {"true", {}},
      {"[]", {}},
      {"[5]", {}},
      {"{}", {}},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE("value " + c.json);
    std::vector<Case<Devav>> devavCases = {
        {.document = "{\"createdAt\": " + c.json + "}",
         .change = [&](Devav& d) { d.CreationTime = c.value.value_or(0); },
         .fails = !c.value}};
    runCases<Devav>(readDevav, appleDevav(), devavCases);
    std::vector<Case<Revision>> revisionCases = {
        {.document = "{\"createdAt\": " + c.json + "}",
         .change = [&](Revision& r) { r.RevisionTime = c.value.value_or(0); },
         .fails = !c.value},
        {.document = "{\"Id\":" + c.json + "}",
         .change = [&](Revision& r) { r.Id = c.value.value_or(0); },
         .fails = !c.value}};
    runCases<Revision>(readRevision, firstRevision(), revisionCases);
  }
}

TEST(ReadDevav, ValueKinds) {
  runCases<Devav>(
      readDevav, appleDevav(),
      {
          {.document = R"({"deleted": false})",
           .change = [](Devav& d) { d.Deleted = false; }},
          {.document = R"({"deleted": true})"},
          {.document = R"({"ParentName": ""})",
           .change = [](Devav& d) { d.ParentName = ""; }},
          // null leaves a string, integer or boolean as it was and empties
          // a list.
          {.document = R"({"Path": null, "createdAt": null, "name": null,
                           "deleted": null, "ParentName": null})"},
          {.document = R"({"ChildrenNames": null})",
           .change = [](Devav& d) { d.ChildrenNames = {}; }},
          // The revisions are not kept, so null does not empty them.
          {.document = R"({"Revisions": null})"},
          // Wrong kinds.
          {.document = R"({"name": 5})", .fails = true},
          {.document = R"({"name": true})", .fails = true},
          {.document = R"({"name": ["x"]})", .fails = true},
          {.document = R"({"name": {}})", .fails = true},
          {.document = R"({"Path": -1})", .fails = true},
          {.document = R"({"ParentName": false})", .fails = true},
          {.document = R"({"deleted": 1})", .fails = true},
          {.document = R"({"deleted": 0})", .fails = true},
          {.document = R"({"deleted": "true"})", .fails = true},
          {.document = R"({"deleted": []})", .fails = true},
          {.document = R"({"deleted": True})", .fails = true},
          {.document = R"({"deleted": truex})", .fails = true},
          {.document = R"({"ChildrenNames": "a"})", .fails = true},
          {.document = R"({"ChildrenNames": {}})", .fails = true},
          {.document = R"({"ChildrenNames": {"a": "b"}})", .fails = true},
          {.document = R"({"ChildrenNames": 1})", .fails = true},
          {.document = R"({"ChildrenNames": ["a", 1]})", .fails = true},
          {.document = R"({"ChildrenNames": ["a", true]})", .fails = true},
          {.document = R"({"ChildrenNames": ["a", ["b"]]})", .fails = true},
          {.document = R"({"ChildrenNames": ["a", {}]})", .fails = true},
          {.document = R"({"Revisions": {}})", .fails = true},
          {.document = R"({"Revisions": "a"})", .fails = true},
          {.document = R"({"Revisions": 0})", .fails = true},
          {.document = R"({"Revisions": [1]})", .fails = true},
          {.document = R"({"Revisions": ["a"]})", .fails = true},
          {.document = R"({"Revisions": [[]]})", .fails = true},
          {.document = R"({"Revisions": [true]})", .fails = true},
          {.document = R"({"Revisions": [{}, 5]})", .fails = true},
          // Broken arrays in a field.
          {.document = R"({"ChildrenNames": ["a" "b"]})", .fails = true},
          {.document = R"({"ChildrenNames": ["a",]})", .fails = true},
          {.document = R"({"ChildrenNames": [,"a"]})", .fails = true},
          {.document = R"({"ChildrenNames": [null,]})", .fails = true},
          {.document = R"({"ChildrenNames": ["a")", .fails = true},
          {.document = R"({"ChildrenNames": ["a"})", .fails = true},
          {.document = R"({"Revisions": [{},]})", .fails = true},
          {.document = R"({"Revisions": [{}})", .fails = true},
          {.document = R"({"Revisions": [{"name": "x"]})", .fails = true},
      });
}

TEST(ReadDevav, StringLists) {
  runCases<Devav>(
      readDevav, appleDevav(),
      {
          // An array replaces the list, shorter or longer.
          {.document = R"({"ChildrenNames": ["x"]})",
           .change = [](Devav& d) { d.ChildrenNames = {"x"}; }},
          {.document = R"({"ChildrenNames": ["x", "y", "z"]})",
           .change =
               [](Devav& d) {
                 d.ChildrenNames = {"x", "y", "z"};
               }},
          {.document = R"({"ChildrenNames": [ ]})",
           .change = [](Devav& d) { d.ChildrenNames = {}; }},
          {.document = R"({"ChildrenNames": [""]})",
           .change = [](Devav& d) { d.ChildrenNames = {""}; }},
          // A null element keeps the string at its index, empty beyond the
          // list's old length.
          {.document = R"({"ChildrenNames": [null, "y"]})",
           .change =
               [](Devav& d) {
                 d.ChildrenNames = {"/Apple/Seed", "y"};
               }},
          {.document = R"({"ChildrenNames": ["x", null, null, "w"]})",
           .change =
               [](Devav& d) {
                 d.ChildrenNames = {"x", "/Apple/Core", "", "w"};
               }},
          {.document = R"({"ChildrenNames": [null]})",
           .change = [](Devav& d) { d.ChildrenNames = {"/Apple/Seed"}; }},
          // A later member works on what an earlier one left.
          {.document = R"({"ChildrenNames": ["a", "b"],
                           "ChildrenNames": [null, "c"]})",
           .change =
               [](Devav& d) {
                 d.ChildrenNames = {"a", "c"};
               }},
          {.document = R"({"ChildrenNames": null,
                           "ChildrenNames": [null, "c"]})",
           .change =
               [](Devav& d) {
                 d.ChildrenNames = {"", "c"};
               }},
      });
}

TEST(ReadRevision, Tags) {
  // From a new revision, with no tags yet.
  runCases<Revision>(
      readRevision, Revision{},
      {
          {.document = R"({"tags": ["a", null, "b"]})",
           .change =
               [](Revision& r) {
                 r.Tags = {"a", "", "b"};
               }},
          {.document = R"({"tags": ["a", "b"], "tags": [null, "c"]})",
           .change =
               [](Revision& r) {
                 r.Tags = {"a", "c"};
               }},
          {.document = R"({"tags": [null, null]})",
           .change =
               [](Revision& r) {
                 r.Tags = {"", ""};
               }},
      });
  // From a revision tagged [red round].
  runCases<Revision>(
      readRevision, firstRevision(),
      {
          {.document = R"({"tags": ["a", null, "b"]})",
           .change =
               [](Revision& r) {
                 r.Tags = {"a", "round", "b"};
               }},
          {.document = R"({"tags": null})",
           .change = [](Revision& r) { r.Tags = {}; }},
          {.document = R"({"tags": []})",
           .change = [](Revision& r) { r.Tags = {}; }},
          {.document = R"({"markup": null, "author": null, "Id": null,
                           "createdAt": null})"},
          {.document = R"({"tags": "red"})", .fails = true},
          {.document = R"({"tags": ["a", 2]})", .fails = true},
          {.document = R"({"tags": [["a"]]})", .fails = true},
          {.document = R"({"markup": 1})", .fails = true},
      });
}

TEST(ReadDevav, RevisionsAreCheckedNotKept) {
  // No text form shows a hypha's revisions, so the reader keeps none: each
  // element is checked as a revision is, with the same messages, and the
  // record's Revisions stay as they were.
  struct RevisionsCase {
    std::string document;
    std::string message;  // empty: the read succeeds
  };
  const std::vector<RevisionsCase> cases = {
      {R"({"Revisions": []})", ""},
      {R"({"Revisions": null})", ""},
      {R"({"Revisions": [{"name": "x"}]})", ""},
      {R"({"Revisions": [null, {}, null, {"TAGS": null, "ID": 1}]})", ""},
      // Inside an element, the keys are a revision's: the hypha's own keys
      // are skipped, whatever their values.
      {R"({"Revisions": [{"createdAt": 3, "Path": "p", "deleted": 1,
                          "Revisions": [{"name": 5}]}]})",
       ""},
      {R"({"Revisions": [{"name": "a\u00e9\uD83D\ud800", "tags": ["t", null],
                          "Id": -1}], "Revisions": [{}]})",
       ""},
      // Kinds are checked for the member and inside every element.
      {R"({"Revisions": {}})",
       R"("Revisions" must be an array, found an object at offset 14)"},
      {R"({"Revisions": "a"})",
       R"("Revisions" must be an array, found a string at offset 14)"},
      {R"({"Revisions": 0})",
       R"("Revisions" must be an array, found a number at offset 14)"},
      {R"({"Revisions": [1]})",
       R"("Revisions" must be an array of objects, found a number at offset 15)"},
      {R"({"Revisions": [null, "a"]})",
       R"("Revisions" must be an array of objects, found a string at offset 21)"},
      {R"({"Revisions": [[]]})",
       R"("Revisions" must be an array of objects, found an array at offset 15)"},
      {R"({"Revisions": [true]})",
       R"("Revisions" must be an array of objects, found a boolean at offset 15)"},
      {R"({"Revisions": [{}, 5]})",
       R"("Revisions" must be an array of objects, found a number at offset 19)"},
      {R"({"Revisions": [{"Id": "1"}]})",
       R"("Id" must be an integer, found a string at offset 22)"},
      {R"({"Revisions": [{"Id": 1, "Id": tru}]})",
       R"("Id" must be an integer, found a boolean at offset 31)"},
      {R"({"Revisions": [null, {"createdAt": 1.5}]})",
       R"("createdAt" must be an integer within 64 bits, found 1.5 at offset 35)"},
      {R"({"Revisions": [{"createdAt": 99999999999999999999}]})",
       R"("createdAt" must be an integer within 64 bits, found 99999999999999999999 at offset 29)"},
      {R"({"Revisions": [{"tags": [1]}]})",
       R"("tags" must be an array of strings, found a number at offset 25)"},
      {R"({"Revisions": [{"tags": "a"}]})",
       R"("tags" must be an array, found a string at offset 24)"},
      {R"({"Revisions": [{"mimeType": ["a"]}]})",
       R"("mimeType" must be a string, found an array at offset 28)"},
      // Keys are matched after their escapes and ignoring case; the
      // message names the field's own key.
      {R"({"Revisions": [{"n\u0061me": 5}]})",
       R"("name" must be a string, found a number at offset 29)"},
      {R"({"Revisions": [{"NAME": {}}]})",
       R"("name" must be a string, found an object at offset 24)"},
      // Syntax inside the elements, in strings and in skipped values.
      {R"({"Revisions": [{"name": "\x"}]})",
       "invalid escape in string at offset 26"},
      {"{\"Revisions\": [{\"comment\": \"a\x01\"}]}",
       "control character in string at offset 29"},
      {R"({"Revisions": [{"comment": "open]})",
       "unterminated string at offset 34"},
      {R"({"Revisions": [{"name": "x", "x": [}]})",
       "invalid character '}' at offset 35"},
      {R"({"Revisions": [{},]})", "invalid character ']' at offset 18"},
      {R"({"Revisions": [{}})", "expected ',' or ']' at offset 17"},
      {R"({"Revisions": [{} {}]})", "expected ',' or ']' at offset 18"},
      {R"({"Revisions": [nul]})", "invalid character ']' at offset 18"},
      {R"({"Revisions": [{"name": "x"]})", "expected ',' or '}' at offset 27"},
      // The first fault in the document's order is the one reported.
      {R"({"Revisions": [{"Id": "1"}], "name": 5})",
       R"("Id" must be an integer, found a string at offset 22)"},
      {R"({"name": 5, "Revisions": [1]})",
       R"("name" must be a string, found a number at offset 9)"},
      {R"({"Revisions": [{"name": "x"}, {"tags": [null, 2]}],
          "createdAt": "5"})",
       R"("tags" must be an array of strings, found a number at offset 46)"},
      {R"({"Revisions": [{"name": "x"}]} x)",
       "unexpected data after the document at offset 31"},
  };
  for (const RevisionsCase& c : cases) {
    SCOPED_TRACE("document " + testing::PrintToString(c.document));
    Devav devav = appleDevav();
    Error error = readDevav(c.document, devav);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.failed, !c.message.empty());
    EXPECT_EQ(devav, appleDevav());
  }

  // The other members of the document are applied as ever.
  runCases<Devav>(readDevav, appleDevav(),
                  {
                      {.document = R"({"Revisions": [{"name": "x"}],
                                       "name": "Pear", "Revisions": null})",
                       .change = [](Devav& d) { d.Name = "Pear"; }},
                      {.document = R"({"Revisions": [{"name": "x"}, 1],
                                       "name": "Pear"})",
                       .fails = true},
                  });
}

// A string value written as JSON text (without its quotes) and what it reads
// as.
struct StringCase {
  std::string json;
  std::optional<std::string> value;  // absent: the read fails
};

TEST(ReadDocument, StringValues) {
  const std::string kPile = "\xF0\x9F\x92\xA9";  // U+1F4A9
  const std::vector<StringCase> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\x7F", "\x7F"},
      {R"(\n\t\"\\\/\b\f\r)", "\n\t\"\\/\b\f\r"},
      {R"(\u0041\u00e9\u00E9\u20ac)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\u007f\u0080\u07ff\u0800\uffff)",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      // Surrogate escapes: a high one combines only with a low one right
      // after it; any other is U+FFFD and what follows is read on its own.
      {R"(\uD83D\uDCA9)", kPile},
      {R"(\ud83d\udca9)", kPile},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},
      {R"(\uD83D)", kFffd},
      {R"(\uDCA9)", kFffd},
      {R"(\uD83Dx)", kFffd + "x"},
      {R"(\uD83D\u0041)", kFffd + "A"},
      {R"(\uD83D\n)", kFffd + "\n"},
      {R"(\uD83D\uD83D\uDCA9)", kFffd + kPile},
      {R"(\uDCA9\uD83D)", kFffd + kFffd},
      {R"(\uD83D\\uDCA9)", kFffd + "\\uDCA9"},
      {R"(\uD83D \uDCA9)", kFffd + " " + kFffd},
      // Broken escapes.
      {R"(\x)", {}},
      {R"(\')", {}},
      {R"(\U00e9)", {}},
      {R"(\u12)", {}},
      {R"(\u12G4)", {}},
      {R"(\u-123)", {}},
      {R"(\uD83D\u12)", {}},
      {R"(\uD83D\uDCZ9)", {}},
      {"\\", {}},
      {"\\\x01", {}},
      // Raw control characters.
      {"a\x01"
       "b",
       {}},
      {"a\tb", {}},
      {"a\nb", {}},
      {"a\x1F", {}},
      {"a\0b"s, {}},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE("value " + testing::PrintToString(c.json));
    std::vector<Case<Devav>> devavCases = {
        {.document = "{\"name\":\"" + c.json + "\"}",
         .change = [&](Devav& d) { d.Name = c.value.value_or(""); },
         .fails = !c.value}};
    runCases<Devav>(readDevav, appleDevav(), devavCases);
    std::vector<Case<Revision>> revisionCases = {
        {.document = "{\"tags\":[\"" + c.json + "\"]}",
         .change = [&](Revision& r) { r.Tags = {c.value.value_or("")}; },
         .fails = !c.value}};
    runCases<Revision>(readRevision, firstRevision(), revisionCases);
    // Strings are looked at sixteen bytes at a time, and their last bytes
    // as the end of the document: each case again with its bytes at every
    // distance from the start of a block and from the end.
    std::vector<Case<Devav>> shiftedCases;
    for (size_t shift = 1; shift <= 17; shift++) {
      const std::string lead(shift, 'a');
      shiftedCases.push_back(
          {.document = "{\"name\":\"" + lead + c.json + "\"}",
           .change = [&,
                      lead](Devav& d) { d.Name = lead + c.value.value_or(""); },
           .fails = !c.value});
      shiftedCases.push_back(
          {.document =
               "{\"name\":\"" + c.json + "\"}" + std::string(shift, ' '),
           .change = [&](Devav& d) { d.Name = c.value.value_or(""); },
           .fails = !c.value});
    }
    runCases<Devav>(readDevav, appleDevav(), shiftedCases);
  }
  // A string that ends with the document.
  Devav devav = appleDevav();
  EXPECT_TRUE(readDevav("{\"name\":\"abc", devav).failed);
  EXPECT_TRUE(readDevav("{\"name\":\"abc\\\"}", devav).failed);
  EXPECT_EQ(devav, appleDevav());
}

// Raw bytes and their valid UTF-8 form: each byte that is not part of a
// well-formed sequence becomes one U+FFFD.
struct Utf8Case {
  std::string bytes;
  std::string valid;
};

const std::vector<Utf8Case>& utf8Cases() {
  static const std::vector<Utf8Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x92\xA9", "\xF0\x9F\x92\xA9"},
      // The first and last sequence of each length, and the edges of the
      // ranges that the second byte of E0, ED, F0 and F4 is held to.
      {"\xC2\x80", "\xC2\x80"},
      {"\xDF\xBF", "\xDF\xBF"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xEE\x80\x80", "\xEE\x80\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\x80", kFffd},
      {"\xBF", kFffd},
      {"\xFF", kFffd},
      {"\xFE", kFffd},
      {"\xC3", kFffd},
      {"\xE2\x82", kFffd + kFffd},
      {"\xE2\x82x", kFffd + kFffd + "x"},
      {"\xE2\x82\xE2\x82\xAC", kFffd + kFffd + "\xE2\x82\xAC"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xED\xBF\xBF", kFffd + kFffd + kFffd},
      {"\xC0\x80", kFffd + kFffd},
      {"\xC1\xBF", kFffd + kFffd},
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"\xE0\x9F\xBF", kFffd + kFffd + kFffd},
      {"\xF0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xF0\x9F\x92", kFffd + kFffd + kFffd},
      {"\xF0\x9F\x92"
       "a",
       kFffd + kFffd + kFffd + "a"},
      {"a\xC3\xA9\x80z", "a\xC3\xA9" + kFffd + "z"},
  };
  return cases;
}

TEST(AppendValidUtf8, ReplacesEachInvalidByte) {
  for (const Utf8Case& c : utf8Cases()) {
    SCOPED_TRACE("bytes " + testing::PrintToString(c.bytes));
    std::string out = "kept:";
    appendValidUtf8(out, c.bytes);
    EXPECT_EQ(out, "kept:" + c.valid);
  }
  std::string out;
  appendValidUtf8(out, "a\0\x80"s);
  EXPECT_EQ(out, "a\0"s + kFffd);
}

TEST(ReadDocument, InvalidUtf8InStrings) {
  for (const Utf8Case& c : utf8Cases()) {
    SCOPED_TRACE("bytes " + testing::PrintToString(c.bytes));
    Devav devav = appleDevav();
    Error error = readDevav("{\"name\":\"" + c.bytes + "\"}", devav);
    EXPECT_FALSE(error.failed) << error.message;
    EXPECT_EQ(devav.Name, c.valid);
    Revision revision = firstRevision();
    error = readRevision(
        "{\"author\":\"" + c.bytes + "\",\"tags\":[\"" + c.bytes + "\"]}",
        revision);
    EXPECT_FALSE(error.failed) << error.message;
    EXPECT_EQ(revision.RevisionAuthor, c.valid);
    EXPECT_EQ(revision.Tags, std::vector<std::string>{c.valid});
  }
  // Outside a string, such a byte is a syntax error.
  Devav devav = appleDevav();
  EXPECT_TRUE(readDevav("{\"name\":\"x\"\x80}", devav).failed);
  EXPECT_TRUE(readDevav("{\"links\":[\xC3\xA9]}", devav).failed);
  EXPECT_EQ(devav, appleDevav());
}

TEST(ReadDocument, ErrorMessages) {
  struct MessageCase {
    std::string document;
    std::string message;
  };
  const std::vector<MessageCase> cases = {
      {"", "empty document"},
      {" \n", "empty document"},
      {"{\"a\" 1}", "expected ':' at offset 5"},
      {"{\"name\":\"x\"} x", "unexpected data after the document at offset 13"},
      {"{}\0"s, "unexpected data after the document at offset 2"},
      // A NUL byte inside the document is a byte like any other, not its
      // end, wherever the reader meets it.
      {"{\"name\"\0:\"x\"}"s, "expected ':' at offset 7"},
      {"{\"name\"", "unexpected end of input at offset 7"},
      {"{\"name\":\0}"s, "invalid byte 0x00 at offset 8"},
      {"{\"name\":", "unexpected end of input at offset 8"},
      {"{\"name\":\"a\\\0\"}"s, "invalid escape in string at offset 11"},
      {"{\"name\":\"a\\", "unexpected end of input at offset 11"},
      {"{\"createdAt\":1\0}"s, "expected ',' or '}' at offset 14"},
      {"{\"createdAt\":1", "unexpected end of input at offset 14"},
      {"{\"x\":-\0}"s, "invalid byte 0x00 at offset 6"},
      {"{\"x\":-", "unexpected end of input at offset 6"},
      {"{\"x\":t\0}"s, "invalid byte 0x00 at offset 6"},
      {"{\"x\":[\0]}"s, "invalid byte 0x00 at offset 6"},
      {"{\"x\":[1 \0]}"s, "expected ',' or ']' at offset 8"},
      // A number out of range is quoted up to its first 40 bytes, however
      // long it is.
      {"{\"createdAt\":" + std::string(40, '9') + "}",
       "\"createdAt\" must be an integer within 64 bits, found " +
           std::string(40, '9') + " at offset 13"},
      {"{\"createdAt\":" + std::string(41, '9') + "}",
       "\"createdAt\" must be an integer within 64 bits, found " +
           std::string(40, '9') + "... at offset 13"},
      {"{\"createdAt\":-1." + std::string(10'000'000, '5') + "e7}",
       "\"createdAt\" must be an integer within 64 bits, found -1." +
           std::string(37, '5') + "... at offset 13"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE("document " + testing::PrintToString(c.document));
    Devav devav;
    EXPECT_EQ(readDevav(c.document, devav).message, c.message);
    Revision revision;
    EXPECT_EQ(readRevision(c.document, revision).message, c.message);
  }

  // Where the wording is free, the offset still points at the byte where
  // reading stopped.
  struct OffsetCase {
    std::string document;
    size_t offset;
  };
  const std::vector<OffsetCase> offsets = {
      {"\xEF\xBB\xBF{}", 0},           {"  [1]", 2},
      {"{\"name\":\"x\",}", 12},       {"{\"createdAt\": \"5\"}", 14},
      {"{\"tags\":[\"a\",\n 7]}", 15}, {"{\"x\":[1,2,]}", 10},
      {"{\"name\":\"a\x01\"}", 10},
  };
  for (const OffsetCase& c : offsets) {
    SCOPED_TRACE("document " + testing::PrintToString(c.document));
    Revision revision;
    Error error = readRevision(c.document, revision);
    ASSERT_TRUE(error.failed);
    const std::string suffix = " at offset " + std::to_string(c.offset);
    EXPECT_TRUE(error.message.size() > suffix.size() &&
                error.message.ends_with(suffix))
        << "message: " << error.message;
  }
}

TEST(ReadDocument, DeepNestingDoesNotExhaustTheStack) {
  const size_t kDepth = 1000000;
  const std::string arrays =
      std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  objects.reserve(kDepth * 6);
  for (size_t i = 0; i < kDepth; i++) objects += "{\"a\":";
  objects += "1";
  objects.append(kDepth, '}');

  // Whether each read fails: below a field that takes a list, deep nesting
  // is a wrong kind; under a key that names no field it is skipped.
  struct NestingCase {
    std::string document;
    bool devavFails;
    bool revisionFails;
  };
  const std::string unclosed(kDepth, '[');
  const std::vector<NestingCase> cases = {
      {"{\"x\":" + arrays + "}", false, false},
      {"{\"x\":" + unclosed + "}", true, true},
      {"{\"x\":" + arrays.substr(0, arrays.size() - 1) + "}", true, true},
      {"{\"x\":" + objects + "}", false, false},
      {"{\"x\":" + objects.substr(0, objects.size() - 1) + "}", true, true},
      {"{\"x\":" + objects.substr(0, kDepth * 5) + "}", true, true},
      {objects, false, false},
      {objects.substr(0, objects.size() - 1), true, true},
      {arrays, true, true},
      {unclosed, true, true},
      {"{\"ChildrenNames\":" + arrays + "}", true, false},
      {"{\"tags\":" + arrays + "}", false, true},
      {"{\"Revisions\":" + arrays + "}", true, false},
      {"{\"Revisions\":[{\"x\":" + arrays + "}]}", false, false},
      {"{\"Revisions\":[{\"x\":" + objects + "}]}", false, false},
      {"{\"Revisions\":[{\"x\":" + unclosed + "}]}", true, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const NestingCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ", starting with " +
                 testing::PrintToString(c.document.substr(0, 24)));
    Devav devav = appleDevav();
    Error error = readDevav(c.document, devav);
    EXPECT_EQ(error.failed, c.devavFails) << error.message;
    if (error.failed) {
      EXPECT_EQ(devav, appleDevav());
    }
    Revision revision = firstRevision();
    error = readRevision(c.document, revision);
    EXPECT_EQ(error.failed, c.revisionFails) << error.message;
    if (error.failed) {
      EXPECT_EQ(revision, firstRevision());
    }
  }
}

TEST(String, Devav) {
  Devav apple;
  apple.Name = "/Apple";
  apple.Path = "wiki/Apple";
  EXPECT_EQ(String(apple),
            "Devav /Apple {\n\tpath wiki/Apple\n\tcreated at 0\n\tchild of "
            "\n\tfather of []\n\t}\n");

  // Deleted and Revisions are not shown; strings are written unchanged.
  Devav seed = appleDevav();
  seed.Name = "/Apple/Seed";
  seed.Path = "wiki/Apple/Seed";
  seed.CreationTime = -5;
  seed.ParentName = "/Apple";
  seed.ChildrenNames = {"a", "b"};
  EXPECT_EQ(String(seed),
            "Devav /Apple/Seed {\n\tpath wiki/Apple/Seed\n\tcreated at "
            "-5\n\tchild of /Apple\n\tfather of [a b]\n\t}\n");

  Devav odd;
  odd.Name = "a b\t\xFF";
  odd.CreationTime = std::numeric_limits<int64_t>::min();
  odd.ChildrenNames = {"", "x", ""};
  EXPECT_EQ(String(odd),
            "Devav a b\t\xFF {\n\tpath \n\tcreated at "
            "-9223372036854775808\n\tchild of \n\tfather of [ x ]\n\t}\n");

  std::string out = "before ";
  appendString(out, apple);
  EXPECT_EQ(out, "before " + String(apple));
}

TEST(String, Revision) {
  Revision empty;
  empty.Id = 3;
  empty.RevisionTime = 10;
  EXPECT_EQ(String(empty),
            "Revision 3 created at 10 {\n\tname: \n\ttextPath: \n\tmarkup: "
            "\n\tbinaryPath: \n\tmimeType: \n\ttags: []\n\trevisionAuthor: "
            "\n\trevisionComment: \n}");

  Revision full = firstRevision();
  full.Id = std::numeric_limits<int64_t>::max();
  full.RevisionTime = -1;
  full.Tags = {"red", "", "very round"};
  EXPECT_EQ(String(full),
            "Revision 9223372036854775807 created at -1 {\n\tname: "
            "first\n\ttextPath: wiki/Apple/7/t.txt\n\tmarkup: "
            "mycomarkup\n\tbinaryPath: wiki/Apple/7/b\n\tmimeType: "
            "image/png\n\ttags: [red  very round]\n\trevisionAuthor: "
            "ann\n\trevisionComment: initial\n}");

  std::string out = "before ";
  appendString(out, empty);
  EXPECT_EQ(out, "before " + String(empty));
}

// The JSON parsing test suite kept in testdata/json: y_ files are valid JSON,
// n_ files are not, i_ files may go either way.
class JsonSuite : public testing::Test {
 protected:
  struct File {
    std::string name;
    std::string bytes;
  };

  static std::vector<File> files() {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::path(HYPHAE_SOURCE_DIR) / "testdata" / "json" / "test_parsing";
    std::vector<File> result;
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
      ADD_FAILURE() << "missing test data directory " << dir;
      return result;
    }
    std::vector<fs::path> paths;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes(fs::file_size(path), '\0');
      in.read(bytes.data(), bytes.size());
      if (!in || in.peek() != std::char_traits<char>::eof()) {
        ADD_FAILURE() << "cannot read " << path;
      }
      result.push_back({path.filename().string(), std::move(bytes)});
    }
    if (result.empty()) ADD_FAILURE() << "no files in " << dir;
    return result;
  }

  // Whether the file's value is an object or null, by its first byte after
  // white space.
  static bool objectOrNull(std::string_view bytes) {
    size_t first = bytes.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos &&
           (bytes[first] == '{' || bytes[first] == 'n');
  }

  static std::string join(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += "\n  " + name;
    return joined;
  }
};

TEST_F(JsonSuite, MemberValues) {
  std::vector<std::string> wrong;
  size_t valid = 0, invalid = 0;
  for (const File& file : files()) {
    const char kind = file.name[0];
    const std::string document = "{\"x\":" + file.bytes + "}";
    Devav devav = appleDevav();
    bool devavOk = !readDevav(document, devav).failed;
    Revision revision = firstRevision();
    bool revisionOk = !readRevision(document, revision).failed;
    // No file's value lands in a field: the member is "x" either way.
    if (!(devav == appleDevav())) wrong.push_back(file.name + " (changed)");
    if (!(revision == firstRevision())) {
      wrong.push_back(file.name + " (changed)");
    }
    if (kind == 'y') {
      valid++;
      if (!devavOk) wrong.push_back(file.name + " (readDevav failed)");
      if (!revisionOk) wrong.push_back(file.name + " (readRevision failed)");
    } else if (kind == 'n') {
      invalid++;
      if (devavOk) wrong.push_back(file.name + " (readDevav succeeded)");
      if (revisionOk) {
        wrong.push_back(file.name + " (readRevision succeeded)");
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << "wrapped as {\"x\":FILE}:" << join(wrong);
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
}

TEST_F(JsonSuite, WholeDocuments) {
  // As a whole revision document, this one fails for a reason of its own:
  // its "id" member names the Id field and holds a string.
  const std::string kIdHoldsString = "y_object_long_strings.json";
  std::vector<std::string> wrong;
  bool sawIdHoldsString = false;
  for (const File& file : files()) {
    const char kind = file.name[0];
    Devav devav = appleDevav();
    bool devavOk = !readDevav(file.bytes, devav).failed;
    Revision revision = firstRevision();
    bool revisionOk = !readRevision(file.bytes, revision).failed;
    // No member of these files names a field of a hypha, and the one that
    // names a field of a revision fails.
    if (!(devav == appleDevav())) wrong.push_back(file.name + " (changed)");
    if (!(revision == firstRevision())) {
      wrong.push_back(file.name + " (changed)");
    }
    if (kind == 'y') {
      bool wantDevav = objectOrNull(file.bytes);
      bool wantRevision = wantDevav;
      if (file.name == kIdHoldsString) {
        sawIdHoldsString = true;
        wantRevision = false;
      }
      if (devavOk != wantDevav) {
        wrong.push_back(file.name + (devavOk ? " (readDevav succeeded)"
                                             : " (readDevav failed)"));
      }
      if (revisionOk != wantRevision) {
        wrong.push_back(file.name + (revisionOk ? " (readRevision succeeded)"
                                                : " (readRevision failed)"));
      }
    } else if (kind == 'n') {
      if (devavOk) wrong.push_back(file.name + " (readDevav succeeded)");
      if (revisionOk) {
        wrong.push_back(file.name + " (readRevision succeeded)");
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << "as whole documents:" << join(wrong);
  EXPECT_TRUE(sawIdHoldsString) << kIdHoldsString << " is missing";
}

// The head, `n` copies of `element` separated by commas, and the tail.
std::string repeated(std::string_view head, std::string_view element, size_t n,
                     std::string_view tail) {
  std::string out(head);
  for (size_t i = 0; i < n; i++) {
    if (i) out += ',';
    out += element;
  }
  out += tail;
  return out;
}

// Reads with allocation failing as `arm` sets it up, and puts it back.
template <class Record>
Error readFailing(ReadFunction<Record> read, const std::string& document,
                  Record& record, const std::function<void()>& arm) {
  arm();
  Error error = read(document, record);
  allocation::failAbove = SIZE_MAX;
  allocation::failAt = -1;
  return error;
}

TEST(ReadDocument, OutOfMemoryFailsTheRead) {
  const Error kNoMemory = Error::system(ENOMEM);
  const size_t kLimit = 1 << 20;
  auto limit = [&] { allocation::failAbove = kLimit; };
  // Each holds more than the limit once decoded.
  const std::string tags =
      repeated(R"({"name": "Pear", "tags": [)", R"("")", 100000, "]}");
  const std::string comment =
      R"({"comment": ")" + std::string(2 * kLimit, 'a') + R"("})";
  const std::string children =
      repeated(R"({"name": "Pear", "ChildrenNames": [)", R"("")", 100000, "]}");
  for (const std::string* document : {&tags, &comment}) {
    Revision revision = firstRevision();
    Error error =
        readFailing<Revision>(readRevision, *document, revision, limit);
    EXPECT_EQ(error.message, kNoMemory.message);
    EXPECT_EQ(error.code, ENOMEM);
    EXPECT_EQ(revision, firstRevision());
  }
  Devav devav = appleDevav();
  Error error = readFailing<Devav>(readDevav, children, devav, limit);
  EXPECT_EQ(error.message, kNoMemory.message);
  EXPECT_EQ(devav, appleDevav());
  // Revisions are only checked, so any number of them fits.
  for (const std::string& document :
       {repeated(R"({"Revisions": [)", "{}", 1000000, "]}"),
        repeated(R"({"Revisions": [{"tags": [)", R"("")", 100000, "]}]}")}) {
    devav = appleDevav();
    error = readFailing<Devav>(readDevav, document, devav, limit);
    EXPECT_FALSE(error) << error.message;
    EXPECT_EQ(devav, appleDevav());
  }
}

// Every allocation a read makes fails in turn, one per read: each such read
// fails for want of memory and leaves the record as it was, wherever the
// allocation was (a saved copy, a decoded string, a list, a key, a message).
template <class Record>
void failEachAllocation(ReadFunction<Record> read, const Record& start,
                        const std::string& document) {
  SCOPED_TRACE(testing::Message()
               << "document " << testing::PrintToString(document));
  Record want = start;
  const Error plain = read(document, want);
  for (long at = 0;; at++) {
    ASSERT_LT(at, 1000) << "the read never ends making allocations";
    Record record = start;
    Error error = readFailing<Record>(read, document, record, [&] {
      allocation::count = 0;
      allocation::failAt = at;
    });
    if (allocation::count <= at) {
      // Past the read's last allocation: it reads as it does unhindered.
      // Not EXPECT_EQ, which here sets off a false -Wrestrict warning of
      // GCC 12 on a string assignment elsewhere in this file.
      EXPECT_TRUE(error.message == plain.message) << error.message;
      EXPECT_EQ(record, want);
      EXPECT_GT(at, 0) << "the read made no allocation at all";
      return;
    }
    SCOPED_TRACE(testing::Message() << "allocation " << at);
    EXPECT_EQ(error.message, Error::system(ENOMEM).message);
    EXPECT_EQ(record, start);
  }
}

// The document with each "$" in it replaced by a value too long for a string
// to hold inline, so that it takes an allocation of its own.
std::string withLongValues(std::string_view document) {
  const std::string_view kLong = "a value longer than a string keeps inline";
  std::string out;
  for (char c : document) {
    if (c == '$') {
      out.append(kLong);
    } else {
      out += c;
    }
  }
  return out;
}

TEST(ReadDocument, OutOfMemoryAtEachAllocation) {
  failEachAllocation<Revision>(
      readRevision, firstRevision(),
      withLongValues(R"({"name": "$", "tags": ["$", null, "b", null],
                         "c\u006Fmment": "\u00e9 and \n $",
                         "x": [[{"a": 1}], {"b": []}], "author": null,
                         "Id": 4})"));
  failEachAllocation<Revision>(
      readRevision, Revision{},
      withLongValues(R"({"tags": ["a", "$"], "markup": "$"})"));
  // A read that fails anyway: its message takes memory too.
  failEachAllocation<Revision>(
      readRevision, firstRevision(),
      withLongValues(R"({"name": "$", "tags": ["$", 1]})"));
  failEachAllocation<Devav>(
      readDevav, appleDevav(),
      withLongValues(R"({"name": "$", "ChildrenNames": [null, "$", "c"],
                         "Revisions": [{"n\u0061me": "$", "tags": ["t"]}],
                         "ParentName": "$"})"));
}

}  // namespace

TEST(Clear, LeavesWhatANewRecordHolds) {
  // Every field set, by the reader and by hand, then emptied for reuse.
  Revision revision;
  ASSERT_FALSE(readRevision(
      R"({"Id": 3, "name": "n", "TextPath": "t", "markup": "m",
          "BinaryPath": "b", "mimeType": "x", "createdAt": 9,
          "tags": ["a", "b"], "author": "a", "comment": "c"})",
      revision));
  ASSERT_FALSE(revision == Revision{});
  clear(revision);
  EXPECT_TRUE(revision == Revision{}) << String(revision);
  Devav devav;
  ASSERT_FALSE(readDevav(
      R"({"Path": "p", "createdAt": 1, "name": "n", "deleted": true,
          "ParentName": "q", "ChildrenNames": ["c"]})",
      devav));
  // The reader keeps no revisions; the walk puts them there.
  devav.Revisions = {firstRevision(), secondRevision()};
  ASSERT_FALSE(devav == Devav{});
  clear(devav);
  EXPECT_TRUE(devav == Devav{}) << String(devav);
}
