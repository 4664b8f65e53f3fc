/*
 * Checks the escaping, unescaping and string helpers of html_escape against tables of cases, and
 * runs each case through every entry point that should agree on it: string and pointer forms,
 * append forms, fixed buffers and new arrays. Each fixed-buffer call gets a buffer one byte larger
 * than the room it is told about, filled with '#' beforehand, so a '#' still in that last byte
 * shows nothing was written past the room. UnescapeInto wraps that check for the decoder and is
 * shared by the unescape tests. The random test ties every room size back to the whole decode.
 */
#include "html/html_escape.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "html/char_name_trie.h"
#include "html/html_entity_table.h"

namespace torv_kestrane_packaging {
namespace {

using std::string_literals::operator""s;

// The three expected columns show how the modes differ: HtmlEscape turns each of tab, LF, VT, FF
// and CR into a space, the KeepWhitespace form leaves them, and the BackslashQuotes form also puts
// a backslash before each escaped quote. The last case is built with the s suffix so its embedded
// NUL stays in the string; it shows that UTF-8 bytes and NUL pass through unchanged.
TEST(HtmlEscapeTest, EveryFormOnTheSameInputs) {
  struct Case {
    std::string in;
    std::string escaped;       // HtmlEscape
    std::string kept;          // HtmlEscapeKeepWhitespace
    std::string backslashed;   // HtmlEscapeBackslashQuotes
  } cases[] = {
      {"a<b", "a&lt;b", "a&lt;b", "a&lt;b"},
      {"<>&\"'", "&lt;&gt;&amp;&quot;&#39;", "&lt;&gt;&amp;&quot;&#39;",
       "&lt;&gt;&amp;\\&quot;\\&#39;"},
      {"a\tb\nc\vd\fe\rf g", "a b c d e f g", "a\tb\nc\vd\fe\rf g",
       "a\tb\nc\vd\fe\rf g"},
      {"", "", "", ""},
      {"caf\xC3\xA9 \0x"s, "caf\xC3\xA9 \0x"s, "caf\xC3\xA9 \0x"s,
       "caf\xC3\xA9 \0x"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlEscape(c.in), c.escaped);
    EXPECT_EQ(HtmlEscapeKeepWhitespace(c.in), c.kept);
    EXPECT_EQ(HtmlEscapeBackslashQuotes(c.in), c.backslashed);

    // Starting from "old" shows that the pointer form replaces the output rather than appending to
    // it.
    std::string out = "old";
    HtmlEscape(c.in.data(), static_cast<int32_t>(c.in.size()), &out);
    EXPECT_EQ(out, c.escaped);
    EXPECT_EQ(HtmlEscapeKeepWhitespace(c.in.data(),
                                       static_cast<int32_t>(c.in.size())),
              c.kept);
    EXPECT_EQ(HtmlEscapeBackslashQuotes(c.in.data(),
                                        static_cast<int32_t>(c.in.size())),
              c.backslashed);
    // The "pre:" prefix must survive, which shows these forms append.
    out = "pre:";
    HtmlEscapeAppend(c.in, &out);
    EXPECT_EQ(out, "pre:" + c.escaped);
    out = "pre:";
    HtmlEscapeAppendKeepWhitespace(c.in, &out);
    EXPECT_EQ(out, "pre:" + c.kept);

    // 64 bytes is enough for every case: the longest expected output, the backslashed quotes row,
    // is 26 bytes.
    char buffer[64];
    const int32_t len = static_cast<int32_t>(c.in.size());
    EXPECT_EQ(std::string(buffer, HtmlEscapeToBuffer(c.in.data(), len, buffer,
                                                     sizeof(buffer))),
              c.escaped);
    EXPECT_EQ(std::string(buffer, HtmlEscapeToBufferKeepWhitespace(
                                      c.in.data(), len, buffer, sizeof(buffer))),
              c.kept);
    EXPECT_EQ(std::string(buffer, HtmlEscapeToBufferBackslashQuotes(
                                      c.in.data(), len, buffer, sizeof(buffer))),
              c.backslashed);
  }
}

// The source is a view of the destination string, so the expected text shows the input is read as
// it was before the append began: "<a>" becomes "<a>&lt;a&gt;", not an ever-growing string.
TEST(HtmlEscapeTest, AppendingATextToItself) {
  std::string text = "<a>";
  HtmlEscapeAppend(text, &text);
  EXPECT_EQ(text, "<a>&lt;a&gt;");
  text = "x\t'";
  HtmlEscapeAppendKeepWhitespace(absl::string_view(text).substr(1), &text);
  EXPECT_EQ(text, "x\t'\t&#39;");
}

// The cases fit a rule where each input byte is written only while the room still holds the
// longest escape plus a NUL: 6+1 bytes, or 7+1 with backslash quotes. For example, "abc" into 7
// writes 'a' (0+7 ≤ 7) and stops at 'b' (1+7 > 7), while "<<<" into 13 writes two "&lt;" and stops
// at the third (8+7 > 13).
TEST(HtmlEscapeTest, FixedBuffersStopWhileAnEscapeStillFits) {
  struct Case {
    std::string in;
    int32_t size;
    bool backslash_quotes;
    std::string out;  // followed by a NUL unless size is 0
  } cases[] = {
      {"abc", 7, false, "a"},  {"abc", 1, false, ""},
      {"abc", 0, false, ""},   {"abc", 6, false, ""},
      {"abc", 9, false, "abc"}, {"abc", 8, true, "a"},
      {"\"x", 8, false, "&quot;"}, {"\"x", 8, true, "\\&quot;"},
      {"<<<", 13, false, "&lt;&lt;"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::memset(buffer, '#', sizeof(buffer));
    const int32_t n = HtmlEscapeInto(c.in.data(),
                                     static_cast<int32_t>(c.in.size()), buffer,
                                     c.size, false, c.backslash_quotes);
    EXPECT_EQ(std::string(buffer, n), c.out) << c.in << " into " << c.size;
    if (c.size > 0) {
      EXPECT_EQ(buffer[n], '\0');
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
    // buffer[c.size] lies just past the room, so it must keep its '#'; for size 0 this is the same
    // byte that the else branch checks.
    EXPECT_EQ(buffer[c.size], '#');  // nothing past the buffer
  }
}

TEST(HtmlEscapeTest, SizeBoundAndNewArrays) {
  // The bound is 6 bytes per input byte plus 1: 10 gives 61, and 357913941 gives exactly
  // 2147483647, so only inputs larger than that are held at INT32_MAX.
  EXPECT_EQ(HtmlEscapedSizeBound(0), 1);
  EXPECT_EQ(HtmlEscapedSizeBound(10), 61);
  EXPECT_EQ(HtmlEscapedSizeBound(357913941), 2147483647);  // capped
  EXPECT_EQ(HtmlEscapedSizeBound(INT32_MAX), INT32_MAX);

  size_t size = 0;
  std::unique_ptr<char[]> array = HtmlEscapeToNewArray("a\t<b>", &size);
  // The size reported is the bound for 5 bytes (5*6+1 = 31), not the length of the escaped text.
  EXPECT_EQ(size, 31u);
  EXPECT_STREQ(array.get(), "a &lt;b&gt;");
  array = HtmlEscapeToNewArrayKeepWhitespace("a\t'", &size);
  EXPECT_STREQ(array.get(), "a\t&#39;");
  array = HtmlEscapeToNewArray("'", false, true, &size);
  // With backslash quotes the bound grows to 7 per byte: 1*7+1 = 8.
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(array.get(), "\\&#39;");
}

// Decodes into a room of dstn bytes and checks the contract of the fixed-buffer decoder: the
// length stays within the room, one byte is kept back for the NUL when terminating (so a zero room
// yields 0), the NUL follows the text, and the byte past the room keeps its '#'. Returns the
// decoded prefix.
std::string UnescapeInto(const std::string& in, int32_t dstn,
                         bool null_terminate) {
  std::vector<char> buffer(dstn + 1, '#');
  const int32_t n =
      HtmlUnescapeToBuffer(in.data(), static_cast<int32_t>(in.size()),
                           buffer.data(), dstn, null_terminate);
  EXPECT_LE(n, null_terminate ? std::max(dstn - 1, 0) : dstn);
  if (null_terminate && dstn > 0) {
    EXPECT_EQ(buffer[n], '\0');
  }
  EXPECT_EQ(buffer[dstn], '#');
  return std::string(buffer.data(), n);
}

// The rows mark where a reference is left as written: names outside the short Latin-1 set need ';'
// ("&hellip"), "&#0;" is kept, and a numeric reference with too many significant digits becomes
// U+FFFD rather than wrapping. "&lang;" maps to U+2329 in this decoder, while UnescapeHtmlText
// maps it differently.
TEST(HtmlUnescapeTest, EntityTableAndNumericReferences) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"&amp;", "&"},
      {"a&amp", "a&"},  // Latin-1 names need no ';'
      {"&ampx", "&ampx"},
      {"&hellip", "&hellip"},
      {"&hellip;", "\xE2\x80\xA6"},
      {"&#65;", "A"},
      {"&#x41", "A"},
      {"&#X41;b", "Ab"},
      {"&#9", "&#9"},  // too short
      {"&#9;", "\t"},
      {"&#9x", "\tx"},
      {"&#99", "c"},
      {"&#0;", "&#0;"},
      {"&#000065;", "A"},
      {"&#128;", "\xE2\x82\xAC"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#99999999999;", "\xEF\xBF\xBD"},
      {"&#x80000000;", "\xEF\xBF\xBD"},
      {"&#x100000041;", "\xEF\xBF\xBD"},  // nine digits, not a wrapped 'A'
      {"&#x0000000041;", "A"},  // leading zeros are not counted
      {"&#x7FFFFFFF;", "\xEF\xBF\xBD"},
      {"&#x10FFFD;", "\xF4\x8F\xBF\xBD"},
      {"&#x10FFFF;", "\xEF\xBF\xBD"},
      {"&Amp;", "&Amp;"},
      {"&emdash;", "\xE2\x80\x94"},
      {"&lang;", "\xE2\x8C\xA9"},  // U+2329, not the standard's U+27E8
      {"&apos", "'"},
      {"&", "&"},
      {"&;", "&;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&&lt;&", "&<&"},
      {"x&#1;y", "x y"},
  };
  // All three entry points must give the same result; a 64-byte room is larger than any expected
  // output here.
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlUnescape(c.in), c.out) << c.in;
    EXPECT_EQ(UnescapeInto(c.in, 64, true), c.out) << c.in;
    std::string out;
    HtmlUnescape(c.in.data(), static_cast<int32_t>(c.in.size()), &out);
    EXPECT_EQ(out, c.out);
  }
}

