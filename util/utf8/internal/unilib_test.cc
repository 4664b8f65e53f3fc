#include "util/utf8/internal/unilib.h"

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/log_sink.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Texts that are not well-formed UTF-8, each with its repair by '?' and by
// maximal subparts.
struct BadText {
  std::string text;
  int valid_prefix;
  std::string coerced;
  std::string substituted;
};

const BadText kBadTexts[] = {
    {"\xE2\x82", 0, "??", "\xEF\xBF\xBD"},
    {"\xE2\x82" "A", 0, "??A", "\xEF\xBF\xBD" "A"},
    {"\xC0\x80", 0, "??", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE0\x80\x80", 0, "???", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\xA0\x80", 0, "???", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", 0, "????",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xFF", 0, "?", "\xEF\xBF\xBD"},
    {"a\x80" "b", 1, "a?b", "a\xEF\xBF\xBD" "b"},
    {"ok\xF0\x9F\x98", 2, "ok???", "ok\xEF\xBF\xBD"},
    {"\xC3\xA9\xC3", 2, "\xC3\xA9?", "\xC3\xA9\xEF\xBF\xBD"},
};

TEST(StructuralValidityTest, RejectsEveryIllFormedText) {
  for (const BadText& c : kBadTexts) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_FALSE(IsStructurallyValidUtf8(c.text));
    EXPECT_EQ(StructurallyValidPrefixLength(c.text), c.valid_prefix);
  }
  for (absl::string_view good :
       {"", "abc", "\xC3\xA9", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",
        "\xEE\x80\x80"}) {
    EXPECT_TRUE(IsStructurallyValidUtf8(good)) << good;
    EXPECT_EQ(StructurallyValidPrefixLength(good), good.size());
  }
  EXPECT_TRUE(IsStructurallyValidUtf8(absl::string_view("a\0b", 3)));
}

TEST(CoerceToStructurallyValidTest, ReplacesEachBadByteOnce) {
  for (const BadText& c : kBadTexts) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string scratch = "old";
    EXPECT_EQ(CoerceToStructurallyValid(c.text, &scratch, '?'), c.coerced);
    EXPECT_EQ(CoerceToStructurallyValidCopy(c.text, '?'), c.coerced);
    EXPECT_EQ(SubstituteMaximalSubparts(c.text), c.substituted);
    std::string in_place = c.text;
    SubstituteMaximalSubpartsInPlace(&in_place);
    EXPECT_EQ(in_place, c.substituted);
  }
}

TEST(CoerceToStructurallyValidTest, ReturnsValidTextItselfWithoutCopying) {
  const absl::string_view text = "abc\xC3\xA9";
  std::string scratch = "untouched";
  const absl::string_view result = CoerceToStructurallyValid(text, &scratch, 0);
  EXPECT_EQ(result.data(), text.data());
  EXPECT_EQ(result.size(), text.size());
  EXPECT_EQ(scratch, "untouched");
}

TEST(CoerceToStructurallyValidTest, RepairsIntoABufferInPlace) {
  std::string text = "x\xFFy";
  EXPECT_EQ(CoerceToStructurallyValidInto(text, absl::MakeSpan(text), '_'), 3);
  EXPECT_EQ(text, "x_y");
}

TEST(CoerceToStructurallyValidDeathTest, RefusesAnUnprintableReplacement) {
  std::string scratch;
  EXPECT_DEATH(CoerceToStructurallyValid("\xFF", &scratch, '\n'),
               "0x20 <= replace_char && replace_char <= 0x7E");
  char small[1];
  EXPECT_DEATH(CoerceToStructurallyValidInto("ab", absl::MakeSpan(small), '?'),
               "dst.length\\(\\) >= src.length\\(\\)");
}

