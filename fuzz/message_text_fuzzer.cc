// Feeds arbitrary bytes to what turns untrusted text into something safe to
// show or store: the UTF-8 checks and repairs, QuoteForMessage, and the check
// of a zip entry name. ICU's UTF-8 decoder (U8_NEXT, which rejects overlong
// forms, surrogates and values above U+10FFFF, and consumes each maximal
// ill-formed subpart at once) is the oracle for the UTF-8 functions:
// - validity and the valid prefix agree with ICU;
// - the byte-wise repair keeps every well-formed character where it was and
//   puts the replacement on each byte of every ill-formed subpart, so the
//   result is valid and as long as the text;
// - the maximal-subpart repair equals ICU's decoding with U+FFFD;
// - QuoteForMessage gives printable ASCII in double quotes whose escapes
//   decode to the characters of the byte-wise repair with '?'.
// The entry-name check must accept exactly the relative "/"-separated paths
// without empty, "." or ".." elements and NUL bytes, of at most 65535 bytes,
// and an accepted name must be usable exactly once in an entry list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/io/zip/zip_entries.h"
#include "packaging/tools/io/zip/zip_writer.h"
#include "strings/util.h"
#include "unicode/utf8.h"
#include "util/utf8/internal/unilib.h"

namespace torv_kestrane_packaging {
namespace {

// One character of a text as ICU decodes it: its bytes and its code point,
// or a negative value for an ill-formed subpart.
struct IcuChar {
  int32_t begin;
  int32_t end;
  UChar32 c;
};

std::vector<IcuChar> DecodeWithIcu(absl::string_view text) {
  std::vector<IcuChar> chars;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    chars.push_back({begin, i, c});
  }
  return chars;
}

void AppendUtf8(UChar32 c, std::string* out) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  CHECK(!error) << c;
  out->append(reinterpret_cast<const char*>(buffer), length);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  LOG(FATAL) << "not a hex digit: " << c;
  return 0;
}

// The text that the body of a quoted message stands for, in UTF-8.
std::string Unescape(absl::string_view body) {
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    CHECK(c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
    CHECK_NE(c, '"') << body;
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    CHECK_LT(i + 1, body.size()) << body;
    const char kind = body[++i];
    int digits = 0;
    switch (kind) {
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case '"': case '\'': case '\\': text.push_back(kind); break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: LOG(FATAL) << "unknown escape \\" << kind << " in " << body;
    }
    if (digits == 0) continue;
    CHECK_LE(i + digits, body.size() - 1) << body;
    UChar32 code_point = 0;
    for (int d = 0; d < digits; ++d) {
      code_point = code_point * 16 + HexValue(body[++i]);
    }
    AppendUtf8(code_point, &text);
  }
  return text;
}

void CheckUtf8Functions(absl::string_view text) {
  const std::vector<IcuChar> chars = DecodeWithIcu(text);
  int32_t valid_prefix = static_cast<int32_t>(text.size());
  std::string repaired_by_icu;
  for (const IcuChar& ch : chars) {
    if (ch.c < 0 && valid_prefix == static_cast<int32_t>(text.size())) {
      valid_prefix = ch.begin;
    }
    AppendUtf8(ch.c < 0 ? 0xFFFD : ch.c, &repaired_by_icu);
  }
  const bool valid = valid_prefix == static_cast<int32_t>(text.size());
  CHECK_EQ(IsStructurallyValidUtf8(text), valid);
  CHECK_EQ(StructurallyValidPrefixLength(text), valid_prefix);
  CHECK_EQ(SubstituteMaximalSubparts(text), repaired_by_icu);

  const std::string repaired = CoerceToStructurallyValidCopy(text, '?');
  CHECK_EQ(repaired.size(), text.size());
  for (const IcuChar& ch : chars) {
    const absl::string_view part(repaired.data() + ch.begin, ch.end - ch.begin);
    if (ch.c >= 0) {
      CHECK(part == text.substr(ch.begin, ch.end - ch.begin)) << ch.begin;
    } else {
      CHECK_EQ(part.find_first_not_of('?'), absl::string_view::npos)
          << ch.begin;
    }
  }

  const std::string quoted = QuoteForMessage(text);
  CHECK_GE(quoted.size(), 2u);
  CHECK_EQ(quoted.front(), '"');
  CHECK_EQ(quoted.back(), '"');
  const absl::string_view body(quoted.data() + 1, quoted.size() - 2);
  CHECK_EQ(Unescape(body), repaired) << quoted;
}

bool IsEntryName(absl::string_view name) {
  if (name.size() > 65535 || name.find('\0') != absl::string_view::npos) {
    return false;
  }
  for (absl::string_view element : absl::StrSplit(name, '/')) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

void CheckEntryName(absl::string_view name) {
  const absl::Status checked = ValidateZipEntryName(name);
  CHECK_EQ(checked.ok(), IsEntryName(name)) << checked;
  if (!checked.ok()) {
    CHECK_EQ(GetCollectedEventsOrEmpty(checked).events_size(), 1) << checked;
    return;
  }
  ZipEntries entries;
  CHECK(entries.AddContent(name, "first").ok());
  CHECK(!entries.AddContent(name, "second").ok());
  CHECK_EQ(entries.entries().size(), 1u);
  CHECK(entries.entries().contains(name));
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::string_view text(reinterpret_cast<const char*>(data), size);
  torv_kestrane_packaging::CheckUtf8Functions(text);
  torv_kestrane_packaging::CheckEntryName(text);
  return 0;
}
