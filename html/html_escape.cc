/*
 * Escapes text for HTML and decodes HTML character references, with a few string-view helpers.
 * Escaping runs through EscapeInto. The string forms first size a buffer with EscapedSizeBound,
 * and the int32 buffer forms clamp negative sizes to zero. There are two decoders.
 * UnescapeToBuffer works in place, never writes more than it reads, and goes through DecodeCharRef
 * and ParseCharRef to the sorted 347-entry table. Unescape and ConsumeCharRef walk the
 * CharNameTrie for the longest standard name and apply the attribute rule in ApplyLegacyCharRef.
 * Both decoders share ParseDigits and MapNumericCharRef for numeric references.
 */
#include "html/html_escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "html/char_name_trie.h"
#include "html/html_entity_table.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

bool IsHtmlWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// ---- Escaping, in size_t so that long strings are never cut ----

size_t EscapeInto(const char* src, size_t len, char* buf, size_t size,
                  bool whitespace_to_space, bool backslash_quotes) {
  // With no room there is not even a byte for the NUL, so nothing is written.
  if (size == 0) return 0;
  // The longest escape, so that one always fits with the NUL after it.
  const size_t reserve = backslash_quotes ? 7 : 6;
  size_t written = 0;
  auto put = [&](absl::string_view text) {
    std::memcpy(buf + written, text.data(), text.size());
    written += text.size();
  };
  // Input is taken only while more than `reserve` bytes are free, so a whole escape plus the NUL
  // always fits. Example: size 10, reserve 6, input "abcdef". Input is taken while written is
  // under 4, so "abcd" is written, the NUL goes at index 4, and the call returns 4.
  for (size_t i = 0; i < len && size - written > reserve; ++i) {
    const char c = src[i];
    switch (c) {
      case '"':
        put(backslash_quotes ? "\\&quot;" : "&quot;");
        break;
      case '&':
        put("&amp;");
        break;
      case '\'':
        put(backslash_quotes ? "\\&#39;" : "&#39;");
        break;
      case '<':
        put("&lt;");
        break;
      case '>':
        put("&gt;");
        break;
      default:
        buf[written++] = whitespace_to_space && IsHtmlWhitespace(c) ? ' ' : c;
    }
  }
  // `written` is at most size - 1 here, because the loop left a byte free. The min keeps the NUL
  // inside the buffer in any case.
  const size_t end = std::min(written, size - 1);
  buf[end] = '\0';
  return end;
}

size_t EscapedSizeBound(size_t len, bool backslash_quotes) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  const size_t per_byte = backslash_quotes ? 7 : 6;
  // Guards the multiplication below against wrapping size_t. For example, with 7 per byte the
  // largest accepted len is (max - 1) / 7.
  CHECK_LE(len, (kMax - 1) / per_byte) << "text too long to escape";
  return per_byte * len + 1;
}

void EscapeAppend(absl::string_view text, bool whitespace_to_space,
                  bool backslash_quotes, std::string* out) {
  // A text taken from `*out` itself would move when `*out` grows.
  if (std::less_equal<const char*>()(out->data(), text.data()) &&
      std::less<const char*>()(text.data(), out->data() + out->size())) {
    const std::string copy(text);
    EscapeAppend(copy, whitespace_to_space, backslash_quotes, out);
    return;
  }
  const size_t old_size = out->size();
  const size_t bound = EscapedSizeBound(text.size(), backslash_quotes);
  // Grows to the worst case first, then shrinks to what EscapeInto reports. The bound includes a
  // byte for the NUL, which the final resize drops.
  out->resize(old_size + bound);
  const size_t n = EscapeInto(text.data(), text.size(), out->data() + old_size,
                              bound, whitespace_to_space, backslash_quotes);
  out->resize(old_size + n);
}

std::string Escape(absl::string_view text, bool whitespace_to_space,
                   bool backslash_quotes) {
  std::string out;
  EscapeAppend(text, whitespace_to_space, backslash_quotes, &out);
  return out;
}

absl::string_view View(const char* src, int32_t len) {
  // Zero or a negative length gives an empty view, so `src` is not read.
  return len > 0 ? absl::string_view(src, len) : absl::string_view();
}

