// Conversion of UTF-8 text (such as a path) to UTF-16.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_UTF8_TO_WIDE_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_UTF8_TO_WIDE_H_

#include <string>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// Converts UTF-8 to UTF-16. Never fails: each maximal ill-formed part of the
// input (a stray or missing continuation byte, an overlong form, an encoded
// surrogate, a value above U+10FFFF) becomes one U+FFFD. Empty for empty
// input; a NUL byte becomes U+0000.
std::u16string UTF8ToWide(absl::string_view text);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_UTF8_TO_WIDE_H_
