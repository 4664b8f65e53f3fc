/*
 * Encodes and decodes base-128 varints in raw buffers and in std::string, reading forward from a
 * first byte or backward from just past a final byte. Append* grows the string by VarintLength*
 * before encoding into the new tail, so the length functions must agree with the encoders for
 * every value. Parse* take a one-byte fast path and otherwise fall to the *Slow loops, which store
 * the value only on success. ParseBackward* first locate the start with SkipBackward and then
 * parse forward from it.
 */
#include "util/coding/varint.h"

#include <bit>
#include <cstdint>
#include <string>

#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

constexpr uint8_t kContinuation = 0x80;

uint8_t Byte(const char* p) { return static_cast<uint8_t>(*p); }

// Length of a varint whose value has `bits` significant bits (at least 1).
constexpr int LengthForBits(int bits) { return (bits * 9 + 64) / 64; }

// Given `ptr` just past a varint's final byte, steps back over the bytes
// with the continuation bit before it, going no further back than `base`;
// returns null when there are more than `max_leading`.
const char* SkipBackward(const char* ptr, const char* base, int max_leading) {
  CHECK(ptr >= base);
  if (ptr == base) return nullptr;
  const char* first = ptr - 1;
  // The byte just before `ptr` must end a varint, so its continuation bit must be clear.
  if (Byte(first) & kContinuation) return nullptr;
  int leading = 0;
  // Stops at `base` or at a byte without the continuation bit, which ends an earlier varint. With
  // max_leading 4, five continuation bytes before the final one give null.
  while (first > base && (Byte(first - 1) & kContinuation)) {
    if (++leading > max_leading) return nullptr;
    --first;
  }
  return first;
}

}  // namespace

char* EncodeVarint32(char* buffer, uint32_t value) {
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
  while (value >= kContinuation) {
    *out++ = static_cast<uint8_t>(value | kContinuation);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return reinterpret_cast<char*>(out);
}

char* EncodeVarint64(char* buffer, uint64_t value) {
  if (value < (uint64_t{1} << 28)) {
    return EncodeVarint32(buffer, static_cast<uint32_t>(value));
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
  // Here value is at least 2^28, so bits 0 to 27 fill four bytes, each with the continuation bit
  // set; the cast keeps only the low eight bits.
  for (int group = 0; group < 4; ++group) {
    *out++ = static_cast<uint8_t>((value >> (7 * group)) | kContinuation);
  }
  const uint8_t bits_28_to_34 = static_cast<uint8_t>((value >> 28) & 0x7F);
  if (value < (uint64_t{1} << 35)) {
    *out++ = bits_28_to_34;
    return reinterpret_cast<char*>(out);
  }
  *out++ = bits_28_to_34 | kContinuation;
  // What remains is value >> 35, at most 29 bits, so the cast loses nothing and at most five more
  // bytes follow, ten in all.
  return EncodeVarint32(reinterpret_cast<char*>(out),
                        static_cast<uint32_t>(value >> 35));
}

int VarintLength32(uint32_t value) {
  // `| 1` gives zero a width of 1, so it takes one byte. LengthForBits(7) = 127/64 = 1,
  // LengthForBits(8) = 136/64 = 2, LengthForBits(64) = 640/64 = 10.
  return LengthForBits(std::bit_width(value | 1));
}

int VarintLength64(uint64_t value) {
  return LengthForBits(std::bit_width(value | 1));
}

void AppendVarint32(std::string* out, uint32_t value) {
  const size_t old_size = out->size();
  // The string grows by the exact length first, so the encoder writes only into the new tail.
  ResizeStringAmortized(out, old_size + VarintLength32(value));
  EncodeVarint32(out->data() + old_size, value);
}

void AppendVarint64(std::string* out, uint64_t value) {
  const size_t old_size = out->size();
  ResizeStringAmortized(out, old_size + VarintLength64(value));
  EncodeVarint64(out->data() + old_size, value);
}

const char* ParseVarint32(const char* p, uint32_t* value) {
  if (Byte(p) < kContinuation) {
    *value = Byte(p);
    return p + 1;
  }
  return ParseVarint32Slow(p, value);
}

const char* ParseVarint64(const char* p, uint64_t* value) {
  if (Byte(p) < kContinuation) {
    *value = Byte(p);
    return p + 1;
  }
  return ParseVarint64Slow(p, value);
}

const char* ParseVarint32Slow(const char* p, uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < kMaxVarint32Bytes; ++i) {
    const uint8_t byte = Byte(p + i);
    // The fifth byte may carry only bits 28 to 31.
    if (i == kMaxVarint32Bytes - 1 && byte > 0x0F) return nullptr;
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if (!(byte & kContinuation)) {
      *value = result;
      return p + i + 1;
    }
  }
  return nullptr;
}

const char* ParseVarint64Slow(const char* p, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarint64Bytes; ++i) {
    const uint8_t byte = Byte(p + i);
    // The tenth byte may carry only bit 63.
    if (i == kMaxVarint64Bytes - 1 && byte > 1) return nullptr;
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & kContinuation)) {
      *value = result;
      return p + i + 1;
    }
  }
  return nullptr;
}

const char* ParseVarint64WithLimit(const char* p, const char* limit,
                                   uint64_t* value) {
  // With ten bytes before `limit` the unbounded parser cannot overrun. Otherwise the loop stops at
  // `limit` and returns null when no final byte came first, including when p equals limit.
  if (limit - p >= kMaxVarint64Bytes) return ParseVarint64(p, value);
  uint64_t result = 0;
  for (int i = 0; p + i < limit; ++i) {
    const uint8_t byte = Byte(p + i);
    if (i == kMaxVarint64Bytes - 1 && byte > 1) return nullptr;
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & kContinuation)) {
      *value = result;
      return p + i + 1;
    }
  }
  return nullptr;
}

const char* SkipBackwardVarint32(const char* p, const char* base) {
  return SkipBackward(p, base, kMaxVarint32Bytes - 1);
}

const char* SkipBackwardVarint64(const char* p, const char* base) {
  return SkipBackward(p, base, kMaxVarint64Bytes - 1);
}

const char* ParseBackwardVarint32(const char* p, const char* base,
                                  uint32_t* value) {
  const char* start = SkipBackwardVarint32(p, base);
  if (start == nullptr) return nullptr;
  // The forward parse stops at p - 1, the final byte SkipBackward found, but it can still reject
  // an overlong fifth byte. The result is the varint's start, not `p`.
  return ParseVarint32(start, value) == nullptr ? nullptr : start;
}

const char* ParseBackwardVarint64(const char* p, const char* base,
                                  uint64_t* value) {
  const char* start = SkipBackwardVarint64(p, base);
  if (start == nullptr) return nullptr;
  return ParseVarint64(start, value) == nullptr ? nullptr : start;
}

void ResizeStringAmortized(std::string* s, size_t new_size) {
  if (s->size() >= new_size) {
    s->resize(new_size);
    return;
  }
  if (s->capacity() < new_size) {
    // Doubling, capped at max_size, keeps repeated small appends from reallocating each time. When
    // even double is too small, resize alone grows to the exact size.
    const size_t doubled = s->capacity() <= s->max_size() / 2
                               ? s->capacity() * 2
                               : s->max_size();
    if (doubled >= new_size) s->reserve(doubled);
  }
  s->resize(new_size);
}

}  // namespace torv_kestrane_packaging