size_t NonNegative(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// ---- Decoding ----

int32_t ClampToInt32(size_t n) {
  // Caps the size_t length so it can be passed to ParseCharRef, which takes an int32_t.
  return n > static_cast<size_t>(kInt32Max) ? kInt32Max
                                            : static_cast<int32_t>(n);
}

// Decodes a reference into `dst` (the size_t form of DecodeCharRefToBuffer).
void DecodeCharRef(const char* src, size_t srcn, size_t* consumed, char* dst,
                   size_t dstn, size_t* written) {
  *consumed = 0;
  *written = 0;
  if (srcn == 0 || dstn == 0) return;
  int32_t parsed = 0;
  const Rune rune = ParseCharRef(src, ClampToInt32(srcn), &parsed);
  // ParseCharRef reports 1 for a lone or unknown '&'. Only a count above 1 means a reference was
  // parsed. A reference whose UTF-8 form does not fit in `dstn` gives 0 and 0, so the caller
  // stops.
  if (parsed > 1) {
    char encoded[kUtfMax];
    const int length = runetochar(encoded, &rune);
    if (static_cast<size_t>(length) > dstn) return;
    std::memcpy(dst, encoded, length);
    *consumed = parsed;
    *written = length;
    return;
  }
  // A lone or unknown '&' is copied as a single literal byte. Decoding then resumes at the next
  // byte.
  dst[0] = src[0];
  *consumed = 1;
  *written = 1;
}

// HtmlUnescapeToBuffer in size_t.
size_t UnescapeToBuffer(const char* src, size_t srcn, char* dst, size_t dstn,
                        bool null_terminate) {
  if (dstn == 0) return 0;
  const char* readpos = src;
  const char* const srcend = src + srcn;
  char* writepos = dst;
  // With `null_terminate`, the last byte is held back, so `*writepos` below is always inside the
  // buffer.
  char* const dstend = dst + dstn - (null_terminate ? 1 : 0);

  // In place with nothing to decode: the text stays where it is, cut to the
  // room at a character boundary.
  const bool has_amp = srcn > 0 && std::memchr(src, '&', srcn) != nullptr;
  // With dstn 1 there is no room for any decoded byte, so this path just stores the NUL, even when
  // the text has an '&'.
  if (src == dst && null_terminate && (!has_amp || dstn == 1)) {
    const size_t room = dstn - 1;
    const size_t kept =
        srcn <= room ? srcn
                     : CharBoundaryPrefixLength(absl::string_view(
                           src, std::min(room, size_t{0x7FFFFFFF})));
    dst[kept] = '\0';
    return kept;
  }

  while (writepos < dstend && readpos < srcend) {
    // Copies the literal run up to the next '&' in one move. Because output never gets ahead of
    // input, memmove handles src == dst and overlapping buffers.
    const char* amp = static_cast<const char*>(
        std::memchr(readpos, '&', srcend - readpos));
    const char* run_end = amp != nullptr ? amp : srcend;
    const size_t run = run_end - readpos;
    if (run > 0) {
      const size_t room = dstend - writepos;
      size_t n = run;
      if (run > room) {
        // A run that does not fit is cut after the last complete UTF-8 character that fits in the
        // room.
        n = CharBoundaryPrefixLength(
            absl::string_view(readpos, std::min(room, size_t{0x7FFFFFFF})));
      }
      if (writepos != readpos) std::memmove(writepos, readpos, n);
      writepos += n;
      readpos += n;
      // A cut run ends the output, so that it stays a prefix of the whole
      // decode.
      if (n < run || writepos == dstend) break;
    }
    if (readpos == srcend) break;
    size_t consumed = 0;
    size_t written = 0;
    // Example: "a&amp;b" with dstn 4 and a NUL. "a" is copied. "&amp" with its ';' consumes 5
    // bytes and writes "&". Then "b" fills the third byte and the loop stops, so the result is
    // "a&b" with length 3.
    DecodeCharRef(readpos, srcend - readpos, &consumed, writepos,
                  dstend - writepos, &written);
    // Zero written means the reference does not fit. Stopping here keeps the output a prefix of
    // the full decode.
    if (written == 0) break;
    readpos += consumed;
    writepos += written;
  }
  if (null_terminate) *writepos = '\0';
  return writepos - dst;
}

bool IsHexDigit(char c) { return absl::ascii_isxdigit(c); }
bool IsDecimalDigit(char c) { return absl::ascii_isdigit(c); }

int HexValue(char c) {
  if (c <= '9') return c - '0';
  // Also serves decimal digits, since any byte up to '9' takes the first branch.
  return absl::ascii_tolower(c) - 'a' + 10;
}

Rune ParseDigits(const char* p, const char* end, const char** digits_end,
                 bool hex) {
  auto is_digit = hex ? IsHexDigit : IsDecimalDigit;
  while (p < end && *p == '0') ++p;
  *digits_end = p;
  if (p == end || !is_digit(*p)) return -1;
  const char* start = p;
  while (p < end && is_digit(*p)) ++p;
  *digits_end = p;
  const ptrdiff_t digits = p - start;
  // The limit keeps `value` inside uint32_t: 8 decimal digits stay under 10^8, and 8 hex digits
  // starting below 8 stay under 0x80000000. `*digits_end` is already past the whole run, so an
  // oversized number is consumed and becomes U+FFFD.
  if (digits > 8 || (hex && digits == 8 && HexValue(*start) >= 8)) {
    return kRuneError;
  }
  uint32_t value = 0;
  for (const char* d = start; d < p; ++d) {
    value = value * (hex ? 16 : 10) + HexValue(*d);
  }
  return MapNumericCharRef(value);
}

// Windows-1252 characters of the bytes 0x80 to 0x9F; 0 where it defines none.
constexpr uint16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Accepts the longest legacy match found by ConsumeCharRef, unless the
// attribute rule keeps it literal.
bool ApplyLegacyCharRef(bool in_attribute, size_t match_end,
                        absl::string_view text, absl::string_view* input,
                        std::string* output) {
  // The attribute rule applies only when a byte follows the match. A match that ends the input is
  // always accepted.
  if (in_attribute && match_end < input->size()) {
    const char next = (*input)[match_end];
    // Returning false leaves `*input` just past the '&' (ConsumeCharRef removed it), so the name
    // is later copied as plain text. Example: "&ampx" in an attribute stays "&ampx", while in text
    // it becomes "&x".
    if (absl::ascii_isalnum(next) || next == '=') return false;
  }
  input->remove_prefix(match_end);
  output->append(text.data(), text.size());
  return true;
}

void AppendRune(Rune rune, std::string* output) {
  char encoded[kUtfMax];
  output->append(encoded, runetochar(encoded, &rune));
}

std::string Unescape(absl::string_view text, bool in_attribute) {
  std::string out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    if (amp == absl::string_view::npos) {
      out.append(text.data(), text.size());
      break;
    }
    out.append(text.data(), amp);
    text.remove_prefix(amp);
    // On failure the '&' has already been removed from `text`, so it is written back here and the
    // scan resumes at the next byte.
    if (!ConsumeCharRef(in_attribute, &text, &out)) out.push_back('&');
  }
  return out;
}

}  // namespace

