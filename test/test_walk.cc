/*
 * Runs a whole scan inside the test process and returns its output as strings, or plays the walk's
 * part towards a WalkIo. The second way goes depth first: a directory is entered, its
 * subdirectories are visited in full, a hypha's candidates and documents are asked for, and the
 * directory is left last. A scan sets the global rootWikiDir and does not restore it.
 */
#include "test/test_walk.h"

#include <cstdint>
#include <string_view>

#include "base/paths.h"
#include "io/scheduler.h"

ScanRun scan(FileSystem& fs, const std::string& root, WalkIo* io) {
  Writer out(-1);
  Writer err(-1, Writer::Kind::kMessages);
  Scan scan{fs, out, err};
  scan.walkIo = io;
  rootWikiDir = root;
  DevavList hyphae = recurFindHyphae(rootWikiDir, scan);
  for (size_t i = 0; i < hyphae.size(); i++) {
    trace(out, "flexing hard");
    trace(out, hyphae[i]);
  }
  return {std::string(out.kept()), std::string(err.kept()), scan.unlisted};
}

bool askAsTheWalkDoes(
    WalkIo& io, const std::string& root,
    const std::function<void(const std::string& question)>& after) {
  std::string content;
  std::function<void(const ListedDirectory&)> visit =
      [&](const ListedDirectory& directory) {
        const Listing& nodes = directory.listing;
        const DirectoryPlan& plan = directory.plan;
        for (uint32_t i = 0; i < plan.rules.size(); i++) {
          const std::string_view name = nodes.nameAt(i);
          if (plan.rules[i].rule != EntryRule::kDescend) continue;
          const ListedDirectory* below = nullptr;
          // A true result is a failure: nothing was entered, so there is no visit and no leave()
          // to pair with it.
          if (io.enter(i, below)) {
            after("a failed enter of " + std::string(name));
            continue;
          }
          after("enter " + std::string(name));
          visit(*below);
        }
        if (plan.isHypha()) {
          // listCandidate takes the position in foundRevisionIds, not the entry's index: with ids
          // {4, 7} it is asked for 0 and 1, while the names come from entries 4 and 7.
          for (size_t i = 0; i < plan.foundRevisionIds.size(); i++) {
            const std::string_view candidate =
                nodes.nameAt(plan.foundRevisionIds[i]);
            CandidatePlan files;
            const Error error = io.listCandidate(i, files);
            after("listCandidate " + std::string(candidate));
            if (error) continue;
            if (!files.readsDocument()) continue;
            (void)io.readCandidateDocument("m.json", content);
            after("readCandidateDocument " + std::string(candidate));
          }
          (void)io.readDirectoryDocument("mm.json", content);
          after("readDirectoryDocument");
        }
        io.leave();
        after("leave");
      };
  const ListedDirectory* top = nullptr;
  if (io.enterRoot(root, top)) return false;
  after("enterRoot");
  visit(*top);
  return true;
}
