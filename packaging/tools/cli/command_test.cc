/*
 * Checks that a command keeps the parser, clock and output it was built with, and that a parent
 * command runs the child whose name its parser is given and returns that child's status.
 * HelloCommand prints one line through its output and returns a status fixed when it was built.
 * Each test can therefore see both that the child ran and what it returned.
 */
#include "packaging/tools/cli/command.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/output.h"
#include "time/clock_interface.h"

namespace torv_kestrane_packaging {
namespace {

// A command that says hello through its output and returns a set status.
class HelloCommand : public Command {
 public:
  // The status is stored once and returned by every Run, so a test can make the child fail with an
  // error it can recognise.
  HelloCommand(Output* output, absl::Status result)
      : Command("hello", "Says hello.", Clock::RealClock(), output),
        result_(std::move(result)) {}

  absl::Status Run() override {
    // The printed line lets a test see through the captured output that Run was reached.
    output()->Info(TORV_LOC) << "hello";
    return result_;
  }

 private:
  absl::Status result_;
};

TEST(CommandTest, HoldsItsParserClockAndOutput) {
  CapturedOutput output;
  HelloCommand hello(&output, absl::OkStatus());
  EXPECT_EQ(hello.parser()->name(), "hello");
  EXPECT_EQ(hello.parser()->description(), "Says hello.");
  EXPECT_EQ(hello.output(), &output);
  EXPECT_EQ(hello.clock(), Clock::RealClock());
}

TEST(ParentCommandTest, SelectingAChildRunsItAndReturnsItsStatus) {
  CapturedOutput output;
  ParentCommand root("tool", "\nA tool\n", Clock::RealClock(), &output);
  HelloCommand hello(&output, absl::NotFoundError("no one there"));
  root.AddCommand(&hello);

  const std::vector<absl::string_view> words = {"hello"};
  // The parent passes on the child's own error unchanged instead of reporting its own.
  EXPECT_EQ(root.parser()->Parse(words, RcFileData()),
            absl::NotFoundError("no one there"));
  // The captured text gains a newline because the message appends one to text that lacks it.
  EXPECT_EQ(output.info_text, "hello\n");
}

TEST(ParentCommandTest, ParentWithoutChildrenCannotRun) {
  CapturedOutput output;
  ParentCommand root("tool", "", Clock::RealClock(), &output);
  ParentCommand empty("empty", "", Clock::RealClock(), &output);
  root.AddCommand(&empty);

  const std::vector<absl::string_view> words = {"empty"};
  // Selecting a parent that has no children of its own ends in an internal error instead of
  // running anything.
  const absl::Status status = root.parser()->Parse(words, RcFileData());
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "parent commands cannot be run");
}

}  // namespace
}  // namespace torv_kestrane_packaging