// ---- Escaping ----

std::string HtmlEscape(absl::string_view text) {
  return Escape(text, /*whitespace_to_space=*/true, /*backslash_quotes=*/false);
}

void HtmlEscape(const char* src, int32_t len, std::string* out) {
  *out = HtmlEscape(View(src, len));
}

std::string HtmlEscapeKeepWhitespace(absl::string_view text) {
  return Escape(text, /*whitespace_to_space=*/false,
                /*backslash_quotes=*/false);
}

std::string HtmlEscapeKeepWhitespace(const char* src, int32_t len) {
  return HtmlEscapeKeepWhitespace(View(src, len));
}

std::string HtmlEscapeBackslashQuotes(absl::string_view text) {
  return Escape(text, /*whitespace_to_space=*/false, /*backslash_quotes=*/true);
}

std::string HtmlEscapeBackslashQuotes(const char* src, int32_t len) {
  return HtmlEscapeBackslashQuotes(View(src, len));
}

void HtmlEscapeAppend(absl::string_view text, std::string* out) {
  EscapeAppend(text, /*whitespace_to_space=*/true, /*backslash_quotes=*/false,
               out);
}

void HtmlEscapeAppendKeepWhitespace(absl::string_view text, std::string* out) {
  EscapeAppend(text, /*whitespace_to_space=*/false, /*backslash_quotes=*/false,
               out);
}

