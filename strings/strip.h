// In-place byte-string edits: stripping brackets, tags, newlines and runs of
// given bytes, removing, collapsing and replacing characters. Everything
// works on bytes; nothing here knows about UTF-8.
//
// A character set given as a view may hold any byte, NUL included; a set
// given as a NUL-terminated text cannot hold NUL.
#ifndef STRINGS_STRIP_H_
#define STRINGS_STRIP_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// Removes a final "\r\n" (when `*s` is longer than one byte) or else a final
// "\n". Returns whether something was removed.
bool StripTrailingNewline(std::string* s);

// Removes every span from a `left` byte to the next `right` byte after it,
// both included. A `left` byte without a `right` after it, and everything
// from it on, stays.
void StripBrackets(char left, char right, std::string* s);
// StripBrackets with '{' and '}'.
void StripCurlyBraces(std::string* s);

// Removes every span from '<' to the next '>' inclusive; an unclosed '<'
// takes the rest of the string with it. A '>' outside a tag stays.
void StripHtmlTags(std::string* s);
std::string StripHtmlTagsCopy(absl::string_view s);

// Remove the longest prefix (suffix) made of bytes of `remove`; return its
// length.
size_t StripLeadingChars(std::string* s, absl::string_view remove);
size_t StripLeadingChars(absl::string_view* s, absl::string_view remove);
size_t StripTrailingChars(std::string* s, absl::string_view remove);
size_t StripTrailingChars(absl::string_view* s, absl::string_view remove);

// Removes every `remove` byte from the NUL-terminated `str`, terminates it
// anew and returns its new length.
size_t RemoveChar(char* str, char remove);
// Removes every `remove` byte from the `len` bytes at `buf` and returns the
// new length; writes no terminator.
size_t RemoveChar(char* buf, size_t len, char remove);

// Removes every byte of the NUL-terminated set `remove` from the
// NUL-terminated `str`, terminates it anew and returns its new length.
size_t RemoveChars(char* str, const char* remove);
// Removes every byte of `remove` from `*s` and returns its new length.
size_t RemoveChars(std::string* s, absl::string_view remove);

// From `start` on (a negative start counts as 0), replaces each run of `c`
// by a single `c`. Returns the number of bytes removed.
size_t CollapseRepeatedChar(std::string* s, char c, int64_t start);

// Replaces each run of bytes of `set` between other bytes by the set's first
// byte; a run at either end of the string is removed entirely.
void CollapseCharRuns(std::string* s, absl::string_view set);

// Removes every NUL byte.
void RemoveNulChars(std::string* s);

// Replaces every byte of `set` by `replacement`.
void ReplaceChars(char* buf, size_t len, absl::string_view set,
                  char replacement);
void ReplaceChars(std::string* s, absl::string_view set, char replacement);

}  // namespace torv_kestrane_packaging

#endif  // STRINGS_STRIP_H_
