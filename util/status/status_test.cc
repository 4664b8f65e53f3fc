/*
 * Tests the status helpers: canonical code names, the built-in generic and unknown error spaces, a
 * registry of spaces keyed by name, the error-space payload that MakeStatusInSpace writes and
 * GetErrorSpace parses, the MessageSet payload, and functions that rewrite a status's message,
 * space or canonical code. kTestSpace is a space defined here and registered during static
 * initialization through RegisterErrorSpaceFactory, so the registry tests can find it by name.
 * StatusWithPayloads and ExpectSamePayloads let the rewriting tests check that payloads under four
 * URLs survive.
 */
#include "util/status/status.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/status/message_set.pb.h"
#include "util/status/testdata/message_set_test.pb.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::Optional;
using ::torv::kestrane::packaging::testing::TestPayload;

// A space of this test: code 1 is NOT_FOUND, every other code INTERNAL.
absl::string_view TestSpaceName(const ErrorSpace*) { return "TestSpace"; }
// Renders a code as "test-" followed by the number, so 7 gives "test-7".
std::string TestCodeToString(const ErrorSpace*, int code) {
  return absl::StrCat("test-", code);
}
// MakeStatusInSpace calls this when it is given no canonical code, as
// CanonicalCodeComesFromTheSpaceOrTheOverride shows.
absl::StatusCode TestCanonicalCode(const ErrorSpace*, int code) {
  return code == 1 ? absl::StatusCode::kNotFound : absl::StatusCode::kInternal;
}
// Supplies the callbacks that tests invoke as space->space_name(space), code_to_string and
// canonical_code; each callback gets the space itself as its first argument.
constexpr ErrorSpace kTestSpace = {&TestSpaceName, &TestCodeToString,
                                   &TestCanonicalCode};

// Registers during static initialization, so looking up "TestSpace" works before any test runs;
// the bool exists only to run the call.
[[maybe_unused]] const bool test_space_registered =
    RegisterErrorSpaceFactory([] { return &kTestSpace; });

// Builds a string from byte values, so expected payload bytes above 0x7F can be written as ints
// without escapes; each int is narrowed to char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int byte : bytes) text.push_back(static_cast<char>(byte));
  return text;
}

std::string PayloadBytes(const absl::Status& status, absl::string_view url) {
  absl::optional<absl::Cord> payload = status.GetPayload(url);
  return payload.has_value() ? std::string(*payload) : "<none>";
}

proto2::bridge::MessageSet SetWithText(const std::string& text) {
  proto2::bridge::MessageSet set;
  set.MutableExtension(TestPayload::message_set_extension)->set_text(text);
  return set;
}

// A failing status carrying the MessageSet, a foreign payload and a saved
// stack trace.
absl::Status StatusWithPayloads(absl::Status status) {
  const proto2::bridge::MessageSet set = SetWithText("event");
  status.SetPayload(kMessageSetPayloadUrl, absl::Cord(set.SerializeAsString()));
  status.SetPayload("other/url", absl::Cord("raw"));
  // The stack-trace payload lets the CodeOnlyStatus test check that it gets dropped.
  status.SetPayload(kStackTracePayloadUrl, absl::Cord("trace"));
  return status;
}

void ExpectSamePayloads(const absl::Status& got, const absl::Status& want) {
  // Compares the four URLs one at a time. kErrorSpacePayloadUrl is included, so a rewrite that
  // loses or changes the space payload fails here; streaming the URL labels the failure.
  for (absl::string_view url : {kMessageSetPayloadUrl, kErrorSpacePayloadUrl,
                                absl::string_view("other/url"),
                                kStackTracePayloadUrl}) {
    EXPECT_EQ(PayloadBytes(got, url), PayloadBytes(want, url)) << url;
  }
}