int32_t HtmlEscapeInto(const char* src, int32_t len, char* buf, int32_t size,
                       bool whitespace_to_space, bool backslash_quotes) {
  return static_cast<int32_t>(EscapeInto(src, NonNegative(len), buf,
                                         NonNegative(size),
                                         whitespace_to_space,
                                         backslash_quotes));
}

int32_t HtmlEscapeToBuffer(const char* src, int32_t len, char* buf,
                           int32_t size) {
  return HtmlEscapeInto(src, len, buf, size, true, false);
}

int32_t HtmlEscapeToBufferKeepWhitespace(const char* src, int32_t len,
                                         char* buf, int32_t size) {
  return HtmlEscapeInto(src, len, buf, size, false, false);
}

int32_t HtmlEscapeToBufferBackslashQuotes(const char* src, int32_t len,
                                          char* buf, int32_t size) {
  return HtmlEscapeInto(src, len, buf, size, false, true);
}

int32_t HtmlEscapedSizeBound(int32_t len) {
  // Computed in 64 bits so that 6 * len cannot wrap before the cap. It always uses 6 per byte,
  // whatever the quote form.
  const int64_t bound = 6 * static_cast<int64_t>(NonNegative(len)) + 1;
  return bound > kInt32Max ? kInt32Max : static_cast<int32_t>(bound);
}

std::unique_ptr<char[]> HtmlEscapeToNewArray(const char* src,
                                             bool whitespace_to_space,
                                             bool backslash_quotes,
                                             size_t* array_size) {
  const size_t len = std::strlen(src);
  const size_t bound = EscapedSizeBound(len, backslash_quotes);
  // make_unique<char[]> value-initializes the array, so bytes past the NUL are zero. The reported
  // size is the bound, not the escaped length.
  auto array = std::make_unique<char[]>(bound);
  EscapeInto(src, len, array.get(), bound, whitespace_to_space,
             backslash_quotes);
  *array_size = bound;
  return array;
}

std::unique_ptr<char[]> HtmlEscapeToNewArray(const char* src,
                                             size_t* array_size) {
  return HtmlEscapeToNewArray(src, true, false, array_size);
}

std::unique_ptr<char[]> HtmlEscapeToNewArrayKeepWhitespace(
    const char* src, size_t* array_size) {
  return HtmlEscapeToNewArray(src, false, false, array_size);
}

// ---- Decoding with the entity table ----

int32_t HtmlUnescapeToBuffer(const char* src, int32_t srcn, char* dst,
                             int32_t dstn, bool null_terminate) {
  CHECK(srcn >= 0 && dstn >= 0);
  return static_cast<int32_t>(
      UnescapeToBuffer(src, srcn, dst, dstn, null_terminate));
}

std::string HtmlUnescape(absl::string_view text) {
  // The decoder never writes more than it reads; 4 bytes to spare.
  std::string out(text.size() + 4, '\0');
  // `null_terminate` is false, so the string holds no NUL of its own; the resize cuts it to the
  // decoded length.
  out.resize(UnescapeToBuffer(text.data(), text.size(), out.data(),
                              out.size(), /*null_terminate=*/false));
  return out;
}

void HtmlUnescape(const char* src, int32_t len, std::string* out) {
  *out = HtmlUnescape(View(src, len));
}

void DecodeCharRefToBuffer(const char* src, int32_t srcn, int32_t* consumed,
                           char* dst, int32_t dstn, int32_t* written) {
  size_t c = 0;
  size_t w = 0;
  DecodeCharRef(src, NonNegative(srcn), &c, dst, NonNegative(dstn), &w);
  *consumed = static_cast<int32_t>(c);
  *written = static_cast<int32_t>(w);
}

