// Status text, the payload printer, saved stack traces and status records.
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/status/message_set.pb.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"
#include "util/status/testdata/message_set_test.pb.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;
using ::torv::kestrane::packaging::testing::TestPayload;

// The text form of the single message-set extension built by EventStatus, as the printers of that
// payload are expected to produce it.
constexpr char kEventText[] =
    "[torv.kestrane.packaging.testing.TestPayload] { text: \"event\" }";

// Builds a string from byte values, so that wire-format bytes can be written as numbers.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int byte : bytes) text.push_back(static_cast<char>(byte));
  return text;
}

// An internal-code status (13) in the generic space, carrying a message set with one extension
// whose text is kEventText.
absl::Status EventStatus() {
  proto2::bridge::MessageSet set;
  set.MutableExtension(TestPayload::message_set_extension)->set_text("event");
  return MakeStatusWithMessageSet(GenericErrorSpace(), 13, "Internal error",
                                  &set);
}

// Protobuf wire bytes of a message with a varint field 1 holding code and a length-delimited field
// 2 holding name. Each value takes one byte, so this holds only for a code and a name length below
// 128.
absl::Cord ErrorSpacePayload(int code, const std::string& name) {
  return absl::Cord(Bytes({0x08, code, 0x12, static_cast<int>(name.size())}) +
                    name);
}

TEST(StatusToStringTest, SpaceCodeAndMessage) {
  EXPECT_EQ(StatusToString(absl::OkStatus()), "OK");
  EXPECT_EQ(StatusToString(absl::InvalidArgumentError("M")),
            "generic::invalid_argument: M");
  // A code outside the canonical set has no name and is printed as its number.
  EXPECT_EQ(StatusToString(absl::Status(static_cast<absl::StatusCode>(42),
                                        "x")),
            "generic::42: x");
  // The unknown space prints UNKNOWN and keeps the raw code in parentheses.
  EXPECT_EQ(StatusToString(MakeStatusInSpace(GetUnknownErrorSpace(), 5, "M")),
            "UnknownErrorSpace::UNKNOWN (code=5): M");
}

TEST(StatusToStringTest, MessageSetThenOtherPayloads) {
  // The message-set payload is rendered after the message, separated by one space.
  EXPECT_EQ(StatusToString(EventStatus()),
            absl::StrCat("generic::internal: Internal error ", kEventText));
  absl::Status status = absl::NotFoundError("M");
  status.SetPayload("some/url", absl::Cord("a\x01'"));
  // Other payloads follow as [url='value'], with the control byte written as \x01 and the quote
  // escaped.
  EXPECT_EQ(StatusToString(status),
            "generic::not_found: M [some/url='a\\x01\\'']");
}

TEST(StatusCodeTextTest, SpaceAndCode) {
  EXPECT_EQ(StatusCodeText(absl::OkStatus()), "OK");
  EXPECT_EQ(StatusCodeText(absl::DataLossError("M")), "generic::data_loss");
  EXPECT_EQ(StatusCodeText(MakeStatusInSpace(GetUnknownErrorSpace(), 7, "")),
            "UnknownErrorSpace::UNKNOWN (code=7)");
}

TEST(SingleLineTextTest, EmptyAndFilledMessages) {
  // A message with no fields set prints as an empty string.
  EXPECT_EQ(SingleLineText(TestPayload()), "");
  TestPayload payload;
  payload.set_text("a");
  payload.set_raw("\xff");
  // Fields print on one line with a space between them, and the byte 0xff in a bytes field is
  // written in octal as \377.
  EXPECT_EQ(SingleLineText(payload), "text: \"a\" raw: \"\\377\"");
}

TEST(PrintStatusPayloadTest, ErrorSpacePayloads) {
  // Code 3 in the generic space is named invalid_argument.
  EXPECT_THAT(PrintStatusPayload(kErrorSpacePayloadUrl,
                                 ErrorSpacePayload(3, "generic")),
              Optional(std::string("generic::invalid_argument")));
  // A name that no space has registered falls back to the unknown space, which keeps the raw code.
  EXPECT_THAT(PrintStatusPayload(kErrorSpacePayloadUrl,
                                 ErrorSpacePayload(7, "NoOneRegisteredThis")),
              Optional(std::string("UnknownErrorSpace::UNKNOWN (code=7)")));
  // A lone byte that is not a complete payload yields no text rather than partial output.
  EXPECT_EQ(PrintStatusPayload(kErrorSpacePayloadUrl, absl::Cord("\x18")),
            absl::nullopt);
}

