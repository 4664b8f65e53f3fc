/*
 * Table-driven checks that ClassifyPathPattern prefers existing files and folders below a scratch
 * root over expressions, and that CompileRegex either compiles or returns an
 * INTERNAL_INVALID_REGEX event without writing to stderr.
 */
#include "packaging/tools/torvpublishingtool/commands/path_pattern.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/output_test_util.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;

struct PatternCase {
  std::string pattern;
  PathPatternKind kind;
  // The `path` of a path kind, or the pattern text of a regex.
  std::string text;
};

TEST(ClassifyPathPatternTest, ExistingPathsWinOverExpressions) {
  const file_testing::ScratchDir root;
  WriteNestedFile(root, "data/x.bin");
  // "a(b" would fail to compile, so only the file lookup can make it kRelativeFile.
  WriteNestedFile(root, "a(b");  // not a valid expression, but a file
  MakeNestedDir(root, "logs");
  const std::string absolute_file = root.Path("data/x.bin");
  const std::string absolute_folder = root.Path("logs");

  // The last four cases name nothing that exists. "*.txt" fails because "*" has nothing to repeat
  // and "c(d" because its group is unclosed, while "missing" compiles as a literal.
  const PatternCase cases[] = {
      {"", PathPatternKind::kEmpty, ""},
      {"data/x.bin", PathPatternKind::kRelativeFile, "data/x.bin"},
      // Written on Windows: the separator is turned, nothing else.
      {"data\\x.bin", PathPatternKind::kRelativeFile, "data/x.bin"},
      {".\\data\\..\\data\\x.bin", PathPatternKind::kRelativeFile,
       "./data/../data/x.bin"},
      {"a(b", PathPatternKind::kRelativeFile, "a(b"},
      {"logs", PathPatternKind::kRelativeDirectory, "logs"},
      {"./logs/", PathPatternKind::kRelativeDirectory, "./logs/"},
      {absolute_file, PathPatternKind::kAbsoluteFile, absolute_file},
      {absolute_folder, PathPatternKind::kAbsoluteDirectory, absolute_folder},
      // Nothing of these names exists.
      {".*\\.txt", PathPatternKind::kRegex, ".*\\.txt"},
      {"missing", PathPatternKind::kRegex, "missing"},
      {"*.txt", PathPatternKind::kInvalid, ""},
      {"c(d", PathPatternKind::kInvalid, ""},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Relative cases are looked up below the scratch root.
    const PathPattern pattern = ClassifyPathPattern(c.pattern, root.path());
    EXPECT_EQ(pattern.kind, c.kind);
    // Exactly one of regex and path is set for a regex or path kind; kInvalid and kEmpty expect
    // both empty.
    if (c.kind == PathPatternKind::kRegex) {
      ASSERT_NE(pattern.regex, nullptr);
      // The compiled pattern keeps the text as given, backslash included.
      EXPECT_EQ(pattern.regex->pattern(), c.text);
      EXPECT_EQ(pattern.path, "");
    } else {
      EXPECT_EQ(pattern.regex, nullptr);
      EXPECT_EQ(pattern.path, c.text);
    }
  }
}

TEST(CompileRegexTest, CompilesOrRecordsTheBadPatternSilently) {
  const absl::StatusOr<std::unique_ptr<RE2>> good = CompileRegex("logs/.*");
  ASSERT_TRUE(good.ok()) << good.status();
  // FullMatch anchors both ends, so a path with "logs/" in the middle does not match.
  EXPECT_TRUE(RE2::FullMatch("logs/a/b.txt", **good));
  EXPECT_FALSE(RE2::FullMatch("other/logs/a.txt", **good));

  // Captures stderr so the test can show that a bad pattern prints nothing.
  ScopedFdCapture stderr_capture({STDERR_FILENO});
  const absl::StatusOr<std::unique_ptr<RE2>> bad = CompileRegex("a(b/.*");
  EXPECT_EQ(stderr_capture.Release(), "");
  EXPECT_THAT(EventsOf(bad.status()),
              ElementsAre(RecordedEvent{EventCode::INTERNAL_INVALID_REGEX,
                                        {{"REGEX", "a(b/.*"}}}));
}

}  // namespace
}  // namespace torv_kestrane_packaging
