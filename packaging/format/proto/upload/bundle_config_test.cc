#include <cstdint>
#include <initializer_list>
#include <string>

#include "gtest/gtest.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/tool_version.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::TorvPublishingTool;

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct BytesCase {
  const char* name;
  BundleConfig record;
  std::string bytes;
};

// A BundleConfig has one field per level, so its bytes are fixed whatever
// order the library writes fields in.
TEST(BundleConfigTest, SerialisesToFixedBytes) {
  const BytesCase cases[] = {
      {"managed bundle",
       BundleConfig()
           .WithType(BundleConfig::TORV_MANAGED)
           .WithTorvPublishingToolVersion(kToolVersion),
       Bytes({0x0A, 0x07, 0x0A, 0x05, '1', '.', '0', '.', '2', 0x10, 0x02})},
      {"installer bundle",
       BundleConfig()
           .WithType(BundleConfig::DEVELOPER_INSTALLED)
           .WithTorvPublishingToolVersion(kToolVersion),
       Bytes({0x0A, 0x07, 0x0A, 0x05, '1', '.', '0', '.', '2', 0x10, 0x01})},
      {"default record", BundleConfig(), ""},
      // Implicit presence: the empty version is left out, but the tool
      // sub-record that the path created is written.
      {"empty version", BundleConfig().WithTorvPublishingToolVersion(""),
       Bytes({0x0A, 0x00})},
      // Implicit presence: type 0 is left out.
      {"unspecified type",
       BundleConfig()
           .WithType(BundleConfig::UNSPECIFIED)
           .WithTorvPublishingToolVersion("v"),
       Bytes({0x0A, 0x03, 0x0A, 0x01, 'v'})},
      // The enum is open: numbers outside its table are kept and written, a
      // negative one sign-extended to ten bytes.
      {"type outside the table",
       BundleConfig().WithType(static_cast<BundleConfig::BundleType>(7)),
       Bytes({0x10, 0x07})},
      {"negative type",
       BundleConfig().WithType(static_cast<BundleConfig::BundleType>(-1)),
       Bytes(
           {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"tool sub-record copied",
       BundleConfig().WithTorvPublishingTool(
           TorvPublishingTool().WithVersion("x")),
       Bytes({0x0A, 0x03, 0x0A, 0x01, 'x'})},
      {"tool version replaced in place",
       BundleConfig()
           .WithTorvPublishingTool(TorvPublishingTool().WithVersion("x"))
           .WithTorvPublishingToolVersion("y"),
       Bytes({0x0A, 0x03, 0x0A, 0x01, 'y'})},
  };
  for (const BytesCase& c : cases) {
    EXPECT_EQ(c.record.SerializeAsString(), c.bytes) << c.name;
  }
}

TEST(BundleConfigTest, SettersReturnTheRecordTheyWereCalledOn) {
  BundleConfig config;
  EXPECT_EQ(&config.WithType(BundleConfig::TORV_MANAGED), &config);
  EXPECT_EQ(&config.WithTorvPublishingToolVersion(kToolVersion), &config);
  EXPECT_EQ(&config.WithTorvPublishingTool(TorvPublishingTool()), &config);
  TorvPublishingTool tool;
  EXPECT_EQ(&tool.WithVersion("v"), &tool);
}

}  // namespace
}  // namespace torv_kestrane_packaging
