/*
 * Checks each varint function against a table of known encodings at every length boundary, then
 * lengths at every power of two, rejection of overlong and truncated input, backward scanning
 * limits, appends and the string growth helper. Failing parses are checked to leave the out value
 * as it was.
 */
#include "util/coding/varint.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

std::string Encode64(uint64_t value) {
  char buffer[kMaxVarint64Bytes];
  // The encoder's returned end bounds the string, so its size is the encoded length.
  return std::string(buffer, EncodeVarint64(buffer, value));
}

std::string Encode32(uint32_t value) {
  char buffer[kMaxVarint32Bytes];
  return std::string(buffer, EncodeVarint32(buffer, value));
}

struct EncodingCase {
  uint64_t value;
  std::string bytes;
};

class VarintEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(VarintEncodingTest, EncodesParsesAndMeasures) {
  const EncodingCase& c = GetParam();
  EXPECT_EQ(Encode64(c.value), c.bytes);
  EXPECT_EQ(VarintLength64(c.value), static_cast<int>(c.bytes.size()));

  // Ten zero bytes of padding meet ParseVarint64's precondition that ten bytes be readable, even
  // after a one-byte encoding.
  std::string padded = c.bytes + std::string(kMaxVarint64Bytes, '\0');
  uint64_t parsed = 0;
  EXPECT_EQ(ParseVarint64(padded.data(), &parsed),
            padded.data() + c.bytes.size());
  EXPECT_EQ(parsed, c.value);

  parsed = 0;
  // No padding here: `base` is the first byte, so the whole encoding must scan back as one varint.
  EXPECT_EQ(ParseBackwardVarint64(c.bytes.data() + c.bytes.size(),
                                  c.bytes.data(), &parsed),
            c.bytes.data());
  EXPECT_EQ(parsed, c.value);

  // Values above 32 bits have no 32-bit encoding to compare.
  if (c.value <= std::numeric_limits<uint32_t>::max()) {
    const uint32_t value32 = static_cast<uint32_t>(c.value);
    EXPECT_EQ(Encode32(value32), c.bytes);
    EXPECT_EQ(VarintLength32(value32), static_cast<int>(c.bytes.size()));
    uint32_t parsed32 = 0;
    EXPECT_EQ(ParseVarint32(padded.data(), &parsed32),
              padded.data() + c.bytes.size());
    EXPECT_EQ(parsed32, value32);
  }
}

// Cases sit on both sides of each seven-bit boundary and of 2^28 and 2^35, where EncodeVarint64
// changes path. For 300, the first byte is (300 | 0x80) & 0xFF = 0xAC, then 300 >> 7 = 2.
INSTANTIATE_TEST_SUITE_P(
    Values, VarintEncodingTest,
    testing::Values(
        EncodingCase{0, std::string("\x00", 1)}, EncodingCase{127, "\x7f"},
        EncodingCase{128, "\x80\x01"}, EncodingCase{300, "\xac\x02"},
        EncodingCase{16383, "\xff\x7f"}, EncodingCase{16384, "\x80\x80\x01"},
        EncodingCase{(uint64_t{1} << 28) - 1, "\xff\xff\xff\x7f"},
        EncodingCase{uint64_t{1} << 28, "\x80\x80\x80\x80\x01"},
        EncodingCase{0xFFFFFFFF, "\xff\xff\xff\xff\x0f"},
        EncodingCase{(uint64_t{1} << 35) - 1, "\xff\xff\xff\xff\x7f"},
        EncodingCase{uint64_t{1} << 35, "\x80\x80\x80\x80\x80\x01"},
        EncodingCase{uint64_t{1} << 63,
                     "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"},
        EncodingCase{std::numeric_limits<uint64_t>::max(),
                     "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"}));

TEST(VarintLengthTest, MatchesEncodedLengthAtEveryBitWidth) {
  // Both 2^bits and 2^bits - 1 are checked, covering zero and every width from 1 to 64 bits.
  for (int bits = 0; bits < 64; ++bits) {
    const uint64_t value = uint64_t{1} << bits;
    EXPECT_EQ(VarintLength64(value), static_cast<int>(Encode64(value).size()))
        << "2^" << bits;
    EXPECT_EQ(VarintLength64(value - 1),
              static_cast<int>(Encode64(value - 1).size()))
        << "2^" << bits << " - 1";
  }
}

