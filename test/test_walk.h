#ifndef HYPHAE_TEST_WALK_H_
#define HYPHAE_TEST_WALK_H_

// The walk in the test process: a whole scan over any file system, and the
// questions the walk asks its scheduler, asked in its order.

#include <cstddef>
#include <functional>
#include <string>

#include "test/test_support.h"
#include "walk.h"

struct ScanRun {
  std::string out;
  std::string err;
  size_t unlisted;
};

// Both streams of two scans the same. Each argument is evaluated once: it
// is often a scan.
#define EXPECT_SAME_RUN(actual, expected)                         \
  do {                                                            \
    const ScanRun& sameRunActual_ = (actual);                     \
    const ScanRun& sameRunExpected_ = (expected);                 \
    EXPECT_SAME_OUTPUT(sameRunActual_.out, sameRunExpected_.out); \
    EXPECT_SAME_OUTPUT(sameRunActual_.err, sameRunExpected_.err); \
  } while (0)

// A whole run over `fs` as the tool makes it: the trace, then the listing.
// With `io`, the walk asks it instead of a scheduler of its own.
ScanRun scan(FileSystem& fs, const std::string& root, WalkIo* io = nullptr);

// Asks `io` what the walk asks, in the walk's order: the root, every entry
// of a directory in turn, going down into subdirectories as they come, and
// then the revision candidates and the metadata document of a hypha.
// `after` is told of each question once it is answered. False when the
// root cannot be entered.
bool askAsTheWalkDoes(
    WalkIo& io, const std::string& root,
    const std::function<void(const std::string& question)>& after);

#endif  // HYPHAE_TEST_WALK_H_
