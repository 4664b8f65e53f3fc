/*
 * Checks the host name against the system call and the suffix rule, and the temporary-directory
 * lists against chosen $TMPDIR values. ScopedTmpdir sets or unsets TMPDIR for one block and
 * restores the previous value afterwards, so the cases stay independent.
 */
#include "base/hostname.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

TEST(HostNameTest, IsTheSystemsNameAndStaysPut) {
  char buffer[256] = {};
  // Passing one byte less than the zeroed buffer keeps the result NUL-terminated.
  ASSERT_EQ(gethostname(buffer, sizeof(buffer) - 1), 0);
  EXPECT_EQ(HostName(), hostname_internal::StripDomainSuffix(buffer));
  EXPECT_FALSE(HostName().empty());
  // Both accessors read the same cached string, so the pointers are equal.
  EXPECT_EQ(HostNameCString(), HostName().data());
  EXPECT_EQ(std::strlen(HostNameCString()), HostName().size());
}

TEST(HostNameTest, StripsOnlyTheWholeDomainSuffix) {
  using hostname_internal::kDomainSuffix;
  using hostname_internal::StripDomainSuffix;
  EXPECT_EQ(StripDomainSuffix(absl::StrCat("build7", kDomainSuffix)),
            "build7");
  // Two labels before the suffix: the text after the first '.' differs.
  const std::string two_labels = absl::StrCat("build7.rack2", kDomainSuffix);
  EXPECT_EQ(StripDomainSuffix(two_labels), two_labels);
  EXPECT_EQ(StripDomainSuffix("build7.example.org"), "build7.example.org");
  EXPECT_EQ(StripDomainSuffix("build7"), "build7");
  EXPECT_EQ(StripDomainSuffix(""), "");
}

// Sets TMPDIR for one test and restores it afterwards.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    // Saved before the change so the destructor can restore it exactly, including the unset case.
    if (const char* old = getenv("TMPDIR")) old_ = old;
    if (value == nullptr) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", value, 1);
    }
  }
  ~ScopedTmpdir() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TempDirectoryTest, CandidatesStartWithTmpdir) {
  {
    ScopedTmpdir tmpdir("/some/where");
    EXPECT_THAT(TempDirectoryCandidates(),
                ElementsAre("/some/where/", "/tmp/", "/var/tmp/"));
  }
  {
    // An empty TMPDIR is treated like an unset one.
    ScopedTmpdir tmpdir("");
    EXPECT_THAT(TempDirectoryCandidates(), ElementsAre("/tmp/", "/var/tmp/"));
  }
  {
    ScopedTmpdir tmpdir(nullptr);
    EXPECT_THAT(TempDirectoryCandidates(), ElementsAre("/tmp/", "/var/tmp/"));
  }
}

TEST(TempDirectoryTest, ExistingDirectoriesLeaveOutMissingOnes) {
  // mkdtemp replaces the XXXXXX in place and creates the directory, so the path exists while
  // TMPDIR points at it.
  std::string present = ::testing::TempDir() + "hostname_test_XXXXXX";
  ASSERT_NE(mkdtemp(present.data()), nullptr);
  {
    ScopedTmpdir tmpdir(present.c_str());
    const auto existing = ExistingTempDirectories();
    ASSERT_FALSE(existing.empty());
    EXPECT_EQ(existing.front(), present + "/");
  }
  {
    const std::string missing = present + "/missing";
    ScopedTmpdir tmpdir(missing.c_str());
    // The missing path is still a candidate but is dropped by the existence check.
    EXPECT_THAT(ExistingTempDirectories(), Not(Contains(missing + "/")));
  }
  rmdir(present.c_str());
}

}  // namespace
}  // namespace torv_kestrane_packaging