// Each row shows that a fixed buffer takes only whole units. "ab&hellip;" into 4 stops at "ab"
// because the ellipsis needs 3 UTF-8 bytes (2+3 > 4), and a multi-byte character copied from the
// input is likewise never split.
TEST(HtmlUnescapeTest, FixedBuffersKeepAPrefixOfTheWholeDecode) {
  struct Case {
    std::string in;
    int32_t dstn;
    bool null_terminate;
    std::string out;
  } cases[] = {
      {"ab&hellip;", 4, false, "ab"},   // the reference does not fit
      {"ab&hellip;", 5, false, "ab\xE2\x80\xA6"},
      {"abcd", 3, true, "ab"},
      {"abcd", 0, true, ""},
      {"abcd", 1, true, ""},
      {"ab\xE2\x82\xAC&lt;", 4, false, "ab"},  // a cut character ends it
      {"ab\xE2\x82\xAC&lt;", 5, false, "ab\xE2\x82\xAC"},
      {"ab\xE2\x82\xAC&lt;", 6, false, "ab\xE2\x82\xAC<"},
      {"&lt;&gt;", 1, false, "<"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeInto(c.in, c.dstn, c.null_terminate), c.out)
        << c.in << " into " << c.dstn;
  }
}

// In place, the output overwrites the input it is still reading; the NUL always takes one byte of
// the room, so "abcd" into 4 yields "abc".
TEST(HtmlUnescapeTest, InPlaceAlwaysTerminatesWithinTheBuffer) {
  struct Case {
    std::string in;
    int32_t dstn;
    std::string out;
  } cases[] = {
      {"abcd", 4, "abc"},
      {"abcd", 5, "abcd"},
      {"ab\xE2\x82\xAC", 5, "ab"},
      {"a&amp;b", 8, "a&b"},
      {"a&amp;b", 1, ""},
      {"&lt;x&gt;", 4, "<x>"},
      {"&lt;x&gt;", 3, "<x"},
  };
  for (const Case& c : cases) {
    std::string buffer = c.in;
    // The string has to hold both the input and dstn+1 bytes, whichever is longer; the extra bytes
    // are '#'.
    buffer.resize(std::max<size_t>(buffer.size(), c.dstn) + 1, '#');
    const int32_t n = HtmlUnescapeToBuffer(
        buffer.data(), static_cast<int32_t>(c.in.size()), buffer.data(),
        c.dstn, /*null_terminate=*/true);
    EXPECT_EQ(std::string(buffer.data(), n), c.out) << c.in;
    EXPECT_EQ(buffer[n], '\0');
    EXPECT_LT(n, c.dstn);
  }
}

