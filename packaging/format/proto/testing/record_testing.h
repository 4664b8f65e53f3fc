#ifndef PACKAGING_FORMAT_PROTO_TESTING_RECORD_TESTING_H_
#define PACKAGING_FORMAT_PROTO_TESTING_RECORD_TESTING_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "absl/strings/string_view.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {

// Serialises `record`, reads the bytes back into a new record of the same
// type and compares that with `expected_text`, a record in protobuf text
// format. Presence counts: a field written with its default value differs
// from a field that was not written. The records' field order in the bytes
// is the library's, so tests compare what a reader finds, not raw bytes.
::testing::AssertionResult ReadsBackAs(const google::protobuf::Message& record,
                                       absl::string_view expected_text);

// One row of a record table test: a record built by one chained setter
// expression, what a reader finds in its bytes and, where it is known, the
// number of bytes (which does not depend on the field order).
struct RecordCase {
  std::string name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string read_back;
  std::optional<size_t> byte_size;
};

// Copy-constructs a record from the reference that a setter chain returns,
// as the bundle builders do, and keeps it for the test.
template <typename Record>
std::unique_ptr<google::protobuf::Message> Keep(const Record& record) {
  return std::make_unique<Record>(record);
}

// Checks one row; a table test calls it from its TEST_P.
void ExpectRecordCase(const RecordCase& record_case);

// Shows a row by its name in test output.
void PrintTo(const RecordCase& record_case, std::ostream* out);

// Names a TEST_P instance after its row.
std::string RecordCaseName(const ::testing::TestParamInfo<RecordCase>& info);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_FORMAT_PROTO_TESTING_RECORD_TESTING_H_
