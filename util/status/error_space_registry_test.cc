// The registry in a process of its own, so that its first build happens
// inside the test.
#include <string>

#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "util/status/status.h"

namespace torv_kestrane_packaging {
namespace {

int factory_calls = 0;

// Two spaces that share the name "Twin".
absl::string_view TwinName(const ErrorSpace*) { return "Twin"; }
std::string CodeText(const ErrorSpace*, int) { return ""; }
absl::StatusCode Internal(const ErrorSpace*, int) {
  return absl::StatusCode::kInternal;
}
constexpr ErrorSpace kFirstTwin = {&TwinName, &CodeText, &Internal};
constexpr ErrorSpace kSecondTwin = {&TwinName, &CodeText, &Internal};

[[maybe_unused]] const bool first_registered = RegisterErrorSpaceFactory([] {
  ++factory_calls;
  return &kFirstTwin;
});
[[maybe_unused]] const bool second_registered = RegisterErrorSpaceFactory([] {
  ++factory_calls;
  return &kSecondTwin;
});

TEST(ErrorSpaceRegistryTest, BuildsOnTheFirstLookupOfANameOtherThanGeneric) {
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
  EXPECT_EQ(factory_calls, 0);

  EXPECT_EQ(FindErrorSpace("UnknownErrorSpace"), GetUnknownErrorSpace());
  EXPECT_EQ(factory_calls, 2);
  // The later of two spaces with one name wins.
  EXPECT_EQ(FindErrorSpace("Twin"), &kSecondTwin);
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
  EXPECT_EQ(FindErrorSpace("Missing"), nullptr);

  // Once built, a factory runs at registration.
  EXPECT_TRUE(RegisterErrorSpaceFactory([] {
    ++factory_calls;
    return &kFirstTwin;
  }));
  EXPECT_EQ(factory_calls, 3);
  EXPECT_EQ(FindErrorSpace("Twin"), &kSecondTwin);  // the built table first
  EXPECT_EQ(factory_calls, 3);
}

}  // namespace
}  // namespace torv_kestrane_packaging
