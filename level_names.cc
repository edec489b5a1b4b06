/*
 * Appends names to the shared string, and in the checked build walks it from NUL to NUL against
 * the offsets.
 */
#include "level_names.h"

void LevelNames::push(std::string_view name) {
  // Taken before the append: after "wiki" and its NUL, the next name begins at 5.
  offsets_.push_back(names_.size());
  names_.append(name);
  names_ += '\0';
}

#ifdef HYPHAE_CHECK_DESCENT
void LevelNames::check() const {
  if (!checkedInFull(offsets_.size(), checks_)) return;
  auto fail = [](const char* what) { invariantBroken("level names", what); };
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
