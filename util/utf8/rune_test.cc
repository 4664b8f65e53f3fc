#include "util/utf8/rune.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "unicode/utf8.h"

namespace torv_kestrane_packaging {
namespace {

struct DecodeCase {
  std::string bytes;
  Rune rune;
  int consumed;
};

// Every form the decoder must accept, and every way a form can be bad.
const DecodeCase kDecodeCases[] = {
    {"A", 0x41, 1},
    {std::string("\0", 1), 0, 1},
    {"\xC3\xA9", 0xE9, 2},
    {"\xE2\x82\xAC", 0x20AC, 3},
    {"\xF0\x9F\x98\x80", 0x1F600, 4},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    {"\xEF\xBF\xBD", kRuneError, 3},
    {"\xED\xA0\x80", 0xD800, 3},  // surrogates decode like any value
    // Overlong forms.
    {"\xC0\x80", kRuneError, 1},
    {"\xC1\xBF", kRuneError, 1},
    {"\xE0\x80\x80", kRuneError, 1},
    {"\xE0\x9F\xBF", kRuneError, 1},
    {"\xF0\x80\x80\x80", kRuneError, 1},
    {"\xF0\x8F\xBF\xBF", kRuneError, 1},
    // Above U+10FFFF and never-valid lead bytes.
    {"\xF4\x90\x80\x80", kRuneError, 1},
    {"\xF8\x88\x80\x80", kRuneError, 1},
    {"\xFF\x80\x80\x80", kRuneError, 1},
    // A continuation byte in lead position.
    {"\x80" "A", kRuneError, 1},
    {"\xBF\x80", kRuneError, 1},
    // A missing continuation byte at each position, the NUL terminator
    // included.
    {"\xC3" "A", kRuneError, 1},
    {"\xE2" "A", kRuneError, 1},
    {"\xE2\x82" "A", kRuneError, 1},
    {"\xF0\x9F\x98" "A", kRuneError, 1},
    {"\xE2\x82", kRuneError, 1},
    {"\xF0", kRuneError, 1},
};

TEST(ChartoruneTest, DecodesEveryFormAndRejectsEveryBadOne) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Rune rune = -1;
    EXPECT_EQ(chartorune(&rune, c.bytes.c_str()), c.consumed);
    EXPECT_EQ(rune, c.rune);

    // With every byte available, the bounded decoder agrees.
    rune = -1;
    EXPECT_EQ(charntorune(&rune, c.bytes.data(),
                          static_cast<int32_t>(c.bytes.size()) + 1),
              c.consumed);
    EXPECT_EQ(rune, c.rune);
  }
}

// ICU decodes well-formed UTF-8; the decoder also takes an encoded
// surrogate (ED A0..BF 80..BF) as the code point it spells.
void DecodeAsIcu(const uint8_t* bytes, int32_t length, Rune* rune,
                 int* consumed) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, length, c);
  if (c >= 0) {
    *rune = c;
    *consumed = i;
  } else if (length >= 3 && bytes[0] == 0xED && bytes[1] >= 0xA0 &&
             bytes[1] <= 0xBF && bytes[2] >= 0x80 && bytes[2] <= 0xBF) {
    *rune = 0xD000 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F);
    *consumed = 3;
  } else {
    *rune = kRuneError;
    *consumed = 1;
  }
}

TEST(ChartoruneTest, AgreesWithIcuOnEveryPairOfLeadingBytes) {
  // Every first and second byte, then bytes at the edges of the
  // continuation range and bytes that are none.
  const uint8_t tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                           0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (uint8_t b2 : tails) {
        for (uint8_t b3 : tails) {
          if (b0 < 0xF0 && b3 != 0x00) continue;  // only four-byte leads
          const uint8_t bytes[] = {static_cast<uint8_t>(b0),
                                   static_cast<uint8_t>(b1), b2, b3, 0};
          Rune want_rune;
          int want_consumed;
          DecodeAsIcu(bytes, 4, &want_rune, &want_consumed);
          Rune rune;
          const int consumed =
              chartorune(&rune, reinterpret_cast<const char*>(bytes));
          ASSERT_EQ(consumed, want_consumed) << b0 << " " << b1 << " " << +b2;
          ASSERT_EQ(rune, want_rune) << b0 << " " << b1 << " " << +b2;
        }
      }
    }
  }
}

