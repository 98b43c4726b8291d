#pragma once
// Well-formed UTF-8, as the reader and both writers judge it: each byte outside such a sequence
// stands for U+FFFD.

#include <cstddef>

namespace host {

// Length of the well-formed UTF-8 sequence starting at p (1 to 4), or 0 when the byte at p starts
// none; *cp receives the code point. Follows the Unicode table of well-formed byte sequences, so
// overlongs, surrogates, values above U+10FFFF and truncated sequences all give 0.
inline int utf8Sequence(const unsigned char* p, const unsigned char* end, char32_t* cp) {
  using Byte = unsigned char;
  const Byte b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int len;
  Byte lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (end - p < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  v = (v << 6) | (p[1] & 0x3F);
  for (int i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  *cp = v;
  return len;
}

}  // namespace host
