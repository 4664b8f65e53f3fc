/*
 * Computes seeded, non-cryptographic 32- and 64-bit hashes by cutting the input into 12- or
 * 24-byte blocks. Each block's little-endian words are folded into one value with multiply-and-xor
 * (MixBlock32/64), and then the three-word state is scrambled (Mix32/64). The one-shot functions
 * walk the input directly. Hasher32 and Hasher64 instead buffer partial blocks through FillBlocks,
 * so any split of the input meets the same block edges and gives the same value. The fingerprint
 * joins two 32-bit hashes with different seeds and moves the results 0 and 1 elsewhere.
 */
#include "util/hash/hasher.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"

namespace torv_kestrane_packaging {
namespace {

// Starting values of a and b in both the incremental and the one-shot paths; c starts at the seed.
constexpr uint32_t kInitial32 = 0x12f905ff;
constexpr uint64_t kInitial64 = 0x2c2ca38cd0cc731bULL;

// The sixteen smallest primes above 2^16 and above 2^32.
constexpr uint32_t kPrimes32[16] = {
    65537, 65539, 65543, 65551, 65557, 65563, 65579, 65581,
    65587, 65599, 65609, 65617, 65629, 65633, 65647, 65651};
// Each block restarts its word index at zero and holds at most six words, so in this table and the
// 32-bit one only the entries at indices 0 to 5 and 8 to 13 are reached.
constexpr uint64_t kPrimes64[16] = {
    (1ULL << 32) + 15,  (1ULL << 32) + 61,  (1ULL << 32) + 75,
    (1ULL << 32) + 81,  (1ULL << 32) + 91,  (1ULL << 32) + 93,
    (1ULL << 32) + 163, (1ULL << 32) + 181, (1ULL << 32) + 201,
    (1ULL << 32) + 217, (1ULL << 32) + 243, (1ULL << 32) + 247,
    (1ULL << 32) + 253, (1ULL << 32) + 265, (1ULL << 32) + 267,
    (1ULL << 32) + 273};

// Seeds of the two 32-bit hashes that form the fingerprint's high and low halves; for empty input
// each hash returns its seed, giving 0x00000abc00000def.
constexpr uint64_t kFingerprintSeedHi = 0xabc;
constexpr uint64_t kFingerprintSeedLo = 0xdef;
constexpr uint64_t kFingerprintAdjustment = 0x130f9bef94a0a928ULL;

// Little-endian word of `width` bytes at `p`, of which only `available` are
// present; the missing high bytes are zero.
uint64_t LoadWord(const unsigned char* p, size_t width, size_t available) {
  // The loop runs from the last present byte down, so p[0] ends up lowest: bytes 0x61 0x62 with
  // width 2 give 0x6261, and with only one byte available they give 0x61.
  uint64_t word = 0;
  for (size_t i = std::min(width, available); i > 0; --i) {
    word = (word << 8) | p[i - 1];
  }
  return word;
}

// Reading through unsigned char keeps bytes from 0x80 up from sign-extending when they are ORed
// into a word.
const unsigned char* Bytes(absl::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

namespace hasher_internal {

uint32_t MixBlock32(const unsigned char* block, size_t length, uint32_t h) {
  // Steps two bytes at a time, so a 12-byte block gives six words with k from 0 to 5, and an odd
  // final byte is loaded alone with a zero high byte. Each word's primes depend only on its place
  // within the block.
  for (size_t offset = 0, k = 0; offset < length; offset += 2, ++k) {
    const uint32_t word =
        static_cast<uint32_t>(LoadWord(block + offset, 2, length - offset));
    h = (h * kPrimes32[k % 16]) ^ (word * kPrimes32[(k + 8) % 16]);
  }
  return h;
}

uint64_t MixBlock64(const unsigned char* block, size_t length, uint64_t h) {
  // The same fold with four-byte words, six per 24-byte block; a tail shorter than four bytes is
  // zero-filled at the top.
  for (size_t offset = 0, k = 0; offset < length; offset += 4, ++k) {
    const uint64_t word = LoadWord(block + offset, 4, length - offset);
    h = (h * kPrimes64[k % 16]) ^ (word * kPrimes64[(k + 8) % 16]);
  }
  return h;
}

// Nine subtract-and-xor-shift rounds update all three words in place; callers read the result from
// c alone.
void Mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

// The 64-bit counterpart, with twelve rounds and wider shifts.
void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= c >> 43;
  b -= c; b -= a; b ^= a << 9;
  c -= a; c -= b; c ^= b >> 8;
  a -= b; a -= c; a ^= c >> 38;
  b -= c; b -= a; b ^= a << 23;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 35;
  b -= c; b -= a; b ^= a << 49;
  c -= a; c -= b; c ^= b >> 11;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 18;
  c -= a; c -= b; c ^= b >> 22;
}

// Worked example: hi 0 and lo 0 give the adjustment constant itself, and lo 1 gives it with bit 0
// set; the constant's high half is nonzero, so neither result is 0 or 1. Any other pair is
// returned unchanged, so (1, 0) gives 0x100000000.
uint64_t CombineFingerprint(uint32_t hi, uint32_t lo) {
  uint64_t fingerprint = (static_cast<uint64_t>(hi) << 32) | lo;
  // 0 and 1 are kept free for callers that use them as markers.
  if (hi == 0 && lo < 2) fingerprint ^= kFingerprintAdjustment;
  return fingerprint;
}

uint32_t AvoidAllOnes(uint32_t hash) {
  return hash == 0xffffffff ? 0xfffffffe : hash;
}

}  // namespace hasher_internal

namespace {

// Appends `bytes` to the partial block in `buffer`, which holds `count`
// bytes, and calls `mix_full_block` each time the block is full (after
// which it is empty again).
template <size_t kBlockSize, typename MixFullBlock>
void FillBlocks(absl::string_view bytes, unsigned char (&buffer)[kBlockSize],
                size_t& count, MixFullBlock mix_full_block) {
  // A partial block left from an earlier call is topped up first, so block edges fall at fixed
  // offsets of the whole stream: 5 bytes then 10 leave count at 5, then the second call takes 7,
  // mixes, and keeps 3.
  const unsigned char* p = Bytes(bytes);
  size_t left = bytes.size();
  while (left > 0) {
    const size_t take = std::min(left, kBlockSize - count);
    std::memcpy(buffer + count, p, take);
    count += take;
    p += take;
    left -= take;
    // A block is mixed as soon as it fills, even with no bytes after it. This matches the one-shot
    // loop, which mixes an exact final 12- or 24-byte chunk, and Result then finds count at zero.
    if (count == kBlockSize) {
      mix_full_block();
      count = 0;
    }
  }
}

}  // namespace

using hasher_internal::Mix32;
using hasher_internal::Mix64;
using hasher_internal::MixBlock32;
using hasher_internal::MixBlock64;

// With no bytes added, Result returns c_, which is the seed.
Hasher32::Hasher32(uint32_t seed)
    : a_(kInitial32), b_(kInitial32), c_(seed) {}

void Hasher32::AddString(absl::string_view bytes) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  FillBlocks(bytes, buffer_, count_, [this] {
    // The block fold starts from c_, so a_'s earlier value is replaced; what carries between
    // blocks is b_ and c_ as left by Mix32.
    a_ = MixBlock32(buffer_, kBlockSize, c_);
    Mix32(a_, b_, c_);
  });
}

uint32_t Hasher32::Result() {
  if (count_ > 0) {
    a_ = MixBlock32(buffer_, count_, c_);
    Mix32(a_, b_, c_);
    // Clearing the count makes a second Result skip the mixing and return the same c_.
    count_ = 0;
  }
  done_ = true;
  return c_;
}

uint32_t Hasher32::ResultNotAllOnes() {
  return hasher_internal::AvoidAllOnes(Result());
}

Hasher64::Hasher64(uint64_t seed)
    : a_(kInitial64), b_(kInitial64), c_(seed) {}

void Hasher64::AddString(absl::string_view bytes) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  FillBlocks(bytes, buffer_, count_, [this] {
    a_ = MixBlock64(buffer_, kBlockSize, c_);
    Mix64(a_, b_, c_);
  });
}

