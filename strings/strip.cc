/*
 * In-place byte edits on strings and buffers. Most functions compact with a read index and a write
 * index that never passes it, then cut the tail once at the end. StripBrackets and StripHtmlTags
 * share StripSpans and differ only in what an unclosed opening byte does. The std::string strip
 * overloads run the string_view ones and then erase.
 */
#include "strings/strip.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace {

bool InSet(absl::string_view set, char c) {
  return set.find(c) != absl::string_view::npos;
}

// Removes every span from `left` to the next `right`; with
// `unclosed_to_end`, an unclosed `left` removes the rest of the string,
// otherwise it and the rest stay. The kept bytes are copied down in one pass,
// so a string of many spans costs no more than its length.
void StripSpans(char left, char right, bool unclosed_to_end, std::string* s) {
  std::string& str = *s;
  size_t write = 0;
  const auto keep = [&str, &write](size_t from, size_t to) {
    // memmove is used because the kept range and its destination may overlap, since write never
    // exceeds from.
    std::memmove(str.data() + write, str.data() + from, to - from);
    write += to - from;
  };
  size_t read = 0;
  size_t open;
  while ((open = str.find(left, read)) != std::string::npos) {
    // The search starts after `open`, so a left byte that equals the right byte is not its own
    // close.
    const size_t close = str.find(right, open + 1);
    // For example, StripBrackets('{', '}') keeps "ac{d" from "a{b}c{d", while StripHtmlTags turns
    // "a<b>c<d" into "ac".
    if (close == std::string::npos && !unclosed_to_end) break;
    keep(read, open);
    read = close == std::string::npos ? str.size() : close + 1;
  }
  keep(read, str.size());
  str.resize(write);
}

}  // namespace

bool StripTrailingNewline(std::string* s) {
  if (s->empty() || s->back() != '\n') return false;
  // The size test keeps a lone "\n" from reading before the start.
  if (s->size() > 1 && (*s)[s->size() - 2] == '\r') {
    s->resize(s->size() - 2);
  } else {
    s->resize(s->size() - 1);
  }
  return true;
}

void StripBrackets(char left, char right, std::string* s) {
  StripSpans(left, right, /*unclosed_to_end=*/false, s);
}

void StripCurlyBraces(std::string* s) { StripBrackets('{', '}', s); }

void StripHtmlTags(std::string* s) {
  StripSpans('<', '>', /*unclosed_to_end=*/true, s);
}

std::string StripHtmlTagsCopy(absl::string_view s) {
  std::string copy(s);
  StripHtmlTags(&copy);
  return copy;
}

size_t StripLeadingChars(absl::string_view* s, absl::string_view remove) {
  size_t n = 0;
  while (n < s->size() && InSet(remove, (*s)[n])) ++n;
  s->remove_prefix(n);
  return n;
}

size_t StripLeadingChars(std::string* s, absl::string_view remove) {
  absl::string_view view(*s);
  const size_t n = StripLeadingChars(&view, remove);
  s->erase(0, n);
  return n;
}

size_t StripTrailingChars(absl::string_view* s, absl::string_view remove) {
  size_t n = 0;
  while (n < s->size() && InSet(remove, (*s)[s->size() - 1 - n])) ++n;
  s->remove_suffix(n);
  return n;
}

size_t StripTrailingChars(std::string* s, absl::string_view remove) {
  absl::string_view view(*s);
  const size_t n = StripTrailingChars(&view, remove);
  s->resize(s->size() - n);
  return n;
}

size_t RemoveChar(char* str, char remove) {
  char* write = str;
  for (const char* read = str; *read != '\0'; ++read) {
    if (*read != remove) *write++ = *read;
  }
  *write = '\0';
  return write - str;
}

size_t RemoveChar(char* buf, size_t len, char remove) {
  size_t write = 0;
  for (size_t read = 0; read < len; ++read) {
    if (buf[read] != remove) buf[write++] = buf[read];
  }
  return write;
}

size_t RemoveChars(char* str, const char* remove) {
  char* write = str;
  for (const char* read = str; *read != '\0'; ++read) {
    if (std::strchr(remove, *read) == nullptr) *write++ = *read;
  }
  *write = '\0';
  return write - str;
}

size_t RemoveChars(std::string* s, absl::string_view remove) {
  const size_t first = absl::string_view(*s).find_first_of(remove);
  // With nothing to remove, the string is left untouched. Otherwise the bytes before the first
  // match stay in place and copying starts after it.
  if (first == absl::string_view::npos) return s->size();
  size_t write = first;
  for (size_t read = first + 1; read < s->size(); ++read) {
    if (!InSet(remove, (*s)[read])) (*s)[write++] = (*s)[read];
  }
  s->resize(write);
  return write;
}

size_t CollapseRepeatedChar(std::string* s, char c, int64_t start) {
  const size_t begin = start < 0 ? 0 : static_cast<size_t>(start);
  if (begin >= s->size()) return 0;
  size_t write = begin;
  for (size_t read = begin; read < s->size(); ++read) {
    // (*s)[read - 1] still holds its input byte: until a byte is dropped, each write copies a byte
    // onto itself, and after that write stays below read. For example, "a//b" with '/' gives "a/b"
    // and returns 1.
    const bool repeat = read > begin && (*s)[read] == c && (*s)[read - 1] == c;
    if (!repeat) (*s)[write++] = (*s)[read];
  }
  const size_t removed = s->size() - write;
  s->resize(write);
  return removed;
}

void CollapseCharRuns(std::string* s, absl::string_view set) {
  std::string& str = *s;
  const size_t n = str.size();
  size_t write = 0;
  size_t read = 0;
  while (read < n) {
    if (!InSet(set, str[read])) {
      str[write++] = str[read++];
      continue;
    }
    while (read < n && InSet(set, str[read])) ++read;
    // A run that reaches the end is dropped here, and a run at the start is dropped by the write >
    // 0 test.
    if (read == n) break;
    // For example, with set " \t", "  a \t b " becomes "a b". set[0] is read only after a member
    // was found, so an empty set is never indexed.
    if (write > 0) str[write++] = set[0];
    str[write++] = str[read++];
  }
  str.resize(write);
}

void RemoveNulChars(std::string* s) {
  // Uses the length-based RemoveChar, because the NUL-terminated one would stop at the first NUL.
  s->resize(RemoveChar(s->data(), s->size(), '\0'));
}

void ReplaceChars(char* buf, size_t len, absl::string_view set,
                  char replacement) {
  // A 256-bit membership map: byte 0x41 (65) goes to word 1, bit 1, so each buffer byte costs one
  // lookup whatever the size of the set.
  uint64_t members[4] = {0, 0, 0, 0};
  for (const char c : set) {
    const unsigned char byte = static_cast<unsigned char>(c);
    members[byte >> 6] |= uint64_t{1} << (byte & 63);
  }
  for (size_t i = 0; i < len; ++i) {
    const unsigned char byte = static_cast<unsigned char>(buf[i]);
    if ((members[byte >> 6] >> (byte & 63)) & 1) buf[i] = replacement;
  }
}

void ReplaceChars(std::string* s, absl::string_view set, char replacement) {
  ReplaceChars(s->data(), s->size(), set, replacement);
}

}  // namespace torv_kestrane_packaging
