/*
 * Checks the UTF-8 helpers of unilib.h against fixed tables of ill-formed and edge-case texts, and
 * against ICU as an independent oracle: random byte strings for both repairs and the structural
 * prefix, and every code point for the interchange rule. Cords are built from random chunkings so
 * that the chunk-by-chunk check must agree with the flat text. Death tests pin the argument checks
 * of the repair functions by their CHECK messages, and a recording log sink captures the error
 * that Utf8SafeCEscape logs for invalid input.
 */
#include "util/utf8/internal/unilib.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/log_sink.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "unicode/uchar.h"
#include "unicode/unistr.h"
#include "unicode/utf.h"
#include "unicode/utf8.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Texts that are not well-formed UTF-8, each with its repair by '?' and by
// maximal subparts.
struct BadText {
  // Expected StructurallyValidPrefixLength: the offset of the first byte at which decoding fails.
  std::string text;
  int valid_prefix;
  // One '?' per byte at which decoding fails, so it always has the length of `text`.
  std::string coerced;
  // One U+FFFD per maximal ill-formed subpart, so a truncated form gives one character, while
  // bytes that cannot continue any valid form give one each.
  std::string substituted;
};

// E2 82 and the final F0 9F 98 are truncated forms: one '?' per byte but a single U+FFFD. C0 80
// (overlong), E0 80 80 (overlong), ED A0 80 (surrogate) and F4 90 80 80 (above U+10FFFF) fail at
// the lead or its second byte, so every byte is a subpart of its own and both repairs agree in
// count.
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
  // Valid edge cases: the empty text, U+FFFD, the last code point U+10FFFF and U+E000, the first
  // code point after the surrogates.
  for (absl::string_view good :
       {"", "abc", "\xC3\xA9", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",
        "\xEE\x80\x80"}) {
    EXPECT_TRUE(IsStructurallyValidUtf8(good)) << good;
    EXPECT_EQ(StructurallyValidPrefixLength(good), good.size());
  }
  // A NUL byte is structurally valid; only the interchange rule excludes it. The explicit length
  // keeps the view past the NUL.
  EXPECT_TRUE(IsStructurallyValidUtf8(absl::string_view("a\0b", 3)));
}

TEST(CoerceToStructurallyValidTest, ReplacesEachBadByteOnce) {
  for (const BadText& c : kBadTexts) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Scratch starts nonempty, so any old content leaking into the result shows up as a mismatch.
    std::string scratch = "old";
    EXPECT_EQ(CoerceToStructurallyValid(c.text, &scratch, '?'), c.coerced);
    // The text may lie inside the scratch string itself.
    std::string holder = "<<" + c.text;
    // The view points into `holder`, which is also the scratch string, so the repair must read the
    // whole text before it overwrites that string.
    EXPECT_EQ(CoerceToStructurallyValid(absl::string_view(holder).substr(2),
                                        &holder, '?'),
              c.coerced);
    EXPECT_EQ(CoerceToStructurallyValidCopy(c.text, '?'), c.coerced);
    // Both forms of the maximal-subpart repair must give the same string.
    EXPECT_EQ(SubstituteMaximalSubparts(c.text), c.substituted);
    std::string in_place = c.text;
    SubstituteMaximalSubpartsInPlace(&in_place);
    EXPECT_EQ(in_place, c.substituted);
  }
}

TEST(CoerceToStructurallyValidTest, ReturnsValidTextItselfWithoutCopying) {
  const absl::string_view text = "abc\xC3\xA9";
  std::string scratch = "untouched";
  // A zero replacement character lies outside 0x20..0x7E, yet no CHECK fires: the replacement is
  // not checked when the text needs no repair.
  const absl::string_view result = CoerceToStructurallyValid(text, &scratch, 0);
  // Same data pointer: the result is `text` itself, not a copy.
  EXPECT_EQ(result.data(), text.data());
  EXPECT_EQ(result.size(), text.size());
  EXPECT_EQ(scratch, "untouched");
}

