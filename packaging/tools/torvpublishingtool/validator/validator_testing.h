// Test helpers around the validator's fixtures in testdata/, which
// scripts/make_signature_fixtures makes: their paths and bytes, a trust
// store that holds only one of their roots, and the little-endian fields
// that a test edits in a copy of an image.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_VALIDATOR_TESTING_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_VALIDATOR_TESTING_H_

#include <ctype.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace validator_testing {

inline const std::string kValidatorTestData =
    TORV_SOURCE_DIR "/packaging/tools/torvpublishingtool/validator/testdata";

inline std::string ValidatorTestFile(absl::string_view name) {
  return absl::StrCat(kValidatorTestData, "/", name);
}

// The bytes of the fixture `name`; fails the test when it cannot be read.
inline std::string ReadValidatorTestFile(absl::string_view name) {
  const absl::StatusOr<std::string> contents =
      file_util::GetContents(ValidatorTestFile(name));
  EXPECT_TRUE(contents.ok()) << contents.status();
  return contents.value_or("");
}

// Makes the signature check trust only the root certificate in the fixture
// `root`.
inline void TrustOnly(absl::string_view root) {
  setenv("SSL_CERT_FILE", ValidatorTestFile(root).c_str(), 1);
  // A folder without hashed certificate names: no further roots.
  setenv("SSL_CERT_DIR", kValidatorTestData.c_str(), 1);
}

// A test name for the fixture `name`: every character but letters and digits
// becomes "_".
inline std::string FixtureTestName(absl::string_view name) {
  std::string test_name(name);
  for (char& c : test_name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return test_name;
}

inline uint32_t Uint32At(absl::string_view bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 4; i > 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[offset + i - 1]);
  }
  return value;
}

inline void PutUint16At(std::string& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

inline void PutUint32At(std::string& bytes, size_t offset, uint32_t value) {
  PutUint16At(bytes, offset, static_cast<uint16_t>(value));
  PutUint16At(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace validator_testing
}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_VALIDATOR_TESTING_H_