// Over random texts made of reference pieces: every fixed-buffer decode, in
// any room, with or without the NUL, in place or not, is a prefix of the
// whole decode.
TEST(HtmlUnescapeTest, EveryRoomGivesAPrefixOfTheWholeDecode) {
  // The pieces include partial references and split UTF-8 ("\xC3" alone, the euro sign), so that
  // joined pieces form references and cut characters at random places.
  const std::vector<std::string> pieces = {
      "&", "amp", ";", "#", "x", "41", "lt", "hellip", "a", "\xE2\x82\xAC",
      "\xC3", "0", "1", "&#", "&lt;", "9"};
  // A fixed seed makes every run use the same 2000 inputs.
  std::mt19937 rng(121);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const int count = rng() % 8;
    for (int i = 0; i < count; ++i) in += pieces[rng() % pieces.size()];
    const std::string whole = HtmlUnescape(in);
    EXPECT_LE(whole.size(), in.size());
    // Rooms run from 0 to one byte more than the input, so the loop covers both buffers too small
    // and buffers larger than any decode.
    for (int32_t dstn = 0; dstn <= static_cast<int32_t>(in.size()) + 1;
         ++dstn) {
      for (bool terminate : {false, true}) {
        const std::string part = UnescapeInto(in, dstn, terminate);
        ASSERT_EQ(whole.compare(0, part.size(), part), 0)
            << in << " into " << dstn;
      }
      // For the in-place pass the input is followed by dstn+1 '#' bytes, so the room is within the
      // string whatever dstn is.
      std::string buffer = in + std::string(dstn + 1, '#');
      const int32_t n = HtmlUnescapeToBuffer(buffer.data(),
                                             static_cast<int32_t>(in.size()),
                                             buffer.data(), dstn, true);
      ASSERT_EQ(whole.compare(0, n, buffer.data(), n), 0) << in;
    }
  }
}

