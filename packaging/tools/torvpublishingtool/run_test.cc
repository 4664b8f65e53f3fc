#include "packaging/tools/torvpublishingtool/run.h"

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/output.h"
#include "time/clock_interface.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::IsEmpty;

// A start without even a program name, which the process test cannot
// produce: the kernel gives such a process an empty argv[0].
TEST(RunTest, EmptyCommandLineFailsSilently) {
  CapturedOutput output;
  char* no_words[] = {nullptr};
  EXPECT_EQ(
      torv_kestrane_packaging::Run(Clock::RealClock(), &output, 0, no_words),
      RunResult::kFailure);
  EXPECT_THAT(output.info_text, IsEmpty());
  EXPECT_THAT(output.warning_text, IsEmpty());
}

// This test program links what the program links. The flags are looked up
// by name only: a reference to a flag's symbol would link its library's
// object into this test whatever the program links.
TEST(ProgramFlagsTest, TracingFlagIsRegisteredAtItsDefault) {
  const absl::CommandLineFlag* flag =
      absl::FindCommandLineFlag("lumen_pe_use_regions");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<bool>());
  EXPECT_EQ(flag->DefaultValue(), "false");
  EXPECT_EQ(flag->CurrentValue(), "false");
}

}  // namespace
}  // namespace torv_kestrane_packaging
