#ifndef HYPHAE_UTF8_H_
#define HYPHAE_UTF8_H_

#include <cstddef>

// The length of the well-formed UTF-8 sequence starting at `p`, of the `n`
// bytes there (1 for ASCII), or 0 when none starts there. Inline: the
// reader asks it for every byte of a string that is not plain ASCII.
inline size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  unsigned lead = p[0];
  if (lead < 0x80) return 1;
  unsigned low = 0x80, high = 0xBF;
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

#endif  // HYPHAE_UTF8_H_