TEST(TypeUrlTest, PayloadUrlsShareThePrefix) {
  // Because the prefix ends in '/', each payload URL is the prefix followed directly by a type
  // name.
  EXPECT_EQ(kPayloadTypeUrlPrefix.back(), '/');
  EXPECT_EQ(kErrorSpacePayloadUrl,
            absl::StrCat(kPayloadTypeUrlPrefix, "util.ErrorSpacePayload"));
  EXPECT_EQ(kMessageSetPayloadUrl,
            absl::StrCat(kPayloadTypeUrlPrefix, "util.MessageSetPayload"));
}

TEST(CanonicalCodeTest, NamesAndMembership) {
  EXPECT_EQ(CanonicalCodeName(0), "OK");
  EXPECT_EQ(CanonicalCodeName(3), "INVALID_ARGUMENT");
  EXPECT_EQ(CanonicalCodeName(16), "UNAUTHENTICATED");
  EXPECT_EQ(CanonicalCodeName(17), "UNKNOWN");
  EXPECT_EQ(CanonicalCodeName(-1), "UNKNOWN");
  // Over -1 to 21, only 0 through 16 and 20 count as canonical. Names outside the list, as 17 and
  // -1 show, fall back to "UNKNOWN".
  for (int code = -1; code <= 21; ++code) {
    EXPECT_EQ(IsCanonicalCode(code), (code >= 0 && code <= 16) || code == 20)
        << code;
  }
}

TEST(GenericErrorSpaceTest, CodeTexts) {
  const struct {
    int code;
    const char* text;
  } kCases[] = {{0, "OK"},        {3, "invalid_argument"}, {13, "internal"},
                {16, "unauthenticated"}, {20, "unknown"},  {17, "17"},
                {-1, "-1"}};
  const ErrorSpace* generic = GenericErrorSpace();
  // The free function and the generic space's callback must agree: canonical codes print in
  // lowercase, except 0 as "OK", and non-canonical codes print as their decimal number.
  for (const auto& c : kCases) {
    EXPECT_EQ(GenericCodeToString(c.code), c.text) << c.code;
    EXPECT_EQ(generic->code_to_string(generic, c.code), c.text) << c.code;
  }
  EXPECT_EQ(generic->space_name(generic), "generic");
}

TEST(GenericErrorSpaceTest, CanonicalCodes) {
  const ErrorSpace* generic = GenericErrorSpace();
  // Code 5 maps to kNotFound; codes outside the canonical set, such as 17 and -1, map to kUnknown.
  EXPECT_EQ(generic->canonical_code(generic, 5), absl::StatusCode::kNotFound);
  EXPECT_EQ(generic->canonical_code(generic, 16),
            absl::StatusCode::kUnauthenticated);
  EXPECT_EQ(generic->canonical_code(generic, 17), absl::StatusCode::kUnknown);
  EXPECT_EQ(generic->canonical_code(generic, -1), absl::StatusCode::kUnknown);
}

TEST(UnknownErrorSpaceTest, TextsAndCanonicalCodes) {
  const ErrorSpace* unknown = GetUnknownErrorSpace();
  EXPECT_EQ(unknown->space_name(unknown), "UnknownErrorSpace");
  EXPECT_EQ(unknown->code_to_string(unknown, 0), "OK");
  // A failing code such as 7 prints as "UNKNOWN (code=7)" and maps to kUnknown, while 0 stays "OK"
  // and kOk.
  EXPECT_EQ(unknown->code_to_string(unknown, 7), "UNKNOWN (code=7)");
  EXPECT_EQ(unknown->canonical_code(unknown, 0), absl::StatusCode::kOk);
  EXPECT_EQ(unknown->canonical_code(unknown, 7), absl::StatusCode::kUnknown);
}

TEST(ErrorSpaceRegistryTest, FindsBuiltInAndRegisteredSpaces) {
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
  EXPECT_EQ(FindErrorSpace("UnknownErrorSpace"), GetUnknownErrorSpace());
  EXPECT_EQ(FindErrorSpace("TestSpace"), &kTestSpace);
  // Looking up an unregistered name returns nullptr, not a fallback space.
  EXPECT_EQ(FindErrorSpace("NoSuchSpace"), nullptr);
}

