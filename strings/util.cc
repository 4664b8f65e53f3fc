/*
 * Implements the helpers declared in strings/util.h with absl's ASCII-only character tests, so
 * bytes from 0x80 up are never letters, digits or whitespace and fold to themselves. A few private
 * helpers carry the shared rules. IsIdentifierStart and IsIdentifierChar serve the identifier
 * functions, EqualsIgnoringCase serves every case-insensitive comparison, and SkipToAlnum drives
 * FindAlnumIgnoringCase. No state is kept between calls: searches return pointers or indexes into
 * their argument, and builders return newly owned storage.
 */
#include "strings/util.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "util/utf8/internal/unilib.h"

namespace torv_kestrane_packaging {
namespace {

bool IsIdentifierStart(char c) { return absl::ascii_isalpha(c) || c == '_'; }
bool IsIdentifierChar(char c) { return absl::ascii_isalnum(c) || c == '_'; }

// Compares `n` bytes without regard to case. It stops at the first
// mismatch, so it never reads past a NUL that only one side has.
bool EqualsIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (absl::ascii_tolower(a[i]) != absl::ascii_tolower(b[i])) return false;
  }
  return true;
}

// Returns the first ASCII letter or digit, or the terminating NUL, so callers test the result
// against '\0' to detect the end.
const char* SkipToAlnum(const char* p) {
  while (*p != '\0' && !absl::ascii_isalnum(*p)) ++p;
  return p;
}

}  // namespace

std::string QuoteForMessage(absl::string_view text) {
  std::string scratch;
  // `valid` is only a view and may refer into `scratch`, which stays alive until StrCat has copied
  // the escaped text.
  const absl::string_view valid = CoerceToStructurallyValid(text, &scratch, '?');
  return absl::StrCat("\"", Utf8SafeCEscape(valid), "\"");
}

// Thresholds are strict, so exactly 24 hours takes the minute unit and exactly 10 minutes the
// second unit. The absolute value gives a negative duration the same unit as its magnitude.
absl::Duration HumanDurationUnit(absl::Duration duration) {
  const absl::Duration magnitude = absl::AbsDuration(duration);
  if (magnitude > absl::Hours(24)) return absl::Hours(1);
  if (magnitude > absl::Minutes(10)) return absl::Minutes(1);
  return absl::Seconds(1);
}

std::string HumanDuration(absl::Duration duration) {
  // Trunc rounds toward zero, so 10m30s becomes 10m and -10m30s becomes -10m.
  return absl::FormatDuration(
      absl::Trunc(duration, HumanDurationUnit(duration)));
}

bool ConsumeIdentifier(absl::string_view* text) {
  if (text->empty() || !IsIdentifierStart(text->front())) return false;
  // The first byte has already been checked, so the scan starts at index 1.
  size_t end = 1;
  while (end < text->size() && IsIdentifierChar((*text)[end])) ++end;
  text->remove_prefix(end);
  return true;
}

bool IsIdentifier(absl::string_view text) {
  // `text` is a copy, so consuming it leaves the caller's view alone. The identifier covers the
  // whole text only if nothing remains after it.
  return ConsumeIdentifier(&text) && text.empty();
}

// `text` must not be null. The loop below ends at the terminator because NUL is not an identifier
// byte.
const char* SkipIdentifier(const char* text) {
  if (!IsIdentifierStart(*text)) return nullptr;
  ++text;
  while (IsIdentifierChar(*text)) ++text;
  return text;
}

const char* FindCharN(const char* text, char c, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // `c` is tested before the NUL check, so searching for '\0' finds the terminator when it lies
    // within `n` bytes.
    if (text[i] == c) return text + i;
    if (text[i] == '\0') break;
  }
  return nullptr;
}

const char* FindStringN(const char* haystack, const char* needle, size_t n) {
  const size_t needle_length = std::strlen(needle);
  if (needle_length == 0) return haystack;
  // `i + needle_length <= n` keeps the whole match inside the bound, so "two" at index 4 of "one
  // two three" needs an `n` of at least 7. strncmp stops at the first mismatch, a haystack NUL
  // included, so it does not read past the haystack's end.
  for (size_t i = 0; i + needle_length <= n && haystack[i] != '\0'; ++i) {
    if (std::strncmp(haystack + i, needle, needle_length) == 0) {
      return haystack + i;
    }
  }
  return nullptr;
}

const char* SkipPrefixN(const char* text, size_t length, const char* prefix,
                        size_t prefix_length) {
  // The length check guarantees memcmp reads only bytes within `text`.
  if (length < prefix_length) return nullptr;
  if (std::memcmp(text, prefix, prefix_length) != 0) return nullptr;
  return text + prefix_length;
}

