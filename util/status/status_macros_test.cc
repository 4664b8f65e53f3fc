/*
 * Tests that RETURN_IF_ERROR and ASSIGN_OR_RETURN pass failures out of small helpers and lambdas,
 * and otherwise let execution go on. PassOn, PassOnWithText and PassOnLogged each wrap one step,
 * so tests can compare what they return with what went in. EventStatus builds a failure with a
 * MessageSet payload, which is used to check that payloads survive repeated steps. The
 * AssignOrReturn tests cover a declared, an existing and a parenthesized left-hand side.
 */
#include "util/status/status_macros.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "gtest/gtest.h"
#include "util/status/status.h"

namespace torv_kestrane_packaging {
namespace {

absl::Status EventStatus() {
  absl::Status status = absl::InternalError("Internal error");
  status.SetPayload(kMessageSetPayloadUrl, absl::Cord("events"));
  return status;
}

// `continued` is set only when the step does not return, so callers can tell whether execution
// went past RETURN_IF_ERROR.
absl::Status PassOn(absl::Status status, bool* continued) {
  RETURN_IF_ERROR(status);
  *continued = true;
  return absl::OkStatus();
}

absl::Status PassOnWithText(absl::Status status, const std::string& command) {
  RETURN_IF_ERROR(status) << "while parsing args for command " << command;
  return absl::OkStatus();
}

absl::Status PassOnLogged(absl::Status status) {
  // Moving the status in checks that the macro takes an rvalue. The warning log is asked for
  // before the text is streamed, and the text still reaches the message.
  RETURN_IF_ERROR(std::move(status)).LogWarning() << "logged";
  return absl::OkStatus();
}

TEST(ReturnIfErrorTest, OkStatusLetsTheFunctionContinue) {
  bool continued = false;
  EXPECT_TRUE(PassOn(absl::OkStatus(), &continued).ok());
  EXPECT_TRUE(continued);
}

TEST(ReturnIfErrorTest, FailureReturnsTheStatusUnchanged) {
  bool continued = false;
  EXPECT_EQ(PassOn(absl::InvalidArgumentError("M"), &continued),
            absl::InvalidArgumentError("M"));
  EXPECT_FALSE(continued);
}

TEST(ReturnIfErrorTest, StreamedTextIsJoinedWithSemicolon) {
  EXPECT_EQ(PassOnWithText(absl::InvalidArgumentError("M"), "\"build\""),
            absl::InvalidArgumentError(
                "M; while parsing args for command \"build\""));
  EXPECT_TRUE(PassOnWithText(absl::OkStatus(), "x").ok());
  EXPECT_EQ(PassOnLogged(absl::NotFoundError("M")),
            absl::NotFoundError("M; logged"));
}

TEST(ReturnIfErrorTest, EventStatusKeepsItsPayloadThroughSteps) {
  absl::Status status = EventStatus();
  bool continued = false;
  // With no text streamed, three plain steps in a row must return the status unchanged, payload
  // included.
  for (int i = 0; i < 3; ++i) status = PassOn(status, &continued);
  EXPECT_EQ(status, EventStatus());
  // The streamed text changes only the message; the payload under kMessageSetPayloadUrl stays.
  status = PassOnWithText(status, "c");
  EXPECT_EQ(status.message(), "Internal error; while parsing args for command c");
  EXPECT_EQ(GetMessageSetPayloadBytes(status), "events");
}

TEST(ReturnIfErrorTest, EvaluatesTheExpressionOnceAndBindsNoElse) {
  int calls = 0;
  auto step = [&calls]() -> absl::Status {
    ++calls;
    return absl::OkStatus();
  };
  auto run = [&](bool guard) -> absl::Status {
    // An `else` after the step belongs to the caller's `if`.
    if (guard)
      RETURN_IF_ERROR(step());
    else
      return absl::AbortedError("else branch");
    return absl::OkStatus();
  };
  EXPECT_TRUE(run(true).ok());
  // step() runs once, although the macro both tests its status and returns it.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run(false), absl::AbortedError("else branch"));
  // run(false) takes the else branch without calling step, so calls stays at 1.
  EXPECT_EQ(calls, 1);
}

TEST(ReturnIfErrorTest, WorksInFunctionsReturningStatusOr) {
  auto run = [](absl::Status status) -> absl::StatusOr<int> {
    RETURN_IF_ERROR(status) << "in StatusOr";
    return 5;
  };
  EXPECT_EQ(run(absl::OkStatus()).value(), 5);
  EXPECT_EQ(run(absl::DataLossError("M")).status(),
            absl::DataLossError("M; in StatusOr"));
}

TEST(ReturnIfErrorTest, AcceptsABuilder) {
  auto run = []() -> absl::Status {
    // A StatusBuilder as the expression becomes a status with "A" already in its message, and the
    // outer text "B" is joined after it with "; ".
    RETURN_IF_ERROR(InternalErrorBuilder() << "A") << "B";
    return absl::OkStatus();
  };
  EXPECT_EQ(run(), absl::InternalError("A; B"));
}

// Returns a move-only type, so ASSIGN_OR_RETURN has to move the value out rather than copy it.
absl::StatusOr<std::unique_ptr<int>> MakeInt(absl::StatusOr<int> value) {
  if (!value.ok()) return value.status();
  return std::make_unique<int>(*value);
}

TEST(AssignOrReturnTest, AssignsOrReturnsTheStatusUnchanged) {
  auto run = [](absl::StatusOr<int> input) -> absl::StatusOr<int> {
    // For input 1, declared points to 1, existing becomes 2, and the pair (2, 10) gives 12. A
    // failed input returns at this first step with its status unchanged.
    ASSIGN_OR_RETURN(std::unique_ptr<int> declared, MakeInt(input));
    int existing = 0;
    ASSIGN_OR_RETURN(existing, absl::StatusOr<int>(*declared + 1));
    // Without the parentheses, the comma in the type would split the macro arguments;
    // TORV_STATUS_MACROS_STRIP_ removes them again.
    ASSIGN_OR_RETURN((std::pair<int, int> pair),
                     absl::StatusOr<std::pair<int, int>>(
                         std::make_pair(existing, 10)));
    return pair.first + pair.second;
  };
  EXPECT_EQ(run(1).value(), 12);
  EXPECT_EQ(run(EventStatus()).status(), EventStatus());
}

TEST(AssignOrReturnTest, WorksInFunctionsReturningStatus) {
  std::string out;
  auto run = [&out](absl::StatusOr<std::string> input) -> absl::Status {
    // Assigns into a variable captured from outside. On failure the step returns before the
    // assignment, so `out` keeps the "text" set earlier.
    ASSIGN_OR_RETURN(out, std::move(input));
    return absl::OkStatus();
  };
  EXPECT_TRUE(run(std::string("text")).ok());
  EXPECT_EQ(out, "text");
  EXPECT_EQ(run(absl::NotFoundError("gone")), absl::NotFoundError("gone"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
