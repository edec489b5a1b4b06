#include <unistd.h>

#include <cstring>

#include "os.h"
#include "trace.h"
#include "walk.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    const char message[] = "hyphae: Expected a root wiki pages directory\n";
    if (write(STDERR_FILENO, message, std::strlen(message)) < 0) {
      // Nothing more can be reported.
    }
    return 2;
  }
  rootWikiDir = argv[1];
  Writer out(STDOUT_FILENO);
  Writer err(STDERR_FILENO, Writer::Kind::kMessages);
  Scan scan{systemFileSystem(), out, err};
  DevavList hyphae = recurFindHyphae(rootWikiDir, scan);
  for (size_t i = 0; i < hyphae.size(); i++) {
    trace(out, "flexing hard");
    trace(out, hyphae[i]);
  }
  out.flush();
  // A scan that could not see the whole tree did not succeed.
  return scan.unlisted > 0 ? 1 : 0;
}
