/*
 * Checks PrintableRange in its default format, both from a span and from iterator pairs, and with
 * a format whose item limit is lowered to two, which shows the trailing ellipsis.
 */
#include "util/tuple/components/printable_range.h"

#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

// The vector converts to the span constructor's argument, and the range only points into `items`,
// which outlives the one insertion.
template <typename Format = QuotedItemsFormat>
std::string Printed(const std::vector<absl::string_view>& items) {
  std::ostringstream os;
  os << PrintableRange<Format>(items);
  return os.str();
}

TEST(PrintableRangeTest, PrintsQuotedItemsInBrackets) {
  struct Case {
    std::vector<absl::string_view> items;
    std::string printed;
  };
  // A default-constructed view prints as "" just like an empty one, and text with quotes,
  // backslashes, line breaks or a multibyte character comes out as QuoteForMessage renders it.
  const Case kCases[] = {
      {{}, "[]"},
      {{"build"}, R"(["build"])"},
      {{"build", "--output=a b"}, R"(["build", "--output=a b"])"},
      {{"say \"hi\"", "back\\slash", "line\nbreak"},
       R"(["say \"hi\"", "back\\slash", "line\nbreak"])"},
      {{absl::string_view(), ""}, R"(["", ""])"},
      {{"caf\xc3\xa9"}, R"(["caf\u00E9"])"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Printed(c.items), c.printed) << c.printed;
  }
}

TEST(PrintableRangeTest, TakesTheBoundsOfTheCallersWords) {
  const std::vector<absl::string_view> words = {"build-bundle", "--force",
                                                "out.wab"};
  std::ostringstream os;
  // A begin-begin pair is an empty range and prints "[]". A pair starting at begin() + 1 skips the
  // first word.
  os << PrintableRange(words.begin() + 1, words.end()) << " "
     << PrintableRange(words.begin(), words.begin()) << " "
     << PrintableRange(words);
  EXPECT_EQ(os.str(), R"(["--force", "out.wab"] [] )"
                      R"(["build-bundle", "--force", "out.wab"])");
}

// The default limit is never reached; a smaller one shows what happens
// when it is.
struct TwoItemsFormat : QuotedItemsFormat {
  // Hides the base's limit. PrintableRange reads Format::kItemLimit, so this value is used, while
  // the strings and PrintItem still come from QuotedItemsFormat.
  static constexpr int64_t kItemLimit = 2;
};

TEST(PrintableRangeTest, ItemsBeyondTheLimitBecomeAnEllipsis) {
  EXPECT_EQ(Printed<TwoItemsFormat>({"a", "b"}), R"(["a", "b"])");
  // With four items the loop stops after "b" with items left, so ", ..." goes before "]". With
  // exactly two, the loop reaches the end and no ellipsis is printed.
  EXPECT_EQ(Printed<TwoItemsFormat>({"a", "b", "c", "d"}),
            R"(["a", "b", ...])");
}

}  // namespace
}  // namespace torv_kestrane_packaging
