#ifndef HYPHAE_WALK_H_
#define HYPHAE_WALK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devav.h"
#include "devav_list.h"
#include "error.h"
#include "os.h"
#include "paths.h"
#include "trace.h"

// The content root as given on the command line; names of hyphae are derived
// from it. Set once before the scan.
extern std::string rootWikiDir;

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

#endif  // HYPHAE_WALK_H_