TEST(ErrorSpaceRegistryTest, LateRegistrationsAreFoundAndReplace) {
  // This lookup first forces the table to exist, so the registrations below test adding to a table
  // that is already built.
  ASSERT_NE(FindErrorSpace("UnknownErrorSpace"), nullptr);  // table built
  RegisterErrorSpace("Alias", &kTestSpace);
  EXPECT_EQ(FindErrorSpace("Alias"), &kTestSpace);
  // A second registration under the same name replaces the first.
  RegisterErrorSpace("Alias", GetUnknownErrorSpace());
  EXPECT_EQ(FindErrorSpace("Alias"), GetUnknownErrorSpace());
  // The generic space is never replaced.
  RegisterErrorSpace("generic", &kTestSpace);
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
}

TEST(MakeStatusInSpaceTest, UnknownSpaceWritesThePayload) {
  const absl::Status status =
      MakeStatusInSpace(GetUnknownErrorSpace(), 5, "M");
  // The canonical code comes from the unknown space's mapping, and the message is kept.
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "M");
  // The payload records the code and the space name, and GetErrorSpace parses it back to that name
  // and code 5.
  EXPECT_EQ(PayloadBytes(status, kErrorSpacePayloadUrl),
            Bytes({0x08, 0x05, 0x12, 0x11}) + "UnknownErrorSpace");
  const ErrorSpaceAndCode space_and_code = GetErrorSpace(status);
  EXPECT_EQ(ErrorSpaceName(space_and_code), "UnknownErrorSpace");
  EXPECT_EQ(space_and_code.code, 5);
}

TEST(MakeStatusInSpaceTest, CodeZeroIsOkAndGenericKeepsTheRawCode) {
  // Code 0 yields an OK status whatever the space, and no space payload is written.
  const absl::Status ok = MakeStatusInSpace(&kTestSpace, 0, "ignored");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(PayloadBytes(ok, kErrorSpacePayloadUrl), "<none>");

  // The generic space keeps the code as the status's raw code, not in a payload. 42 is not
  // canonical, so code() reports kUnknown.
  const absl::Status raw = MakeStatusInSpace(GenericErrorSpace(), 42, "M");
  EXPECT_EQ(raw.raw_code(), 42);
  EXPECT_EQ(raw.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(PayloadBytes(raw, kErrorSpacePayloadUrl), "<none>");
}

TEST(MakeStatusInSpaceTest, CanonicalCodeComesFromTheSpaceOrTheOverride) {
  EXPECT_EQ(MakeStatusInSpace(&kTestSpace, 1, "").code(),
            absl::StatusCode::kNotFound);
  // An explicit canonical code overrides the space's own mapping.
  EXPECT_EQ(MakeStatusInSpace(&kTestSpace, 1, "", absl::StatusCode::kAborted)
                .code(),
            absl::StatusCode::kAborted);
  // A failure is never made OK by its canonical code.
  const absl::Status failure =
      MakeStatusInSpace(&kTestSpace, 2, "M", absl::StatusCode::kOk);
  EXPECT_FALSE(failure.ok());
  // The space and code still read back despite the kOk override, so the predicates keep matching.
  EXPECT_TRUE(HasErrorSpaceAndCode(failure, &kTestSpace, 2));
}

TEST(MakeStatusInSpaceTest, LargeAndNegativeCodesAsVarints) {
  // Large and negative codes lengthen the code part of the payload before the name, and
  // GetErrorSpace still reads -1 back.
  EXPECT_EQ(PayloadBytes(MakeStatusInSpace(&kTestSpace, 300, ""),
                         kErrorSpacePayloadUrl),
            Bytes({0x08, 0xAC, 0x02, 0x12, 0x09}) + "TestSpace");
  const absl::Status negative = MakeStatusInSpace(&kTestSpace, -1, "");
  EXPECT_EQ(PayloadBytes(negative, kErrorSpacePayloadUrl),
            Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x12, 0x09}) +
                "TestSpace");
  EXPECT_EQ(GetErrorSpace(negative).code, -1);
}