TEST(HtmlUnescapeDeathTest, NegativeLengths) {
  char buffer[4];
  // Negative lengths stop the process with the message of the decoder's argument check.
  EXPECT_DEATH(HtmlUnescapeToBuffer("a", -1, buffer, 4, false),
               "srcn >= 0 && dstn >= 0");
  EXPECT_DEATH(HtmlUnescapeToBuffer("a", 1, buffer, -4, false),
               "srcn >= 0 && dstn >= 0");
}

// The consumed lengths show what a failed parse takes: only the '&' of an unknown or unfinished
// reference (1), and nothing when the text does not start with '&'. "&amp x" consumes 4 because
// the name ends without ';'.
TEST(ParseCharRefTest, ConsumedLengths) {
  struct Case {
    std::string in;
    Rune rune;
    int32_t consumed;
  } cases[] = {
      {"&amp;x", '&', 5}, {"&amp x", '&', 4}, {"&#65x", 'A', 4},
      {"&#x41;", 'A', 6}, {"&zz;", -1, 1},    {"x", -1, 0},
      {"", -1, 0},        {"&", -1, 1},       {"&hellip", -1, 1},
      {"&euro;", 0x20AC, 6},
  };
  for (const Case& c : cases) {
    // -7 is overwritten in every case, including the empty input.
    int32_t consumed = -7;
    EXPECT_EQ(ParseCharRef(c.in.data(), static_cast<int32_t>(c.in.size()),
                           &consumed),
              c.rune)
        << c.in;
    EXPECT_EQ(consumed, c.consumed) << c.in;
  }
  const char digits[] = "0041;";
  const char* end = nullptr;
  // The end pointer stops at the ';' (digits + 4) and is not moved past it; the decimal parse over
  // "00" gives -1.
  EXPECT_EQ(ParseHexCharRef(digits, digits + 5, &end), 'A');
  EXPECT_EQ(end, digits + 4);
  EXPECT_EQ(ParseDecimalCharRef(digits, digits + 2, &end), -1);  // all zeros
}

