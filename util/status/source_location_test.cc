#include "util/status/source_location.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::EndsWith;

SourceLocation WhereCalled(SourceLocation location = SourceLocation::current()) {
  return location;
}

TEST(SourceLocationTest, CurrentIsTheLineOfTheExpression) {
  const SourceLocation location = TORV_LOC;
  // __LINE__ - 1 is the line above, where TORV_LOC was evaluated.
  EXPECT_EQ(location.line(), __LINE__ - 1);
  EXPECT_STREQ(location.file_name(), __FILE__);
}

TEST(SourceLocationTest, DefaultArgumentCapturesTheCaller) {
  const SourceLocation location = WhereCalled();
  EXPECT_EQ(location.line(), __LINE__ - 1);
  EXPECT_THAT(std::string(location.file_name()),
              EndsWith("source_location_test.cc"));
}

TEST(SourceLocationTest, EmptyLocationHasLineZeroAndNoFile) {
  constexpr SourceLocation kEmpty;
  EXPECT_EQ(kEmpty.line(), 0u);
  EXPECT_STREQ(kEmpty.file_name(), "");
}

}  // namespace
}  // namespace torv_kestrane_packaging
