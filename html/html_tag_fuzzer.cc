// Fuzz target for the tag parser. The input is parsed as a tag from an
// exact-size buffer; every attribute's name and raw value must lie inside
// the tag text, ToString must give a whole tag that parses back to the same
// text form, a deep copy must outlive the buffer, and a value set from the
// input must read back as it was set. The input is also read as attribute
// text and as a tag ended inside a comment.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "base/log.h"
#include "html/html_escape.h"
#include "html/html_tag.h"

namespace torv_kestrane_packaging {
namespace {

bool Inside(absl::string_view part, absl::string_view whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <=
                              whole.data() + whole.size());
}

std::string Text(const HtmlTag& tag) {
  std::string out;
  tag.ToString(&out);
  return out;
}

// ToString of the tag parses back, whole, into `again`, which has the same
// text form.
std::string CheckRoundTrip(const HtmlTag& tag, HtmlTag* again) {
  const std::string text = Text(tag);
  CHECK(again->ParseTag(text, /*copy=*/true) == text.data() + text.size())
      << text;
  CHECK_EQ(Text(*again), text);
  return text;
}

// The input as attribute text after a name, and as a tag that a comment's
// first '>' ends: both read back through their text form.
void FuzzAttrsAndCommentEnds(const char* buffer, int32_t size) {
  HtmlTag named;
  named.SetTagName("p");
  if (named.ParseAttrsFrom(buffer, size) != nullptr) {
    HtmlTag again;
    CheckRoundTrip(named, &again);
  }
  const char* name = nullptr;
  int32_t name_len = 0;
  bool in_comment = true;
  const char* end = FindTagEnd(buffer, size, &name, &name_len, &in_comment);
  if (end != nullptr) {
    HtmlTag tag;
    tag.SetTag(buffer, static_cast<int32_t>(end - buffer), name, name_len,
               /*copy=*/false);
    HtmlTag again;
    CheckRoundTrip(tag, &again);
  }
}

void FuzzTag(absl::string_view input) {
  auto buffer = std::make_unique<char[]>(input.size());
  if (!input.empty()) std::memcpy(buffer.get(), input.data(), input.size());
  FuzzAttrsAndCommentEnds(buffer.get(), static_cast<int32_t>(input.size()));
  HtmlTag tag;
  if (tag.ParseTag(buffer.get(), static_cast<int32_t>(input.size()), false) ==
      nullptr) {
    return;
  }
  for (const HtmlTagAttr& attr : tag.attrs()) {
    CHECK(Inside(attr.name(), tag.tag()));
    CHECK(Inside(attr.raw_value(), tag.tag()));
    int32_t len = 0;
    const char* value = attr.value(/*copy=*/true, &len);
    if (value != nullptr) CHECK_EQ(value[len], '\0');
  }
  HtmlTag again;
  const std::string text = CheckRoundTrip(tag, &again);

  HtmlTag copy;
  copy.CopyFrom(tag);
  std::memset(buffer.get(), '#', input.size());
  CHECK_EQ(Text(copy), text);

  int32_t refresh = 0;
  std::string url;
  copy.GetRefresh(&refresh, &url);
  copy.HasRobotsDirective("noindex");
  copy.IsFragmentMeta();

  // A value taken from the input, set and written back, reads back as it
  // was set: it cannot have broken out of its tag.
  if (!copy.IsCommentTag() &&
      copy.SetAttr("fz", 2, input.data(), static_cast<int32_t>(input.size()),
                   HtmlTag::kOverwrite)) {
    HtmlTag reparsed;
    CheckRoundTrip(copy, &reparsed);
    CHECK(reparsed.GetAttrValueString("fz") == UnescapeHtmlAttribute(input));
  }
  copy.EraseAttrsWithPrefix("a", 1);
  HtmlTag erased;
  CheckRoundTrip(copy, &erased);
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  torv_kestrane_packaging::FuzzTag(
      absl::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
