// Unicode validity tests, repair of invalid UTF-8 and escaping of text for
// messages.
//
// Two kinds of validity: structural (well-formed UTF-8 as the Unicode
// Standard defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF) and interchange (structurally valid, and free of control
// characters other than tab, line feed, form feed and carriage return, of
// surrogates and of noncharacters).
//
// Texts are limited to 2^31-1 bytes.
#ifndef UTIL_UTF8_INTERNAL_UNILIB_H_
#define UTIL_UTF8_INTERNAL_UNILIB_H_

#include <cstdint>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"

namespace torv_kestrane_packaging {

// True below U+D800 and for U+E000..U+10FFFF.
bool IsValidCodepoint(uint32_t c);

// True when `text` is not empty and its first character is well formed and a
// valid code point. The characters after the first are not examined.
bool StartsWithValidCodepoint(absl::string_view text);

// The interchange rule for one code point.
bool IsInterchangeValidCodepoint(int32_t c);

// Structural validity of the whole text, and the length of the longest
// structurally valid prefix.
bool IsStructurallyValidUtf8(absl::string_view text);
int StructurallyValidPrefixLength(absl::string_view text);

// Structural repair: every byte at which well-formed decoding fails becomes
// `replace_char` (which must lie in 0x20..0x7E), so the result has the
// length of the text.
//
// CoerceToStructurallyValid returns `text` itself when it is valid, without
// touching `scratch`; otherwise a view of the repaired copy in `scratch`,
// valid while `scratch` is unchanged.
absl::string_view CoerceToStructurallyValid(absl::string_view text,
                                            std::string* scratch,
                                            char replace_char);
// Writes the repaired text to `dst`, which must be at least as long as
// `src`, and returns the length of `src`.
int CoerceToStructurallyValidInto(absl::string_view src, absl::Span<char> dst,
                                  char replace_char);
std::string CoerceToStructurallyValidCopy(absl::string_view text,
                                          char replace_char);

// Repair by the Unicode recommendation: each maximal ill-formed subpart
// becomes one U+FFFD.
std::string SubstituteMaximalSubparts(absl::string_view text);
void SubstituteMaximalSubpartsInPlace(std::string* text);

// Interchange validity of the whole text, and the length of the longest
// prefix that holds only interchange-valid characters (it ends at the lead
// byte of the first character that is excluded or ill-formed).
bool IsInterchangeValid(absl::string_view text);
int InterchangeValidPrefixLength(absl::string_view text);
// Interchange validity of the text of a cord, chunk by chunk.
bool IsInterchangeValidCord(const absl::Cord& cord);

// Interchange repair: as the structural repair above, every byte at which
// the interchange scan stops becomes `replace_char`, and scanning starts
// again at the next byte.
int CoerceToInterchangeValidInto(absl::string_view src, absl::Span<char> dst,
                                 char replace_char);
std::string CoerceToInterchangeValidCopy(absl::string_view text,
                                         char replace_char);

// Byte-set tests: Latin-1 allows 09, 0A, 0C, 0D, 20-7E and A0-FF; ASCII
// allows 09, 0A, 0C, 0D and 20-7E.
bool IsInterchangeValidLatin1(absl::string_view text);
bool IsInterchangeValidAscii(absl::string_view text);
int InterchangeValidAsciiPrefixLength(absl::string_view text);

// The length of the character that starts with the byte at `lead`, from its
// high nibble: 1 (also for a continuation byte), 2, 3 or 4.
int Utf8CharLength(const char* lead);

// The length of the longest prefix of `text` that ends on a character
// boundary: a final incomplete character, or stray continuation bytes after
// the last complete one, are cut off.
int32_t CharBoundaryPrefixLength(absl::string_view text);

// True when the NUL-terminated texts begin with the same character.
bool IsSameFirstChar(const char* a, const char* b);

// Drops a cut-off character at either end of `*text`.
void TrimToCharBoundaries(absl::string_view* text);

// `text` escaped in the style of a C string literal, as printable ASCII:
// \n, \r, \t, \", \' and \\; 0x20..0x7E as they are; every other code point
// as \uXXXX, or \UXXXXXXXX above U+FFFF. Invalid UTF-8 is logged as an error
// and escaped after repair with spaces.
std::string Utf8SafeCEscape(absl::string_view text);

}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_INTERNAL_UNILIB_H_