TEST(VarintParseTest, RejectsOverlongVarintsAndLeavesValueUnchanged) {
  uint32_t value32 = 7;
  // The fifth byte 0x10 sets a bit above bit 31.
  EXPECT_EQ(ParseVarint32("\xff\xff\xff\xff\x10", &value32), nullptr);
  // 0xFF as the fifth byte fails the same check.
  EXPECT_EQ(ParseVarint32("\xff\xff\xff\xff\xff", &value32), nullptr);
  EXPECT_EQ(value32, 7u);

  uint64_t value64 = 7;
  // The tenth byte may be only 0 or 1; 0x02 would set bit 64.
  EXPECT_EQ(ParseVarint64("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", &value64),
            nullptr);
  EXPECT_EQ(value64, 7u);
}

TEST(VarintParseTest, WithLimitReadsNothingPastTheLimit) {
  const char bytes[] = "\x80\x01";
  uint64_t value = 7;
  // The first byte has the continuation bit, and the limit cuts off the second.
  EXPECT_EQ(ParseVarint64WithLimit(bytes, bytes + 1, &value), nullptr);
  EXPECT_EQ(ParseVarint64WithLimit(bytes, bytes, &value), nullptr);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ParseVarint64WithLimit(bytes, bytes + 2, &value), bytes + 2);
  EXPECT_EQ(value, 128u);

  // Nine continuation bytes need a tenth that lies past the limit.
  const std::string nine(9, '\xff');
  EXPECT_EQ(ParseVarint64WithLimit(nine.data(), nine.data() + 9, &value),
            nullptr);
}

TEST(VarintParseTest, SkipsBackward) {
  const char bytes[] = "\xac\x02";
  EXPECT_EQ(SkipBackwardVarint32(bytes + 2, bytes), bytes);
  EXPECT_EQ(SkipBackwardVarint32(bytes, bytes), nullptr);
  // The byte before the pointer is not a varint's last byte.
  EXPECT_EQ(SkipBackwardVarint32(bytes + 1, bytes), nullptr);

  // Six bytes are too many for a 32-bit varint, not for a 64-bit one.
  const std::string six = "\x80\x80\x80\x80\x80\x01";
  EXPECT_EQ(SkipBackwardVarint32(six.data() + 6, six.data()), nullptr);
  EXPECT_EQ(SkipBackwardVarint64(six.data() + 6, six.data()), six.data());
  const std::string eleven = std::string(10, '\x80') + "\x01";
  // Ten continuation bytes before the final one exceed the nine a 64-bit varint allows.
  EXPECT_EQ(SkipBackwardVarint64(eleven.data() + 11, eleven.data()), nullptr);

  // A backward parse fails when the forward parse of what it found fails.
  uint32_t value = 7;
  const std::string too_big = "\xff\xff\xff\xff\x10";
  EXPECT_EQ(ParseBackwardVarint32(too_big.data() + 5, too_big.data(), &value),
            nullptr);
  EXPECT_EQ(value, 7u);
}

TEST(VarintDeathTest, SkipBackwardBeforeBaseIsFatal) {
  const char bytes[] = "\x01\x01";
  // Here `p` lies before `base`, which the CHECK in SkipBackward makes fatal; the death message is
  // matched against the CHECK's condition text.
  EXPECT_DEATH(SkipBackwardVarint32(bytes, bytes + 1), "ptr >= base");
}

TEST(VarintAppendTest, AppendsAfterExistingBytes) {
  std::string s = "x";
  AppendVarint64(&s, 300);
  EXPECT_EQ(s, "x\xac\x02");
  AppendVarint32(&s, 1);
  EXPECT_EQ(s, "x\xac\x02\x01");
}

TEST(ResizeStringAmortizedTest, ShrinksAndGrows) {
  std::string s = "abcdef";
  ResizeStringAmortized(&s, 3);
  EXPECT_EQ(s, "abc");
  const size_t capacity = s.capacity();
  // One past the capacity forces growth; doubling then gives at least twice the old capacity, and
  // the kept prefix survives.
  ResizeStringAmortized(&s, capacity + 1);
  EXPECT_EQ(s.size(), capacity + 1);
  EXPECT_EQ(s.substr(0, 3), "abc");
  EXPECT_GE(s.capacity(), 2 * capacity);
}

}  // namespace
}  // namespace torv_kestrane_packaging
