#include "base/examine_stack.h"

#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;

std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

// Recurses so the stack is deeper than any limit under test.
ABSL_ATTRIBUTE_NOINLINE std::string DumpAtDepth(int depth) {
  std::string text;
  if (depth == 0) {
    DumpStackTrace(0, &StringWriter, &text);
  } else {
    text = DumpAtDepth(depth - 1);
  }
  // Keeps the recursion from becoming a loop.
  asm volatile("" ::: "memory");
  return text;
}

ABSL_ATTRIBUTE_NOINLINE std::string TraceFromNamedFunction() {
  std::string trace = CurrentStackTrace();
  asm volatile("" ::: "memory");
  return trace;
}

class ExamineStackTest : public testing::Test {
 protected:
  absl::FlagSaver flag_saver_;
};

TEST_F(ExamineStackTest, FirstLineNamesTheCaller) {
  const std::string trace = TraceFromNamedFunction();
  ASSERT_THAT(trace, StartsWith("Stack trace:\n"));
  const std::vector<std::string> lines = Lines(trace);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("TraceFromNamedFunction"));
}

TEST_F(ExamineStackTest, EveryLineHasTheFrameFormat) {
  const std::vector<std::string> lines = Lines(DumpAtDepth(3));
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // Four blanks, "@ ", the address right-aligned in 18 columns, two
    // blanks, the symbol.
    EXPECT_THAT(line, MatchesRegex("    @  *0x[0-9a-f]+  .+")) << line;
    EXPECT_EQ(line.find("  ", 24), 24u) << line;
  }
  EXPECT_THAT(lines[0], HasSubstr("DumpAtDepth"));
}

TEST_F(ExamineStackTest, WithoutSymbolsLinesCarryAddressesOnly) {
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  for (const std::string& line : Lines(DumpAtDepth(2))) {
    EXPECT_THAT(line, MatchesRegex("    @  *0x[0-9a-f]+")) << line;
    EXPECT_EQ(line.size(), 4u + 2u + 18u) << line;
  }
}

TEST_F(ExamineStackTest, FrameCountFollowsTheLimitUpTo64) {
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 10);
  EXPECT_THAT(Lines(DumpAtDepth(80)), SizeIs(10));
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
  EXPECT_THAT(Lines(DumpAtDepth(80)), SizeIs(64));
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 1000);
  EXPECT_THAT(Lines(DumpAtDepth(80)), SizeIs(64));
}

}  // namespace
}  // namespace torv_kestrane_packaging
