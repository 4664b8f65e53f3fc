// The start-up state as the rest of a process sees it before InitHollin has
// run (InitHollin itself runs once per process: see init_hollin_test.cc).
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/init_hollin.h"
#include "base/log.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// The flag that picks how CheckEarlyCall reports; the tests set it by name through
// SetCommandLineOption.
constexpr char kEarlyCallAction[] =
    "temp_bad_calls_before_init_hollin_returns_action";

class InitHollinStateTest : public testing::Test {
 protected:
  // Level 3 keeps the reported ERROR line off stderr, while the recording sink below still
  // receives it.
  void SetUp() override { SetStderrThreshold(3); }
  // Restores every flag after each test, so a level set in one test does not reach the death
  // tests, which rely on the default.
  absl::FlagSaver flag_saver_;
};

// Before start-up the start time reads as an empty C string rather than null.
TEST_F(InitHollinStateTest, NothingIsDoneBeforeStartup) {
  EXPECT_FALSE(IsInitHollinDone());
  EXPECT_STREQ(GetStartTimeText(), "");
}

// Level 0 logs nothing; level 2 logs exactly one ERROR, whose initialiser list is empty because
// none are running.
TEST_F(InitHollinStateTest, EarlyCallsAreReportedAtTheChosenLevel) {
  RecordingLogSink sink;
  SetCommandLineOption(kEarlyCallAction, "0");
  CheckEarlyCall("ignored call");
  EXPECT_THAT(sink.Texts(), IsEmpty());

  SetCommandLineOption(kEarlyCallAction, "2");
  CheckEarlyCall("opening the config");
  ASSERT_EQ(sink.Texts().size(), 1u);
  EXPECT_EQ(sink.Entries()[0].severity, absl::LogSeverity::kError);
  EXPECT_THAT(sink.Texts()[0],
              StartsWith("Illegal call before InitHollin() returns: opening "
                         "the config; module initializers running: []\n"
                         "Stack trace:\n"));
}

using InitHollinStateDeathTest = InitHollinStateTest;

// With the flag restored by the saver, the default action ends the process.
TEST_F(InitHollinStateDeathTest, EarlyCallsAreFatalByDefault) {
  EXPECT_DEATH(CheckEarlyCall("reading a flag"),
               "Illegal call before InitHollin\\(\\) returns: reading a flag");
}

TEST_F(InitHollinStateDeathTest, AssertingStartupBeforeItRanIsFatal) {
  EXPECT_DEATH(AssertInitHollinDone(),
               "InitHollin\\(\\) has not executed yet.  Stack trace:");
}

// Both installs must run inside one death-test child: the first succeeds, and only the second is
// fatal.
void InstallTwoHooks() {
  SetInitHollinCompletionHook([] {});
  SetInitHollinCompletionHook([] {});
}

TEST_F(InitHollinStateDeathTest, CompletionHookIsInstalledOnceAndNotNull) {
  EXPECT_DEATH(SetInitHollinCompletionHook(nullptr),
               "Check failed: hook != nullptr");
  EXPECT_DEATH(InstallTwoHooks(), "completion hook already installed");
}

}  // namespace
}  // namespace torv_kestrane_packaging
