/*
 * Decodes UTF-8 bytes into code points and encodes code points back, as plain global functions.
 * charntorune does all the decoding: chartorune passes it an unlimited count, and validcharntorune
 * builds its validity flag from the result. Each byte after the lead is XORed with 0x80, so a
 * continuation byte becomes its six payload bits. The combined value is then masked to drop the
 * lead's marker bits, and overlong or too-large values are rejected. runetochar does all the
 * encoding, and runelen counts by encoding into scratch space, while runenlen counts by the same
 * ranges without writing.
 */
#include "util/utf8/rune.h"

#include <cstdint>
#include <limits>

// The rune functions belong to the global namespace (see rune.h).
using torv_kestrane_packaging::kRuneError;
using torv_kestrane_packaging::kRuneMax;
using torv_kestrane_packaging::kUtfMax;
using torv_kestrane_packaging::Rune;

namespace {

// A continuation byte XOR 0x80 has its two top bits clear.
constexpr bool IsContinuation(int x) { return (x & 0xC0) == 0; }

constexpr int kNeedMore = 0;

int Bad(Rune* rune) {
  *rune = kRuneError;
  return 1;
}

int NeedMore(Rune* rune) {
  *rune = kRuneError;
  return kNeedMore;
}

}  // namespace

int charntorune(Rune* rune, const char* str, int32_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(str);
  if (length <= 0) return NeedMore(rune);

  const int c = s[0];
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (length <= 1) return NeedMore(rune);

  // Example: 0xA9 ^ 0x80 gives 0x29, and with lead 0xC3 the value (0x30C0 | 0x29) & 0x7FF is 0xE9.
  const int c1 = s[1] ^ 0x80;
  if (!IsContinuation(c1)) return Bad(rune);
  if (c < 0xE0) {
    // A lead from 0x80 to 0xBF is tested only after the second byte, so a lone such byte with
    // length 1 gives 0 rather than 1.
    if (c < 0xC0) return Bad(rune);
    const Rune v = ((c << 6) | c1) & 0x7FF;
    if (v <= 0x7F) return Bad(rune);  // overlong
    *rune = v;
    return 2;
  }
  if (length <= 2) return NeedMore(rune);

  const int c2 = s[2] ^ 0x80;
  if (!IsContinuation(c2)) return Bad(rune);
  if (c < 0xF0) {
    const Rune v = ((c << 12) | (c1 << 6) | c2) & 0xFFFF;
    if (v <= 0x7FF) return Bad(rune);  // overlong
    *rune = v;
    return 3;
  }
  if (length <= 3) return NeedMore(rune);

  const int c3 = s[3] ^ 0x80;
  if (!IsContinuation(c3)) return Bad(rune);
  // Leads F8 to FF are rejected only once four bytes are available, so with a count of 3 they
  // still give 0.
  if (c >= 0xF8) return Bad(rune);
  // The mask keeps the low three bits of the lead: F4 90 80 80 gives 0x110000, which the next
  // check rejects as above kRuneMax.
  const Rune v = ((c << 18) | (c1 << 12) | (c2 << 6) | c3) & 0x1FFFFF;
  if (v <= 0xFFFF || v > kRuneMax) return Bad(rune);  // overlong, too big
  *rune = v;
  return 4;
}

int chartorune(Rune* rune, const char* str) {
  // With an unlimited count the bounded decoder makes the same decisions and
  // reads the same bytes.
  return charntorune(rune, str, std::numeric_limits<int32_t>::max());
}

bool validcharntorune(const char* str, int32_t length, Rune* rune,
                      int* consumed) {
  *consumed = charntorune(rune, str, length);
  // Three bytes decoding to U+FFFD are that character itself, not an error.
  return *rune != kRuneError || *consumed == 3;
}

int runetochar(char* str, const Rune* rune) {
  auto r = static_cast<uint32_t>(*rune);
  auto* s = reinterpret_cast<unsigned char*>(str);
  if (r <= 0x7F) {
    s[0] = static_cast<unsigned char>(r);
    return 1;
  }
  if (r <= 0x7FF) {
    s[0] = static_cast<unsigned char>(0xC0 | (r >> 6));
    s[1] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 2;
  }
  // The cast makes a negative rune a huge unsigned value, so it passes the two checks above and is
  // written here as kRuneError in three bytes.
  if (r > static_cast<uint32_t>(kRuneMax)) r = kRuneError;
  if (r <= 0xFFFF) {
    s[0] = static_cast<unsigned char>(0xE0 | (r >> 12));
    s[1] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    s[2] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 3;
  }
  s[0] = static_cast<unsigned char>(0xF0 | (r >> 18));
  s[1] = static_cast<unsigned char>(0x80 | ((r >> 12) & 0x3F));
  s[2] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
  s[3] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  return 4;
}

int runelen(Rune rune) {
  // runetochar writes at most kUtfMax bytes, so this buffer always holds its output.
  char scratch[kUtfMax];
  return runetochar(scratch, &rune);
}

int runenlen(const Rune* r, int32_t nrune) {
  int total = 0;
  // A zero or negative nrune skips the loop, and the function returns 0.
  for (int32_t i = 0; i < nrune; ++i) {
    const auto c = static_cast<uint32_t>(r[i]);
    if (c <= 0x7F) {
      total += 1;
    } else if (c <= 0x7FF) {
      total += 2;
    } else if (c <= 0xFFFF) {
      total += 3;
    } else if (c <= static_cast<uint32_t>(kRuneMax)) {
      total += 4;
    } else {
      total += 3;  // written as kRuneError
    }
  }
  return total;
}
