#include "util/utf8/internal/unilib.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/log.h"
#include "google/protobuf/stubs/common.h"
#include "util/utf8/internal/interchange_table.h"
#include "util/utf8/internal/utf8_bytes.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

constexpr char kReplacementCharacterUtf8[] = "\xEF\xBF\xBD";

bool IsContinuationByte(char c) {
  return utf8_bytes::IsContinuation(static_cast<uint8_t>(c));
}

bool InRange(unsigned char c, unsigned char low, unsigned char high) {
  return low <= c && c <= high;
}

// Byte tables of the two interchange sets.
constexpr std::array<bool, 256> MakeInterchangeSet(bool with_latin1) {
  std::array<bool, 256> allowed{};
  for (int c = 0x20; c <= 0x7E; ++c) allowed[c] = true;
  for (int c : {0x09, 0x0A, 0x0C, 0x0D}) allowed[c] = true;
  if (with_latin1) {
    for (int c = 0xA0; c <= 0xFF; ++c) allowed[c] = true;
  }
  return allowed;
}
constexpr std::array<bool, 256> kLatin1Interchange = MakeInterchangeSet(true);
constexpr std::array<bool, 256> kAsciiInterchange = MakeInterchangeSet(false);

// Overwrites, in `dst` (which already holds a copy of `src`), each byte at
// which `valid_prefix_length` stops with `replace_char`; the test starts
// again at the next byte.
template <typename ValidPrefixLength>
void ReplaceBytesWhereStopped(absl::string_view src, char* dst,
                              char replace_char,
                              ValidPrefixLength valid_prefix_length) {
  while (!src.empty()) {
    const int valid = valid_prefix_length(src);
    if (static_cast<size_t>(valid) == src.size()) return;
    dst += valid;
    *dst++ = replace_char;
    src.remove_prefix(valid + 1);
  }
}

void ReplaceInvalidBytes(absl::string_view src, char* dst, char replace_char) {
  ReplaceBytesWhereStopped(src, dst, replace_char,
                           StructurallyValidPrefixLength);
}

// The length of the maximal ill-formed subpart at the front of `s`, which
// starts with a byte where well-formed decoding fails.
int MaximalSubpartLength(absl::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0xC2 || b > 0xF4 || s.size() < 2) return 1;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b <= 0xDF) return IsContinuationByte(s[1]) ? 2 : 1;
  if (b <= 0xEF) {
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;
    return InRange(b1, low, high) ? 2 : 1;
  }
  const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
  if (!InRange(b1, low, high)) return 1;
  if (s.size() < 3 || !IsContinuationByte(s[2])) return 2;
  if (s.size() < 4 || !IsContinuationByte(s[3])) return 3;
  return 4;
}

// The escape letter of a code point that has a short C escape, or 0.
char ShortEscape(Rune r) {
  static constexpr struct {
    Rune code_point;
    char letter;
  } kEscapes[] = {{0x0A, 'n'},  {0x0D, 'r'},  {0x09, 't'},
                  {0x22, '"'}, {0x27, '\''}, {0x5C, '\\'}};
  for (const auto& escape : kEscapes) {
    if (escape.code_point == r) return escape.letter;
  }
  return 0;
}

void AppendUnicodeEscape(Rune r, std::string* out) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  const int digits = r > 0xFFFF ? 8 : 4;
  out->push_back('\\');
  out->push_back(r > 0xFFFF ? 'U' : 'u');
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHexDigits[(r >> shift) & 0xF]);
  }
}

}  // namespace

bool IsValidCodepoint(uint32_t c) {
  return c < 0xD800 || (0xE000 <= c && c <= 0x10FFFF);
}

bool StartsWithValidCodepoint(absl::string_view text) {
  if (text.empty()) return false;
  Rune rune;
  int consumed;
  return validcharntorune(text.data(), static_cast<int32_t>(text.size()),
                          &rune, &consumed) &&
         IsValidCodepoint(static_cast<uint32_t>(rune));
}