TEST(SubstituteMaximalSubpartsTest, SubstitutesOneCharacterPerSubpart) {
  // F0 9F 98 is one subpart (a truncated four-byte form), 41 is fine, E0 80
  // is two subparts (80 is not allowed after E0).
  EXPECT_EQ(SubstituteMaximalSubparts("\xF0\x9F\x98" "A\xE0\x80"),
            "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(SubstituteMaximalSubparts(""), "");
}

TEST(CodepointTest, ValidityRules) {
  EXPECT_TRUE(IsValidCodepoint(0));
  EXPECT_TRUE(IsValidCodepoint(0xFFFE));
  EXPECT_TRUE(IsValidCodepoint(0x10FFFF));
  EXPECT_FALSE(IsValidCodepoint(0xD800));
  EXPECT_FALSE(IsValidCodepoint(0xDFFF));
  EXPECT_FALSE(IsValidCodepoint(0x110000));

  for (int32_t c : {0x09, 0x0A, 0x0C, 0x0D, 0x20, 0x7E, 0xA0, 0xFDCF, 0xFFFD,
                    0xE000, 0x10FFFD}) {
    EXPECT_TRUE(IsInterchangeValidCodepoint(c)) << c;
  }
  for (int32_t c : {-1, 0x00, 0x0B, 0x7F, 0x85, 0x9F, 0xD800, 0xFDD0, 0xFDEF,
                    0xFFFE, 0xFFFF, 0x1FFFE, 0x10FFFF, 0x110000}) {
    EXPECT_FALSE(IsInterchangeValidCodepoint(c)) << c;
  }
}

TEST(CodepointTest, StartsWithValidCodepointLooksAtTheFirstCharacterOnly) {
  EXPECT_TRUE(StartsWithValidCodepoint("a\xFF\xFF"));
  EXPECT_TRUE(StartsWithValidCodepoint("\xEF\xBF\xBD"));
  EXPECT_FALSE(StartsWithValidCodepoint("\xED\xA0\x80"));
  EXPECT_FALSE(StartsWithValidCodepoint("\xE2\x82"));
  EXPECT_FALSE(StartsWithValidCodepoint(""));
}

TEST(InterchangeByteSetsTest, Latin1AndAscii) {
  EXPECT_TRUE(IsInterchangeValidLatin1("a\t\xA0\xFF"));
  EXPECT_FALSE(IsInterchangeValidLatin1("\x85"));
  EXPECT_FALSE(IsInterchangeValidLatin1("\x7F"));
  EXPECT_TRUE(IsInterchangeValidAscii("plain text\r\n"));
  EXPECT_FALSE(IsInterchangeValidAscii("\xA0"));
  EXPECT_TRUE(IsInterchangeValidAscii(""));
  // The eight-byte fast path must hand over to the byte test correctly.
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("0123456789abcdef\x01z"), 16);
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("0123456\x7F" "89"), 7);
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("01234567\x80"), 8);
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("\t1234567\n"), 9);
}

TEST(CharBoundaryTest, PrefixLength) {
  EXPECT_EQ(CharBoundaryPrefixLength(""), 0);
  EXPECT_EQ(CharBoundaryPrefixLength("abc"), 3);
  EXPECT_EQ(CharBoundaryPrefixLength("ab\xE2\x82"), 2);
  EXPECT_EQ(CharBoundaryPrefixLength("a\xC3\xA9"), 3);
  EXPECT_EQ(CharBoundaryPrefixLength("\xC3\xA9\xA9"), 2);
  EXPECT_EQ(CharBoundaryPrefixLength("\x80\x80\x80"), 0);
  EXPECT_EQ(CharBoundaryPrefixLength("a\xC3"), 1);
}

TEST(CharBoundaryTest, TrimToCharBoundaries) {
  struct Case {
    absl::string_view text;
    absl::string_view trimmed;
  } cases[] = {
      {"\xA9" "ab\xE2\x82", "ab"},
      {"ab\xC3\xA9", "ab\xC3\xA9"},
      {"\x80\xBF", ""},
      {"\x80" "a", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    absl::string_view text = c.text;
    TrimToCharBoundaries(&text);
    EXPECT_EQ(text, c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

TEST(CharLengthTest, ByLeadByte) {
  EXPECT_EQ(Utf8CharLength("a"), 1);
  EXPECT_EQ(Utf8CharLength("\x80"), 1);
  EXPECT_EQ(Utf8CharLength("\xC3"), 2);
  EXPECT_EQ(Utf8CharLength("\xE2"), 3);
  EXPECT_EQ(Utf8CharLength("\xF0"), 4);
  EXPECT_TRUE(IsSameFirstChar("\xC3\xA9x", "\xC3\xA9y"));
  EXPECT_FALSE(IsSameFirstChar("\xC3\xA9", "\xC3\xA8"));
  EXPECT_TRUE(IsSameFirstChar("ab", "ac"));
}

TEST(Utf8SafeCEscapeTest, EscapesEverythingButPrintableAscii) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"abc", "abc"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\"'\\", "\\\"\\'\\\\"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1F", "\\u0001\\u001F"},
      {"\x7F", "\\u007F"},
      {"\xC2\x85", "\\u0085"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xE2\x82\xAC", "\\u20AC"},
      {"\xEF\xBF\xBD", "\\uFFFD"},
      {"\xF0\x9F\x98\x80", "\\U0001F600"},
      {"\xF4\x8F\xBF\xBF", "\\U0010FFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SafeCEscape(c.text), c.escaped)
        << testing::PrintToString(c.text);
  }
}

TEST(Utf8SafeCEscapeTest, LogsAndRepairsInvalidTextWithSpaces) {
  RecordingLogSink sink;
  EXPECT_EQ(Utf8SafeCEscape("A\xFF" "B"), "A B");
  // abseil escapes a hex digit after a hex escape too, so it reads back
  // unambiguously.
  EXPECT_THAT(sink.Texts(), ElementsAre("Invalid UTF-8: A\\xff\\x42"));
}

TEST(Utf8SafeCEscapeTest, ValidTextLogsNothing) {
  RecordingLogSink sink;
  EXPECT_EQ(Utf8SafeCEscape("\xC3\xA9"), "\\u00E9");
  EXPECT_THAT(sink.Texts(), IsEmpty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
