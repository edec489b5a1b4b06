/*
 * Checks the name classes, the parsing of revision numbers and both plans against tables of cases.
 * Listings are put together in memory with chosen entry types, so links and directories under
 * unexpected names need no real files. The plan tests fill or reuse a plan before building it,
 * which also proves that build() leaves nothing of the earlier contents.
 */
#include "io/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Covers names with either class, both or neither, the empty one included; the failure message
// quotes the name, as some are blanks.
TEST(ClassifyTest, Names) {
  struct Case {
    std::string name;
    bool devav;
    bool rev;
  };
  // One byte outside the excluded set is enough: "a:b" is devav although ':' alone would not be.
  const Case cases[] = {
      {"Apple", true, false},
      {"0", false, true},
      {"12", false, true},
      {"Apple2", true, true},
      {"1a", true, true},
      {"-3", true, true},
      {"mm.json", true, false},
      {"&&", false, false},
      {"  ", false, false},
      {"?:/\\&", false, false},
      {std::string("\t\n\f\r 7"), false, true},
      {"\v", true, false},  // vertical tab is not among the excluded
      {"\xC3\xA9", true, false},
      {"\xFF", true, false},  // not UTF-8: outside the excluded set
      {"a:b", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchedDevav(c.name), c.devav) << "\"" << c.name << "\"";
    EXPECT_EQ(matchedRev(c.name), c.rev) << "\"" << c.name << "\"";
  }
}

TEST(RevisionIdTest, Parse) {
  // The bounds are tried on both sides. In "18446744073709551615x" the digits still fit in 64
  // unsigned bits, so the 'x' is reached and gives 0; one higher, the bound is returned before the
  // 'x' is looked at.
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"007", 7},
      {"-3", -3},
      {"+5", 5},
      {"-0", 0},
      {"1a", 0},
      {"a1", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"++1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
      {"18446744073709551616x", INT64_MAX},
      {"-18446744073709551616x", INT64_MIN},
      {"18446744073709551615x", 0},
      {"1844674407370955161x6", 0},
      {"18446744073709551615", INT64_MAX},
  };
  for (auto [text, id] : cases) {
    EXPECT_EQ(parseRevisionId(text), id) << "\"" << text << "\"";
  }
}

// A plan holds what the listing shows, by the first rule that fits each
// entry, in listing order.
TEST(DirectoryPlanTest, FromAListing) {
  Listing listing;
  listing.add("0", EntryType::kDirectory);
  listing.add("1a", EntryType::kDirectory);
  listing.add("Apple", EntryType::kDirectory);
  listing.add("Apple2", EntryType::kDirectory);
  // Present but not regular, which the two flags below must tell apart.
  listing.add("mm.json", EntryType::kOther);  // a link counts
  listing.add("notes", EntryType::kRegular);
  listing.add("&&", EntryType::kDirectory);
  listing.add("B", EntryType::kDirectory);
  DirectoryPlan plan;
  // Index 99 would show up in the comparison of descents if build() only appended.
  plan.descents = {99};  // whatever it held before
  plan.build(listing);
  // "0", "1a" and "Apple2": the last is devav as well, yet its digit makes it a candidate and
  // keeps it out of the descents.
  EXPECT_EQ(plan.foundRevisionIds, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(plan.descents, (std::vector<uint32_t>{2, 7}));
  EXPECT_TRUE(plan.mmJsonPresent);
  EXPECT_FALSE(plan.mmJsonRegular);
  EXPECT_TRUE(plan.zeroDirPresent);
  EXPECT_TRUE(plan.isHypha());
  // An assertion that ends the test, because the lines below index into the rules.
  ASSERT_EQ(plan.rules.size(), listing.entries.size());
  // "notes" is devav but no directory, while "&&" is a directory with neither class, so both end
  // without a rule.
  EXPECT_EQ(plan.rules[5].rule, EntryRule::kNone);
  EXPECT_EQ(plan.rules[6].rule, EntryRule::kNone);

  struct Case {
    const char* name;
    EntryType type;
    bool hypha;  // beside the other of "0" and "mm.json"
  };
  // Each case supplies one half of a hypha directory in a given type; the loop adds the other half
  // in its proper type, so the result hangs on this entry alone.
  const Case halves[] = {
      {"0", EntryType::kRegular, false},  // a file "0" sets nothing
      {"0", EntryType::kOther, false},    // nor does a link "0"
      {"mm.json", EntryType::kDirectory, false},
      {"mm.json", EntryType::kRegular, true},
  };
  for (const Case& c : halves) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(int(c.type)));
    Listing half;
    if (std::string(c.name) == "0") {
      half.add("mm.json", EntryType::kRegular);
    } else {
      half.add("0", EntryType::kDirectory);
    }
    half.add(c.name, c.type);
    // The same plan goes through every case. It comes to the first one as a hypha's, so a
    // zeroDirPresent left set would make that case fail.
    plan.build(half);
    EXPECT_EQ(plan.isHypha(), c.hypha);
  }
}

TEST(CandidatePlanTest, FromAListing) {
  using F = RevisionFile;
  struct Case {
    std::vector<std::pair<const char*, EntryType>> entries;
    bool readsDocument, mJsonRegular, bPresent;
    std::vector<RevisionFile> filesInOrder;
  };
  // Among the cases: links count as present and "m.json" as a link is not regular; a directory
  // under one of the names counts as nothing; "M.json" does not match, as case matters. The order
  // of files follows the listing.
  const Case cases[] = {
      {{{"m.json", EntryType::kRegular}, {"t.txt", EntryType::kRegular}},
       true,
       true,
       false,
       {F::kDocument, F::kText}},
      {{{"b", EntryType::kOther},
        {"m.json", EntryType::kOther},
        {"notes", EntryType::kRegular},
        {"t.txt", EntryType::kOther}},
       true,
       false,
       true,
       {F::kBinary, F::kDocument, F::kText}},
      {{{"m.json", EntryType::kRegular}, {"t.txt", EntryType::kDirectory}},
       false,
       true,
       false,
       {F::kDocument}},
      {{{"b", EntryType::kDirectory},
        {"m.json", EntryType::kDirectory},
        {"t.txt", EntryType::kRegular}},
       false,
       false,
       false,
       {F::kText}},
      {{{"M.json", EntryType::kRegular}, {"t.txt", EntryType::kRegular}},
       false,
       false,
       false,
       {F::kText}},
      {{}, false, false, false, {}},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    // The cases have no names, so a failure is traced by its index.
    SCOPED_TRACE(i);
    Listing listing;
    for (auto [name, type] : cases[i].entries) listing.add(name, type);
    CandidatePlan plan;
    // Whatever it held before.
    plan.bPresent = plan.tTxtPresent = true;
    // Leftovers that would be noticed: a stale tTxtPresent would make the third case, where
    // "t.txt" is a directory, read its document, and a stale bPresent would spoil the cases
    // without "b".
    plan.filesInOrder = {F::kBinary, F::kBinary};
    plan.build(listing);
    EXPECT_EQ(plan.readsDocument(), cases[i].readsDocument);
    EXPECT_EQ(plan.mJsonRegular, cases[i].mJsonRegular);
    EXPECT_EQ(plan.bPresent, cases[i].bPresent);
    EXPECT_EQ(plan.filesInOrder, cases[i].filesInOrder);
  }
}

}  // namespace
