// HTML text functions: escaping text for HTML, decoding character
// references, and small string-view utilities.
//
// Escaping replaces the five characters that HTML gives meaning to:
//   "  &quot;     &  &amp;     '  &#39;     <  &lt;     >  &gt;
// By default every ASCII white-space byte (space, tab, line feed, vertical
// tab, form feed, carriage return) is also written as a space; the
// KeepWhitespace forms keep it, and the BackslashQuotes forms put a
// backslash before the references of both quote characters.
//
// Two decoders:
//  - HtmlUnescapeToBuffer and HtmlUnescape decode numeric references and a
//    fixed table of 347 entity names (HTML 4.01 and some Latin letters and
//    punctuation); a name outside Latin-1 needs its ';'. They never write
//    more bytes than they read, so they also work in place.
//  - UnescapeHtmlText and UnescapeHtmlAttribute decode every named
//    reference of the HTML standard (char_name_trie.h), the legacy
//    names without ';' included, with the standard's rule for attribute
//    values: a legacy name followed by a letter, a digit or '=' stays as it
//    is.
// Both copy anything that is not a complete, known reference literally. Where
// the two disagree (&lang; is U+2329 in the table and U+27E8 in the
// standard), that is intended.
#ifndef HTML_HTML_ESCAPE_H_
#define HTML_HTML_ESCAPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "html/html_entity_table.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {

// ---- Escaping ----

std::string HtmlEscape(absl::string_view text);
void HtmlEscape(const char* src, int32_t len, std::string* out);
std::string HtmlEscapeKeepWhitespace(absl::string_view text);
std::string HtmlEscapeKeepWhitespace(const char* src, int32_t len);
std::string HtmlEscapeBackslashQuotes(absl::string_view text);
std::string HtmlEscapeBackslashQuotes(const char* src, int32_t len);

// Append the escaped text to `*out`.
void HtmlEscapeAppend(absl::string_view text, std::string* out);
void HtmlEscapeAppendKeepWhitespace(absl::string_view text, std::string* out);

// Escape into `buf` of `size` bytes and NUL-terminate (unless `size` is 0);
// return the bytes written before the NUL. Input stops being taken as soon
// as no more than 6 bytes are free (7 with backslash quotes), even for plain
// characters, so an escape is never cut.
int32_t HtmlEscapeToBuffer(const char* src, int32_t len, char* buf,
                           int32_t size);
int32_t HtmlEscapeToBufferKeepWhitespace(const char* src, int32_t len,
                                         char* buf, int32_t size);
int32_t HtmlEscapeToBufferBackslashQuotes(const char* src, int32_t len,
                                          char* buf, int32_t size);
int32_t HtmlEscapeInto(const char* src, int32_t len, char* buf, int32_t size,
                       bool whitespace_to_space, bool backslash_quotes);

// 6 * len + 1, capped at the largest int32_t: room for any escape of `len`
// bytes (add `len` more for backslash quotes).
int32_t HtmlEscapedSizeBound(int32_t len);

// The NUL-terminated `src` escaped into a new NUL-terminated array of
// `*array_size` bytes (the size bound, not the text's length).
std::unique_ptr<char[]> HtmlEscapeToNewArray(const char* src,
                                             size_t* array_size);
std::unique_ptr<char[]> HtmlEscapeToNewArray(const char* src,
                                             bool whitespace_to_space,
                                             bool backslash_quotes,
                                             size_t* array_size);
std::unique_ptr<char[]> HtmlEscapeToNewArrayKeepWhitespace(const char* src,
                                                           size_t* array_size);

// ---- Decoding with the entity table ----

// Decodes `srcn` bytes at `src` into `dst` of `dstn` bytes; with
// `null_terminate` one byte is kept for a NUL, which is always stored.
// Returns the bytes written before the NUL. The output is always a prefix of
// the whole decode: a reference is written whole or not at all, and a
// literal run is cut only after a complete UTF-8 character, after which
// decoding stops. `dst` may equal `src`. Negative lengths are programming
// errors.
int32_t HtmlUnescapeToBuffer(const char* src, int32_t srcn, char* dst,
                             int32_t dstn, bool null_terminate);
std::string HtmlUnescape(absl::string_view text);
void HtmlUnescape(const char* src, int32_t len, std::string* out);

// Decodes the reference at `src` (which starts with '&') into `dst`:
// `*consumed` and `*written` tell how much. A lone or unknown '&' is copied
// as itself; a reference that does not fit gives 0 and 0.
void DecodeCharRefToBuffer(const char* src, int32_t srcn, int32_t* consumed,
                           char* dst, int32_t dstn, int32_t* written);

// The code point of the reference at `p` (which starts with '&'), with its
// length, ';' included, in `*consumed`; -1 when there is none (then
// `*consumed` is 1, or 0 when `p` does not start with '&').
Rune ParseCharRef(const char* p, int32_t n, int32_t* consumed);

// The code point of the digits from `p` up to `end`, through
// MapNumericCharRef; `*digits_end` is set past the digits. -1 when there is
// no digit other than leading zeros; U+FFFD for more than 8 significant
// digits (or 8 hexadecimal ones from 8 on).
Rune ParseHexCharRef(const char* p, const char* end, const char** digits_end);
Rune ParseDecimalCharRef(const char* p, const char* end,
                         const char** digits_end);

// The table entry or code point of the `len`-byte name (case-sensitive);
// null or -1 when the table has none.
const HtmlEntity* FindHtmlEntity(const char* name, int32_t len);
Rune LookupHtmlEntity(const char* name, int32_t len);

// The character a numeric reference stands for: controls become a space,
// 0x80-0x9F the Windows-1252 characters of those bytes, surrogates,
// noncharacters and values above U+10FFFF U+FFFD.
Rune MapNumericCharRef(uint32_t value);

// ---- Decoding with the character-name trie ----

// `*input` starts with '&'. When a reference follows, decodes it onto
// `*output`, moves `*input` past it and returns true; otherwise moves
// `*input` just past the '&' and returns false (an empty input stays empty).
bool ConsumeCharRef(bool in_attribute, absl::string_view* input,
                    std::string* output);

// Every reference decoded, by the rules for text and for attribute values.
std::string UnescapeHtmlText(absl::string_view text);
std::string UnescapeHtmlAttribute(absl::string_view text);

// Moves one character or one reference (text rules) from `*input` to
// `*output`; true when it was a decoded reference. An '&' that starts none is
// moved as itself.
bool ConsumeCharOrCharRef(absl::string_view* input, std::string* output);

// ---- String views (ASCII white space: space, \t, \n, \v, \f, \r) ----

// Shrink `*text` in place and return the number of bytes removed.
size_t StripLeadingWhitespace(absl::string_view* text);
size_t StripTrailingWhitespace(absl::string_view* text);
size_t StripWhitespace(absl::string_view* text);
// Removes everything up to and including the first `c`, or everything.
size_t ConsumeThroughChar(absl::string_view* text, char c);

// Removes the leading decimal digits and stores their value; false, with
// nothing removed or stored, when there is none or the value overflows.
bool ConsumeLeadingDigits(absl::string_view* text, uint64_t* value);

// The offset of the first ASCII case-insensitive occurrence of `needle` at
// or after `start`, or -1 (also when `start` lies beyond the text).
int64_t FindIgnoreCase(absl::string_view text, absl::string_view needle,
                       size_t start);

}  // namespace torv_kestrane_packaging

#endif  // HTML_HTML_ESCAPE_H_
