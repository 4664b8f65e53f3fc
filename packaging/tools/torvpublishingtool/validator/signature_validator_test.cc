/*
 * Tests ValidateSignature and SignatureErrorToStatus by comparing each returned status with an
 * Outcome through ExpectOutcome, which wants either OK or exactly one event with the given code
 * and arguments. The mapping suite swaps in FakeTrustProvider, so each row's verdict alone decides
 * the event, while the file really is opened from a scratch directory. The fixture suite checks
 * real signed, unsigned and damaged files against a trust store that TrustOnly narrows to one
 * root. Any test that changes the trust store sets it back to test_root.pem, so later tests see
 * the root they expect.
 */
#include "packaging/tools/torvpublishingtool/validator/signature_validator.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/validator/trust_provider.h"
#include "packaging/tools/torvpublishingtool/validator/validator_testing.h"
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using validator_testing::FixtureTestName;
using validator_testing::TrustOnly;
using validator_testing::ValidatorTestFile;

// Short names for the three events a failed check can carry; every expectation below is built from
// these.
constexpr EventCode kUnsigned = EventCode::INTERNAL_EXECUTABLE_UNSIGNED;
constexpr EventCode kInvalid = EventCode::INTERNAL_EXECUTABLE_INVALID_SIGNATURE;
constexpr EventCode kUntrusted =
    EventCode::INTERNAL_EXECUTABLE_UNTRUSTED_SIGNATURE;

using Arguments = std::map<std::string, std::string>;

// What a signature check gave: OK, or the one event it must carry.
struct Outcome {
  // When `ok` is true, ExpectOutcome only checks that the status is OK and returns before it looks
  // at `code` or `arguments`.
  bool ok = false;
  EventCode code = EventCode();
  Arguments arguments;
};

Outcome Trusted() { return {true, EventCode(), {}}; }
// Carries FILE_PATH alone, because the unsigned event has no ERROR_MESSAGE. An extra key would
// make the map comparison in ExpectOutcome fail.
Outcome Unsigned(absl::string_view path) {
  return {false, kUnsigned, {{"FILE_PATH", std::string(path)}}};
}
Outcome WithMessage(EventCode code, absl::string_view path,
                    absl::string_view message) {
  return {false,
          code,
          {{"FILE_PATH", std::string(path)},
           {"ERROR_MESSAGE", std::string(message)}}};
}

// Checks that `status` is OK, or carries exactly the expected event.
void ExpectOutcome(const absl::Status& status, const Outcome& expected) {
  if (expected.ok) {
    EXPECT_TRUE(status.ok()) << status;
    return;
  }
  // Stops here on an OK status. The event count checked next also rejects a failure that carries
  // no event, or more than one.
  ASSERT_FALSE(status.ok());
  const CollectedEvents events = GetCollectedEventsOrEmpty(status);
  ASSERT_EQ(events.events_size(), 1) << events.ShortDebugString();
  EXPECT_EQ(events.events(0).event_code(), expected.code);
  // Copying the event's arguments into a std::map makes the comparison independent of their order,
  // and requires exactly the expected keys.
  const Arguments arguments(events.events(0).arguments().begin(),
                            events.events(0).arguments().end());
  EXPECT_EQ(arguments, expected.arguments);
}

// Answers every file with one chosen verdict and remembers the path asked.
class FakeTrustProvider : public TrustProvider {
 public:
  explicit FakeTrustProvider(TrustVerdict verdict) : verdict_(verdict) {}

  // Records the path before answering, so a test can check that the file handed over carries the
  // path exactly as the caller wrote it.
  TrustVerdict Verify(const ImageFile& file) override {
    asked_path_ = file.path();
    return verdict_;
  }

  const std::string& asked_path() const { return asked_path_; }

 private:
  TrustVerdict verdict_;
  std::string asked_path_;
};

// Stands in the rows for the path of the file checked.
constexpr absl::string_view kPath = "$path";
// Non-ASCII, so that the path is seen to reach the provider and the event
// as the caller wrote it.
constexpr absl::string_view kFileName = "sp\xC3\xA4t-setup.exe";

// Each row's verdict lists two codes, and the event can depend on both: the NoSignature rows
// differ only in the second code.
struct MappingCase {
  const char* name;
  TrustVerdict verdict;
  Outcome outcome;
};

// Lets gtest print a failing row by its name.
void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

