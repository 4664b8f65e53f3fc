/*
 * Checks the in-place byte-stripping functions of strings/strip.h. Most tests are tables whose
 * cases each run on a fresh copy of the input, so one case's edits cannot leak into the next. The
 * span strippers are also compared, over many random short strings, with StripSpansOneByOne, a
 * direct model of removing one bracketed span at a time.
 */
#include "strings/strip.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "absl/strings/string_view.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using std::string_literals::operator""s;

// Only a final "\r\n" or "\n" counts: a lone trailing "\r" stays, and "a\n\n" loses just its last
// "\n". The return value reports whether anything was removed.
TEST(StripTrailingNewlineTest, RemovesOneFinalLineEnd) {
  struct Case {
    std::string in;
    std::string out;
    bool removed;
  } cases[] = {
      {"a\r\n", "a", true},  {"\r\n", "", true},   {"\n", "", true},
      {"a\r", "a\r", false}, {"a\n\n", "a\n", true}, {"", "", false},
      {"abc", "abc", false},
  };
  for (const Case& c : cases) {
    // The functions edit their argument, so each case works on a copy and `c.in` stays intact for
    // the failure message.
    std::string s = c.in;
    EXPECT_EQ(StripTrailingNewline(&s), c.removed) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// The expected outputs pin down the span rule. A span ends at the first closing byte after its
// opening byte, so "a{{b}c}" loses "{{b}" and keeps "c}". A closing byte with no opener before it
// stays. An unclosed '{' is kept, while an unclosed '<' removes the rest of the string, as "a<b"
// becoming "a" shows.
TEST(StripSpansTest, BracketsAndTags) {
  struct Case {
    // A function pointer lets one table cover both strippers.
    void (*strip)(std::string*);
    std::string in;
    std::string out;
  } cases[] = {
      {StripCurlyBraces, "a{b}c{d}e", "ace"},
      {StripCurlyBraces, "a{b", "a{b"},
      {StripCurlyBraces, "a}b{c}", "a}b"},
      {StripCurlyBraces, "a{{b}c}", "ac}"},
      {StripCurlyBraces, "{x}{y}z{", "z{"},
      {StripHtmlTags, "x<b>y</b>z", "xyz"},
      {StripHtmlTags, "a<b", "a"},
      {StripHtmlTags, "a>b", "a>b"},
      {StripHtmlTags, "<<a>>", ">"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    c.strip(&s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  EXPECT_EQ(StripHtmlTagsCopy("x<b>y</b>z"), "xyz");
  std::string parens = "f(a)(b)c";
  // StripBrackets takes any pair of bytes; here both parenthesized spans of "f(a)(b)c" go.
  StripBrackets('(', ')', &parens);
  EXPECT_EQ(parens, "fc");
}

// The span rule applied one removal at a time: find a left byte, find the
// next right byte after it, erase both and what lies between, and look for
// the next left byte from where the span was.
std::string StripSpansOneByOne(char left, char right, bool unclosed_to_end,
                               std::string s) {
  // After an erase, the bytes that followed the span now start at `pos`, so the next search begins
  // there rather than past it. For "{x}{y}z{", the first erase leaves "{y}z{" and the next '{' is
  // found again at index 0.
  for (size_t pos = s.find(left); pos != std::string::npos;
       pos = s.find(left, pos)) {
    // Searching from `pos + 1` keeps a left byte from closing itself when left and right are the
    // same byte, as in the 'a'/'a' check below.
    const size_t close = s.find(right, pos + 1);
    if (close == std::string::npos) {
      if (unclosed_to_end) s.resize(pos);
      // No right byte exists anywhere after `pos`, so no later left byte could be closed either,
      // and the loop can stop.
      break;
    }
    s.erase(pos, close - pos + 1);
  }
  return s;
}

TEST(StripSpansTest, AgreesWithRemovingOneSpanAtATime) {
  // A fixed seed makes every run test the same strings, so a failure can be reproduced from the
  // printed text.
  std::mt19937 random(1142);
  // Both bracket pairs share one alphabet, so braces and tags cut across each other's spans.
  const std::string alphabet = "ab{}<>";
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 15, which includes the empty string.
    std::string text(random() % 16, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    std::string braces = text;
    StripCurlyBraces(&braces);
    EXPECT_EQ(braces, StripSpansOneByOne('{', '}', false, text)) << text;
    std::string tags = text;
    StripHtmlTags(&tags);
    EXPECT_EQ(tags, StripSpansOneByOne('<', '>', true, text)) << text;
    std::string same = text;
    // With the same byte on both sides, each pair of 'a's and what lies between them is removed.
    StripBrackets('a', 'a', &same);
    EXPECT_EQ(same, StripSpansOneByOne('a', 'a', false, text)) << text;
  }
}

// Both counts are the number of bytes removed. With an empty set nothing is removed, and a string
// made only of set bytes becomes empty from either side. The "s literals keep their embedded NULs,
// so NUL works as an ordinary set member.
TEST(StripLeadingTrailingCharsTest, StringsAndViews) {
  struct Case {
    std::string in;
    std::string set;
    std::string leading_out;
    size_t leading_count;
    std::string trailing_out;
    size_t trailing_count;
  } cases[] = {
      {"xxabc", "x", "abc", 2, "xxabc", 0},
      {"xxxx", "x", "", 4, "", 4},
      {"", "x", "", 0, "", 0},
      {"abc", "", "abc", 0, "abc", 0},
      {" \tab c\t ", " \t", "ab c\t ", 2, " \tab c", 2},
      {"\0a\0"s, "\0"s, "a\0"s, 1, "\0a"s, 1},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(StripLeadingChars(&s, c.set), c.leading_count);
    EXPECT_EQ(s, c.leading_out);
    absl::string_view v = c.in;
    EXPECT_EQ(StripLeadingChars(&v, c.set), c.leading_count);
    EXPECT_EQ(v, c.leading_out);

    s = c.in;
    EXPECT_EQ(StripTrailingChars(&s, c.set), c.trailing_count);
    EXPECT_EQ(s, c.trailing_out);
    v = c.in;
    EXPECT_EQ(StripTrailingChars(&v, c.set), c.trailing_count);
    EXPECT_EQ(v, c.trailing_out);
  }
}

TEST(RemoveCharsTest, EveryFormRemovesEveryOccurrence) {
  struct Case {
    std::string in;
    std::string set;
    std::string out;
  } cases[] = {
      {"a-b-c", "-", "abc"}, {"---", "-", ""},       {"abc", "-", "abc"},
      {"", "-", ""},         {"a\tb\nc", "\t\n", "abc"}, {"abc", "", "abc"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The string form returns the new length.
    EXPECT_EQ(RemoveChars(&s, c.set), c.out.size()) << c.in;
    EXPECT_EQ(s, c.out);

    // The C-string forms find the end by a NUL, so one is appended; `data()` gives a writable
    // buffer.
    std::string cstr = c.in + '\0';
    EXPECT_EQ(RemoveChars(cstr.data(), c.set.c_str()), c.out.size());
    EXPECT_STREQ(cstr.c_str(), c.out.c_str());

    if (c.set.size() == 1) {
      cstr = c.in + '\0';
      EXPECT_EQ(RemoveChar(cstr.data(), c.set[0]), c.out.size());
      EXPECT_STREQ(cstr.c_str(), c.out.c_str());

      // The trailing '#' lies past the length passed in, so the bounded form works on a buffer
      // that is not NUL-terminated at that length. Only the first `c.out.size()` bytes are
      // checked.
      std::string buf = c.in + "#";
      EXPECT_EQ(RemoveChar(buf.data(), c.in.size(), c.set[0]), c.out.size());
      EXPECT_EQ(buf.substr(0, c.out.size()), c.out);
    }
  }
  std::string nuls = "\0a\0\0b\0"s;
  RemoveNulChars(&nuls);
  EXPECT_EQ(nuls, "ab");
  std::string with_nul = "a\0b-c"s;
  // The "s literal keeps the NUL in the set, so both the NULs and the '-' are removed, leaving 3
  // bytes.
  EXPECT_EQ(RemoveChars(&with_nul, "\0-"s), 3u);
  EXPECT_EQ(with_nul, "abc");
}

// Only runs from `start` on are collapsed. With start 4 in "aa--b---c", index 4 is 'b', so the
// earlier "--" stays and only two bytes go. A negative start behaves like 0, and a start past the
// end changes nothing. In "----" from 2, only the part of the run from index 2 collapses, leaving
// "---".
TEST(CollapseTest, RepeatedCharFromStart) {
  struct Case {
    std::string in;
    char c;
    int64_t start;
    std::string out;
    size_t removed;
  } cases[] = {
      {"aa--b---c", '-', 0, "aa-b-c", 3},
      {"aa--b---c", '-', 4, "aa--b-c", 2},
      {"aa--b---c", '-', -5, "aa-b-c", 3},
      {"aa--b---c", '-', 100, "aa--b---c", 0},
      {"aa--b---c", 'a', 0, "a--b---c", 1},
      {"----", '-', 2, "---", 1},
      {"", '-', 0, "", 0},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(CollapseRepeatedChar(&s, c.c, c.start), c.removed)
        << c.in << " from " << c.start;
    EXPECT_EQ(s, c.out) << c.in << " from " << c.start;
  }
}

// A run of any set bytes becomes the set's first byte, so with set "\t " the run in "a\t\t b"
// becomes '\t'. Runs at either end are removed outright, which is why "   " becomes empty.
TEST(CollapseTest, CharRunsBecomeTheSetsFirstByte) {
  struct Case {
    std::string in;
    std::string set;
    std::string out;
  } cases[] = {
      {"  a  b  ", " ", "a b"},   {"a\t\t b", "\t ", "a\tb"},
      {"a b", " ", "a b"},        {"   ", " ", ""},
      {"", " ", ""},              {"ab", "", "ab"},
      {"a \t\tb\t c", " \t", "a b c"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    CollapseCharRuns(&s, c.set);
    EXPECT_EQ(s, c.out) << "'" << c.in << "'";
  }
}

// Bytes from 0x80 up and NUL are replaced like any other byte, in both the string form and the
// pointer-and-length form.
TEST(ReplaceCharsTest, ReplacesEveryByteOfTheSet) {
  struct Case {
    std::string in;
    std::string set;
    char replacement;
    std::string out;
  } cases[] = {
      {"a/b\\c", "/\\", '_', "a_b_c"},
      {"abc", "", '_', "abc"},
      {"\x80\xFF\x01z", "\xFF\x80", '?', "??\x01z"},
      {"a\0b"s, "\0"s, ' ', "a b"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    ReplaceChars(&s, c.set, c.replacement);
    EXPECT_EQ(s, c.out);
    std::string buf = c.in;
    ReplaceChars(buf.data(), buf.size(), c.set, c.replacement);
    EXPECT_EQ(buf, c.out);
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