TEST(MakeStatusInSpaceDeathTest, NullSpaceIsFatal) {
  // A null space aborts through a check whose message holds "space != nullptr".
  EXPECT_DEATH(MakeStatusInSpace(nullptr, 1, "M"), "space != nullptr");
}

TEST(SetErrorSpacePayloadDeathTest, ZeroCodeIsFatal) {
  absl::Status status = absl::InternalError("M");
  // Code 0 aborts through a check; MakeStatusInSpace, by contrast, writes no payload for 0.
  EXPECT_DEATH(SetErrorSpacePayload(&kTestSpace, 0, &status), "code != 0");
}

TEST(ParseErrorSpacePayloadTest, AcceptsAndRejects) {
  const std::string name = "TestSpace";
  const struct {
    const char* label;
    std::string bytes;
    bool ok;
    int code;
  } kCases[] = {
      {"in order", Bytes({0x08, 0x07, 0x12, 0x09}) + name, true, 7},
      {"name first", Bytes({0x12, 0x09}) + name + Bytes({0x08, 0x07}), true,
       7},
      {"last code wins",
       Bytes({0x08, 0x07, 0x12, 0x09}) + name + Bytes({0x08, 0x03}), true, 3},
      {"code only", Bytes({0x08, 0x07}), false, 0},
      {"name only", Bytes({0x12, 0x09}) + name, false, 0},
      {"length too long", Bytes({0x08, 0x07, 0x12, 0x0A}) + name, false, 0},
      {"fifth byte too big", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x12,
                                    0x09}) + name,
       false, 0},
      {"truncated varint", Bytes({0x12, 0x09}) + name + Bytes({0x08, 0x80}),
       false, 0},
      {"other tag", Bytes({0x08, 0x07, 0x12, 0x09}) + name + Bytes({0x18, 1}),
       false, 0},
      {"empty", "", false, 0},
  };
  // The cases give the parse rules. The code and the name may come in either order, and a repeated
  // code keeps its last value. Both fields are required. A name length past the end fails, as do a
  // code whose fifth byte is too big, a truncated code, any other field tag and empty input.
  for (const auto& c : kCases) {
    const absl::optional<ErrorSpaceAndCode> parsed =
        ParseErrorSpacePayload(c.bytes);
    // ASSERT ends the loop when success is unexpected, so an empty optional is never dereferenced
    // below; expected failures skip the field checks through continue.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.label;
    if (!c.ok) continue;
    EXPECT_EQ(ErrorSpaceName(*parsed), name) << c.label;
    EXPECT_EQ(parsed->code, c.code) << c.label;
  }
}

TEST(GetErrorSpaceTest, PlainStatusesAreGeneric) {
  // A status without a space payload belongs to the generic space, and its code is its canonical
  // code: 0 for OK, 3 for invalid argument.
  const ErrorSpaceAndCode ok = GetErrorSpace(absl::OkStatus());
  EXPECT_TRUE(IsSameErrorSpace(ok, GenericErrorSpace()));
  EXPECT_EQ(ok.code, 0);
  const ErrorSpaceAndCode invalid =
      GetErrorSpace(absl::InvalidArgumentError("M"));
  EXPECT_TRUE(IsSameErrorSpace(invalid, GenericErrorSpace()));
  EXPECT_EQ(invalid.code, 3);
}

TEST(GetErrorSpaceTest, MalformedPayloadFallsBackToTheRawCode) {
  absl::Status status = absl::NotFoundError("M");
  // A payload that does not parse is ignored, so the space falls back to generic and the code to
  // the raw code 5.
  status.SetPayload(kErrorSpacePayloadUrl, absl::Cord("\x18"));
  const ResolvedErrorSpace resolved = GetResolvedErrorSpace(status);
  EXPECT_EQ(resolved.space, GenericErrorSpace());
  EXPECT_EQ(resolved.code, 5);
}