// Every row of the mapping, including codes this program's own verifier
// never produces. The message is always the text of the last error.
const MappingCase kMappingCases[] = {
    {"Verified", {0, 0}, Trusted()},
    {"SecuritySettings",
     {CRYPT_E_SECURITY_SETTINGS, CRYPT_E_SECURITY_SETTINGS},
     WithMessage(kUntrusted, kPath,
                 "The cryptographic operation failed due to a local security "
                 "option setting")},
    {"SecuritySettingsWithOtherLastError",
     {CRYPT_E_SECURITY_SETTINGS, ERROR_ACCESS_DENIED},
     WithMessage(kUntrusted, kPath, "Access is denied")},
    {"SubjectNotTrusted",
     {TRUST_E_SUBJECT_NOT_TRUSTED, TRUST_E_SUBJECT_NOT_TRUSTED},
     WithMessage(kUntrusted, kPath,
                 "The subject is not trusted for the specified action")},
    {"NoSignature",
     {TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
     Unsigned(kPath)},
    {"NoSignatureFormUnknown",
     {TRUST_E_NOSIGNATURE, TRUST_E_SUBJECT_FORM_UNKNOWN},
     Unsigned(kPath)},
    {"NoSignatureProviderUnknown",
     {TRUST_E_NOSIGNATURE, TRUST_E_PROVIDER_UNKNOWN},
     Unsigned(kPath)},
    {"NoSignatureMalformedBlob",
     {TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_BADTAG},
     WithMessage(kInvalid, kPath, "ASN1 bad tag value met")},
    {"NoSignatureReadFault",
     {TRUST_E_NOSIGNATURE, ERROR_READ_FAULT},
     WithMessage(kInvalid, kPath,
                 "The system cannot read from the specified device")},
    {"NoSignatureWithoutLastError",
     {TRUST_E_NOSIGNATURE, ERROR_SUCCESS},
     WithMessage(kInvalid, kPath, "The operation completed successfully")},
    {"ExplicitDistrust",
     {TRUST_E_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST},
     WithMessage(
         kUntrusted, kPath,
         "The certificate was explicitly marked as untrusted by the user")},
    // Every other failure is an invalid signature, whatever its reason.
    {"BadDigest",
     {TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
     WithMessage(kInvalid, kPath,
                 "The digital signature of the object did not verify")},
    {"UntrustedRoot",
     {CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDROOT},
     WithMessage(kInvalid, kPath,
                 "A certificate chain processed, but terminated in a root "
                 "certificate which is not trusted by the trust provider")},
    {"Expired",
     {CERT_E_EXPIRED, CERT_E_EXPIRED},
     WithMessage(kInvalid, kPath,
                 "A required certificate is not within its validity period "
                 "when verifying against the current system clock or the "
                 "timestamp in the signed file")},
    {"SubjectFormUnknownAsResult",
     {TRUST_E_SUBJECT_FORM_UNKNOWN, TRUST_E_NOSIGNATURE},
     WithMessage(kInvalid, kPath, "No signature was present in the subject")},
    {"MissingFile",
     {TRUST_E_FAIL, ERROR_FILE_NOT_FOUND},
     WithMessage(kInvalid, kPath, "The system cannot find the file specified")},
    {"CodeWithoutText",
     {0x80001234, 0x80001234},
     WithMessage(kInvalid, kPath, "Unknown error")},
};

class SignatureMappingTest : public testing::TestWithParam<MappingCase> {};

TEST_P(SignatureMappingTest, SubstituteProviderDrivesTheOutcome) {
  const MappingCase& c = GetParam();
  const file_testing::ScratchDir scratch;
  // The content "MZ" only has to exist so that ValidateSignature(path) can open the file; the fake
  // provider decides the verdict.
  const std::string path = scratch.WriteFile(kFileName, "MZ");
  Outcome expected = c.outcome;
  // The rows can only hold the "$path" placeholder, because the real scratch path is known only
  // now. OK rows carry no arguments, so there is nothing to replace in them.
  if (!expected.ok) expected.arguments["FILE_PATH"] = path;
  FakeTrustProvider provider(c.verdict);
  // The check below and the asked_path comparison both depend on the validator asking `provider`
  // while `override` is alive.
  ScopedTrustProviderOverride override(&provider);
  ExpectOutcome(ValidateSignature(path), expected);
  // Shows that the non-ASCII name in kFileName reaches the provider unchanged, byte for byte.
  EXPECT_EQ(provider.asked_path(), path);
}

INSTANTIATE_TEST_SUITE_P(Rows, SignatureMappingTest,
                         testing::ValuesIn(kMappingCases),
                         [](const testing::TestParamInfo<MappingCase>& info) {
                           // Each row's name becomes its test's name, for example the suffix
                           // "/NoSignature".
                           return std::string(info.param.name);
                         });

// Calls the mapping directly, with no file and no provider involved.
TEST(SignatureErrorToStatusTest, KeepsTheMessageAndPathAsGiven) {
  // Nothing is trimmed: a line end at the end of a text stays in it.
  ExpectOutcome(SignatureErrorToStatus(CERT_E_CHAINING, CERT_E_CHAINING,
                                       "a\\b.exe", "Line one\r\n"),
                WithMessage(kInvalid, "a\\b.exe", "Line one\r\n"));
  // The event is chosen by the codes given, not by the message.
  ExpectOutcome(SignatureErrorToStatus(TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE,
                                       "x.exe", "ignored"),
                Unsigned("x.exe"));
}

// Real files, verified by this program's own verifier against a trust store
// that holds only the test root. The fixtures come from
// scripts/make_signature_fixtures.
struct FileCase {
  // The fixture's file name, passed to ValidatorTestFile to find the file and to FixtureTestName
  // to name the test.
  const char* file;
  // The expected event and the text of its message; no event means OK.
  EventCode code;
  // Null for the OK and unsigned rows, whose outcomes carry no ERROR_MESSAGE.
  const char* message;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.file; }

// The default EventCode stands for "no event". This only works while no row expects that code as a
// real event.
constexpr EventCode kVerified = EventCode();

const FileCase kFileCases[] = {
    {"signed.exe", kVerified, nullptr},
    {"unsigned.exe", kUnsigned, nullptr},
    {"notes.txt", kInvalid,
     "The form specified for the subject is not one supported or known by "
     "the specified trust provider"},
    {"truncated_certificate_table.exe", kInvalid,
     "ASN1 unexpected end of data"},
    {"flipped_code_byte.exe", kInvalid,
     "The digital signature of the object did not verify"},
    {"untrusted_root.exe", kInvalid,
     "A certificate chain processed, but terminated in a root certificate "
     "which is not trusted by the trust provider"},
    {"expired.exe", kInvalid,
     "A required certificate is not within its validity period when "
     "verifying against the current system clock or the timestamp in the "
     "signed file"},
    // Signed in 2011 by a certificate that expired in 2012, with timestamps
    // from 2011: an RFC 3161 token and an Authenticode countersignature.
    {"expired_timestamped.exe", kVerified, nullptr},
    {"expired_legacy_timestamped.exe", kVerified, nullptr},
    // The same with the lifetime-signing usage: the signature expired with
    // the certificate, whatever its timestamp says.
    {"expired_lifetime_timestamped.exe", kInvalid,
     "A required certificate is not within its validity period when "
     "verifying against the current system clock or the timestamp in the "
     "signed file"},
    {"wrong_usage.exe", kInvalid,
     "The certificate is not valid for the requested usage"},
};

class SignatureFileTest : public testing::TestWithParam<FileCase> {
 protected:
  // Resets the trust store to the test root before every fixture row, whatever an earlier test
  // left behind.
  void SetUp() override { TrustOnly("test_root.pem"); }
};

TEST_P(SignatureFileTest, GivesTheOutcomeOfTheFile) {
  const FileCase& c = GetParam();
  const std::string path = ValidatorTestFile(c.file);
  Outcome expected = Trusted();
  // Unsigned rows get FILE_PATH only, other failing rows also get the row's message, and kVerified
  // rows stay Trusted().
  if (c.code == kUnsigned) {
    expected = Unsigned(path);
  } else if (c.code != kVerified) {
    expected = WithMessage(c.code, path, c.message);
  }
  ExpectOutcome(ValidateSignature(path), expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SignatureFileTest,
                         testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& info) {
                           return FixtureTestName(info.param.file);
                         });

// Trusting only the distrusted root turns the same signed.exe that verifies elsewhere into an
// untrusted-signature event.
TEST(SignatureFileTest, RootRejectedForCodeSigningIsUntrusted) {
  TrustOnly("test_root_distrusted.pem");
  const std::string path = ValidatorTestFile("signed.exe");
  ExpectOutcome(
      ValidateSignature(path),
      WithMessage(
          kUntrusted, path,
          "The certificate was explicitly marked as untrusted by the user"));
  // An ASSERT inside ExpectOutcome only returns from that helper, so this restore still runs when
  // the check above fails.
  TrustOnly("test_root.pem");
}

// The file verified is the one opened, whatever has come to be at its path
// since.
TEST(SignatureFileTest, VerifiesTheFileOpened) {
  // A plain TEST has no SetUp, so it sets the trust store itself.
  TrustOnly("test_root.pem");
  const file_testing::ScratchDir scratch;
  const std::string path = scratch.WriteFile(
      "setup.exe", validator_testing::ReadValidatorTestFile("signed.exe"));
  // Opens the file while it still holds the good signed.exe, before its path is reused.
  const absl::StatusOr<ImageFile> file = ImageFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.status();
  const std::string flipped = scratch.WriteFile(
      "flipped.exe",
      validator_testing::ReadValidatorTestFile("flipped_code_byte.exe"));
  // Replaces whatever is at `path` with the damaged copy; the ImageFile opened above still refers
  // to the original file.
  ASSERT_EQ(rename(flipped.c_str(), path.c_str()), 0);

  // The file opened earlier still verifies, while the check by path opens the damaged replacement
  // and gets a bad digest.
  ExpectOutcome(ValidateSignature(*file), Trusted());
  ExpectOutcome(
      ValidateSignature(path),
      WithMessage(kInvalid, path,
                  "The digital signature of the object did not verify"));
}

TEST(SignatureFileTest, FifoIsRefusedWithoutBlocking) {
  const file_testing::ScratchDir scratch;
  const std::string fifo = scratch.Path("pipe.exe");
  // Nothing ever writes to this pipe, so the test only finishes if the validator refuses the FIFO
  // instead of waiting on it for data.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ExpectOutcome(ValidateSignature(fifo),
                WithMessage(kInvalid, fifo,
                            "The form specified for the subject is not one "
                            "supported or known by the specified trust "
                            "provider"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