uint64_t Hasher64::Result() {
  if (count_ > 0) {
    a_ = MixBlock64(buffer_, count_, c_);
    Mix64(a_, b_, c_);
    count_ = 0;
  }
  done_ = true;
  return c_;
}

uint32_t HashString32(absl::string_view bytes, uint32_t seed) {
  const unsigned char* p = Bytes(bytes);
  size_t left = bytes.size();
  uint32_t a = kInitial32;
  uint32_t b = kInitial32;
  uint32_t c = seed;
  while (left > 0) {
    // Chunks of 12 match Hasher32's block size, so both paths mix identical blocks; a 13-byte
    // input mixes 12 bytes and then 1, and empty input skips the loop and returns the seed.
    const size_t take = std::min<size_t>(left, 12);
    a = MixBlock32(p, take, c);
    Mix32(a, b, c);
    p += take;
    left -= take;
  }
  return c;
}

uint64_t HashString64(absl::string_view bytes, uint64_t seed) {
  const unsigned char* p = Bytes(bytes);
  size_t left = bytes.size();
  uint64_t a = kInitial64;
  uint64_t b = kInitial64;
  uint64_t c = seed;
  while (left > 0) {
    // Chunks of 24 match Hasher64's block size, for the same reason.
    const size_t take = std::min<size_t>(left, 24);
    a = MixBlock64(p, take, c);
    Mix64(a, b, c);
    p += take;
    left -= take;
  }
  return c;
}

uint64_t StringFingerprint(absl::string_view bytes) {
  return hasher_internal::CombineFingerprint(
      HashString32(bytes, kFingerprintSeedHi),
      HashString32(bytes, kFingerprintSeedLo));
}

}  // namespace torv_kestrane_packaging
