// Searches and comparisons over (pointer, length) buffers, which may hold any
// byte and need no terminator. Case folding is ASCII only (A-Z onto a-z).
//
// memrchr and memmem share their names with C library extensions: always
// call them qualified, as memutil::memrchr and memutil::memmem.
#ifndef STRINGS_MEMUTIL_H_
#define STRINGS_MEMUTIL_H_

#include <cstddef>

namespace torv_kestrane_packaging {
namespace memutil {

// The first occurrence of the needle in the haystack; the haystack itself for
// an empty needle; null when absent. A plain quadratic search.
const char* memmatch(const char* haystack, size_t haylen, const char* needle,
                     size_t needlelen);
// memmatch with both sides case-folded.
const char* memcasematch(const char* haystack, size_t haylen,
                         const char* needle, size_t needlelen);

// 0 when the `len` bytes are equal under case folding; otherwise the sign
// tells which side is greater at the first difference. Only the sign is
// meaningful: the magnitude varies from process to process.
int memcasecmp(const char* s1, const char* s2, size_t len);

// A copy of the `len` bytes in a block of the C allocator, which the caller
// frees; null when allocation fails.
char* memdup(const char* s, size_t len);

// The last `c` among the `len` bytes, or null.
const char* memrchr(const char* s, int c, size_t len);

// The length of the initial run of bytes that are in (memspn) or not in
// (memcspn) the NUL-terminated set.
size_t memspn(const char* s, size_t len, const char* accept);
size_t memcspn(const char* s, size_t len, const char* reject);
// The first byte that is in the NUL-terminated set, or null.
const char* mempbrk(const char* s, size_t len, const char* accept);

// The first occurrence of the needle; the haystack for an empty needle; null
// when the needle is longer than the haystack or absent.
const char* memmem(const char* haystack, size_t haylen, const char* needle,
                   size_t needlelen);

}  // namespace memutil
}  // namespace torv_kestrane_packaging

#endif  // STRINGS_MEMUTIL_H_
