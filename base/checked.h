#ifndef HYPHAE_CHECKED_H_
#define HYPHAE_CHECKED_H_

// The I/O layer's units check their invariants after every operation in
// builds with assertions and in the checked build the tests link; in the
// release build their checks compile to nothing.
#if !defined(NDEBUG) || defined(HYPHAE_CHECKED)
#define HYPHAE_CHECK_DESCENT 1
#endif

#ifdef HYPHAE_CHECK_DESCENT
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Ends the process: `what` of the invariant of `unit` is broken.
[[noreturn]] inline void invariantBroken(const char* unit, const char* what) {
  std::fprintf(stderr, "hyphae: %s invariant broken: %s\n", unit, what);
  std::abort();
}

// Whether a check over `size` things runs in full this time, `checks`
// counting the times: past 512 things, one time in 256, lest checking after
// every operation cost the square of their number.
inline bool checkedInFull(size_t size, size_t& checks) {
  return size <= 512 || ++checks % 256 == 0;
}
#endif

#endif  // HYPHAE_CHECKED_H_