TEST(GetErrorSpaceTest, UnregisteredNameResolvesToTheUnknownSpace) {
  absl::Status status = absl::InternalError("M");
  // A well-formed payload naming a space that was never registered.
  status.SetPayload(kErrorSpacePayloadUrl,
                    absl::Cord(Bytes({0x08, 0x07, 0x12, 0x03}) + "Odd"));
  // GetErrorSpace keeps the recorded name "Odd", while GetResolvedErrorSpace maps it to the
  // unknown space with code 7. IsInErrorSpace does not treat the unresolved name as the unknown
  // space.
  EXPECT_EQ(ErrorSpaceName(GetErrorSpace(status)), "Odd");
  const ResolvedErrorSpace resolved = GetResolvedErrorSpace(status);
  EXPECT_EQ(resolved.space, GetUnknownErrorSpace());
  EXPECT_EQ(resolved.code, 7);
  EXPECT_FALSE(IsInErrorSpace(status, GetUnknownErrorSpace()));
}

TEST(ErrorSpacePredicatesTest, SpaceAndCodeMatches) {
  const absl::Status status = MakeStatusInSpace(&kTestSpace, 9, "M");
  EXPECT_TRUE(IsInErrorSpace(status, &kTestSpace));
  EXPECT_FALSE(IsInErrorSpace(status, GenericErrorSpace()));
  EXPECT_TRUE(HasErrorSpaceAndCode(status, &kTestSpace, 9));
  EXPECT_FALSE(HasErrorSpaceAndCode(status, &kTestSpace, 8));
  EXPECT_FALSE(HasErrorSpaceAndCode(status, GetUnknownErrorSpace(), 9));
  // An OK status matches kTestSpace with code 0, but a failure in that space does not match code
  // 0.
  EXPECT_TRUE(HasErrorSpaceAndCode(absl::OkStatus(), &kTestSpace, 0));
  EXPECT_FALSE(HasErrorSpaceAndCode(status, &kTestSpace, 0));
  EXPECT_TRUE(IsInErrorSpace(absl::InternalError("M"), GenericErrorSpace()));
  EXPECT_EQ(ErrorSpaceName(ErrorSpaceAndCode{GenericErrorSpace(), 1}),
            "generic");
  // A null space pointer is given the unknown space's name.
  EXPECT_EQ(ErrorSpaceName(ErrorSpaceAndCode{
                static_cast<const ErrorSpace*>(nullptr), 1}),
            "UnknownErrorSpace");
}

TEST(MessageSetPayloadTest, PresenceReadingAndBytes) {
  EXPECT_FALSE(HasMessageSetPayload(absl::OkStatus()));
  EXPECT_FALSE(HasMessageSetPayload(absl::InternalError("M")));
  // Without a payload, GetMessageSetPayload returns an empty set and the bytes are empty.
  EXPECT_EQ(GetMessageSetPayload(absl::InternalError("M")).ByteSizeLong(), 0u);
  EXPECT_EQ(GetMessageSetPayloadBytes(absl::InternalError("M")), "");

  absl::Status empty = absl::InternalError("M");
  // A payload counts as present when the URL is set, even if the payload is empty.
  empty.SetPayload(kMessageSetPayloadUrl, absl::Cord(""));
  EXPECT_TRUE(HasMessageSetPayload(empty));

  const proto2::bridge::MessageSet set = SetWithText("hello");
  // Code 13 in the generic space gives kInternal. The set is stored serialized, so the payload
  // bytes equal set.SerializeAsString().
  const absl::Status status = MakeStatusWithMessageSet(
      GenericErrorSpace(), 13, "Internal error", &set);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Internal error");
  ASSERT_TRUE(HasMessageSetPayload(status));
  EXPECT_EQ(GetMessageSetPayload(status)
                .GetExtension(TestPayload::message_set_extension)
                .text(),
            "hello");
  EXPECT_EQ(GetMessageSetPayloadBytes(status), set.SerializeAsString());

  const absl::Status without =
      MakeStatusWithMessageSet(GenericErrorSpace(), 13, "M", nullptr);
  EXPECT_FALSE(HasMessageSetPayload(without));
}