const char* SkipPrefixNIgnoringCase(const char* text, size_t length,
                                    const char* prefix, size_t prefix_length) {
  if (length < prefix_length) return nullptr;
  if (!EqualsIgnoringCase(text, prefix, prefix_length)) return nullptr;
  return text + prefix_length;
}

const char* FindSuffixIgnoringCase(const char* text, const char* suffix) {
  return FindSuffixNIgnoringCase(text, std::strlen(text), suffix,
                                 std::strlen(suffix));
}

const char* FindSuffixN(const char* text, size_t length, const char* suffix,
                        size_t suffix_length) {
  // Checking the length first also keeps `start` from pointing before `text`.
  if (length < suffix_length) return nullptr;
  const char* start = text + length - suffix_length;
  if (std::memcmp(start, suffix, suffix_length) != 0) return nullptr;
  return start;
}

const char* FindSuffixNIgnoringCase(const char* text, size_t length,
                                    const char* suffix, size_t suffix_length) {
  if (length < suffix_length) return nullptr;
  const char* start = text + length - suffix_length;
  if (!EqualsIgnoringCase(start, suffix, suffix_length)) return nullptr;
  return start;
}

const char* FindNthChar(const char* text, char c, int n) {
  if (text == nullptr || n <= 0) return text;
  for (; *text != '\0'; ++text) {
    // `n` counts down only on a match and reaches zero at the `n`-th one: '/' with `n` 2 in
    // "a/b/c" gives index 3.
    if (*text == c && --n == 0) return text;
  }
  return nullptr;
}

const char* FindNthCharOrLast(const char* text, char c, int n) {
  if (text == nullptr) return nullptr;
  const char* last = nullptr;
  int seen = 0;
  for (; *text != '\0'; ++text) {
    if (*text != c) continue;
    last = text;
    // `seen` is at least 1 here, so a non-positive `n` never matches and the last occurrence is
    // returned. The same happens when `n` exceeds the count: `n` 5 in "a/b/c" gives index 3.
    if (++seen == n) return text;
  }
  return last;
}

const char* FindStringIgnoringCase(const char* haystack, const char* needle) {
  return FindStringNIgnoringCase(haystack, needle, std::strlen(haystack));
}

const char* FindStringNIgnoringCase(const char* haystack, const char* needle,
                                    size_t n) {
  const size_t needle_length = std::strlen(needle);
  if (needle_length == 0) return haystack;
  for (size_t i = 0; i + needle_length <= n && haystack[i] != '\0'; ++i) {
    // A NUL in the haystack mismatches any needle byte, so EqualsIgnoringCase stops there and does
    // not read beyond it.
    if (EqualsIgnoringCase(haystack + i, needle, needle_length)) {
      return haystack + i;
    }
  }
  return nullptr;
}

const char* FindWithAffixesIgnoringCase(const char* text, const char* prefix,
                                        char c, const char* suffix, size_t n) {
  const size_t prefix_length = prefix == nullptr ? 0 : std::strlen(prefix);
  const size_t suffix_length = suffix == nullptr ? 0 : std::strlen(suffix);
  // The bytes must have room for the prefix, `c` and the suffix. This check also keeps `n -
  // suffix_length` below from wrapping.
  if (prefix_length + suffix_length >= n) return nullptr;
  // Starting at `prefix_length` leaves room for the prefix before `c`, and `i < n - suffix_length`
  // keeps the last suffix byte at or below index `n - 1`. With "xx PRE=val;Post yy", "pre", '=',
  // "val" and `n` 8, `i` runs over 3 and 4 only, so the '=' at index 6 is out of reach.
  for (size_t i = prefix_length; i < n - suffix_length; ++i) {
    if (text[i] != c) continue;
    // A null affix has length 0, and EqualsIgnoringCase over 0 bytes returns true without reading
    // its pointer.
    if (!EqualsIgnoringCase(text + i + 1, suffix, suffix_length)) continue;
    if (!EqualsIgnoringCase(text + i - prefix_length, prefix, prefix_length)) {
      continue;
    }
    return text + i - prefix_length;
  }
  return nullptr;
}

