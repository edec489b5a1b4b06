#ifndef HYPHAE_RULES_H_
#define HYPHAE_RULES_H_

// What the entries of a content tree mean, said once: the names the scan
// looks for, the rule each directory entry falls under, and the plan of one
// directory and of one revision candidate, each built once from its
// listing, by the I/O layer that made it. The walk is handed these plans
// and writes its trace from them, and the I/O layer opens and reads ahead
// by the same ones: nothing else in the program spells a rule.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sys/fs.h"

// The names of a hypha directory's entries and of a revision's.
inline constexpr char kDevavDocument[] = "mm.json";
inline constexpr char kZeroRevision[] = "0";
inline constexpr char kRevisionDocument[] = "m.json";
inline constexpr char kRevisionText[] = "t.txt";
inline constexpr char kRevisionBinary[] = "b";
// Documents are small: read-ahead of their first bytes, when warmed,
// brings them whole.
inline constexpr uint32_t kWarmedDocumentBytes = 16 * 1024;
// The MIME type of a revision that needs no binary file.
inline constexpr std::string_view kHyphaMimeType = "application/x-hypha";

// The two classifications of an entry name.
bool matchedDevav(std::string_view name);
bool matchedRev(std::string_view name);

// What the walk makes of a directory entry: the first rule that fits.
enum class EntryRule : uint8_t {
  kNone,
  kZeroRevision,  // a directory "0"
  kMetadata,      // "mm.json", not a directory
  kCandidate,     // a directory whose name holds a digit
  kDescend,       // any other directory whose name matchedDevav
};

struct Classification {
  bool devav;  // matchedDevav
  bool rev;    // matchedRev
  EntryRule rule;
};

Classification classify(std::string_view name, bool isDir);

// One directory, as its listing shows it. Entries are named by their index
// in the listing, which the plan is built from and stays beside.
struct DirectoryPlan {
  std::vector<Classification> rules;  // of every entry
  std::vector<uint32_t> descents;     // kDescend, in listing order
  // kZeroRevision and kCandidate, in listing order: the revision
  // candidates.
  std::vector<uint32_t> foundRevisionIds;
  bool mmJsonPresent = false;
  bool mmJsonRegular = false;  // as the listing gives its type
  bool zeroDirPresent = false;

  // A hypha directory: "mm.json" and "0" both there.
  bool isHypha() const { return mmJsonPresent && zeroDirPresent; }
  void build(const Listing& listing);
};

// What an entry of a revision candidate is to its check.
enum class RevisionFile : uint8_t { kNone, kText, kDocument, kBinary };

// One revision candidate, as its listing shows it.
struct CandidatePlan {
  // The files the check counts, in listing order.
  std::vector<RevisionFile> filesInOrder;
  bool tTxtPresent = false;
  bool mJsonPresent = false;
  bool mJsonRegular = false;  // as the listing gives its type
  bool bPresent = false;

  // Its document is read: it has "m.json" and "t.txt".
  bool readsDocument() const { return mJsonPresent && tTxtPresent; }
  void build(const Listing& listing);
  void clear();
};

// A revision directory's name read as its number.
int64_t parseRevisionId(std::string_view text);

#endif  // HYPHAE_RULES_H_