TEST(PrintStatusPayloadTest, MessageSetAndLinkedMessages) {
  // The bytes taken from EventStatus's message-set payload print as the same text that
  // StatusToString appends.
  EXPECT_THAT(PrintStatusPayload(kMessageSetPayloadUrl,
                                 absl::Cord(GetMessageSetPayloadBytes(
                                     EventStatus()))),
              Optional(std::string(kEventText)));
  TestPayload payload;
  payload.set_text("x");
  const absl::Cord bytes(payload.SerializeAsString());
  // For other URLs the part after the slash names the message type, and the prefix before it can
  // be anything.
  EXPECT_THAT(
      PrintStatusPayload(
          "any.prefix/torv.kestrane.packaging.testing.TestPayload", bytes),
      Optional(std::string("text: \"x\"")));
  const struct {
    const char* url;
    const char* bytes;
  } kAbsent[] = {
      {"any.prefix/no.such.Message", "\x0a\x01x"},
      {"torv.kestrane.packaging.testing.TestPayload", "\x0a\x01x"},
      {"any.prefix/", "\x0a\x01x"},
      {"any.prefix/torv.kestrane.packaging.testing.TestPayload", "\x0a\x05x"},
  };
  // Each case yields no text: an unknown type, a URL without a slash, an empty type name, and a
  // field whose stated length of 5 runs past the single byte that follows.
  for (const auto& c : kAbsent) {
    EXPECT_EQ(PrintStatusPayload(c.url, absl::Cord(c.bytes)), absl::nullopt)
        << c.url;
  }
}

TEST(PrintStatusPayloadTest, IsInstalledForAbslRendering) {
  absl::Status status = EventStatus();
  status.SetPayload("any.prefix/no.such.Message", absl::Cord("\x01"));
  // kWithEverything makes absl render every payload, using the installed printer wherever it
  // returns text.
  const std::string text =
      status.ToString(absl::StatusToStringMode::kWithEverything);
  EXPECT_THAT(text, HasSubstr(absl::StrCat("[", kMessageSetPayloadUrl, "='",
                                           kEventText, "']")));
  // No printer text: absl shows the bytes escaped.
  EXPECT_THAT(text, HasSubstr("[any.prefix/no.such.Message='\\x01']"));
}

// NOINLINE and the blocked tail call keep this function as a frame of its own, so a saved trace
// names it; code 5 in the generic space is not_found.
ABSL_ATTRIBUTE_NOINLINE absl::Status FailInNamedFunction() {
  absl::Status status = MakeStatusInSpace(GenericErrorSpace(), 5, "M");
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return status;
}

class SavedStackTraceTest : public testing::Test {
 protected:
  // Restores every flag after each test, so enabling trace saving in one test does not leak into
  // the next.
  absl::FlagSaver flag_saver_;
};

TEST_F(SavedStackTraceTest, OffByDefault) {
  // The flag is off by default, so no trace payload is attached and the text has no trace section.
  EXPECT_FALSE(absl::GetFlag(FLAGS_util_status_save_stack_trace));
  EXPECT_EQ(FailInNamedFunction().GetPayload(kStackTracePayloadUrl),
            absl::nullopt);
  EXPECT_EQ(StatusToString(FailInNamedFunction()), "generic::not_found: M");
}

