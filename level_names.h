#ifndef HYPHAE_LEVEL_NAMES_H_
#define HYPHAE_LEVEL_NAMES_H_

// The names the descent's levels were entered by, from the root down (the
// root's: its path), each kept NUL-terminated as the system takes it, so
// that an evicted level can be opened again by name from its parent. They
// lie end to end in one string: a deep descent costs no allocation a level.
//
// Invariant, checked by check() in the checked build: offsets_[i] is where
// the name of level i begins; each name ends with its NUL where the next
// begins, the last at the end of names_.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "checked.h"

class LevelNames {
 public:
  size_t depth() const { return offsets_.size(); }
  // The name of a new deepest level.
  void push(std::string_view name);
  // Leaves the deepest level.
  void pop() {
    names_.resize(offsets_.back());
    offsets_.pop_back();
  }
  const char* of(size_t level) const {
    return names_.c_str() + offsets_[level];
  }

  // Aborts when the invariant is broken; nothing at all where unchecked.
#ifdef HYPHAE_CHECK_DESCENT
  void check() const;
#else
  void check() const {}
#endif

 private:
  std::string names_;
  std::vector<size_t> offsets_;
#ifdef HYPHAE_CHECK_DESCENT
  mutable size_t checks_ = 0;
#endif
};

#endif  // HYPHAE_LEVEL_NAMES_H_