TEST(MessageSetPayloadTest, AppendedSetMergesIntoThePayload) {
  proto2::bridge::MessageSet raw_set;
  raw_set.MutableExtension(TestPayload::message_set_extension)->set_raw("r");
  const std::string raw_bytes = raw_set.SerializeAsString();

  absl::Status ok = absl::OkStatus();
  // Appending to an OK status changes nothing, since an absl OK status holds no payloads.
  AppendToMessageSetPayload(&ok, raw_bytes);
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(HasMessageSetPayload(ok));

  absl::Status fresh = absl::InternalError("M");
  // With no earlier payload, the appended bytes become the payload as they are.
  AppendToMessageSetPayload(&fresh, raw_bytes);
  EXPECT_EQ(GetMessageSetPayloadBytes(fresh), raw_bytes);

  // The earlier item keeps its text and gains the appended field; the other
  // payloads stay as they were.
  absl::Status status = StatusWithPayloads(absl::InternalError("M"));
  const absl::Status shared = status;
  AppendToMessageSetPayload(&status, raw_bytes);
  const TestPayload merged = GetMessageSetPayload(status).GetExtension(
      TestPayload::message_set_extension);
  EXPECT_EQ(merged.text(), "event");
  EXPECT_EQ(merged.raw(), "r");
  EXPECT_EQ(PayloadBytes(status, "other/url"), "raw");
  EXPECT_EQ(PayloadBytes(status, kStackTracePayloadUrl), "trace");
  // A copy taken before is a value of its own.
  EXPECT_FALSE(GetMessageSetPayload(shared)
                   .GetExtension(TestPayload::message_set_extension)
                   .has_raw());
}

TEST(MessageSetPayloadTest, MalformedBytesAreNotReported) {
  absl::Status status = absl::InternalError("M");
  // These bytes do not parse as a set holding the extension. HasMessageSetPayload still sees the
  // URL, while GetMessageSetPayload yields a set without the extension.
  status.SetPayload(kMessageSetPayloadUrl, absl::Cord("\x0b\xff"));
  EXPECT_TRUE(HasMessageSetPayload(status));
  EXPECT_FALSE(GetMessageSetPayload(status).HasExtension(
      TestPayload::message_set_extension));
}

TEST(AnnotateTest, JoinsWithSemicolon) {
  const struct {
    absl::Status status;
    const char* text;
    absl::Status want;
  } kCases[] = {
      {absl::InternalError("A"), "B", absl::InternalError("A; B")},
      {absl::InternalError(""), "B", absl::InternalError("B")},
      {absl::InternalError("A"), "", absl::InternalError("A")},
      {absl::OkStatus(), "B", absl::OkStatus()},
  };
  // Text is joined after "; " only when both parts are non-empty. An empty side leaves the other
  // as it is, and an OK status comes back unchanged.
  for (const auto& c : kCases) {
    EXPECT_EQ(Annotate(c.status, c.text), c.want) << c.status << c.text;
  }
}