Rune ParseCharRef(const char* p, int32_t n, int32_t* consumed) {
  *consumed = 0;
  // Without a leading '&' nothing is consumed. A lone '&' consumes 1 and yields -1, which callers
  // copy literally.
  if (n < 1 || p[0] != '&') return -1;
  *consumed = 1;
  if (n == 1) return -1;
  const char* const end = p + n;
  const char* after = nullptr;
  Rune rune = -1;
  if (p[1] == '#') {
    // A numeric form needs at least four bytes, as in "&#9;"; "&#9" alone gives -1.
    if (n - 1 < 3) return -1;
    rune = (p[2] == 'x' || p[2] == 'X') ? ParseHexCharRef(p + 3, end, &after)
                                        : ParseDecimalCharRef(p + 2, end, &after);
    if (rune < 0) return -1;
  } else {
    after = p + 1;
    while (after < end && absl::ascii_isalnum(*after)) ++after;
    rune = LookupHtmlEntity(p + 1, static_cast<int32_t>(after - (p + 1)));
    if (rune < 0) return -1;
    // Names above Latin-1 need their ';'. "&lt" decodes to '<' with 3 consumed, but "&hellip"
    // without ';' gives -1.
    if (rune > 0xFF && (after == end || *after != ';')) return -1;
  }
  // A ';' after the name or digits is consumed with it. Without one, the reference ends at the
  // last name or digit byte.
  if (after < end && *after == ';') ++after;
  *consumed = static_cast<int32_t>(after - p);
  return rune;
}

Rune ParseHexCharRef(const char* p, const char* end, const char** digits_end) {
  return ParseDigits(p, end, digits_end, /*hex=*/true);
}

Rune ParseDecimalCharRef(const char* p, const char* end,
                         const char** digits_end) {
  return ParseDigits(p, end, digits_end, /*hex=*/false);
}

const HtmlEntity* FindHtmlEntity(const char* name, int32_t len) {
  // Lengths outside 2 to 8 cannot match any table name, so the binary search is skipped.
  if (len < 2 || len > 8) return nullptr;
  const absl::string_view wanted(name, len);
  const HtmlEntity* const end = kHtmlEntities + kHtmlEntityCount;
  // lower_bound needs the table sorted by name bytes. It finds the first name not less than
  // `wanted`, and the equality test rejects a near miss.
  const HtmlEntity* found = std::lower_bound(
      kHtmlEntities, end, wanted,
      [](const HtmlEntity& entity, absl::string_view key) {
        return absl::string_view(entity.name) < key;
      });
  if (found == end || absl::string_view(found->name) != wanted) return nullptr;
  return found;
}

Rune LookupHtmlEntity(const char* name, int32_t len) {
  const HtmlEntity* entity = FindHtmlEntity(name, len);
  return entity != nullptr ? entity->code_point : -1;
}

Rune MapNumericCharRef(uint32_t value) {
  if (value > static_cast<uint32_t>(kRuneMax)) return kRuneError;
  // Tab, line feed, form feed and carriage return pass through unchanged. The other C0 controls
  // and 0x7F become a space.
  if (value == 0x09 || value == 0x0A || value == 0x0C || value == 0x0D) {
    return value;
  }
  if (value < 0x20 || value == 0x7F) return ' ';
  if (value >= 0x80 && value <= 0x9F) {
    // Indexed by the offset from 0x80. A zero entry, where the table has no character for that
    // byte, becomes a space.
    const Rune mapped = kWindows1252[value - 0x80];
    return mapped != 0 ? mapped : ' ';
  }
  if (value >= 0xD800 && value <= 0xDFFF) return kRuneError;
  if (value >= 0xFDD0 && value <= 0xFDEF) return kRuneError;
  // Matches the last two code points of every plane, for example U+FFFE, U+FFFF and U+1FFFE.
  if ((value & 0xFFFE) == 0xFFFE) return kRuneError;
  return static_cast<Rune>(value);
}

// ---- Decoding with the character-name trie ----

