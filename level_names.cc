#include "level_names.h"

#include <cstdio>
#include <cstdlib>

void LevelNames::push(std::string_view name) {
  offsets_.push_back(names_.size());
  names_.append(name);
  names_ += '\0';
}

#ifdef HYPHAE_CHECK_DESCENT
void LevelNames::check() const {
  // Deep descents are checked in full now and then, lest checking cost
  // the square of the depth.
  if (offsets_.size() > 512 && ++checks_ % 256) return;
  auto fail = [](const char* what) {
    std::fprintf(stderr, "hyphae: level names invariant broken: %s\n", what);
    std::abort();
  };
  size_t nameEnd = 0;
  for (size_t offset : offsets_) {
    if (offset != nameEnd) fail("names out of step with levels");
    nameEnd = names_.find('\0', offset);
    if (nameEnd == std::string::npos) fail("a name without its end");
    nameEnd++;
  }
  if (nameEnd != names_.size()) fail("names beyond the deepest level");
}
#endif
