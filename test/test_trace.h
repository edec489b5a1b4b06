#ifndef HYPHAE_TEST_TRACE_H_
#define HYPHAE_TEST_TRACE_H_

// What the tool writes for the usual fixture hyphae, derived a second way:
// from the tree on disk, not by the walk.

#include <string>
#include <string_view>
#include <vector>

// The trace of the check of the text revision `r` (as textRevision makes
// it), whose id is `id`: from its first line to the end of its text form.
std::string textRevisionTrace(const std::string& r, const std::string& id);

// The text form of a hypha created at 0 with no children named.
std::string hyphaText(std::string_view name, std::string_view path,
                      std::string_view parent);

// The trace of a scan of `wiki` (relative to the folder `base`), derived
// from the tree on disk, for trees made only of directories, hyphae and
// revisions as textHypha and textRevision make them (with "{}" as mm.json),
// and empty files. Anything else ends the test: the trace of that is not
// derived here. Paths are bounded by PATH_MAX.
class FixtureTrace {
 public:
  FixtureTrace(const std::string& base, const std::string& wiki);
  const std::string& out() const { return out_; }

 private:
  struct Entry {
    std::string name;
    bool directory;
  };

  std::vector<Entry> entries(const std::string& path) const;
  std::string content(const std::string& path) const;
  // Writes the trace of the directory `path`, whose hypha would be named
  // `name`, below the one named `parent`; returns what it gathered.
  std::vector<std::string> visit(const std::string& path,
                                 const std::string& name,
                                 const std::string& parent);

  int base_ = -1;
  std::string out_;
};

#endif  // HYPHAE_TEST_TRACE_H_
