/*
 * Searches, ASCII case-insensitive comparison and copying over (pointer, length) buffers. memmatch
 * and memcasematch share one quadratic search and differ only in how they compare bytes. memmem
 * instead jumps between occurrences of the needle's first byte using memchr. memcasecmp adds to
 * the magnitude of its result a bias bit that is set once during static initialisation.
 */
#include "strings/memutil.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "absl/strings/ascii.h"

namespace torv_kestrane_packaging {
namespace memutil {
namespace {

// A per-process bit added to the magnitude of memcasecmp's result, so that
// callers cannot come to depend on more than its sign. Address-space
// randomisation makes it differ between runs.
std::atomic<uint8_t> case_compare_bias{0};

// Stores bit 17 of the scaled address, so the bias is 0 or 1. A memcasecmp call made before this
// runs sees the initial 0.
const bool case_compare_bias_set = [] {
  const uintptr_t address = reinterpret_cast<uintptr_t>(&case_compare_bias);
  case_compare_bias.store(static_cast<uint8_t>(((address * 20165) >> 17) & 1),
                          std::memory_order_relaxed);
  return true;
}();

template <typename Equal>
const char* NaiveMatch(const char* haystack, size_t haylen, const char* needle,
                       size_t needlelen, Equal equal) {
  // An empty needle matches at offset 0, even in an empty haystack.
  if (needlelen == 0) return haystack;
  // The bound keeps every read inside the haystack, and it yields no candidates when the needle is
  // longer than the haystack.
  for (size_t start = 0; start + needlelen <= haylen; ++start) {
    size_t k = 0;
    while (k < needlelen && equal(haystack[start + k], needle[k])) ++k;
    if (k == needlelen) return haystack + start;
  }
  return nullptr;
}

}  // namespace

const char* memmatch(const char* haystack, size_t haylen, const char* needle,
                     size_t needlelen) {
  return NaiveMatch(haystack, haylen, needle, needlelen,
                    [](char a, char b) { return a == b; });
}

const char* memcasematch(const char* haystack, size_t haylen,
                         const char* needle, size_t needlelen) {
  return NaiveMatch(haystack, haylen, needle, needlelen, [](char a, char b) {
    return absl::ascii_tolower(static_cast<unsigned char>(a)) ==
           absl::ascii_tolower(static_cast<unsigned char>(b));
  });
}

int memcasecmp(const char* s1, const char* s2, size_t len) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(s1);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s2);
  for (size_t i = 0; i < len; ++i) {
    // ascii_tolower returns a plain (signed) char: compare its byte values.
    const int fa = static_cast<unsigned char>(absl::ascii_tolower(a[i]));
    const int fb = static_cast<unsigned char>(absl::ascii_tolower(b[i]));
    if (fa == fb) continue;
    const int sign = fa < fb ? -1 : 1;
    const int bias = case_compare_bias.load(std::memory_order_relaxed);
    // For example, "abd" against "ABC" first differs at i = 2 with 'd' > 'c', which gives 3 +
    // bias. The mask keeps the index below 2^30, so adding 2 cannot overflow an int.
    return sign * (static_cast<int>(i & ((1u << 30) - 1)) + 1 + bias);
  }
  return 0;
}

char* memdup(const char* s, size_t len) {
  // One byte is requested for len 0, so a null result means only that allocation failed.
  char* copy = static_cast<char*>(std::malloc(len == 0 ? 1 : len));
  if (copy != nullptr && len > 0) std::memcpy(copy, s, len);
  return copy;
}

const char* memrchr(const char* s, int c, size_t len) {
  const char target = static_cast<char>(c);
  for (size_t i = len; i > 0; --i) {
    if (s[i - 1] == target) return s + i - 1;
  }
  return nullptr;
}

// strchr also matches the set's terminator, so a NUL byte in `s` would count as a member; the loop
// stops at it instead.
size_t memspn(const char* s, size_t len, const char* accept) {
  size_t n = 0;
  while (n < len && s[n] != '\0' && std::strchr(accept, s[n]) != nullptr) ++n;
  return n;
}

// For the same reason, a NUL byte in `s` counts as outside the set.
size_t memcspn(const char* s, size_t len, const char* reject) {
  size_t n = 0;
  while (n < len && (s[n] == '\0' || std::strchr(reject, s[n]) == nullptr)) {
    ++n;
  }
  return n;
}

const char* mempbrk(const char* s, size_t len, const char* accept) {
  const size_t n = memcspn(s, len, accept);
  return n < len ? s + n : nullptr;
}

const char* memmem(const char* haystack, size_t haylen, const char* needle,
                   size_t needlelen) {
  if (needlelen == 0) return haystack;
  if (haylen < needlelen) return nullptr;
  const char* const last_start = haystack + (haylen - needlelen);
  const char* p = haystack;
  while (p <= last_start) {
    // Looks for the next first byte only among the valid start positions; memcmp then checks the
    // other needlelen - 1 bytes.
    const void* found = std::memchr(p, needle[0], last_start - p + 1);
    if (found == nullptr) return nullptr;
    p = static_cast<const char*>(found);
    if (std::memcmp(p + 1, needle + 1, needlelen - 1) == 0) return p;
    ++p;
  }
  return nullptr;
}

}  // namespace memutil
}  // namespace torv_kestrane_packaging
