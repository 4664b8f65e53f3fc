// Case and width mappings of UTF-8 text, character by character: case
// folding, lower, upper and title case, and conversions between fullwidth,
// halfwidth and ASCII forms of East Asian text. Each runs a replace machine
// (utf8statetable.h) made from Unicode 15.0; case folding and the lower-case
// mappings pass ASCII runs through a fast path of their own.
//
// Every mapping comes in two forms:
//   - a buffer form, which writes into the caller's output and reports the
//     input bytes consumed and the output bytes written. The output must be
//     at least as long as the input, even for mappings that shorten text:
//     with less, nothing is mapped. When a character's replacement does not
//     fit, the mapping stops at the start of that character (consumed <
//     input length), with the mapped prefix in the output, so the caller
//     can continue with more room;
//   - a string form, which returns the whole mapped text.
//
// Invalid UTF-8 is logged as an error ("Invalid UTF-8: " and the text in
// hexadecimal escapes), repaired with spaces, one per offending byte, and
// then mapped. Edit lists, where taken, receive the offset changes between
// input and output; a replacement of the same length counts as unchanged.
// Lengths are signed 32-bit: texts are limited to 2^31-1 bytes, and a
// negative length or capacity counts as 0.
#ifndef UTIL_UTF8_INTERNAL_CASE_WIDTH_H_
#define UTIL_UTF8_INTERNAL_CASE_WIDTH_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "util/utf8/internal/utf8statetable.h"

namespace torv_kestrane_packaging {

// Full case folding (Unicode case folding, statuses C and F): 'Straße'
// becomes 'strasse'.
void FoldCase(const char* src, int32_t src_length, char* dst,
              int32_t dst_capacity, int32_t* bytes_consumed,
              int32_t* bytes_written);
std::string FoldCase(absl::string_view text);

// Simple lower case: each character to its single-character lower case.
void ToLower(const char* src, int32_t src_length, char* dst,
             int32_t dst_capacity, int32_t* bytes_consumed,
             int32_t* bytes_written, Utf8Edits* edits = nullptr);
std::string ToLower(absl::string_view text);

// Simple lower case of the narrow form: fullwidth ASCII (U+FF01..U+FF5E)
// becomes ASCII and is lower-cased. With `widen_halfwidth_katakana`,
// halfwidth katakana (U+FF61..U+FF9F) also become fullwidth, and a
// halfwidth voiced or semi-voiced sound mark that follows one that has such
// a form joins it: U+FF76 U+FF9E becomes U+30AC.
void ToLowerNarrow(const char* src, int32_t src_length,
                   bool widen_halfwidth_katakana, char* dst,
                   int32_t dst_capacity, int32_t* bytes_consumed,
                   int32_t* bytes_written, Utf8Edits* edits = nullptr);
std::string ToLowerNarrow(const char* src, int32_t src_length,
                          bool widen_halfwidth_katakana,
                          Utf8Edits* edits = nullptr);

// Simple upper case: 'straße' becomes 'STRAßE'.
void ToUpper(const char* src, int32_t src_length, char* dst,
             int32_t dst_capacity, int32_t* bytes_consumed,
             int32_t* bytes_written);
std::string ToUpper(absl::string_view text);

// Simple title case of each character on its own (there is no notion of
// words): 'hello' becomes 'HELLO', U+01C4 and U+01C6 become U+01C5.
std::string ToTitle(absl::string_view text);

// Fullwidth and other wide forms to their narrow forms: U+FF01..U+FF5E to
// ASCII, U+3000 to a space, U+FF5F and U+FF60 to U+2985 and U+2986, and
// U+FFE0..U+FFE6 to the narrow currency and other signs. For text that is
// not plain, the fullwidth quotation mark, ampersand, apostrophe, less-than
// and greater-than signs become "&quot;", "&amp;", "&apos;", "&lt;" and
// "&gt;".
void FullwidthToNarrow(absl::string_view text, absl::Span<char> output,
                       bool is_plain_text, int32_t* bytes_consumed,
                       int32_t* bytes_written);
std::string FullwidthToNarrow(absl::string_view text, bool is_plain_text);

// Fullwidth digits and Latin letters to ASCII; nothing else changes.
void FullwidthAlnumToAscii(absl::string_view text, absl::Span<char> output,
                           int32_t* bytes_consumed, int32_t* bytes_written);
std::string FullwidthAlnumToAscii(absl::string_view text);

// Katakana and CJK punctuation that have halfwidth forms to those forms; a
// voiced or semi-voiced katakana becomes its base form followed by the
// halfwidth sound mark. Characters without a halfwidth form stay.
void KatakanaToHalfwidth(absl::string_view text, absl::Span<char> output,
                         int32_t* bytes_consumed, int32_t* bytes_written);
std::string KatakanaToHalfwidth(absl::string_view text);

// The building blocks of the mappings above.

// Copies the run of ASCII bytes at the start of `text` to `output`,
// upper-case letters lower-cased, four bytes at a time where the output is
// aligned. Consumed and written are the run's length; `chars_changed`
// counts the letters changed. Returns kExitOutputFull, doing nothing, when
// `output` is shorter than `text`; else kExitDoAgain when more than three
// bytes follow the run, kExitDone otherwise.
int LowerAsciiRun(absl::string_view text, absl::Span<char> output,
                  int32_t* bytes_consumed, int32_t* bytes_written,
                  int32_t* chars_changed);

// Copies the prefix of `text` that the scan machine passes, then maps the
// rest with the replace machine (without edit list). Does nothing when
// `output` is shorter than `text`. The prefix is not copied when `output`
// starts where `text` does.
void ScanThenReplace(const Utf8StateMachine* scan,
                     const Utf8StateMachine* replace, absl::string_view text,
                     absl::Span<char> output, bool is_plain_text,
                     int32_t* bytes_consumed, int32_t* bytes_written);

}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_INTERNAL_CASE_WIDTH_H_
