/*
 * Test helpers that round-trip a protobuf record through its wire bytes and compare the result
 * with expected text. ExpectRecordCase runs ReadsBackAs on one table row and adds a byte-count
 * check, while RecordCaseName and PrintTo label rows by name.
 */
#include "packaging/format/proto/testing/record_testing.h"

#include <memory>
#include <string>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"

namespace torv_kestrane_packaging {

::testing::AssertionResult ReadsBackAs(const google::protobuf::Message& record,
                                       absl::string_view expected_text) {
  std::string bytes;
  if (!record.SerializeToString(&bytes)) {
    return ::testing::AssertionFailure()
           << "cannot serialise " << record.GetTypeName();
  }
  // New() gives an empty record of the same concrete type, so this generic code can parse the
  // bytes of any record.
  std::unique_ptr<google::protobuf::Message> read(record.New());
  if (!read->ParseFromString(bytes)) {
    return ::testing::AssertionFailure()
           << "cannot read back " << record.GetTypeName();
  }
  std::unique_ptr<google::protobuf::Message> expected(record.New());
  // Parsing into a second record of the same type checks the expected text against that type's
  // fields; an empty string yields a record with nothing set.
  if (!google::protobuf::TextFormat::ParseFromString(std::string(expected_text),
                                                     expected.get())) {
    return ::testing::AssertionFailure()
           << "bad expected text: " << expected_text;
  }
  // The default comparison is exact: a field present on one side only is a
  // difference even when it holds its default value.
  google::protobuf::util::MessageDifferencer differencer;
  std::string differences;
  // Must be set before Compare so the differences are collected for the failure message.
  differencer.ReportDifferencesToString(&differences);
  if (differencer.Compare(*expected, *read)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << record.GetTypeName() << " reads back as {"
         << read->ShortDebugString() << "}:\n"
         << differences;
}

void ExpectRecordCase(const RecordCase& record_case) {
  const std::unique_ptr<google::protobuf::Message> record = record_case.build();
  EXPECT_TRUE(ReadsBackAs(*record, record_case.read_back));
  // A row without a byte count skips only the size check.
  if (record_case.byte_size.has_value()) {
    EXPECT_EQ(record->ByteSizeLong(), *record_case.byte_size);
  }
}

void PrintTo(const RecordCase& record_case, std::ostream* out) {
  *out << record_case.name;
}

std::string RecordCaseName(const ::testing::TestParamInfo<RecordCase>& info) {
  return info.param.name;
}

}  // namespace torv_kestrane_packaging
