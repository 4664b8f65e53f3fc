// Fuzz target for the HTML decoders. The first input byte picks the room of
// a fixed buffer and whether it is NUL-terminated; the rest is the text.
// Checks that every fixed-buffer decode (in place or not) is a prefix of the
// whole decode, and that both decoders undo escaping exactly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/log.h"
#include "html/html_escape.h"

namespace torv_kestrane_packaging {
namespace {

void CheckPrefix(absl::string_view whole, absl::string_view part) {
  CHECK_LE(part.size(), whole.size());
  CHECK(whole.substr(0, part.size()) == part);
}

void FuzzDecoders(uint8_t control, absl::string_view text) {
  const std::string whole = HtmlUnescape(text);
  CHECK_LE(whole.size(), text.size());

  const bool terminate = control & 1;
  const int32_t room = static_cast<int32_t>(
      (control >> 1) * (text.size() + 2) / 127);
  std::vector<char> buffer(room + 1, '#');
  const int32_t n = HtmlUnescapeToBuffer(
      text.data(), static_cast<int32_t>(text.size()), buffer.data(), room,
      terminate);
  CHECK_GE(n, 0);
  CHECK_LE(n, terminate && room > 0 ? room - 1 : room);
  if (terminate && room > 0) CHECK_EQ(buffer[n], '\0');
  CHECK_EQ(buffer[room], '#');
  CheckPrefix(whole, absl::string_view(buffer.data(), n));

  std::string in_place(text);
  in_place.resize(std::max<size_t>(text.size(), room) + 1, '#');
  const int32_t m = HtmlUnescapeToBuffer(
      in_place.data(), static_cast<int32_t>(text.size()), in_place.data(),
      room, terminate);
  CHECK_LE(m, room);
  CheckPrefix(whole, absl::string_view(in_place.data(), m));

  const std::string escaped = HtmlEscapeKeepWhitespace(text);
  CHECK(HtmlUnescape(escaped) == text);
  CHECK(UnescapeHtmlText(escaped) == text);
  CHECK(UnescapeHtmlAttribute(escaped) == text);
  // The trie decoder runs over the raw text too.
  UnescapeHtmlText(text);
  UnescapeHtmlAttribute(text);
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  torv_kestrane_packaging::FuzzDecoders(
      data[0], absl::string_view(reinterpret_cast<const char*>(data) + 1,
                                 size - 1));
  return 0;
}