const char* FindAlnumIgnoringCase(const char* haystack, const char* needle) {
  const char* const needle_start = SkipToAlnum(needle);
  // A needle without letters or digits matches at once, at `haystack` itself rather than at its
  // first letter or digit.
  if (*needle_start == '\0') return haystack;
  // Each letter or digit of the haystack is tried as a start in turn. For "a-a-b" and "ab", the
  // start at index 0 fails at the second 'a', and the next start, index 2, matches.
  for (const char* start = SkipToAlnum(haystack); *start != '\0';
       start = SkipToAlnum(start + 1)) {
    const char* h = start;
    const char* w = needle_start;
    while (true) {
      w = SkipToAlnum(w);
      if (*w == '\0') return start;
      h = SkipToAlnum(h);
      // The haystack ran out before the needle, and every later start is shorter, so no match can
      // exist.
      if (*h == '\0') return nullptr;
      if (absl::ascii_tolower(*h) != absl::ascii_tolower(*w)) break;
      ++h;
      ++w;
    }
  }
  return nullptr;
}

const char* FindInDelimitedList(const char* list, const char* name,
                                char delimiter) {
  if (list == nullptr || name == nullptr) return nullptr;
  const size_t name_length = std::strlen(name);
  if (name_length == 0) return list;
  // A match at the head must end at the list's end or at a delimiter, so "ab,c" does not contain
  // "a" as an item.
  if (std::strncmp(list, name, name_length) == 0 &&
      (list[name_length] == '\0' || list[name_length] == delimiter)) {
    return list;
  }
  // A middle item is found as the name wrapped in delimiters. The hit points at the leading
  // delimiter, hence the `+ 1`.
  const std::string inner = absl::StrCat(absl::string_view(&delimiter, 1),
                                         name, absl::string_view(&delimiter, 1));
  if (const char* hit = std::strstr(list, inner.c_str()); hit != nullptr) {
    return hit + 1;
  }
  const size_t list_length = std::strlen(list);
  // Requiring the list to be longer than the name keeps `tail[-1]` inside the list. For "a,b" and
  // "b", only this tail check succeeds.
  if (list_length > name_length) {
    const char* tail = list + list_length - name_length;
    if (tail[-1] == delimiter && std::strcmp(tail, name) == 0) return tail;
  }
  return nullptr;
}

bool IsAscii(absl::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // The cast matters because `char` may be signed, which would make every byte from 0x80 up
    // negative and so below 0x80.
    return static_cast<unsigned char>(c) < 0x80;
  });
}

bool IsPrintableAscii(absl::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Bytes from 0x80 up fail this range whether `char` is signed (negative) or unsigned (above
    // 0x7E).
    return 0x20 <= c && c <= 0x7E;
  });
}

bool ContainsWhitespace(absl::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return absl::ascii_isspace(c); });
}

bool IsAllWhitespace(absl::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return absl::ascii_isspace(c); });
}

int CountOccurrences(absl::string_view text, absl::string_view substring) {
  // An empty substring aborts the process through the raw check.
  ABSL_RAW_CHECK(!substring.empty(), "");
  int count = 0;
  for (size_t pos = text.find(substring); pos != absl::string_view::npos;
       pos = text.find(substring, pos + 1)) {
    ++count;
  }
  return count;
}

size_t FindNthCharIndex(absl::string_view text, char c, int n) {
  if (n <= 0) return absl::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == c && --n == 0) return i;
  }
  return absl::string_view::npos;
}

size_t FindNthCharIndexFromEnd(absl::string_view text, char c, int n) {
  if (n <= 0) return absl::string_view::npos;
  // `i-- > 0` tests before decrementing, so the loop visits `size - 1` down to 0 and never wraps.
  // '/' with `n` 2 in "a/b/c" gives index 1.
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == c && --n == 0) return i;
  }
  return absl::string_view::npos;
}

absl::string_view FindLineBreak(absl::string_view text) {
  const size_t pos = text.find_first_of("\r\n");
  // The empty view starts at the end of `text`, so its data() still marks a position for callers.
  if (pos == absl::string_view::npos) return text.substr(text.size());
  // The next byte is read only when it exists, so a '\r' at the very end is a break of its own.
  const bool crlf = text[pos] == '\r' && pos + 1 < text.size() &&
                    text[pos + 1] == '\n';
  return text.substr(pos, crlf ? 2 : 1);
}