// The table shows how numeric values are mapped: C0 controls other than tab, LF, FF and CR become
// a space, 0x80–0x9F take their Windows-1252 characters (the unassigned ones become a space),
// while surrogates, noncharacters such as U+FDD0 and U+xFFFE, and values past U+10FFFF become
// U+FFFD.
TEST(MapNumericCharRefTest, Boundaries) {
  struct Case {
    uint32_t value;
    Rune rune;
  } cases[] = {
      {0x00, ' '},       {0x08, ' '},       {0x09, 0x09},     {0x0A, 0x0A},
      {0x0B, ' '},       {0x0C, 0x0C},      {0x0D, 0x0D},     {0x0E, ' '},
      {0x1F, ' '},       {0x20, 0x20},      {0x7E, 0x7E},     {0x7F, ' '},
      {0x80, 0x20AC},    {0x81, ' '},       {0x82, 0x201A},   {0x8C, 0x0152},
      {0x8D, ' '},       {0x8E, 0x017D},    {0x8F, ' '},      {0x90, ' '},
      {0x91, 0x2018},    {0x97, 0x2014},    {0x9D, ' '},      {0x9E, 0x017E},
      {0x9F, 0x0178},    {0xA0, 0xA0},      {0xFF, 0xFF},     {0x100, 0x100},
      {0xD7FF, 0xD7FF},  {0xD800, 0xFFFD},  {0xDFFF, 0xFFFD}, {0xE000, 0xE000},
      {0xFDCF, 0xFDCF},  {0xFDD0, 0xFFFD},  {0xFDEF, 0xFFFD}, {0xFDF0, 0xFDF0},
      {0xFFFD, 0xFFFD},  {0xFFFE, 0xFFFD},  {0xFFFF, 0xFFFD}, {0x10000, 0x10000},
      {0x1FFFE, 0xFFFD}, {0x1FFFF, 0xFFFD}, {0x10FFFD, 0x10FFFD},
      {0x10FFFE, 0xFFFD}, {0x10FFFF, 0xFFFD}, {0x110000, 0xFFFD},
      {0xFFFFFFFF, 0xFFFD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapNumericCharRef(c.value), c.rune) << std::hex << c.value;
  }
}