TEST(CoerceToStructurallyValidTest, RepairsIntoABufferInPlace) {
  std::string text = "x\xFFy";
  // The destination aliases the source; the return is the source length, 3, and the bad byte
  // becomes '_'.
  EXPECT_EQ(CoerceToStructurallyValidInto(text, absl::MakeSpan(text), '_'), 3);
  EXPECT_EQ(text, "x_y");
}

TEST(CoerceToStructurallyValidDeathTest, RefusesAnUnprintableReplacement) {
  std::string scratch;
  EXPECT_DEATH(CoerceToStructurallyValid("\xFF", &scratch, '\n'),
               "0x20 <= replace_char && replace_char <= 0x7E");
  // One byte of room for a two-byte source.
  char small[1];
  // EXPECT_DEATH takes a regular expression, so the parentheses of the expected message are
  // escaped.
  EXPECT_DEATH(CoerceToStructurallyValidInto("ab", absl::MakeSpan(small), '?'),
               "dst.length\\(\\) >= src.length\\(\\)");
}

TEST(SubstituteMaximalSubpartsTest, SubstitutesOneCharacterPerSubpart) {
  // F0 9F 98 is one subpart (a truncated four-byte form), 41 is fine, E0 80
  // is two subparts (80 is not allowed after E0).
  EXPECT_EQ(SubstituteMaximalSubparts("\xF0\x9F\x98" "A\xE0\x80"),
            "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD");
  // The empty text repairs to the empty text.
  EXPECT_EQ(SubstituteMaximalSubparts(""), "");
}

// Random texts rich in the bytes where well-formedness is decided (each kind
// of lead, the edges of the continuation ranges, bytes that are never
// valid), repaired as ICU decodes them: one U+FFFD per maximal subpart, and
// one replacement byte for each byte at which decoding fails.
TEST(RepairTest, AgreesWithIcuOnRandomTexts) {
  const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBD, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4,
                                 0xF5, 0xF8, 0xFF};
  // A fixed seed keeps any failure reproducible.
  std::mt19937 random(1141);
  for (int round = 0; round < 50000; ++round) {
    // Lengths 0 through 11.
    std::string text(random() % 12, ' ');
    for (char& c : text) c = bytes[random() % sizeof(bytes)];
    SCOPED_TRACE(testing::PrintToString(text));

    std::string substituted;
    // ICU's conversion to UTF-16 substitutes U+FFFD for each maximal ill-formed subpart, so
    // converting back gives the expected substitution.
    icu::UnicodeString::fromUTF8(text).toUTF8String(substituted);
    EXPECT_EQ(SubstituteMaximalSubparts(text), substituted);
    std::string in_place = text;
    SubstituteMaximalSubpartsInPlace(&in_place);
    EXPECT_EQ(in_place, substituted);

    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string coerced;
    int32_t valid_prefix = -1;
    // The '?' repair by hand: U8_NEXT advances `i` past a well-formed character or yields a
    // negative `c`; on failure the scan restarts one byte after `start`, so each failing byte
    // gives one '?'. For F0 9F 98 that is F0, then 9F, then 98: three '?'.
    for (int32_t i = 0; i < length;) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(data, i, length, c);
      if (c >= 0) {
        coerced.append(text, start, i - start);
      } else {
        // The first failure fixes the structural prefix.
        if (valid_prefix < 0) valid_prefix = start;
        coerced += '?';
        i = start + 1;
      }
    }
    // No failure: the whole text is the valid prefix.
    if (valid_prefix < 0) valid_prefix = length;
    EXPECT_EQ(StructurallyValidPrefixLength(text), valid_prefix);
    std::string scratch;
    EXPECT_EQ(CoerceToStructurallyValid(text, &scratch, '?'), coerced);
    EXPECT_EQ(CoerceToStructurallyValidCopy(text, '?'), coerced);
  }
}

