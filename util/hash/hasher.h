// Seeded 32- and 64-bit hashes of byte strings, in one call or fed piece by
// piece, and a 64-bit fingerprint made of two 32-bit hashes.
//
//   uint64_t h = HashString64(name, kSeed);
//
//   Hasher32 hasher(kSeed);
//   hasher.AddString(header);
//   hasher.AddString(body);
//   uint32_t h = hasher.Result();  // == HashString32(header + body, kSeed)
//
// These are quick general-purpose hashes, not cryptographic ones, and weak
// ones: the input length is not mixed in, so inputs that differ only by zero
// bytes at the end of the last word collide ("a" and "a\0"). Their values
// are fixed; anything that stores them relies on that.
#ifndef UTIL_HASH_HASHER_H_
#define UTIL_HASH_HASHER_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// Incremental 32-bit hash. Equal to HashString32 of the concatenation of the
// added pieces, however they are split. One thread at a time.
class Hasher32 {
 public:
  explicit Hasher32(uint32_t seed);

  // Adds `bytes` to the hash. A programming error after Result.
  void AddString(absl::string_view bytes);
  // Finishes and returns the hash; later calls return the same value.
  // With no bytes added, the result is the seed.
  uint32_t Result();
  // Result, with 0xffffffff turned into 0xfffffffe, for callers that use the
  // all-ones value as a marker.
  uint32_t ResultNotAllOnes();

 private:
  static constexpr size_t kBlockSize = 12;

  uint32_t a_;
  uint32_t b_;
  uint32_t c_;
  unsigned char buffer_[kBlockSize];
  size_t count_ = 0;
  bool done_ = false;
};

// Incremental 64-bit hash, the counterpart of Hasher32 with 24-byte blocks.
class Hasher64 {
 public:
  explicit Hasher64(uint64_t seed);

  void AddString(absl::string_view bytes);
  uint64_t Result();

 private:
  static constexpr size_t kBlockSize = 24;

  uint64_t a_;
  uint64_t b_;
  uint64_t c_;
  unsigned char buffer_[kBlockSize];
  size_t count_ = 0;
  bool done_ = false;
};

uint32_t HashString32(absl::string_view bytes, uint32_t seed);
uint64_t HashString64(absl::string_view bytes, uint64_t seed);

// A 64-bit fingerprint of `bytes`; never 0 or 1.
uint64_t StringFingerprint(absl::string_view bytes);

namespace hasher_internal {

// The multiply-and-xor step over one block of 1 to 12 bytes (32-bit) or 1 to
// 24 bytes (64-bit), starting from `h`.
uint32_t MixBlock32(const unsigned char* block, size_t length, uint32_t h);
uint64_t MixBlock64(const unsigned char* block, size_t length, uint64_t h);

// The scrambling step applied after each block.
void Mix32(uint32_t& a, uint32_t& b, uint32_t& c);
void Mix64(uint64_t& a, uint64_t& b, uint64_t& c);

// The fingerprint of two 32-bit halves, moved away from 0 and 1.
uint64_t CombineFingerprint(uint32_t hi, uint32_t lo);
// `hash`, with the all-ones value turned into 0xfffffffe.
uint32_t AvoidAllOnes(uint32_t hash);

}  // namespace hasher_internal
}  // namespace torv_kestrane_packaging

#endif  // UTIL_HASH_HASHER_H_
