#ifndef HYPHAE_WALK_H_
#define HYPHAE_WALK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "base/trace.h"
#include "devav.h"
#include "devav_list.h"
#include "io/walk_io.h"
#include "sys/fs.h"

// The content root as given on the command line; names of hyphae are derived
// from it. Set once before the scan.
extern std::string rootWikiDir;

// What the trace of a scan tells, counted as it is written.
struct ScanCounts {
  uint64_t entries = 0;      // directory entries looked at
  uint64_t directories = 0;  // directories listed
  uint64_t hyphae = 0;
  uint64_t revisions = 0;       // revisions confirmed
  uint64_t documentErrors = 0;  // metadata documents not read or decoded
};

// Told of a scan while it runs, for a display of its progress. The walk
// calls it rarely: every kEntriesPerCall entries looked at, and before
// each message on standard error. With the tree in memory, nested-30000's
// 150,000 entries take 0.96 s: about 600 calls a second.
class ScanObserver {
 public:
  static constexpr uint64_t kEntriesPerCall = 256;
  virtual ~ScanObserver() = default;
  virtual void progressed(const ScanCounts& counts, size_t unlisted) = 0;
  // Before a "cannot list" line is written to standard error.
  virtual void beforeMessage() = 0;
};

// What a scan reaches the system through, and where it reports.
struct Scan {
  FileSystem& fs;
  Writer& out;  // the trace
  // One line "hyphae: cannot list PATH: REASON" for every directory that
  // could not be listed, PATH as the trace shows it.
  Writer& err;
  // How PATH is shown in those lines, when not as it is: on a terminal,
  // so that no name can drive it.
  std::string (*showPath)(std::string_view path) = nullptr;
  size_t unlisted = 0;  // such lines written
  ScanCounts counts = {};
  ScanObserver* observer = nullptr;
  IoSettings io = {};
  // What the walk asks; null for a Scheduler over `fs` with `io`, as the
  // tool runs.
  WalkIo* walkIo = nullptr;
};

// Walks the directory `fullPath`, writing the trace, and returns the hyphae
// found in and under it: depth-first, every hypha after those nested below
// it, siblings in name order.
DevavList recurFindHyphae(const std::string& fullPath, Scan& scan);

// What checking a revision candidate works in, kept from one candidate to
// the next so that each check reuses the room the last one grew.
struct CandidateBuffers {
  CandidatePlan plan;
  std::string documentPath;  // of its "m.json"
  std::string content;       // of its "m.json"
};

// Checks the revision candidate `candidate` of the current directory of
// `io` (an index in its plan's foundRevisionIds), the subdirectory `name`;
// `fullPath` is its path as the trace shows it, a join of a path and
// `name`, and so clean.
Error makeRevision(WalkIo& io, size_t candidate, std::string_view name,
                   const std::string& fullPath, Revision& revision,
                   CandidateBuffers& buffers, Scan& scan);

// The name of the hypha at `fullPath`: its place below the content root,
// beginning with "/"; "" for the root itself and for paths outside it.
std::string devavName(std::string_view fullPath);

#endif  // HYPHAE_WALK_H_