TEST(CodepointTest, ValidityRules) {
  EXPECT_TRUE(IsValidCodepoint(0));
  // Noncharacters and NUL are valid code points here; only the interchange rule rejects them.
  EXPECT_TRUE(IsValidCodepoint(0xFFFE));
  EXPECT_TRUE(IsValidCodepoint(0x10FFFF));
  EXPECT_FALSE(IsValidCodepoint(0xD800));
  EXPECT_FALSE(IsValidCodepoint(0xDFFF));
  EXPECT_FALSE(IsValidCodepoint(0x110000));

  for (int32_t c : {0x09, 0x0A, 0x0C, 0x0D, 0x20, 0x7E, 0xA0, 0xFDCF, 0xFFFD,
                    0xE000, 0x10FFFD}) {
    EXPECT_TRUE(IsInterchangeValidCodepoint(c)) << c;
  }
  // -1 and 0x110000 lie outside the code space; U+FDD0..U+FDEF and the last two code points of
  // each plane are noncharacters.
  for (int32_t c : {-1, 0x00, 0x0B, 0x7F, 0x85, 0x9F, 0xD800, 0xFDD0, 0xFDEF,
                    0xFFFE, 0xFFFF, 0x1FFFE, 0x10FFFF, 0x110000}) {
    EXPECT_FALSE(IsInterchangeValidCodepoint(c)) << c;
  }
}

// The interchange rule, from ICU's character properties: no control
// character (general category Cc) but tab, line feed, form feed and carriage
// return; no surrogate; no noncharacter.
bool InterchangeValidByIcu(UChar32 c) {
  // U_IS_UNICODE_NONCHAR covers U+FDD0..U+FDEF and the last two code points of every plane.
  if (U_IS_SURROGATE(c) || U_IS_UNICODE_NONCHAR(c)) return false;
  if (u_charType(c) == U_CONTROL_CHAR) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
  }
  return true;
}

std::string Encode(Rune c) {
  char bytes[kUtfMax];
  // runetochar writes the encoding and returns its length in bytes.
  return std::string(bytes, runetochar(bytes, &c));
}

TEST(InterchangeValidTest, ClassifiesEveryCodePointAsIcuDoes) {
  // Alone, and after and before ASCII so that the eight-byte skip runs.
  for (Rune c = 0; c <= kRuneMax; ++c) {
    // ASSERT rather than EXPECT, so a wrong rule stops the test at the first differing code point
    // instead of reporting one failure per code point.
    const bool valid = InterchangeValidByIcu(c);
    ASSERT_EQ(IsInterchangeValidCodepoint(c), valid) << c;
    const std::string alone = Encode(c);  // surrogates encode as themselves
    ASSERT_EQ(IsInterchangeValid(alone), valid) << c;
    const std::string embedded = "0123456789" + alone + "abcdefgh";
    // Ten ASCII bytes come before the character: a valid one makes the whole text the prefix, and
    // any other stops the scan at its lead byte, offset 10.
    ASSERT_EQ(InterchangeValidPrefixLength(embedded),
              valid ? embedded.size() : 10)
        << c;
  }
}

