#ifndef HYPHAE_WALK_H_
#define HYPHAE_WALK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devav.h"
#include "error.h"
#include "os.h"

// The content root as given on the command line; names of hyphae are derived
// from it. Set once before the scan.
extern std::string rootWikiDir;

// Hyphae found by a scan, kept as their text forms: the trace and the final
// listing print nothing else of them, and a rendered form is a fraction of
// the size of a record with its revisions.
class DevavList {
 public:
  void append(std::string_view text);
  void append(DevavList&& other);
  void clear();

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const;
  // The text forms separated by single spaces.
  std::string_view joined() const { return joined_; }

 private:
  std::string joined_;
  std::vector<size_t> ends_;
};

// Walks the directory `fullPath`, writing the trace to `out`, and returns the
// hyphae found in and under it: depth-first, every hypha after those nested
// below it, siblings in name order.
DevavList recurFindHyphae(const std::string& fullPath, Writer& out);

// Checks the revision candidate `name` in the open directory `parentFd`;
// `fullPath` is its path as the trace shows it.
Error makeRevision(int parentFd, const char* name, const std::string& fullPath,
                   Revision& revision, Writer& out);

// The name of the hypha at `fullPath`: its place below the content root,
// beginning with "/"; "" for the root itself and for paths outside it.
std::string devavName(std::string_view fullPath);

// Lexical path operations.
std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dir(std::string_view path);
std::string base(std::string_view path);

// The two classifications of an entry name.
bool matchedDevav(std::string_view name);
bool matchedRev(std::string_view name);

// A revision directory's name read as its number.
int64_t parseRevisionId(std::string_view text);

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
void writeOperand(Writer& out, const DevavList& list);
void writeOperand(Writer& out, const std::vector<std::string_view>& list);

template <class First, class... Rest>
void trace(Writer& out, const First& first, const Rest&... rest) {
  writeOperand(out, first);
  ((out.write(' '), writeOperand(out, rest)), ...);
  out.write('\n');
}

#endif  // HYPHAE_WALK_H_
