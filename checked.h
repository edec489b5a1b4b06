#ifndef HYPHAE_CHECKED_H_
#define HYPHAE_CHECKED_H_

// The I/O layer's units check their invariants after every operation in
// builds with assertions and in the checked build the tests link; in the
// release build their checks compile to nothing.
#if !defined(NDEBUG) || defined(HYPHAE_CHECKED)
#define HYPHAE_CHECK_DESCENT 1
#endif

#endif  // HYPHAE_CHECKED_H_
