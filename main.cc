#include <unistd.h>

#include <cstring>

#include "os.h"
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
  DevavList hyphae = recurFindHyphae(rootWikiDir, out);
  for (size_t i = 0; i < hyphae.size(); i++) {
    trace(out, "flexing hard");
    trace(out, hyphae[i]);
  }
  out.flush();
  return 0;
}
