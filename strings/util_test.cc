/*
 * Tests the helpers of strings/util.h, mostly with tables of inputs and expected results, and with
 * pointer comparisons that show exactly where a search lands. Death tests check the raw-check
 * preconditions of CountOccurrences and NextToken by matching their abort messages.
 */
#include "strings/util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;

TEST(QuoteForMessageTest, QuotesAnyBytesAsOneLineOfPrintableAscii) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"input", R"("input")"},
      {"two words", R"("two words")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {R"(say "hi" it's C:\x)", R"("say \"hi\" it\'s C:\\x")"},
      // Control bytes and DEL.
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1B[31m\x7F", R"("\u0001\u001B[31m\u007F")"},
      // Non-ASCII characters are escaped too, never passed through.
      {"caf\xC3\xA9", R"("caf\u00E9")"},
      {"\xE2\x82\xAC" "5", R"("\u20AC5")"},
      {"\xF0\x9F\x98\x80", R"("\U0001F600")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xEF\xBF\xBD", R"("\uFFFD")"},
      // Invalid UTF-8: each bad byte becomes '?'.
      {"\xFF", R"("?")"},
      {"a\x80" "b", R"("a?b")"},
      {"\xE2\x82", R"("??")"},
      {"\xE2\x82" "A", R"("??A")"},
      {"\xC0\x80", R"("??")"},
      {"\xED\xA0\x80", R"("???")"},
      {"\xF4\x90\x80\x80", R"("????")"},
      {"\xC3\xA9\xFF\n", R"("\u00E9?\n")"},
  };
  for (const Case& c : cases) {
    // PrintToString shows control and non-ASCII bytes of the input visibly in a failure message.
    EXPECT_EQ(QuoteForMessage(c.text), c.quoted)
        << testing::PrintToString(c.text);
  }
}

// The std::string constructor with a length keeps the embedded NUL, which is not an identifier
// byte. Bytes from 0x80 up are rejected both at the start and after a letter.
TEST(IdentifierTest, IsIdentifier) {
  struct Case {
    std::string text;
    bool identifier;
  } cases[] = {
      {"name", true},
      {"_x1", true},
      {"_", true},
      {"Input_File2", true},
      {"", false},
      {"1x", false},
      {"a-b", false},
      {"a b", false},
      {"a=", false},
      {"a\t", false},
      {std::string("a\0b", 3), false},
      {"caf\xC3\xA9", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {"x\xFF", false},
      {"\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIdentifier(c.text), c.identifier)
        << testing::PrintToString(c.text);
  }
}

TEST(IdentifierTest, ConsumeIdentifier) {
  absl::string_view text = "abc=1";
  EXPECT_TRUE(ConsumeIdentifier(&text));
  EXPECT_EQ(text, "=1");
  // A failed consume leaves the view where it was.
  EXPECT_FALSE(ConsumeIdentifier(&text));
  EXPECT_EQ(text, "=1");
  absl::string_view empty;
  EXPECT_FALSE(ConsumeIdentifier(&empty));

  const char* skipped = "id_2 rest";
  EXPECT_STREQ(SkipIdentifier(skipped), " rest");
  EXPECT_EQ(SkipIdentifier("9a"), nullptr);
}

// Exactly 24 hours falls to the minute unit and 24h30m to the hour unit, yet both print "24h".
// 9m59.9s uses the second unit and loses its fraction, and negative values truncate toward zero.
TEST(HumanDurationTest, TruncatesToTheUnit) {
  struct Case {
    absl::Duration duration;
    std::string text;
  } cases[] = {
      {absl::Hours(26) + absl::Minutes(40), "26h"},
      {absl::Hours(24), "24h"},  // by way of the minute unit
      {absl::Hours(24) + absl::Minutes(30), "24h"},
      {absl::Hours(1) + absl::Minutes(5) + absl::Seconds(30), "1h5m"},
      {absl::Minutes(10) + absl::Seconds(30), "10m"},
      {absl::Minutes(9) + absl::Milliseconds(59900), "9m59s"},
      {absl::Milliseconds(59900), "59s"},
      {absl::ZeroDuration(), "0"},
      {-(absl::Minutes(10) + absl::Seconds(30)), "-10m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HumanDuration(c.duration), c.text) << c.duration;
  }
  // The thresholds are strict, so each boundary value takes the smaller unit.
  EXPECT_EQ(HumanDurationUnit(absl::Hours(24)), absl::Minutes(1));
  EXPECT_EQ(HumanDurationUnit(absl::Minutes(10)), absl::Seconds(1));
}

TEST(CStringSearchTest, BoundedSearches) {
  // The literal holds a NUL at index 3, so the 'x' at index 4 is never reached, even with a bound
  // of 7.
  const char* text = "abc\0xyz";
  EXPECT_EQ(FindCharN(text, 'c', 3), text + 2);
  EXPECT_EQ(FindCharN(text, 'c', 2), nullptr);
  EXPECT_EQ(FindCharN(text, 'x', 7), nullptr);  // stops at the NUL

  const char* hay = "one two three";
  EXPECT_EQ(FindStringN(hay, "two", 7), hay + 4);
  // "two" spans indices 4 to 6, so it needs a bound of at least 7.
  EXPECT_EQ(FindStringN(hay, "two", 6), nullptr);  // must lie wholly inside
  EXPECT_EQ(FindStringN(hay, "", 0), hay);
  EXPECT_EQ(FindStringNIgnoringCase(hay, "TWO", 7), hay + 4);
  EXPECT_EQ(FindStringNIgnoringCase(hay, "TWO", 6), nullptr);
  EXPECT_EQ(FindStringIgnoringCase(hay, "THREE"), hay + 8);
  EXPECT_EQ(FindStringIgnoringCase(hay, "four"), nullptr);
  EXPECT_EQ(FindStringIgnoringCase(hay, ""), hay);
}

TEST(CStringSearchTest, PrefixesAndSuffixes) {
  const char* text = "Config.XML";
  EXPECT_EQ(SkipPrefixN(text, 10, "Config", 6), text + 6);
  EXPECT_EQ(SkipPrefixN(text, 10, "config", 6), nullptr);
  // A length of 3 is shorter than the prefix, so the call fails before comparing.
  EXPECT_EQ(SkipPrefixN(text, 3, "Config", 6), nullptr);
  EXPECT_EQ(SkipPrefixNIgnoringCase(text, 10, "CONFIG", 6), text + 6);
  EXPECT_EQ(FindSuffixIgnoringCase(text, ".xml"), text + 6);
  EXPECT_EQ(FindSuffixIgnoringCase(text, "a.config.xml"), nullptr);
  EXPECT_EQ(FindSuffixN(text, 10, ".XML", 4), text + 6);
  EXPECT_EQ(FindSuffixN(text, 10, ".xml", 4), nullptr);
  EXPECT_EQ(FindSuffixNIgnoringCase(text, 10, ".xml", 4), text + 6);
}

TEST(CStringSearchTest, NthChar) {
  const char* path = "a/b/c";
  EXPECT_EQ(FindNthChar(path, '/', 2), path + 3);
  EXPECT_EQ(FindNthChar(path, '/', 3), nullptr);
  // A non-positive `n` returns the text itself from FindNthChar but the last '/' from
  // FindNthCharOrLast.
  EXPECT_EQ(FindNthChar(path, '/', 0), path);
  EXPECT_EQ(FindNthChar(nullptr, '/', 1), nullptr);
  EXPECT_EQ(FindNthCharOrLast(path, '/', 1), path + 1);
  EXPECT_EQ(FindNthCharOrLast(path, '/', 5), path + 3);
  EXPECT_EQ(FindNthCharOrLast(path, '/', 0), path + 3);
  EXPECT_EQ(FindNthCharOrLast(path, 'x', 1), nullptr);
  EXPECT_EQ(FindNthCharOrLast(nullptr, '/', 1), nullptr);

  EXPECT_EQ(FindNthCharIndex("a/b/c", '/', 2), 3u);
  EXPECT_EQ(FindNthCharIndex("a/b/c", '/', 3), absl::string_view::npos);
  EXPECT_EQ(FindNthCharIndex("a/b/c", '/', 0), absl::string_view::npos);
  EXPECT_EQ(FindNthCharIndexFromEnd("a/b/c", '/', 1), 3u);
  EXPECT_EQ(FindNthCharIndexFromEnd("a/b/c", '/', 2), 1u);
  EXPECT_EQ(FindNthCharIndexFromEnd("a/b/c", '/', 3), absl::string_view::npos);
}

TEST(CStringSearchTest, Affixes) {
  // "PRE" begins at index 3, '=' is at 6 and ';' at 10, the offsets the results are checked
  // against.
  const char* text = "xx PRE=val;Post yy";
  const size_t n = std::strlen(text);
  EXPECT_EQ(FindWithAffixesIgnoringCase(text, "pre", '=', "VAL", n), text + 3);
  EXPECT_EQ(FindWithAffixesIgnoringCase(text, nullptr, ';', "post", n),
            text + 10);
  EXPECT_EQ(FindWithAffixesIgnoringCase(text, "", ';', nullptr, n), text + 10);
  EXPECT_EQ(FindWithAffixesIgnoringCase(text, "pre", '=', "vax", n), nullptr);
  // The suffix would reach past the n bytes searched.
  EXPECT_EQ(FindWithAffixesIgnoringCase(text, "pre", '=', "val", 8), nullptr);
  // The prefix and suffix lengths sum to 6, which leaves no room for '=' within 6 bytes.
  EXPECT_EQ(FindWithAffixesIgnoringCase(text, "abc", '=', "def", 6), nullptr);
}

TEST(CStringSearchTest, AlnumIgnoringCase) {
  // "Quick" starts at index 4 and its 'k' is at 8. The space and '.' in the needles and the '-' in
  // the haystack are skipped.
  const char* hay = "The Quick-Brown fox";
  EXPECT_EQ(FindAlnumIgnoringCase(hay, "quick brown"), hay + 4);
  EXPECT_EQ(FindAlnumIgnoringCase(hay, "k.b"), hay + 8);
  EXPECT_EQ(FindAlnumIgnoringCase(hay, "brownie"), nullptr);
  // A needle without letters or digits matches at the haystack's start.
  EXPECT_EQ(FindAlnumIgnoringCase(hay, "--"), hay);
  EXPECT_EQ(FindAlnumIgnoringCase("...", "a"), nullptr);
  // A partial match restarts at the next letter or digit.
  const char* restart = "a-a-b";
  EXPECT_EQ(FindAlnumIgnoringCase(restart, "ab"), restart + 2);
}

TEST(CStringSearchTest, DelimitedList) {
  // "b" is found at the head, in the middle, at the tail and as the only item.
  const char* lists[] = {"a,b,c", "b,c", "a,b", "b"};
  for (const char* list : lists) {
    const char* hit = FindInDelimitedList(list, "b", ',');
    ASSERT_NE(hit, nullptr) << list;
    EXPECT_EQ(*hit, 'b');
  }
  // In "a,bc" and "ab,c" the name is only part of an item.
  EXPECT_EQ(FindInDelimitedList("a,bc", "b", ','), nullptr);
  EXPECT_EQ(FindInDelimitedList("ab,c", "b", ','), nullptr);
  EXPECT_EQ(FindInDelimitedList(nullptr, "b", ','), nullptr);
  const char* list = "x,y";
  EXPECT_EQ(FindInDelimitedList(list, "", ','), list);
}

TEST(ViewTest, CharacterClasses) {
  EXPECT_TRUE(IsAscii(""));
  EXPECT_TRUE(IsAscii("a\x7F"));
  EXPECT_FALSE(IsAscii("a\x80"));
  EXPECT_TRUE(IsPrintableAscii(" ~"));
  EXPECT_FALSE(IsPrintableAscii("a\t"));
  EXPECT_FALSE(IsPrintableAscii("\xC3\xA9"));
  // '\v' counts as whitespace.
  EXPECT_TRUE(ContainsWhitespace("a\vb"));
  EXPECT_FALSE(ContainsWhitespace("ab"));
  EXPECT_TRUE(IsAllWhitespace(" \t\r\n\f\v"));
  EXPECT_TRUE(IsAllWhitespace(""));
  EXPECT_FALSE(IsAllWhitespace(" x "));
}

TEST(ViewTest, CountOccurrencesCountsOverlaps) {
  EXPECT_EQ(CountOccurrences("aaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("a/b/c", "/"), 2);
  EXPECT_EQ(CountOccurrences("", "x"), 0);
  // The pattern is a regular expression, so the parentheses of the check message are escaped.
  EXPECT_DEATH(CountOccurrences("abc", ""), "Check !substring.empty\\(\\) failed");
}

TEST(ViewTest, FindLineBreak) {
  const absl::string_view crlf = "ab\r\ncd";
  absl::string_view found = FindLineBreak(crlf);
  EXPECT_EQ(found, "\r\n");
  // Comparing data() confirms that the break is a view into the argument, not a copy.
  EXPECT_EQ(found.data(), crlf.data() + 2);
  EXPECT_EQ(FindLineBreak("ab\ncd"), "\n");
  const absl::string_view cr = "ab\rcd";
  EXPECT_EQ(FindLineBreak(cr).data(), cr.data() + 2);
  EXPECT_EQ(FindLineBreak(cr).size(), 1u);
  const absl::string_view none = "abc";
  EXPECT_TRUE(FindLineBreak(none).empty());
  EXPECT_EQ(FindLineBreak(none).data(), none.data() + 3);
}

TEST(TokenTest, FirstTokenAndNextToken) {
  EXPECT_EQ(FirstToken("  alpha beta"), "alpha");
  EXPECT_EQ(FirstToken(" \t "), "");

  std::vector<std::string> tokens;
  const char* end = nullptr;
  // Each call resumes at the previous token's end, and the loop ends when only whitespace remains.
  for (const char* t = NextToken(" one\ttwo  three ", &end); t != nullptr;
       t = NextToken(end, &end)) {
    tokens.emplace_back(t, end);
  }
  EXPECT_THAT(tokens, ElementsAre("one", "two", "three"));
  EXPECT_EQ(NextToken(nullptr, &end), nullptr);
  // The null `end_ptr` aborts the call even though `text` is valid.
  EXPECT_DEATH(NextToken("x", nullptr),
               "Check end_ptr != nullptr failed: Precondition violated");
}

TEST(TokenTest, SplitAtDelimiters) {
  // A writable array is needed because SplitAtDelimiters writes NULs over the delimiters.
  char text[] = "a,,b;c";
  char* cursor = text;
  std::vector<std::string> tokens;
  while (char* token = SplitAtDelimiters(&cursor, ",;")) {
    tokens.emplace_back(token);
  }
  // The two adjacent commas yield an empty token, and the cursor ends null after the last one.
  EXPECT_THAT(tokens, ElementsAre("a", "", "b", "c"));
  EXPECT_EQ(cursor, nullptr);
}

TEST(BuilderTest, DuplicateString) {
  EXPECT_STREQ(DuplicateString("copy").get(), "copy");
  EXPECT_EQ(DuplicateString(nullptr), nullptr);
  const auto cut = DuplicateStringN("abcdef", 3);
  // Explicit lengths make the comparison include the NULs the copy must hold, index `n` among
  // them.
  EXPECT_EQ(std::string(cut.get(), 4), std::string("abc\0", 4));
  const auto padded = DuplicateStringN("ab", 4);
  EXPECT_EQ(std::string(padded.get(), 5), std::string("ab\0\0\0", 5));
}

TEST(BuilderTest, InsertEvery) {
  struct Case {
    std::string text;
    int n;
    std::string separator;
    std::string result;
  } cases[] = {
      {"abcdefg", 3, "-", "abc-def-g"},
      {"abcdef", 3, "-", "abc-def"},
      {"abc", 3, "-", "abc"},
      {"abcd", 1, "::", "a::b::c::d"},
      {"abcd", 0, "-", "abcd"},
      {"abcd", 2, "", "abcd"},
      {"", 2, "-", ""},
  };
  // The case is taken by non-const reference because InsertEvery edits its text in place.
  for (Case& c : cases) {
    InsertEvery(&c.text, c.n, c.separator);
    EXPECT_EQ(c.text, c.result);
  }
}

TEST(BuilderTest, CopyWithNul) {
  const std::string copy = CopyWithNul("ab");
  EXPECT_EQ(copy, std::string("ab\0", 3));
}

TEST(BuilderTest, ShortestSeparator) {
  struct Case {
    std::string a;
    std::string b;
    std::string out;
  } cases[] = {
      {"abcdef", "abzz", "abd"},
      {"abcdef", "abd", "abcdef"},   // "abd" does not sort before b
      {"abc", "abcdef", "abc"},      // a prefix of b
      {"abc", "abd", "abc"},         // a ends right after the difference
      {"ab\xFF" "x", "ac", "ab\xFF" "x"},
      {"a\x01zz", "a\x05", "a\x02"},
  };
  for (const Case& c : cases) {
    // Starting from "stale" shows that every branch overwrites `out` rather than appending to it.
    std::string out = "stale";
    ShortestSeparator(c.a, c.b, &out);
    EXPECT_EQ(out, c.out) << c.a << " / " << c.b;
    // Whatever the branch, the result must not sort before `a`.
    EXPECT_GE(out, c.a);
  }
}

TEST(BuilderTest, SafeFormat) {
  char buffer[4];
  // The buffer holds 3 characters and a NUL, so outputs of 5 or 4 characters don't fit and give 0.
  EXPECT_EQ(SafeFormat(buffer, sizeof(buffer), "%d", 12345), 0);
  EXPECT_EQ(SafeFormat(buffer, sizeof(buffer), "%s", "abcd"), 0);
  EXPECT_EQ(SafeFormat(buffer, sizeof(buffer), "%d", 123), 3);
  EXPECT_STREQ(buffer, "123");
}

TEST(ReadUntilTest, ReadsUpToTheDelimiter) {
  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  std::fputs("first;second", stream);
  // rewind moves back to the start, so the reads see what fputs wrote.
  std::rewind(stream);
  std::string out = "stale";
  EXPECT_TRUE(ReadUntil(stream, &out, ';'));
  EXPECT_EQ(out, "first");
  // The last item has no delimiter after it, so false comes back even though "second" was read.
  EXPECT_FALSE(ReadUntil(stream, &out, ';'));
  EXPECT_EQ(out, "second");
  // At end of stream, `out` is cleared and nothing more is read.
  EXPECT_FALSE(ReadUntil(stream, &out, ';'));
  EXPECT_EQ(out, "");
  std::fclose(stream);
}

}  // namespace
}  // namespace torv_kestrane_packaging