// Lookups compare names exactly, except that "AMP" is also found; "Amp" and names with extra
// letters are not.
TEST(EntityTableTest, NamesAndCodePoints) {
  struct Case {
    std::string name;
    Rune rune;
  } cases[] = {
      {"amp", '&'},      {"AMP", '&'},         {"lang", 0x2329},
      {"rang", 0x232A},  {"hellip", 0x2026},   {"euro", 0x20AC},
      {"emdash", 0x2014}, {"endash", 0x2013},  {"apos", '\''},
      {"odot", 0x2299},  {"inodot", 0x0131},   {"gacute", 0x01F5},
      {"thetasym", 0x03D1}, {"Amp", -1},       {"a", -1},
      {"thetasymx", -1}, {"", -1},             {"\xFF\xFE", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupHtmlEntity(c.name.data(),
                               static_cast<int32_t>(c.name.size())),
              c.rune)
        << c.name;
  }
  // Every name of the table is found, and, except the two HTML 4.01 angle
  // brackets and the two dashes the standard does not name, stands for what
  // the standard's reference of that name with ';' stands for.
  for (const HtmlEntity& entity : kHtmlEntities) {
    const absl::string_view name = entity.name;
    // FindHtmlEntity must return the table's own entry, not an equal copy.
    EXPECT_EQ(FindHtmlEntity(name.data(), static_cast<int32_t>(name.size())),
              &entity);
    if (name == "lang" || name == "rang" || name == "emdash" ||
        name == "endash") {
      continue;
    }
    absl::string_view text;
    ASSERT_TRUE(LookupCharName(name, &text)) << name;
    // The entity's code point is encoded with runetochar into a buffer of kUtfMax bytes, which is
    // then cut to the length written, so that it can be compared with the trie's UTF-8 text.
    std::string encoded(kUtfMax, '\0');
    encoded.resize(runetochar(encoded.data(), &entity.code_point));
    EXPECT_EQ(text, encoded) << name;
  }
}

