// The facts start-up reports about the process: its working directory and
// the build it comes from.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/build_info.h"
#include "base/current_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;

// Works in a directory of its own and returns to the test's directory.
class CurrentDirTest : public testing::Test {
 protected:
  CurrentDirTest() {
    // Here getcwd allocates the buffer itself; it is copied into original_ and then freed.
    char* dir = ::getcwd(nullptr, 0);
    original_ = dir;
    std::free(dir);
  }
  // Returns to the saved directory so a later test does not run inside a removed one.
  ~CurrentDirTest() override { EXPECT_EQ(::chdir(original_.c_str()), 0); }
  std::string original_;
};

TEST_F(CurrentDirTest, LongDirectoriesComeBackWhole) {
  std::string dir = testing::TempDir();
  const std::string step(100, 'd');
  // Four components of 100 characters make a path longer than the 400 characters the test checks.
  for (int i = 0; i < 4; ++i) {
    dir += "/" + step;
    ::mkdir(dir.c_str(), 0700);
  }
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  std::string found;
  ASSERT_TRUE(GetCurrentDir(&found));
  EXPECT_GT(found.size(), 400u);
  EXPECT_THAT(found, EndsWith(step + "/" + step));
  EXPECT_EQ(::chdir(original_.c_str()), 0);
  // Removes the deepest directory first; resize drops the last component each time.
  for (int i = 0; i < 4; ++i) {
    ::rmdir(dir.c_str());
    dir.resize(dir.rfind('/'));
  }
}

TEST_F(CurrentDirTest, RemovedDirectoryIsAFailure) {
  std::string dir = testing::TempDir() + "/current_dir_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so dir holds the created path.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  std::string found = "untouched";
  EXPECT_FALSE(GetCurrentDir(&found));
  // On failure the output string is left as it was.
  EXPECT_EQ(found, "untouched");
}

TEST(BuildInfoTest, FactsHaveTheirDocumentedForms) {
  EXPECT_EQ(std::string(BuildTimestamp()),
            "Built on " + std::string(BuildTimestamp()).substr(9, 24) +
                " UTC (" + std::to_string(BuildTimestampSeconds()) + ")");
  EXPECT_EQ(std::string(BuildWorkspace()), TORV_SOURCE_DIR);
  EXPECT_THAT(BuildUserHostAndWorkspace(),
              EndsWith(std::string("@") + BuildHost() + ":" + TORV_SOURCE_DIR));
  // Lowercase hex groups of 8, 4, 4, 4 and 12 characters.
  EXPECT_THAT(BuildId(),
              MatchesRegex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}"));
  EXPECT_THAT(BuildTargetLabel(), MatchesRegex("//[a-z/]+:[a-z]+"));
  EXPECT_STREQ(BuildChangelistDescription(), "");
  EXPECT_STREQ(BuildFdoType(), "none");
}

}  // namespace
}  // namespace torv_kestrane_packaging
