#include <string>

#include "gtest/gtest.h"
#include "util/status/message_set.pb.h"
#include "util/status/testdata/message_set_test.pb.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::testing::TestPayload;

TEST(MessageSetTest, ExtensionAboveTheReservedRangeSurvivesARoundTrip) {
  proto2::bridge::MessageSet set;
  TestPayload* payload =
      set.MutableExtension(TestPayload::message_set_extension);
  payload->set_text("hello");
  // Not valid UTF-8: proto2 keeps the bytes as they are.
  payload->set_raw(std::string("\xff\xfe\x00", 3));

  const std::string bytes = set.SerializeAsString();
  // MessageSet wire format: a group of field 1 holding type_id and message.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x0B);

  proto2::bridge::MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  ASSERT_TRUE(parsed.HasExtension(TestPayload::message_set_extension));
  const TestPayload& read = parsed.GetExtension(TestPayload::message_set_extension);
  EXPECT_EQ(read.text(), "hello");
  EXPECT_EQ(read.raw(), std::string("\xff\xfe\x00", 3));
}

TEST(MessageSetTest, UnknownExtensionsAreKeptThroughAReparse) {
  proto2::bridge::MessageSet set;
  set.MutableExtension(TestPayload::message_set_extension)->set_text("kept");
  const std::string bytes = set.SerializeAsString();

  // A reader that does not know the extension keeps it as unknown bytes and
  // writes it back unchanged.
  proto2::bridge::MessageSet unaware;
  ASSERT_TRUE(unaware.ParseFromString(bytes));
  EXPECT_EQ(unaware.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace torv_kestrane_packaging