TEST_F(SavedStackTraceTest, FlagSavesTheTraceOfThePointOfError) {
  // With the flag on, the trace is captured when the status is made and printed after the message
  // under a "Stack trace:" line.
  absl::SetFlag(&FLAGS_util_status_save_stack_trace, true);
  const absl::Status status = FailInNamedFunction();
  const std::string text = StatusToString(status);
  ASSERT_THAT(text, StartsWith("generic::not_found: M\nStack trace:\n    @ "));
  const std::string first_frame =
      text.substr(text.find("    @ "), text.find('\n', text.find("    @ ")));
  // The first frame line must name the function that made the status.
  EXPECT_THAT(first_frame, HasSubstr("FailInNamedFunction"));

  // Rewrites keep the one trace; a code-only status drops it.
  EXPECT_EQ(Annotate(status, "T").GetPayload(kStackTracePayloadUrl),
            status.GetPayload(kStackTracePayloadUrl));
  // CodeOnlyStatus keeps only the code, so the trace payload is gone.
  EXPECT_EQ(CodeOnlyStatus(status).GetPayload(kStackTracePayloadUrl),
            absl::nullopt);
  // Code builders save one too.
  EXPECT_NE(absl::Status(InternalErrorBuilder() << "x")
                .GetPayload(kStackTracePayloadUrl),
            absl::nullopt);

  // Turning the flag off again stops new statuses from getting a trace.
  absl::SetFlag(&FLAGS_util_status_save_stack_trace, false);
  EXPECT_EQ(FailInNamedFunction().GetPayload(kStackTracePayloadUrl),
            absl::nullopt);
}

TEST_F(SavedStackTraceTest, SaveStackTraceLimitsFramesAndSkipsOk) {
  absl::Status status = absl::InternalError("M");
  // With a limit of two frames, the text is the header line plus two frame lines, three newlines
  // in all.
  SaveStackTrace(&status, 2, 0);
  const std::string trace(*status.GetPayload(kStackTracePayloadUrl));
  EXPECT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3);

  absl::Status ok;
  // An OK status is left as it is and gets no trace payload.
  SaveStackTrace(&ok, 2, 0);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.GetPayload(kStackTracePayloadUrl), absl::nullopt);
}

TEST(RpcStatusTest, RoundTripKeepsCodeMessageAndPayloads) {
  absl::Status status = EventStatus();
  status.SetPayload("some/url", absl::Cord(std::string("\xff\0", 2)));
  status.SetPayload(kStackTracePayloadUrl, absl::Cord("trace"));
  // The conversion keeps the code, the message and the two other payloads as details but drops the
  // stack trace, so three payloads give details_size 2.
  const util::RpcStatus rpc = StatusToRpcStatus(status);
  EXPECT_EQ(rpc.code(), 13);
  EXPECT_EQ(rpc.message(), "Internal error");
  EXPECT_EQ(rpc.details_size(), 2);

  const absl::Status back = StatusFromRpcStatus(rpc);
  EXPECT_EQ(back.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(back.message(), "Internal error");
  EXPECT_EQ(back.GetPayload(kMessageSetPayloadUrl),
            status.GetPayload(kMessageSetPayloadUrl));
  EXPECT_EQ(back.GetPayload("some/url"), absl::Cord(std::string("\xff\0", 2)));
  // The trace does not survive the round trip.
  EXPECT_EQ(back.GetPayload(kStackTracePayloadUrl), absl::nullopt);
}

TEST(RpcStatusTest, CanonicalCodesAndOk) {
  // A non-canonical code converts to 2, the UNKNOWN code.
  EXPECT_EQ(StatusToRpcStatus(absl::Status(static_cast<absl::StatusCode>(42),
                                           "x"))
                .code(),
            2);
  // OK converts to code 0 with an empty message and no details.
  const util::RpcStatus ok = StatusToRpcStatus(absl::OkStatus());
  EXPECT_EQ(ok.code(), 0);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.details_size(), 0);

  util::RpcStatus rpc;
  rpc.set_code(0);
  rpc.set_message("ignored");
  rpc.add_details()->set_type_url("some/url");
  // Code 0 gives an OK status, dropping the message and the details.
  EXPECT_EQ(StatusFromRpcStatus(rpc), absl::OkStatus());

  // A later detail of the same URL replaces an earlier one.
  rpc.set_code(5);
  google::protobuf::Any* second = rpc.add_details();
  second->set_type_url("some/url");
  second->set_value("later");
  // With code 5 the message is kept, and of two details with one URL the later value wins.
  const absl::Status status = StatusFromRpcStatus(rpc);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "ignored");
  EXPECT_EQ(status.GetPayload("some/url"), absl::Cord("later"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
