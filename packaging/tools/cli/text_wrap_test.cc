/*
 * Table-driven tests of the wrapping, paragraph, sentence and delimiter functions. Each
 * parameterized suite lists cases named for the rule they check. Those names also become the test
 * names, and the PrintTo overloads let gtest show only the name of a failing case. The delimiter
 * tests call absl::StrSplit directly.
 */
#include "packaging/tools/cli/text_wrap.h"

#include <ostream>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct WrapCase {
  const char* name;
  std::string text;
  WrapOptions options;
  std::vector<std::string> lines;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapTextTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapTextTest, FillsLinesWordByWord) {
  const WrapCase& c = GetParam();
  EXPECT_THAT(WrapText(c.text, c.options), ElementsAreArray(c.lines));
}

// Worked widths: "abc de" needs 3+1+2=6 > 5, so "de" wraps, while "de fg" is exactly 5. "abc" plus
// the two-byte character also needs 6 bytes for 5 characters. "  aaa bbb" is 9, and " ccc" would
// make 13 > 10. Without words, a lone `indent` gives nothing, but a first-line indent is kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, WrapTextTest,
    ::testing::Values(
        WrapCase{"WhitespaceCollapses", " a \t\n b\r\v\fc  ", {}, {"a b c"}},
        WrapCase{"LineMayEndExactlyAtTheWidth",
                 "abc de fg",
                 {.width = 5},
                 {"abc", "de fg"}},
        WrapCase{"LongWordStandsAlone",
                 "ab abcdefgh cd",
                 {.width = 5},
                 {"ab", "abcdefgh", "cd"}},
        WrapCase{"WidthCountsBytes",
                 "abc \xC3\xA9",
                 {.width = 5},
                 {"abc", "\xC3\xA9"}},
        WrapCase{"IndentsFirstAndLaterLines",
                 "aaa bbb ccc",
                 {.width = 10, .first_line_indent = 2, .indent = 4},
                 {"  aaa bbb", "    ccc"}},
        WrapCase{"FirstWordTooLongForTheFirstIndent",
                 "abcdefghij kl",
                 {.width = 10, .first_line_indent = 4, .indent = 2},
                 {"    ", "  abcdefghij", "  kl"}},
        WrapCase{"NoWordsNoLines", " \n ", {.indent = 4}, {}},
        WrapCase{
            "NoWordsButAFirstIndent", "", {.first_line_indent = 3}, {"   "}}),
    [](const auto& info) { return std::string(info.param.name); });

// A text of whitespace gives no lines, hence "" rather than a lone line feed.
TEST(WrapAndJoinTest, EndsEveryLineWithALineFeed) {
  EXPECT_EQ(WrapAndJoin("abc de fg", {.width = 5}), "abc\nde fg\n");
  EXPECT_EQ(WrapAndJoin(" ", {}), "");
}

struct ParagraphCase {
  const char* name;
  std::string text;
  std::string formatted;
};

void PrintTo(const ParagraphCase& c, std::ostream* os) { *os << c.name; }

class FormatParagraphsTest : public ::testing::TestWithParam<ParagraphCase> {};

TEST_P(FormatParagraphsTest, ReflowsParagraphsAndKeepsIndentedBlocks) {
  const ParagraphCase& c = GetParam();
  EXPECT_EQ(FormatParagraphs(c.text, {.width = 20}), c.formatted);
}

// "For example, tool" is 17 bytes, and " --in=<a\b>" would make 28, so the joined lines break
// there. The indented block keeps its doubled spaces and lines longer than 20. Runs of blank lines
// give no empty paragraphs, even a blank line of spaces at the very end. The unterminated "  b"
// gets the line feed that FormatParagraphs adds.
INSTANTIATE_TEST_SUITE_P(
    Texts, FormatParagraphsTest,
    ::testing::Values(
        ParagraphCase{"LeadingAndTrailingLineFeeds", "\nA tool\n", "A tool\n"},
        ParagraphCase{"LinesOfAParagraphJoin",
                      "For example,\ntool --in=<a\\b>\n",
                      "For example, tool\n--in=<a\\b>\n"},
        ParagraphCase{"IndentedBlockKeepsItsLayout",
                      "Run it like this:\n\n  tool  --x\n\tand  more words "
                      "than fit\n",
                      "Run it like this:\n\n  tool  --x\n\tand  more words "
                      "than fit\n"},
        ParagraphCase{"BlankLinesOfWhitespaceSeparate",
                      "one\n \t\n\n\ntwo\n   ", "one\n\ntwo\n"},
        ParagraphCase{"BlockWithoutFinalLineFeedGetsOne", "a\n\n  b",
                      "a\n\n  b\n"},
        ParagraphCase{"NothingButBlankLines", "\n \n\t\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// "\va" fails because only a space or a tab counts as indentation. The blank " " line in the
// middle is skipped.
TEST(IsPreformattedTest, EveryNonBlankLineMustBeIndented) {
  EXPECT_TRUE(IsPreformatted("  a\n\tb\n"));
  EXPECT_TRUE(IsPreformatted("  a\n \n  b"));
  EXPECT_FALSE(IsPreformatted("  a\nb"));
  EXPECT_FALSE(IsPreformatted("\va"));
}

struct SentenceCase {
  std::string text;
  std::string sentence;
};

class FirstSentenceTest : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(FirstSentenceTest, EndsAtALowercaseLetterAndAMark) {
  EXPECT_EQ(FirstSentence(GetParam().text), GetParam().sentence);
}

// A sentence end needs a lowercase letter before the mark. "Version 1.0" has none and comes back
// whole, and the "Version 2" line is passed over for the next one. A quote right after the mark
// belongs to the sentence.
INSTANTIATE_TEST_SUITE_P(
    Texts, FirstSentenceTest,
    ::testing::Values(
        SentenceCase{"Print help for this command or a sub-command.",
                     "Print help for this command or a sub-command."},
        SentenceCase{"Builds it. Then more.", "Builds it."},
        SentenceCase{"Builds it.\n\nMore text.", "Builds it."},
        SentenceCase{"Is it \"done.\" Yes.", "Is it \"done.\""},
        SentenceCase{"Really?", "Really?"},
        SentenceCase{"Version 2\nRuns the tool. Fast.", "Runs the tool."},
        SentenceCase{"Version 1.0", "Version 1.0"}));

TEST(DelimiterTest, LinesKeepTheirLineFeeds) {
  const std::vector<std::string> lines =
      absl::StrSplit("a\nb\n\nc", LineDelimiter());
  // The lone line feed is a line of its own, and the last piece "c" has none.
  EXPECT_THAT(lines, ElementsAre("a\n", "b\n", "\n", "c"));
}

TEST(DelimiterTest, BlankLinesSeparateParagraphs) {
  const std::vector<std::string> paragraphs =
      absl::StrSplit("a\nb\n \nc\n", BlankLineDelimiter());
  // The blank " \n" is the delimiter, so neither paragraph holds it.
  EXPECT_THAT(paragraphs, ElementsAre("a\nb\n", "c\n"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
