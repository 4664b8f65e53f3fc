// String utilities: bounded and case-insensitive searches over C strings and
// views, identifier tests, a few string builders, and two functions for text
// shown to people: QuoteForMessage for untrusted text in messages and
// HumanDuration for durations.
//
// Character classes are ASCII only: letters, digits, whitespace (space, tab,
// line feed, vertical tab, form feed, carriage return), and case folding of
// A-Z onto a-z. Bytes from 0x80 up belong to no class and fold to themselves.
//
// C-string functions take NUL-terminated texts; the bounded ones ("N") also
// take a byte count and never look past it. Search results are pointers into
// the argument, or null when nothing is found.
#ifndef STRINGS_UTIL_H_
#define STRINGS_UTIL_H_

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "absl/base/attributes.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace torv_kestrane_packaging {

// ---- Text for people ----

// `text` as one line of printable ASCII in double quotes: made valid UTF-8
// (each byte of a bad sequence becomes '?'), then C-escaped, with every
// non-ASCII character as \uXXXX or \UXXXXXXXX. For any user-supplied text in
// a message.
std::string QuoteForMessage(absl::string_view text);

// `duration` truncated toward zero to whole hours when it is longer than 24
// hours, to whole minutes when longer than 10 minutes, else to whole seconds,
// in abseil's duration format ("26h", "1h5m", "9m59s", "0").
std::string HumanDuration(absl::Duration duration);
// The unit HumanDuration truncates `duration` to.
absl::Duration HumanDurationUnit(absl::Duration duration);

// ---- Identifiers: a letter or '_', then letters, digits and '_' ----

// When `*text` begins with an identifier, drops it from the front and returns
// true; otherwise leaves `*text` alone and returns false.
bool ConsumeIdentifier(absl::string_view* text);
// True when the whole of `text` is one identifier (false when empty).
bool IsIdentifier(absl::string_view text);
// Just past the identifier at the start of `text`, or null when there is
// none.
const char* SkipIdentifier(const char* text);

// ---- Searches over C strings ----

// The first `c` among the first `n` bytes, stopping at a NUL.
const char* FindCharN(const char* text, char c, size_t n);
// The first `needle` lying wholly within the first `n` bytes of `haystack`
// (stopping at a NUL); `haystack` itself for an empty needle.
const char* FindStringN(const char* haystack, const char* needle, size_t n);
// Just past `prefix` when the `length` bytes at `text` begin with it.
const char* SkipPrefixN(const char* text, size_t length, const char* prefix,
                        size_t prefix_length);
const char* SkipPrefixNIgnoringCase(const char* text, size_t length,
                                    const char* prefix, size_t prefix_length);
// Where `suffix` begins when the text ends with it.
const char* FindSuffixIgnoringCase(const char* text, const char* suffix);
const char* FindSuffixN(const char* text, size_t length, const char* suffix,
                        size_t suffix_length);
const char* FindSuffixNIgnoringCase(const char* text, size_t length,
                                    const char* suffix, size_t suffix_length);
// The `n`-th occurrence of `c` (counted from 1), or null when there are
// fewer; `text` itself when `text` is null or `n` is not positive.
const char* FindNthChar(const char* text, char c, int n);
// The `n`-th occurrence of `c` when `n` is positive and there are that many,
// else the last one; null when `text` is null or `c` does not occur.
const char* FindNthCharOrLast(const char* text, char c, int n);
// The first `needle` without regard to case; `haystack` for an empty needle.
const char* FindStringIgnoringCase(const char* haystack, const char* needle);
// As above, the whole match lying within the first `n` bytes.
const char* FindStringNIgnoringCase(const char* haystack, const char* needle,
                                    size_t n);
// Searches the `n` bytes at `text` for a `c` preceded by `prefix` and
// followed by `suffix` (either may be null or empty; both compared without
// regard to case) and returns where the prefix begins.
const char* FindWithAffixesIgnoringCase(const char* text, const char* prefix,
                                        char c, const char* suffix, size_t n);
// The first match of `needle` in `haystack` when every byte that is not a
// letter or digit is skipped on both sides and case is ignored; points at
// the match's first letter or digit. `haystack` when the needle has no letter
// or digit.
const char* FindAlnumIgnoringCase(const char* haystack, const char* needle);
// Where `name` stands as a whole item in the `delimiter`-separated `list`;
// `list` for an empty name; null for a null list or name.
const char* FindInDelimitedList(const char* list, const char* name,
                                char delimiter);

// ---- Tests over views ----

bool IsAscii(absl::string_view text);           // every byte below 0x80
bool IsPrintableAscii(absl::string_view text);  // every byte in 0x20..0x7E
bool ContainsWhitespace(absl::string_view text);
bool IsAllWhitespace(absl::string_view text);   // true when empty

// The number of occurrences of `substring`, overlapping ones included.
// `substring` must not be empty.
int CountOccurrences(absl::string_view text, absl::string_view substring);

// The index of the `n`-th occurrence of `c`, counted from the start or from
// the end; npos when `n` is not positive or there are fewer.
size_t FindNthCharIndex(absl::string_view text, char c, int n);
size_t FindNthCharIndexFromEnd(absl::string_view text, char c, int n);

// The first line break: "\r\n" as one break, else "\n" or "\r"; an empty
// view at the end of `text` when there is none.
absl::string_view FindLineBreak(absl::string_view text);

// The first whitespace-separated token, or an empty view.
absl::string_view FirstToken(absl::string_view text);

// ---- Tokens ----

// Splits the writable C string at `*cursor` at the first byte of
// `delimiters`: overwrites that byte with NUL, moves `*cursor` past it (or
// to null at the end of the string) and returns the token. Null when
// `*cursor` is null. Consecutive delimiters give empty tokens.
char* SplitAtDelimiters(char** cursor, const char* delimiters);

// The start of the next whitespace-separated token of `text`, with `*end_ptr`
// set just past it; null when `text` is null or only whitespace remains.
// `end_ptr` must not be null.
const char* NextToken(const char* text, const char** end_ptr);

// ---- Builders ----

// A copy of `text` in a new array; null for null.
std::unique_ptr<char[]> DuplicateString(const char* text);
// `n` + 1 bytes: the first `n` bytes of `text`, NUL-padded after a NUL of
// `text`, and a NUL at index `n`; null for null.
std::unique_ptr<char[]> DuplicateStringN(const char* text, size_t n);

// Inserts `separator` after every `n` bytes of `*s`, never at its end.
void InsertEvery(std::string* s, int n, absl::string_view separator);

// The bytes of `text` followed by one NUL byte.
std::string CopyWithNul(absl::string_view text);

// Sets `*out` to a string that sorts at or after `a` and, where it can, is
// shorter than `a` and sorts before `b`.
void ShortestSeparator(absl::string_view a, absl::string_view b,
                       std::string* out);

// printf into `buffer`; the characters written when the whole output fit
// (fewer than `size`), else 0.
int SafeFormat(char* buffer, size_t size, const char* format, ...)
    ABSL_PRINTF_ATTRIBUTE(3, 4);

// Clears `*out` and reads into it up to `delimiter` (not stored), the end of
// `stream` or an error; true only when the delimiter was read.
bool ReadUntil(FILE* stream, std::string* out, char delimiter);

}  // namespace torv_kestrane_packaging

#endif  // STRINGS_UTIL_H_
