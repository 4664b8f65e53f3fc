// The entity names the fixed-buffer decoder knows: the HTML 4.01 entities and
// some further Latin letters and punctuation, each 2 to 8 ASCII letters and
// digits with one code point. Generated into char_name_data.cc.
#ifndef HTML_HTML_ENTITY_TABLE_H_
#define HTML_HTML_ENTITY_TABLE_H_

#include <cstdint>

namespace torv_kestrane_packaging {

struct HtmlEntity {
  const char* name;  // NUL-terminated
  int32_t code_point;
};

inline constexpr int kHtmlEntityCount = 347;
// Sorted by the bytes of the names.
extern const HtmlEntity kHtmlEntities[kHtmlEntityCount];

}  // namespace torv_kestrane_packaging

#endif  // HTML_HTML_ENTITY_TABLE_H_