TEST(InterchangeValidTest, StopsAtTheLeadByteOfWhatItRejects) {
  struct Case {
    std::string text;
    int prefix;
  } cases[] = {
      {"", 0},
      {"plain\ttext\r\n", 12},
      {"ab\x7F", 2},
      {"ab\xC2\x85", 2},             // a C1 control
      {"ab\xED\xA0\x80", 2},         // an encoded surrogate
      {"ab\xEF\xB7\x90", 2},         // U+FDD0
      {"ab\xF0\x9F\xBF\xBF", 2},     // U+1FFFF
      {"ab\xE2\x82", 2},             // truncated
      {"ab\xE2" "A", 2},
      {"ab\xC0\x80", 2},             // overlong
      {"ab\xF4\x90\x80\x80", 2},     // above U+10FFFF
      {"ab\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"0123456789abcde\x01", 15},   // stop in the second skipped word
      {"0123\x01" "56789abcdef", 4},  // stop in the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Whole-text validity must match a prefix that spans the whole text.
    EXPECT_EQ(InterchangeValidPrefixLength(c.text), c.prefix);
    EXPECT_EQ(IsInterchangeValid(c.text),
              static_cast<size_t>(c.prefix) == c.text.size());
  }
}

TEST(InterchangeValidTest, CordOfAnyChunkingAgreesWithTheFlatText) {
  // Texts made of valid characters of every length and excluded or broken
  // pieces, cut into chunks at random places.
  const std::vector<std::string> pieces = {
      "a", "\t", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\x01", "\x7F", "\xC2\x85", "\xEF\xBF\xBE", "\xE2\x82", "\x80",
      "\xED\xA0\x80", "\xF4\x8F\xBF\xBD"};
  std::mt19937 random(21);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = random() % 8;
    for (int i = 0; i < count; ++i) {
      // Mostly valid pieces, so that valid texts are common.
      const size_t piece = random() % 3 == 0 ? random() % pieces.size()
                                             : random() % 5;
      text += pieces[piece == 1 ? 0 : piece];
    }
    std::vector<std::string> chunks;
    for (size_t at = 0; at < text.size();) {
      // Chunks of 1 to 5 bytes, so multi-byte characters often straddle a chunk boundary.
      const size_t length = 1 + random() % 5;
      chunks.push_back(text.substr(at, length));
      at += length;
    }
    const absl::Cord cord = absl::MakeFragmentedCord(chunks);
    size_t cord_chunks = 0;
    // Counts nonempty chunks to confirm the cord kept each chunk separate, so its boundaries are
    // the chosen ones.
    for (absl::string_view chunk : cord.Chunks()) cord_chunks += !chunk.empty();
    ASSERT_EQ(cord_chunks, chunks.size());
    ASSERT_EQ(IsInterchangeValidCord(cord), IsInterchangeValid(text))
        << testing::PrintToString(chunks);
  }
}

TEST(InterchangeValidTest, CoerceReplacesEachByteWhereTheScanStops) {
  struct Case {
    std::string text;
    std::string coerced;
  } cases[] = {
      {"abc", "abc"},
      {"a\x01" "b\x7F", "a?b?"},
      {"\xED\xA0\x80z", "???z"},
      {"\xEF\xBF\xBE", "???"},
      {"\xC2\x85\xC3\xA9", "??\xC3\xA9"},
      {"ok\xF0\x9F\x98", "ok???"},
  };
  // After a stop the scan restarts at the next byte: the surrogate ED A0 80 stops at ED, then A0
  // and 80 are stray continuation bytes, giving three '?'; the noncharacter EF BF BE and the C1
  // control C2 85 likewise give one '?' per byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(CoerceToInterchangeValidCopy(c.text, '?'), c.coerced);
    std::string in_place = c.text;
    // Repairs in place; the return is the source length.
    EXPECT_EQ(CoerceToInterchangeValidInto(in_place, absl::MakeSpan(in_place),
                                           '?'),
              c.text.size());
    EXPECT_EQ(in_place, c.coerced);
    // '?' is interchange-valid, so every repaired text must pass the check.
    EXPECT_TRUE(IsInterchangeValid(c.coerced));
  }
}

TEST(InterchangeValidDeathTest, CoerceRefusesBadArguments) {
  char small[1];
  EXPECT_DEATH(CoerceToInterchangeValidInto("ab", absl::MakeSpan(small), '?'),
               "dst.length\\(\\) >= src.length\\(\\)");
  // 0x7F lies just above the printable range.
  EXPECT_DEATH(CoerceToInterchangeValidCopy("a", '\x7F'),
               "replace_char >= 0x20 && replace_char <= 0x7E");
}

TEST(CodepointTest, StartsWithValidCodepointLooksAtTheFirstCharacterOnly) {
  // Bytes after the first character are ignored, even invalid ones.
  EXPECT_TRUE(StartsWithValidCodepoint("a\xFF\xFF"));
  EXPECT_TRUE(StartsWithValidCodepoint("\xEF\xBF\xBD"));
  EXPECT_FALSE(StartsWithValidCodepoint("\xED\xA0\x80"));
  EXPECT_FALSE(StartsWithValidCodepoint("\xE2\x82"));
  // Empty text has no first character.
  EXPECT_FALSE(StartsWithValidCodepoint(""));
}