bool IsInterchangeValidCodepoint(int32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
  if (c <= 0x7E) return true;
  if (c <= 0x9F) return false;  // DEL and the C1 controls
  if (c < 0xD800) return true;
  if (c < 0xE000 || c > 0x10FFFF) return false;  // surrogates, too big
  return !((0xFDD0 <= c && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE);
}

// The two structural tests are the only users of protobuf's validator, which
// is not public API: keep it that way.
bool IsStructurallyValidUtf8(absl::string_view text) {
  return google::protobuf::internal::IsStructurallyValidUTF8(
      text.data(), static_cast<int>(text.size()));
}

int StructurallyValidPrefixLength(absl::string_view text) {
  return google::protobuf::internal::UTF8SpnStructurallyValid(
      google::protobuf::StringPiece(text.data(), text.size()));
}

absl::string_view CoerceToStructurallyValid(absl::string_view text,
                                            std::string* scratch,
                                            char replace_char) {
  const int valid = StructurallyValidPrefixLength(text);
  if (static_cast<size_t>(valid) == text.size()) return text;
  CHECK(0x20 <= replace_char && replace_char <= 0x7E);
  scratch->assign(text.data(), text.size());
  // Repair the copy in place: `text` may lie inside `scratch`, which the
  // assignment has just overwritten.
  const absl::string_view copy = *scratch;
  ReplaceInvalidBytes(copy.substr(valid), &(*scratch)[valid], replace_char);
  return *scratch;
}

int CoerceToStructurallyValidInto(absl::string_view src, absl::Span<char> dst,
                                  char replace_char) {
  CHECK(dst.length() >= src.length());
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E);
  if (dst.data() != src.data() && !src.empty()) {
    std::memmove(dst.data(), src.data(), src.size());
  }
  ReplaceInvalidBytes(src, dst.data(), replace_char);
  return static_cast<int>(src.size());
}

std::string CoerceToStructurallyValidCopy(absl::string_view text,
                                          char replace_char) {
  std::string result(text.size(), '\0');
  CoerceToStructurallyValidInto(text, absl::MakeSpan(result), replace_char);
  return result;
}

std::string SubstituteMaximalSubparts(absl::string_view text) {
  std::string result;
  result.reserve(text.size() + 10);
  while (true) {
    const int valid = StructurallyValidPrefixLength(text);
    result.append(text.data(), valid);
    text.remove_prefix(valid);
    if (text.empty()) return result;
    text.remove_prefix(MaximalSubpartLength(text));
    result.append(kReplacementCharacterUtf8);
  }
}

// Valid text is left as it is. From the first ill-formed byte on, the rest is
// substituted in one pass and put back at once: growing the string at each
// subpart would move the rest of it every time.
void SubstituteMaximalSubpartsInPlace(std::string* text) {
  const size_t valid = StructurallyValidPrefixLength(*text);
  if (valid == text->size()) return;
  const std::string rest =
      SubstituteMaximalSubparts(absl::string_view(*text).substr(valid));
  text->replace(valid, std::string::npos, rest);
}

bool IsInterchangeValid(absl::string_view text) {
  int32_t consumed;
  return ScanText(&kInterchangeScanMachine, text, &consumed) == kExitDone;
}

int InterchangeValidPrefixLength(absl::string_view text) {
  int32_t consumed;
  ScanText(&kInterchangeScanMachine, text, &consumed);
  return consumed;
}

// A character may straddle chunks: up to three bytes of an unfinished
// character are carried into the next chunk. The scan of a carry that was
// completed with the next chunk's first bytes either stops at once (0) or
// passes at least the whole carry.
bool IsInterchangeValidCord(const absl::Cord& cord) {
  std::string carry;
  for (absl::string_view chunk : cord.Chunks()) {
    if (!carry.empty()) {
      const size_t carried = carry.size();
      const size_t wanted = 4 - carried;
      if (chunk.size() < wanted) {
        carry.append(chunk.data(), chunk.size());
        carry.erase(0, InterchangeValidPrefixLength(carry));
        continue;
      }
      carry.append(chunk.data(), wanted);
      const size_t passed = InterchangeValidPrefixLength(carry);
      if (passed == 0) return false;
      chunk.remove_prefix(passed - carried);
      carry.clear();
    }
    chunk.remove_prefix(InterchangeValidPrefixLength(chunk));
    if (chunk.size() > 3) return false;
    carry.assign(chunk.data(), chunk.size());
  }
  return carry.empty();
}

