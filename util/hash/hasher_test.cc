/*
 * Checks the hashes against fixed expected values for several inputs, at both seeds and both
 * widths. It then checks that the incremental hashers match the one-shot functions at every
 * two-way split and when fed many small pieces. Further tests cover the seed returned for no
 * input, the all-ones replacement, the fingerprint's move away from 0 and 1, and the fatal check
 * on AddString after Result.
 */
#include "util/hash/hasher.h"

#include <cstdint>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

// Nonzero seeds used next to seed 0, so that each golden case also checks the seed's effect.
constexpr uint32_t kSeed32 = 0x9e3779b9;
constexpr uint64_t kSeed64 = 0x9e3779b97f4a7c15ULL;

// 48 bytes, all with the high bit set, filling exactly four 12-byte or two 24-byte blocks; they
// catch any sign extension of bytes.
std::string Bytes0x80To0xaf() {
  std::string bytes;
  for (int i = 0x80; i <= 0xaf; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::string StridedBytes() {
  std::string bytes;
  for (int i = 0; i < 100; ++i) {
    // Since 37 is odd and there are fewer than 256 bytes, all 100 values differ; the first three
    // are 11, 48 and 85.
    bytes.push_back(static_cast<char>((i * 37 + 11) % 256));
  }
  return bytes;
}

// One input with its expected 32- and 64-bit hashes at seed 0 and at kSeed32/kSeed64, plus its
// fingerprint.
struct GoldenCase {
  std::string name;
  std::string bytes;
  uint32_t hash32_seed0;
  uint32_t hash32_seed;
  uint64_t hash64_seed0;
  uint64_t hash64_seed;
  uint64_t fingerprint;
};

// Computed by an independent implementation written from the algorithm's
// description; bytes from 0x80 up must count as unsigned.
const GoldenCase kGoldenCases[] = {
    {"empty", "", 0x00000000, 0x9e3779b9, 0x0000000000000000ULL,
     0x9e3779b97f4a7c15ULL, 0x00000abc00000defULL},
    {"a", "a", 0x6e53c87d, 0x192a413a, 0x2b817435ac7fcc50ULL,
     0x5b70ebf1920274a3ULL, 0xe743de5da70ca95fULL},
    {"abc", "abc", 0x8225abbd, 0xe87f1b96, 0x878943f33b5731eaULL,
     0x30a525048c267579ULL, 0x01bdcaf41a9dbe85ULL},
    {"hello12", "hello world!", 0x4ba03bfe, 0x5ccb6279,
     0xeeda08c080de5dd1ULL, 0xbf8d42b9f95d4a30ULL, 0xde6f20f00fb51b11ULL},
    {"hello13", "hello world!!", 0xbf556d1c, 0x47dd2e59,
     0x378d2b6bfb09cd3eULL, 0xc18dd9444599d6d8ULL, 0xdee5a160e89cc5eeULL},
    {"letters24", "abcdefghijklmnopqrstuvwx", 0x8c5f1bce, 0x86ba05cb,
     0xf37a71a7eed7eac5ULL, 0xf3e2c306436bb56cULL, 0x587317daf3c38e61ULL},
    {"letters25", "abcdefghijklmnopqrstuvwxy", 0xd7fc8a9f, 0xa012f6bf,
     0x23015f641be81ae3ULL, 0x8977bcf1eff78e76ULL, 0xff99a3c3f392fd66ULL},
    {"high48", Bytes0x80To0xaf(), 0x54b21ff8, 0x6bab991e,
     0xdda40635b9df4f27ULL, 0xed53aa872a20931cULL, 0x29bb5f68c6a6a227ULL},
    {"strided100", StridedBytes(), 0xdb19d468, 0x73456d13,
     0xfaae0fac230aadbcULL, 0xdec8c1500cc898c6ULL, 0xac35375118bc1708ULL},
    {"high3", "\xff\x80\x01", 0x445efdca, 0xa15bf4f8, 0x7d4135289ff31da9ULL,
     0xeb45b6dec16f681bULL, 0x7907cc3620124b41ULL},
    {"nul", std::string("ab\0cd", 5), 0xfcbf63fe, 0x47bcfc06,
     0x8c639057bd1f052dULL, 0x3de7d46af4d521a0ULL, 0x1d00771d0289568dULL},
    {"fox", "The quick brown fox jumps over the lazy dog", 0x77a38ba5,
     0xff081529, 0x1013448d634e88a5ULL, 0x7c1d07562f883f0dULL,
     0x8f81ff42c0af8dc2ULL},
};

class HasherGoldenTest : public testing::TestWithParam<GoldenCase> {};

TEST_P(HasherGoldenTest, OneShotIncrementalAndFingerprint) {
  const GoldenCase& c = GetParam();
  EXPECT_EQ(HashString32(c.bytes, 0), c.hash32_seed0);
  EXPECT_EQ(HashString32(c.bytes, kSeed32), c.hash32_seed);
  EXPECT_EQ(HashString64(c.bytes, 0), c.hash64_seed0);
  EXPECT_EQ(HashString64(c.bytes, kSeed64), c.hash64_seed);
  EXPECT_EQ(StringFingerprint(c.bytes), c.fingerprint);

  // The same input fed in one piece must give the kSeed value, and a second Result must match
  // because the first cleared the buffered count.
  Hasher32 hasher32(kSeed32);
  hasher32.AddString(c.bytes);
  EXPECT_EQ(hasher32.Result(), c.hash32_seed);
  EXPECT_EQ(hasher32.Result(), c.hash32_seed) << "a second Result";
  Hasher64 hasher64(kSeed64);
  hasher64.AddString(c.bytes);
  EXPECT_EQ(hasher64.Result(), c.hash64_seed);
  EXPECT_EQ(hasher64.Result(), c.hash64_seed) << "a second Result";
}

// The last argument names each instance after the case's name field, so a failure reports, for
// example, Golden/HasherGoldenTest.OneShotIncrementalAndFingerprint/high48.
INSTANTIATE_TEST_SUITE_P(Golden, HasherGoldenTest,
                         testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return info.param.name; });

// Every split into two pieces, over lengths that cross the 12- and 24-byte
// block edges twice, equals the one-shot hash.
TEST(HasherTest, IncrementalEqualsOneShotAtEverySplit) {
  const std::string data = StridedBytes();
  // Splits at 0 and at the full length give an empty piece, so AddString with no bytes is covered
  // too.
  for (size_t length = 0; length <= 60; ++length) {
    const std::string bytes = data.substr(0, length);
    const uint32_t expected32 = HashString32(bytes, kSeed32);
    const uint64_t expected64 = HashString64(bytes, kSeed64);
    for (size_t split = 0; split <= length; ++split) {
      Hasher32 hasher32(kSeed32);
      // The first piece often leaves a partial block, which the second call must top up before
      // mixing.
      hasher32.AddString(bytes.substr(0, split));
      hasher32.AddString(bytes.substr(split));
      EXPECT_EQ(hasher32.Result(), expected32)
          << "length " << length << " split " << split;
      Hasher64 hasher64(kSeed64);
      hasher64.AddString(bytes.substr(0, split));
      hasher64.AddString(bytes.substr(split));
      EXPECT_EQ(hasher64.Result(), expected64)
          << "length " << length << " split " << split;
    }
  }
}

TEST(HasherTest, ManySmallPiecesEqualOneShot) {
  const std::string bytes = StridedBytes();
  Hasher32 hasher32(kSeed32);
  Hasher64 hasher64(kSeed64);
  // Piece sizes cycle 1, 2, ..., 13, 1, ... The first 13 pieces cover 91 bytes, pieces of 1, 2 and
  // 3 then reach 97, and substr cuts the last piece of 4 to the 3 bytes left. A piece of 13
  // exceeds one 12-byte block, so a single call can fill, mix and carry over.
  for (size_t start = 0, piece = 1; start < bytes.size();
       start += piece, piece = piece % 13 + 1) {
    hasher32.AddString(absl::string_view(bytes).substr(start, piece));
    hasher64.AddString(absl::string_view(bytes).substr(start, piece));
  }
  EXPECT_EQ(hasher32.Result(), HashString32(bytes, kSeed32));
  EXPECT_EQ(hasher64.Result(), HashString64(bytes, kSeed64));
}

TEST(HasherTest, NoBytesGiveTheSeed) {
  Hasher32 hasher32(kSeed32);
  // An empty AddString leaves the state alone, so Result is still the seed.
  hasher32.AddString("");
  EXPECT_EQ(hasher32.Result(), kSeed32);
  Hasher64 hasher64(kSeed64);
  // A hasher given no AddString call at all also returns its seed.
  EXPECT_EQ(hasher64.Result(), kSeed64);
}

TEST(HasherTest, ResultNotAllOnesAvoidsOnlyAllOnes) {
  // Result returns an all-ones seed with no input as is; ResultNotAllOnes on the same finished
  // hasher changes it to 0xfffffffe.
  Hasher32 seed_all_ones(0xffffffff);
  EXPECT_EQ(seed_all_ones.Result(), 0xffffffffu);
  EXPECT_EQ(seed_all_ones.ResultNotAllOnes(), 0xfffffffeu);

  // Twelve bytes whose hash with seed 0 is all ones.
  EXPECT_EQ(HashString32("AllOne YwnD(", 0), 0xffffffffu);
  // The twelve bytes fill one block inside AddString, so the result comes from that mix rather
  // than from the seed.
  Hasher32 hasher(0);
  hasher.AddString("AllOne YwnD(");
  EXPECT_EQ(hasher.ResultNotAllOnes(), 0xfffffffeu);

  // A hash other than all ones passes through unchanged; this value is the abc golden case at seed
  // 0.
  Hasher32 other(0);
  other.AddString("abc");
  EXPECT_EQ(other.ResultNotAllOnes(), 0x8225abbdu);
  // Only 0xffffffff is replaced: the value just below it and zero come back unchanged.
  EXPECT_EQ(hasher_internal::AvoidAllOnes(0xfffffffe), 0xfffffffeu);
  EXPECT_EQ(hasher_internal::AvoidAllOnes(0), 0u);
}

TEST(HasherTest, FingerprintIsMovedAwayFromZeroAndOne) {
  using hasher_internal::CombineFingerprint;
  // 0 xor the adjustment gives the constant itself, and 1 gives it with the low bit set.
  EXPECT_EQ(CombineFingerprint(0, 0), 0x130f9bef94a0a928ULL);
  EXPECT_EQ(CombineFingerprint(0, 1), 0x130f9bef94a0a929ULL);
  // Values from 2 up, and any pair with a nonzero high half, are left as they are.
  EXPECT_EQ(CombineFingerprint(0, 2), 2u);
  EXPECT_EQ(CombineFingerprint(1, 0), 0x100000000ULL);
  // These halves are the fingerprint seeds, so this is the empty-string fingerprint.
  EXPECT_EQ(CombineFingerprint(0xabc, 0xdef), 0x00000abc00000defULL);
}

TEST(HasherDeathTest, AddStringAfterResultIsFatal) {
  // The expected message is a regular expression, hence the escaped period.
  EXPECT_DEATH(
      {
        Hasher32 hasher(0);
        hasher.Result();
        hasher.AddString("x");
      },
      "Check !done_ failed: Can not call AddString after Result\\.");
  // Even an empty AddString dies, since the check comes before any bytes are read.
  EXPECT_DEATH(
      {
        Hasher64 hasher(0);
        hasher.Result();
        hasher.AddString("");
      },
      "Check !done_ failed: Can not call AddString after Result\\.");
}

}  // namespace
}  // namespace torv_kestrane_packaging