TEST(AnnotateTest, KeepsEveryPayload) {
  const absl::Status status =
      StatusWithPayloads(MakeStatusInSpace(&kTestSpace, 1, "A"));
  // Annotate changes only the message; the canonical code, the space and code, and each checked
  // payload carry over.
  const absl::Status annotated = Annotate(status, "B");
  EXPECT_EQ(annotated.message(), "A; B");
  EXPECT_EQ(annotated.code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(HasErrorSpaceAndCode(annotated, &kTestSpace, 1));
  ExpectSamePayloads(annotated, status);
}

TEST(WithMessageTest, ReplacesOnlyTheMessage) {
  const absl::Status cases[] = {
      StatusWithPayloads(absl::InternalError("Internal error")),
      StatusWithPayloads(MakeStatusInSpace(&kTestSpace, 2, "old")),
      StatusWithPayloads(absl::Status(static_cast<absl::StatusCode>(42), "x")),
  };
  for (const absl::Status& status : cases) {
    // The third case uses the non-canonical raw code 42, to check that the raw code itself is
    // copied rather than a canonical code.
    const absl::Status result = WithMessage(status, "new");
    EXPECT_EQ(result.message(), "new");
    EXPECT_EQ(result.raw_code(), status.raw_code());
    ExpectSamePayloads(result, status);
  }
  EXPECT_TRUE(WithMessage(absl::OkStatus(), "new").ok());
}

TEST(WithMessageTest, DropsAMalformedErrorSpacePayload) {
  absl::Status status = absl::NotFoundError("M");
  status.SetPayload(kErrorSpacePayloadUrl, absl::Cord("\x18"));
  // The malformed space payload is not carried over, so the result equals a plain NotFoundError
  // with the new message; absl status equality also compares payloads.
  const absl::Status result = WithMessage(status, "N");
  EXPECT_EQ(result, absl::NotFoundError("N"));
}

TEST(CodeOnlyStatusTest, KeepsSpaceCodeAndCanonicalCodeAlone) {
  const absl::Status status =
      StatusWithPayloads(MakeStatusInSpace(&kTestSpace, 1, "M"));
  // Only the canonical code and the space payload remain: the message is cleared, and the
  // MessageSet and stack trace are dropped.
  const absl::Status code_only = CodeOnlyStatus(status);
  EXPECT_EQ(code_only.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(code_only.message(), "");
  EXPECT_TRUE(HasErrorSpaceAndCode(code_only, &kTestSpace, 1));
  EXPECT_FALSE(HasMessageSetPayload(code_only));
  EXPECT_EQ(PayloadBytes(code_only, kStackTracePayloadUrl), "<none>");
}

TEST(WithErrorSpaceAndCodeTest, MovesToAnotherSpaceKeepingPayloads) {
  const absl::Status status = StatusWithPayloads(absl::InternalError("M"));
  // Moving to kTestSpace code 1 takes kNotFound from the space, and the message and other payloads
  // are kept.
  const absl::Status moved = WithErrorSpaceAndCode(status, &kTestSpace, 1);
  EXPECT_EQ(moved.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(moved.message(), "M");
  EXPECT_TRUE(HasErrorSpaceAndCode(moved, &kTestSpace, 1));
  EXPECT_EQ(PayloadBytes(moved, kMessageSetPayloadUrl),
            PayloadBytes(status, kMessageSetPayloadUrl));

  // This overload also replaces the message. Moving back to generic removes the space payload,
  // since generic codes live in the raw code, and 3 gives kInvalidArgument.
  const absl::Status back =
      WithErrorSpaceAndCode(moved, "N", GenericErrorSpace(), 3);
  EXPECT_EQ(back.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(back.message(), "N");
  EXPECT_EQ(PayloadBytes(back, kErrorSpacePayloadUrl), "<none>");
  EXPECT_EQ(PayloadBytes(back, "other/url"), "raw");
}

TEST(RestoreCanonicalCodeTest, OnlyNonGenericSpacesChange) {
  absl::Status generic = absl::InternalError("M");
  // A status in the generic space is left as it is.
  RestoreCanonicalCode(absl::StatusCode::kAborted, &generic);
  EXPECT_EQ(generic, absl::InternalError("M"));

  absl::Status spaced = StatusWithPayloads(
      MakeStatusInSpace(&kTestSpace, 1, "M", absl::StatusCode::kAborted));
  const absl::Status before = spaced;
  // For a status in a space, the canonical code is replaced with the given one, while the message
  // and each checked payload, space payload included, stay.
  RestoreCanonicalCode(absl::StatusCode::kDataLoss, &spaced);
  EXPECT_EQ(spaced.code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(spaced.message(), "M");
  ExpectSamePayloads(spaced, before);

  // 0 stands for the space's own canonical code.
  RestoreCanonicalCode(absl::StatusCode::kOk, &spaced);
  // Code 1 of kTestSpace maps to kNotFound, so the earlier kAborted override is gone.
  EXPECT_EQ(spaced.code(), absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace torv_kestrane_packaging
