#ifndef HYPHAE_PATHS_H_
#define HYPHAE_PATHS_H_

// Lexical path operations and the classification of entry names.

#include <cstdint>
#include <string>
#include <string_view>

// Whether clean() would leave the path as it is.
bool isClean(std::string_view path);

std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dir(std::string_view path);
std::string base(std::string_view path);

// join(path, name) written over `out`, for a `path` that is clean or "." and
// a plain entry name (no slash, not "." or ".."), as the walk makes them:
// then joining only appends, and the walk, which knows both, saves checking
// them again on every page.
void joinName(std::string& out, std::string_view path, std::string_view name);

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

// A revision directory's name read as its number.
int64_t parseRevisionId(std::string_view text);

#endif  // HYPHAE_PATHS_H_