absl::string_view FirstToken(absl::string_view text) {
  size_t start = 0;
  while (start < text.size() && absl::ascii_isspace(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !absl::ascii_isspace(text[end])) ++end;
  return text.substr(start, end - start);
}

char* SplitAtDelimiters(char** cursor, const char* delimiters) {
  char* const token = *cursor;
  if (token == nullptr) return nullptr;
  char* const end = token + std::strcspn(token, delimiters);
  // Reaching the NUL means this is the last token, and the null cursor makes the next call return
  // null. "a,,b;c" with ",;" yields "a", "", "b" and "c".
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return token;
}

const char* NextToken(const char* text, const char** end_ptr) {
  // The check comes before the null test of `text`, so a null `end_ptr` aborts even when `text` is
  // null.
  ABSL_RAW_CHECK(end_ptr != nullptr, "Precondition violated");
  if (text == nullptr) return nullptr;
  while (*text != '\0' && absl::ascii_isspace(*text)) ++text;
  if (*text == '\0') return nullptr;
  const char* end = text;
  while (*end != '\0' && !absl::ascii_isspace(*end)) ++end;
  *end_ptr = end;
  return text;
}

std::unique_ptr<char[]> DuplicateString(const char* text) {
  if (text == nullptr) return nullptr;
  // The size counts the terminator, so memcpy copies the NUL too.
  const size_t size = std::strlen(text) + 1;
  auto copy = std::make_unique<char[]>(size);
  std::memcpy(copy.get(), text, size);
  return copy;
}

std::unique_ptr<char[]> DuplicateStringN(const char* text, size_t n) {
  if (text == nullptr) return nullptr;
  auto copy = std::make_unique<char[]>(n + 1);  // zero-filled
  // Only bytes up to the first NUL or `n` are copied. The rest, index `n` included, keeps the
  // array's zero fill, so "ab" with `n` 4 gives "ab" and three NULs.
  std::memcpy(copy.get(), text, strnlen(text, n));
  return copy;
}

void InsertEvery(std::string* s, int n, absl::string_view separator) {
  if (n <= 0 || s->empty() || separator.empty()) return;
  const size_t step = static_cast<size_t>(n);
  // Using `size - 1` keeps a separator off the end. "abcdef" with 3 gives (6 - 1) / 3 = 1
  // separator, "abcdefg" gives 2, and "abc" gives none.
  const size_t pieces = (s->size() - 1) / step;
  if (pieces == 0) return;
  std::string result;
  result.reserve(s->size() + pieces * separator.size());
  for (size_t i = 0; i < pieces; ++i) {
    result.append(*s, i * step, step);
    result.append(separator.data(), separator.size());
  }
  result.append(*s, pieces * step, std::string::npos);
  // The result is built apart and swapped in, so `*s` stays unchanged while it is read.
  s->swap(result);
}

std::string CopyWithNul(absl::string_view text) {
  std::string copy(text.data(), text.size());
  copy.push_back('\0');
  return copy;
}

void ShortestSeparator(absl::string_view a, absl::string_view b,
                       std::string* out) {
  const size_t shorter = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < shorter && a[i] == b[i]) ++i;
  // `a` is kept as it is in three cases: when one string is a prefix of the other, when `a` ends
  // right after the differing byte (the candidate would be no shorter), and when that byte is 0xFF
  // and cannot be raised.
  if (i == shorter || a.size() == i + 1 ||
      static_cast<unsigned char>(a[i]) == 0xFF) {
    out->assign(a.data(), a.size());
    return;
  }
  std::string candidate(a.substr(0, i));
  // Raising the differing byte makes the candidate sort after `a`; it is used only if it still
  // sorts before `b`. "abcdef" and "abzz" give "abd", while "abcdef" and "abd" keep "abcdef",
  // since "abd" is not below "abd".
  candidate.push_back(static_cast<char>(static_cast<unsigned char>(a[i]) + 1));
  // absl::string_view compares bytes as unsigned.
  if (absl::string_view(candidate) < b) {
    out->swap(candidate);
  } else {
    out->assign(a.data(), a.size());
  }
}

int SafeFormat(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  // vsnprintf returns the length the full output needs, so a value of at least `size` means the
  // output was cut short. A 4-byte buffer fits "123" but not "12345". An empty output also returns
  // 0.
  if (written < 0 || static_cast<size_t>(written) >= size) return 0;
  return written;
}

bool ReadUntil(FILE* stream, std::string* out, char delimiter) {
  out->clear();
  for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) {
    // getc returns bytes as unsigned values, so the delimiter is compared in the same form;
    // otherwise a delimiter from 0x80 up would never match where `char` is signed. The delimiter
    // is consumed from the stream.
    if (c == static_cast<unsigned char>(delimiter)) return true;
    out->push_back(static_cast<char>(c));
  }
  // At end of stream or on error, `*out` keeps what was read before it.
  return false;
}

}  // namespace torv_kestrane_packaging
