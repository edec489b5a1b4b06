/*
 * Classifies entry names by the bytes they hold and folds a directory's listing into a plan. Both
 * name tests and classify() rest on the same scan of the name, so they cannot disagree. Each
 * build() empties its plan before reading the listing, which lets one plan serve many directories.
 * The indices a DirectoryPlan stores point into the listing it was built from and mean nothing
 * beside another.
 */
#include "io/rules.h"

namespace {

// What a byte tells of a name: kDevavByte where it makes the name one a
// hypha may have, kDigitByte where it makes it a revision candidate's.
constexpr uint8_t kDevavByte = 1;
// A separate bit, since a name can have both classes: "Apple2" gives 1 | 2 = 3.
constexpr uint8_t kDigitByte = 2;

// The classes of every byte of `name` together.
uint8_t classesOf(std::string_view name) {
  uint8_t seen = 0;
  for (char c : name) {
    switch (c) {
      // Bytes that a hypha's name may not consist of alone; every other
      // byte, those of non-ASCII characters included, makes a name one.
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case ':':
      case '/':
      case '?':
      case '&':
      case '\\':
        break;
      // A digit sets its own bit alone, so "12" is not devav while "1a" is both.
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
        seen |= kDigitByte;
        break;
      default:
        seen |= kDevavByte;
    }
  }
  // Still 0 for an empty name, which therefore has neither class.
  return seen;
}

}  // namespace

bool matchedDevav(std::string_view name) {
  return classesOf(name) & kDevavByte;
}

bool matchedRev(std::string_view name) {
  return classesOf(name) & kDigitByte;
}

// Accepts one sign and then digits only. Malformed text gives 0, the same as "0" does, so a caller
// cannot tell them apart; numbers out of range are clamped to the nearer end of int64_t.
int64_t parseRevisionId(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  const int64_t bound = negative ? INT64_MIN : INT64_MAX;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // The overflow test has to come before the multiplication, as unsigned wrapping leaves no
    // trace. With value 1844674407370955161, digit 5 still fits, but for digit 6 the quotient
    // drops to 1844674407370955160 and the bound is returned.
    uint64_t digit = c - '0';
    // Past the unsigned range the bound is the answer, whatever follows.
    if (value > (UINT64_MAX - digit) / 10) return bound;
    value = value * 10 + digit;
  }
  if (negative) {
    // A magnitude of exactly 2^63 is let through: subtracting in unsigned arithmetic yields
    // INT64_MIN, where negating a signed value would overflow.
    return value > uint64_t{1} << 63 ? bound : static_cast<int64_t>(0 - value);
  }
  return value > static_cast<uint64_t>(INT64_MAX) ? bound
                                                  : static_cast<int64_t>(value);
}

Classification classify(std::string_view name, bool isDir) {
  const uint8_t classes = classesOf(name);
  Classification c = {(classes & kDevavByte) != 0, (classes & kDigitByte) != 0,
                      EntryRule::kNone};
  // Tested ahead of the digit rule, which "0" also meets; otherwise zeroDirPresent would never be
  // set.
  if (name == kZeroRevision && isDir) {
    c.rule = EntryRule::kZeroRevision;
  } else if (name == kDevavDocument && !isDir) {
    c.rule = EntryRule::kMetadata;
  } else if (c.rev && isDir) {
    // Wins over descending: a directory "1a" has both classes and becomes a candidate.
    c.rule = EntryRule::kCandidate;
  } else if (c.devav && isDir) {
    c.rule = EntryRule::kDescend;
  }
  return c;
}

void DirectoryPlan::build(const Listing& listing) {
  rules.clear();
  descents.clear();
  foundRevisionIds.clear();
  mmJsonPresent = mmJsonRegular = zeroDirPresent = false;
  for (uint32_t i = 0; i < listing.entries.size(); i++) {
    const DirEntry& entry = listing.entries[i];
    const Classification c = classify(listing.name(entry), entry.isDir());
    rules.push_back(c);
    switch (c.rule) {
      case EntryRule::kZeroRevision:
        zeroDirPresent = true;
        // "0" is a revision candidate too, so it keeps its place among the others.
        foundRevisionIds.push_back(i);
        break;
      case EntryRule::kCandidate:
        foundRevisionIds.push_back(i);
        break;
      case EntryRule::kMetadata:
        mmJsonPresent = true;
        // A link counts as present but not as regular, and the scheduler batches the read of this
        // document only when it is regular.
        mmJsonRegular = entry.isRegular();
        break;
      case EntryRule::kDescend:
        descents.push_back(i);
        break;
      case EntryRule::kNone:
        break;
    }
  }
}

namespace {

RevisionFile revisionFile(std::string_view name, bool isDir) {
  if (isDir) return RevisionFile::kNone;
  if (name == kRevisionText) return RevisionFile::kText;
  if (name == kRevisionDocument) return RevisionFile::kDocument;
  if (name == kRevisionBinary) return RevisionFile::kBinary;
  return RevisionFile::kNone;
}

}  // namespace

void CandidatePlan::clear() {
  // Clearing a vector keeps its capacity, so a reused plan need not allocate again.
  filesInOrder.clear();
  tTxtPresent = mJsonPresent = mJsonRegular = bPresent = false;
}

void CandidatePlan::build(const Listing& listing) {
  clear();
  for (const DirEntry& entry : listing.entries) {
    const RevisionFile file = revisionFile(listing.name(entry), entry.isDir());
    switch (file) {
      case RevisionFile::kText:
        tTxtPresent = true;
        break;
      case RevisionFile::kDocument:
        mJsonPresent = true;
        mJsonRegular = entry.isRegular();
        break;
      case RevisionFile::kBinary:
        bPresent = true;
        break;
      case RevisionFile::kNone:
        // Skips the push below, which the other cases reach by their break.
        continue;
    }
    filesInOrder.push_back(file);
  }
}