// The two rules differ only for a name without ';': text decodes the longest known prefix
// ("&notit;" gives "¬it;"), while in an attribute a name followed by a letter or '=' is kept as
// written. Some names decode to two code points ("&NotEqualTilde;", "&nGt;").
TEST(UnescapeHtmlTest, TextAndAttributeRules) {
  struct Case {
    std::string in;
    std::string text;
    std::string attribute;
  } cases[] = {
      {"&notit;", "\xC2\xAC" "it;", "&notit;"},
      {"&ampx", "&x", "&ampx"},
      {"&amp=", "&=", "&amp="},
      {"&amp;", "&", "&"},
      {"&amp ", "& ", "& "},
      {"&amp", "&", "&"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8", "\xE2\x89\x82\xCC\xB8"},
      {"&nosuchname;", "&nosuchname;", "&nosuchname;"},
      {"&lang;", "\xE2\x9F\xA8", "\xE2\x9F\xA8"},  // the standard's U+27E8
      {"&COPY", "\xC2\xA9", "\xC2\xA9"},
      {"&#x41;&#66&#0;", "AB&#0;", "AB&#0;"},
      {"&#", "&#", "&#"},
      {"&#9", "&#9", "&#9"},  // too short
      {"&#99", "c", "c"},
      {"&#x100000041;", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a&&b", "a&&b", "a&&b"},
      {"&nGt;", "\xE2\x89\xAB\xE2\x83\x92", "\xE2\x89\xAB\xE2\x83\x92"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeHtmlText(c.in), c.text) << c.in;
    EXPECT_EQ(UnescapeHtmlAttribute(c.in), c.attribute) << c.in;
  }
}

TEST(UnescapeHtmlTest, ConsumingOneStepAtATime) {
  absl::string_view input = "a&lt;&zz";
  std::string output;
  // A plain byte is copied and reports false; only a decoded reference reports true. An unknown
  // "&zz" copies the '&' and leaves "zz" for the next call.
  EXPECT_FALSE(ConsumeCharOrCharRef(&input, &output));
  EXPECT_TRUE(ConsumeCharOrCharRef(&input, &output));
  EXPECT_FALSE(ConsumeCharOrCharRef(&input, &output));
  EXPECT_EQ(output, "a<&");
  EXPECT_EQ(input, "zz");

  absl::string_view ref = "&notin;x";
  output.clear();
  EXPECT_TRUE(ConsumeCharRef(/*in_attribute=*/true, &ref, &output));
  EXPECT_EQ(ref, "x");
  EXPECT_EQ(output, "\xE2\x88\x89");
  ref = "&unknown";
  EXPECT_FALSE(ConsumeCharRef(false, &ref, &output));
  // On failure only the '&' is taken from the input.
  EXPECT_EQ(ref, "unknown");
}

TEST(UnescapeHtmlTest, EmptyInputsHoldNoReference) {
  for (bool in_attribute : {false, true}) {
    absl::string_view input;
    std::string output = "kept";
    // With no input, nothing is added to output and the call reports false.
    EXPECT_FALSE(ConsumeCharRef(in_attribute, &input, &output));
    EXPECT_EQ(output, "kept");
    EXPECT_TRUE(input.empty());
  }

  char buffer[4] = {'#', '#', '#', '#'};
  // A null source with zero length is accepted; with termination on, the NUL still goes into the
  // first byte.
  EXPECT_EQ(HtmlUnescapeToBuffer(nullptr, 0, buffer, 4, true), 0);
  EXPECT_EQ(buffer[0], '\0');
  int32_t consumed = -1;
  int32_t written = -1;
  DecodeCharRefToBuffer(nullptr, 0, &consumed, buffer, 4, &written);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(written, 0);
}

TEST(StringViewUtilTest, StripAndConsume) {
  absl::string_view text = " \t\n\v\f\rab c \r\n";
  // The count covers both ends: 6 leading and 3 trailing bytes.
  EXPECT_EQ(StripWhitespace(&text), 9u);
  EXPECT_EQ(text, "ab c");
  absl::string_view lead = "  x ";
  EXPECT_EQ(StripLeadingWhitespace(&lead), 2u);
  EXPECT_EQ(StripTrailingWhitespace(&lead), 1u);
  EXPECT_EQ(lead, "x");

  absl::string_view path = "a/b/c";
  // The count includes the delimiter; with no delimiter, the whole rest is consumed (3 for "b/c").
  EXPECT_EQ(ConsumeThroughChar(&path, '/'), 2u);
  EXPECT_EQ(path, "b/c");
  EXPECT_EQ(ConsumeThroughChar(&path, ';'), 3u);
  EXPECT_EQ(path, "");

  struct Case {
    std::string in;
    bool ok;
    uint64_t value;
    std::string rest;
  } cases[] = {
      {"18446744073709551615x", true, UINT64_MAX, "x"},
      {"184467440737095516150", false, 7, "184467440737095516150"},
      {"18446744073709551616", false, 7, "18446744073709551616"},
      {"0012a", true, 12, "a"},
      {"x1", false, 7, "x1"},
      {"", false, 7, ""},
  };
  for (const Case& c : cases) {
    absl::string_view digits = c.in;
    uint64_t value = 7;
    EXPECT_EQ(ConsumeLeadingDigits(&digits, &value), c.ok) << c.in;
    EXPECT_EQ(value, c.value) << c.in;
    EXPECT_EQ(digits, c.rest) << c.in;
  }
}

TEST(StringViewUtilTest, FindIgnoreCase) {
  struct Case {
    std::string text;
    std::string needle;
    size_t start;
    int64_t found;
  } cases[] = {
      {"ABCabc", "cA", 0, 2}, {"ABCabc", "cA", 3, -1}, {"ABCabc", "BC", 2, 4},
      {"ABCabc", "x", 0, -1}, {"abc", "", 3, 3},       {"abc", "", 4, -1},
      {"abc", "abcd", 0, -1}, {"abc", "a", 100, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindIgnoreCase(c.text, c.needle, c.start), c.found)
        << c.text << " " << c.needle << " " << c.start;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
