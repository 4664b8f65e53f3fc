// What single bytes of UTF-8 say about the character they belong to, for
// the code that walks text byte by byte without decoding it.
#ifndef UTIL_UTF8_INTERNAL_UTF8_BYTES_H_
#define UTIL_UTF8_INTERNAL_UTF8_BYTES_H_

#include <cstdint>

namespace torv_kestrane_packaging {
namespace utf8_bytes {

// Whether `b` is a continuation byte (10xxxxxx).
inline constexpr bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The character length that a lead byte announces: 1 to 4, or 0 for a byte
// that starts no character.
inline constexpr int LeadLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace utf8_bytes
}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_INTERNAL_UTF8_BYTES_H_