TEST(RunetocharTest, EveryCodePointRoundTrips) {
  for (Rune c = 0; c <= kRuneMax; ++c) {
    char bytes[kUtfMax + 1] = {};
    const int written = runetochar(bytes, &c);
    // ICU gives no length for a surrogate, which is written in three bytes.
    ASSERT_EQ(written, U_IS_SURROGATE(c) ? 3 : U8_LENGTH(c)) << c;
    ASSERT_EQ(runelen(c), written) << c;
    Rune decoded;
    ASSERT_EQ(chartorune(&decoded, bytes), written) << c;
    ASSERT_EQ(decoded, c);
  }
}

TEST(CharntoruneTest, AsksForMoreOnlyWhenTheFormCouldStillComplete) {
  struct Case {
    std::string bytes;
    int32_t length;
    int consumed;
  } cases[] = {
      {"A", 0, 0},
      {"A", -1, 0},
      {"\x80", 1, 0},  // undecided whatever the lead
      {"\xFF", 1, 0},
      {"\xC3", 1, 0},
      {"\xE2\x82", 2, 0},
      {"\xE2\x41", 2, 1},  // the second byte already shows the error
      {"\xF0\x9F\x98", 3, 0},
      {"\xF8\x88\x80", 3, 0},  // rejected only once the fourth byte is seen
      {"\xC3\xA9", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Rune rune = -1;
    EXPECT_EQ(charntorune(&rune, c.bytes.data(), c.length), c.consumed);
    if (c.consumed != 2) {
      EXPECT_EQ(rune, kRuneError);
    }
  }
}

TEST(ValidcharntoruneTest, AcceptsAnEncodedReplacementCharacter) {
  Rune rune;
  int consumed;
  EXPECT_TRUE(validcharntorune("\xEF\xBF\xBD", 3, &rune, &consumed));
  EXPECT_EQ(rune, kRuneError);
  EXPECT_EQ(consumed, 3);

  EXPECT_FALSE(validcharntorune("\xC0\x80", 2, &rune, &consumed));
  EXPECT_EQ(consumed, 1);
  EXPECT_FALSE(validcharntorune("\xE2\x82", 2, &rune, &consumed));
  EXPECT_EQ(consumed, 0);
  EXPECT_TRUE(validcharntorune("\xC3\xA9", 2, &rune, &consumed));
  EXPECT_EQ(rune, 0xE9);
}

TEST(RunetocharTest, EncodesAndRoundTrips) {
  struct Case {
    Rune rune;
    std::string bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Out of range, negative included: the replacement character.
      {0x110000, "\xEF\xBF\xBD"},
      {-1, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rune);
    char buffer[kUtfMax];
    const int written = runetochar(buffer, &c.rune);
    EXPECT_EQ(std::string(buffer, written), c.bytes);
    EXPECT_EQ(runelen(c.rune), written);
    EXPECT_EQ(runenlen(&c.rune, 1), written);
  }
}

TEST(RunenlenTest, SumsTheEncodedLengths) {
  const Rune runes[] = {0x41, 0xE9, 0x20AC, 0x1F600};
  EXPECT_EQ(runenlen(runes, 4), 10);
  EXPECT_EQ(runenlen(runes, 0), 0);
  EXPECT_EQ(runenlen(runes, -3), 0);
}

// The rune functions are plain functions of the global namespace, reachable
// from code outside ours without qualification.
TEST(RuneInterfaceTest, LivesInTheGlobalNamespace) {
  Rune rune = 0;
  int consumed = 0;
  EXPECT_EQ(::chartorune(&rune, "\xC3\xA9"), 2);
  EXPECT_EQ(rune, 0xE9);
  EXPECT_EQ(::charntorune(&rune, "\xE2\x82", 2), 0);
  EXPECT_EQ(rune, kRuneError);
  EXPECT_TRUE(::validcharntorune("\xEF\xBF\xBD", 3, &rune, &consumed));
  EXPECT_EQ(consumed, 3);
  char buffer[kUtfMax];
  const Rune euro = 0x20AC;
  EXPECT_EQ(std::string(buffer, ::runetochar(buffer, &euro)), "\xE2\x82\xAC");
  EXPECT_EQ(::runelen(-1), 3);
  EXPECT_EQ(::runenlen(&euro, 1), 3);
}

}  // namespace
}  // namespace torv_kestrane_packaging
