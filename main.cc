#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "base/trace.h"
#include "progress.h"
#include "sys/os.h"
#include "walk.h"

namespace {

// The display of a scan on the terminal, when there is one.
std::optional<ProgressDisplay> display;
// The trace and the messages, for the end of a scan that cannot go on.
Writer* traceOut = nullptr;
Writer* messagesOut = nullptr;

// Nothing from here on takes memory, which may be what ran out.
void flushWhatIsWritten() {
  if (traceOut) traceOut->flushWholeLines();
  if (messagesOut) messagesOut->flush();
  if (display) display->beforeMessage();
}

void writeMessage(const char* message) {
  if (write(STDERR_FILENO, message, std::strlen(message)) < 0) {
    // Nothing more can be reported.
  }
}

// Ends a scan that ran out of memory outside any document, which the scan
// has no way around: the whole lines of the trace so far are written out
// first, so that its reader sees where it stopped, and the failure is
// reported as one.
[[noreturn]] void endOutOfMemory() {
  flushWhatIsWritten();
  writeMessage("hyphae: Cannot allocate memory\n");
  _exit(1);
}

// An exception nothing catches, in a function that may not throw among
// others, still leaves the trace written so far.
[[noreturn]] void endUncaught() {
  const int reason = errno;
  if (std::current_exception()) {
    try {
      throw;  // the exception at hand, rethrown without taking memory
    } catch (const std::bad_alloc&) {
      endOutOfMemory();
    } catch (...) {
    }
  } else if (reason == ENOMEM) {
    // With no memory left even for the exception object, the runtime ends
    // the process here, just after its allocation failed.
    endOutOfMemory();
  }
  flushWhatIsWritten();
  writeMessage("hyphae: internal error\n");
  std::abort();
}

int scanAndList(Writer& out, Writer& err, bool errOnTerminal) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    writeMessage("hyphae: Expected a root wiki pages directory\n");
    return 2;
  }
  std::set_terminate(endUncaught);
  rootWikiDir = argv[1];
  // Asked before anything is opened: a closed standard error must not be
  // taken for whatever descriptor comes to fill its place.
  const bool errOnTerminal = isatty(STDERR_FILENO);
  if (wantsProgress(STDOUT_FILENO, STDERR_FILENO)) {
    display.emplace(STDERR_FILENO);
    display->eraseOnSignals();
    beforeWriteError = [] { display->beforeMessage(); };
  } else {
    endSignalsAtLineEnds();
  }
  Writer out(STDOUT_FILENO);
  Writer err(STDERR_FILENO, Writer::Kind::kMessages);
  traceOut = &out;
  messagesOut = &err;
  try {
    return scanAndList(out, err, errOnTerminal);
  } catch (const std::bad_alloc&) {
    endOutOfMemory();
  }
}
