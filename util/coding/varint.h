// Base-128 varints, the integer encoding of the protobuf wire format: seven
// bits per byte, least significant group first, high bit set on every byte
// but the last. A 32-bit value takes 1 to 5 bytes, a 64-bit value 1 to 10.
//
// Parsers return the position just past what they read, or null for a
// malformed or truncated varint, in which case the value out is untouched.
#ifndef UTIL_CODING_VARINT_H_
#define UTIL_CODING_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace torv_kestrane_packaging {

inline constexpr int kMaxVarint32Bytes = 5;
inline constexpr int kMaxVarint64Bytes = 10;

// Write `value` at `buffer`, which must hold the varint's length; return the
// position just past it.
char* EncodeVarint32(char* buffer, uint32_t value);
char* EncodeVarint64(char* buffer, uint64_t value);

// The number of bytes the varint of `value` takes.
int VarintLength32(uint32_t value);
int VarintLength64(uint64_t value);

// Append the varint of `value` to `out`.
void AppendVarint32(std::string* out, uint32_t value);
void AppendVarint64(std::string* out, uint64_t value);

// Read a varint at `p`. The caller guarantees that 5 (or 10) bytes are
// readable, or uses ParseVarint64WithLimit.
const char* ParseVarint32(const char* p, uint32_t* value);
const char* ParseVarint64(const char* p, uint64_t* value);
// The multi-byte paths of the two parsers above: only for a `p` whose first
// byte has its high bit set.
const char* ParseVarint32Slow(const char* p, uint32_t* value);
const char* ParseVarint64Slow(const char* p, uint64_t* value);
// Reads no byte at or past `limit`.
const char* ParseVarint64WithLimit(const char* p, const char* limit,
                                   uint64_t* value);

// Given `p` just past a varint that starts at or after `base`, return the
// varint's first byte, or null when the bytes before `p` are not a varint.
const char* SkipBackwardVarint32(const char* p, const char* base);
const char* SkipBackwardVarint64(const char* p, const char* base);
// As above, also parsing the varint found.
const char* ParseBackwardVarint32(const char* p, const char* base,
                                  uint32_t* value);
const char* ParseBackwardVarint64(const char* p, const char* base,
                                  uint64_t* value);

// Cuts `s` to `new_size`, or grows it to `new_size` with room reserved by
// doubling, leaving the new bytes for the caller to overwrite.
void ResizeStringAmortized(std::string* s, size_t new_size);

}  // namespace torv_kestrane_packaging

#endif  // UTIL_CODING_VARINT_H_