int CoerceToInterchangeValidInto(absl::string_view src, absl::Span<char> dst,
                                 char replace_char) {
  CHECK(dst.length() >= src.length());
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E);
  if (dst.data() != src.data() && !src.empty()) {
    std::memmove(dst.data(), src.data(), src.size());
  }
  ReplaceBytesWhereStopped(src, dst.data(), replace_char,
                           InterchangeValidPrefixLength);
  return static_cast<int>(src.size());
}

std::string CoerceToInterchangeValidCopy(absl::string_view text,
                                         char replace_char) {
  std::string result(text.size(), '\0');
  CoerceToInterchangeValidInto(text, absl::MakeSpan(result), replace_char);
  return result;
}

bool IsInterchangeValidLatin1(absl::string_view text) {
  for (char c : text) {
    if (!kLatin1Interchange[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool IsInterchangeValidAscii(absl::string_view text) {
  return static_cast<size_t>(InterchangeValidAsciiPrefixLength(text)) ==
         text.size();
}

int InterchangeValidAsciiPrefixLength(absl::string_view text) {
  size_t i = 0;
  // Eight bytes at a time while all lie in 0x20..0x7E: subtracting 0x20 sets
  // the top bit of a byte below 0x20, adding 1 that of a byte above 0x7E (and
  // a borrow or carry between bytes only ever starts at such a byte).
  constexpr uint64_t kLowBias = 0x2020202020202020ULL;
  constexpr uint64_t kHighBias = 0x0101010101010101ULL;
  constexpr uint64_t kTopBits = 0x8080808080808080ULL;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof(word));
    if (((word - kLowBias) | (word + kHighBias)) & kTopBits) break;
  }
  for (; i < text.size(); ++i) {
    if (!kAsciiInterchange[static_cast<unsigned char>(text[i])]) break;
  }
  return static_cast<int>(i);
}

int Utf8CharLength(const char* lead) {
  static constexpr int kLengthByHighNibble[16] = {1, 1, 1, 1, 1, 1, 1, 1,
                                                  1, 1, 1, 1, 2, 2, 3, 4};
  return kLengthByHighNibble[static_cast<unsigned char>(*lead) >> 4];
}

int32_t CharBoundaryPrefixLength(absl::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  if (length == 0) return 0;
  if (static_cast<unsigned char>(text[length - 1]) < 0x80) return length;
  int32_t lead = length - 1;
  while (lead >= 0 && IsContinuationByte(text[lead])) --lead;
  if (lead < 0) return 0;
  const int32_t end = lead + Utf8CharLength(&text[lead]);
  return end <= length ? end : lead;
}

bool IsSameFirstChar(const char* a, const char* b) {
  return std::strncmp(a, b, Utf8CharLength(a)) == 0;
}

void TrimToCharBoundaries(absl::string_view* text) {
  if (text->empty()) return;
  if (!IsContinuationByte(text->front()) &&
      static_cast<unsigned char>(text->back()) < 0x80) {
    return;
  }
  text->remove_suffix(text->size() - CharBoundaryPrefixLength(*text));
  while (!text->empty() && IsContinuationByte(text->front())) {
    text->remove_prefix(1);
  }
}

std::string Utf8SafeCEscape(absl::string_view text) {
  if (!IsStructurallyValidUtf8(text)) {
    LOG(ERROR) << "Invalid UTF-8: " << absl::CHexEscape(text);
    return Utf8SafeCEscape(CoerceToStructurallyValidCopy(text, ' '));
  }
  std::string result;
  result.reserve(text.size());
  // Valid text holds only complete characters, so the decoder never reads
  // past its end.
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    Rune r;
    p += chartorune(&r, p);
    if (const char letter = ShortEscape(r); letter != 0) {
      result.push_back('\\');
      result.push_back(letter);
    } else if (0x20 <= r && r <= 0x7E) {
      result.push_back(static_cast<char>(r));
    } else {
      AppendUnicodeEscape(r, &result);
    }
  }
  return result;
}

}  // namespace torv_kestrane_packaging
