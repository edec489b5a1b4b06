#include <unistd.h>

#include <cstring>
#include <optional>

#include "os.h"
#include "progress.h"
#include "trace.h"
#include "walk.h"

namespace {

// The display of a scan on the terminal, when there is one.
std::optional<ProgressDisplay> display;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    const char message[] = "hyphae: Expected a root wiki pages directory\n";
    if (write(STDERR_FILENO, message, std::strlen(message)) < 0) {
      // Nothing more can be reported.
    }
    return 2;
  }
  rootWikiDir = argv[1];
  // Asked before anything is opened: a closed standard error must not be
  // taken for whatever descriptor comes to fill its place.
  const bool errOnTerminal = isatty(STDERR_FILENO);
  if (wantsProgress(STDOUT_FILENO, STDERR_FILENO)) {
    display.emplace(STDERR_FILENO);
    display->eraseOnSignals();
    beforeWriteError = [] { display->beforeMessage(); };
  }
  Writer out(STDOUT_FILENO);
  Writer err(STDERR_FILENO, Writer::Kind::kMessages);
  Scan scan{systemFileSystem(), out, err};
  // Names come from whoever can write into the tree; the trace keeps them
  // as they are, a terminal is shown them escaped.
  if (errOnTerminal) scan.showPath = terminalSafe;
  if (display) scan.observer = &*display;
  DevavList hyphae = recurFindHyphae(rootWikiDir, scan);
  for (size_t i = 0; i < hyphae.size(); i++) {
    trace(out, "flexing hard");
    trace(out, hyphae[i]);
  }
  out.flush();
  if (display) display->finish(scan.counts, scan.unlisted);
  // A scan that could not see the whole tree did not succeed.
  return scan.unlisted > 0 ? 1 : 0;
}