bool ConsumeCharRef(bool in_attribute, absl::string_view* input,
                    std::string* output) {
  if (input->empty()) return false;  // not even the '&'
  input->remove_prefix(1);  // the '&'
  if (!input->empty() && (*input)[0] == '#') {
    // `*input` no longer holds the '&' here. A failure leaves it just past the '&', as the header
    // describes.
    if (input->size() < 3) return false;
    const char* const p = input->data();
    const char* const end = p + input->size();
    const char* after = nullptr;
    const Rune rune = (p[1] == 'x' || p[1] == 'X')
                          ? ParseHexCharRef(p + 2, end, &after)
                          : ParseDecimalCharRef(p + 1, end, &after);
    if (rune < 0) return false;
    if (after < end && *after == ';') ++after;
    input->remove_prefix(after - p);
    AppendRune(rune, output);
    return true;
  }

  CharNameTrie trie;
  size_t match_end = 0;
  absl::string_view match_text;
  // Keeps the longest accepted match. A ';' that completes a name ends the walk at once, since no
  // name goes past it. Example: in "&amp;" the walk accepts after "amp" (match_end 3), and then
  // ';' accepts and returns "&" with 4 bytes removed.
  for (size_t i = 0; i < input->size(); ++i) {
    const CharNameTrie::State state = trie.Step((*input)[i]);
    if (state == CharNameTrie::kReject) break;
    if (state == CharNameTrie::kAccept) {
      match_text = trie.GetText();
      if ((*input)[i] == ';') {
        input->remove_prefix(i + 1);
        output->append(match_text.data(), match_text.size());
        return true;
      }
      match_end = i + 1;
    }
  }
  // No accepted prefix: the '&' stays consumed and the caller decides how to emit it.
  if (match_end == 0) return false;
  return ApplyLegacyCharRef(in_attribute, match_end, match_text, input,
                            output);
}

std::string UnescapeHtmlText(absl::string_view text) {
  return Unescape(text, /*in_attribute=*/false);
}

std::string UnescapeHtmlAttribute(absl::string_view text) {
  return Unescape(text, /*in_attribute=*/true);
}

bool ConsumeCharOrCharRef(absl::string_view* input, std::string* output) {
  if (input->empty()) return false;
  if ((*input)[0] == '&') {
    const bool decoded = ConsumeCharRef(/*in_attribute=*/false, input, output);
    // The '&' was removed by ConsumeCharRef, so it is written back to keep the byte.
    if (!decoded) output->push_back('&');
    return decoded;
  }
  output->push_back((*input)[0]);
  input->remove_prefix(1);
  // A plain character is moved but counts as not decoded, so false does not mean that nothing was
  // consumed.
  return false;
}

// ---- String views ----

size_t StripLeadingWhitespace(absl::string_view* text) {
  size_t n = 0;
  while (n < text->size() && IsHtmlWhitespace((*text)[n])) ++n;
  text->remove_prefix(n);
  return n;
}

size_t StripTrailingWhitespace(absl::string_view* text) {
  size_t n = 0;
  while (n < text->size() && IsHtmlWhitespace((*text)[text->size() - 1 - n])) {
    ++n;
  }
  text->remove_suffix(n);
  return n;
}

size_t StripWhitespace(absl::string_view* text) {
  // The leading strip runs first. The trailing one then sees only what remains, so an
  // all-whitespace text is counted once.
  return StripLeadingWhitespace(text) + StripTrailingWhitespace(text);
}

size_t ConsumeThroughChar(absl::string_view* text, char c) {
  const size_t pos = text->find(c);
  // When `c` is absent, the whole text is consumed and its length is returned.
  const size_t n = pos == absl::string_view::npos ? text->size() : pos + 1;
  text->remove_prefix(n);
  return n;
}

bool ConsumeLeadingDigits(absl::string_view* text, uint64_t* value) {
  uint64_t result = 0;
  size_t n = 0;
  while (n < text->size() && absl::ascii_isdigit((*text)[n])) {
    const uint64_t next = result * 10 + ((*text)[n] - '0');
    // Without wrapping, next is at least 10 times result, so next / 8 is at least result. A
    // smaller quotient shows the product wrapped. On that return nothing is removed or stored.
    if (next / 8 < result) return false;  // wrapped around
    result = next;
    ++n;
  }
  if (n == 0) return false;
  text->remove_prefix(n);
  *value = result;
  return true;
}

int64_t FindIgnoreCase(absl::string_view text, absl::string_view needle,
                       size_t start) {
  if (start > text.size()) return -1;
  // `start` is at most the size, so the subtraction cannot wrap. An empty needle matches at
  // `start` itself, even when `start` equals the size.
  for (size_t pos = start; text.size() - pos >= needle.size(); ++pos) {
    if (absl::EqualsIgnoreCase(text.substr(pos, needle.size()), needle)) {
      return static_cast<int64_t>(pos);
    }
  }
  return -1;
}

}  // namespace torv_kestrane_packaging