TEST(InterchangeByteSetsTest, Latin1AndAscii) {
  EXPECT_TRUE(IsInterchangeValidLatin1("a\t\xA0\xFF"));
  // Latin-1 excludes the C1 range 80..9F and DEL.
  EXPECT_FALSE(IsInterchangeValidLatin1("\x85"));
  EXPECT_FALSE(IsInterchangeValidLatin1("\x7F"));
  EXPECT_TRUE(IsInterchangeValidAscii("plain text\r\n"));
  EXPECT_FALSE(IsInterchangeValidAscii("\xA0"));
  EXPECT_TRUE(IsInterchangeValidAscii(""));
  // The eight-byte fast path must hand over to the byte test correctly.
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("0123456789abcdef\x01z"), 16);
  // DEL at the last byte of the first word gives 7; a non-ASCII byte right after a full word gives
  // 8; tab and line feed at the edges of a word pass, giving 9.
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("0123456\x7F" "89"), 7);
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("01234567\x80"), 8);
  EXPECT_EQ(InterchangeValidAsciiPrefixLength("\t1234567\n"), 9);
}

TEST(CharBoundaryTest, PrefixLength) {
  EXPECT_EQ(CharBoundaryPrefixLength(""), 0);
  EXPECT_EQ(CharBoundaryPrefixLength("abc"), 3);
  EXPECT_EQ(CharBoundaryPrefixLength("ab\xE2\x82"), 2);
  EXPECT_EQ(CharBoundaryPrefixLength("a\xC3\xA9"), 3);
  // A stray continuation byte after a complete character is cut: 2.
  EXPECT_EQ(CharBoundaryPrefixLength("\xC3\xA9\xA9"), 2);
  // Only continuation bytes: no boundary after offset 0.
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
  // Leading continuation bytes and a trailing incomplete character are dropped; a view of only
  // continuation bytes becomes empty.
  for (const Case& c : cases) {
    absl::string_view text = c.text;
    TrimToCharBoundaries(&text);
    EXPECT_EQ(text, c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

TEST(CharLengthTest, ByLeadByte) {
  EXPECT_EQ(Utf8CharLength("a"), 1);
  // A continuation byte counts as length 1.
  EXPECT_EQ(Utf8CharLength("\x80"), 1);
  EXPECT_EQ(Utf8CharLength("\xC3"), 2);
  EXPECT_EQ(Utf8CharLength("\xE2"), 3);
  EXPECT_EQ(Utf8CharLength("\xF0"), 4);
  EXPECT_TRUE(IsSameFirstChar("\xC3\xA9x", "\xC3\xA9y"));
  // Equal lead bytes are not enough: the whole first character is compared.
  EXPECT_FALSE(IsSameFirstChar("\xC3\xA9", "\xC3\xA8"));
  EXPECT_TRUE(IsSameFirstChar("ab", "ac"));
}

TEST(Utf8SafeCEscapeTest, EscapesEverythingButPrintableAscii) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"abc", "abc"},
      {" ~", " ~"},  // the ends of the printable range
      {"\t\n\r", "\\t\\n\\r"},
      {"\"'\\", "\\\"\\'\\\\"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1F", "\\u0001\\u001F"},
      {"\x7F", "\\u007F"},
      {"\xC2\x85", "\\u0085"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xE2\x82\xAC", "\\u20AC"},
      {"\xEF\xBF\xBD", "\\uFFFD"},
      {"\xEF\xBF\xBF", "\\uFFFF"},  // the last code point with four digits
      {"\xF0\x90\x80\x80", "\\U00010000"},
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
  // The invalid byte becomes a space before escaping, and the raw text is logged once.
  EXPECT_EQ(Utf8SafeCEscape("A\xFF" "B"), "A B");
  // abseil escapes a hex digit after a hex escape too, so it reads back
  // unambiguously.
  EXPECT_THAT(sink.Texts(), ElementsAre("Invalid UTF-8: A\\xff\\x42"));
}

TEST(Utf8SafeCEscapeTest, ValidTextLogsNothing) {
  RecordingLogSink sink;
  EXPECT_EQ(Utf8SafeCEscape("\xC3\xA9"), "\\u00E9");
  // Valid text produces no log line.
  EXPECT_THAT(sink.Texts(), IsEmpty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
