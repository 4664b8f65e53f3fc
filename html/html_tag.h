// HtmlTag: one HTML tag parsed out of a text buffer.
//
//   HtmlTag tag;
//   const char* after = tag.ParseTag(text, /*copy=*/false);
//   if (after != nullptr) {
//     const char* href = tag.GetAttrValue("href");  // decoded, or null
//   }
//
// Parsing checks the tag's syntax, finds its end and records its name and
// kind; attributes are parsed lazily, only as far as a lookup needs, into at
// most kMaxAttrs records. Attribute names compare ASCII case-insensitively.
// Values keep their source text; character references in them are decoded
// when they are read.
//
// Everything a tag hands out points into the tag text or into the tag's own
// arena and stays valid until the tag is cleared (explicitly, or by the next
// parse or copy) or destroyed; text parsed without the copy flag also only
// as long as the caller's buffer lives. The buffer is never read past the
// length given, and may hold NUL bytes.
#ifndef HTML_HTML_TAG_H_
#define HTML_HTML_TAG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/arena.h"

namespace torv_kestrane_packaging {

// One attribute: offsets of its name and value in a text, which is the tag
// text for parsed attributes, or an arena copy of the name followed by the
// value for attributes set by HtmlTag::SetAttr.
class HtmlTagAttr {
 public:
  HtmlTagAttr() = default;
  HtmlTagAttr(UnsafeArena* arena, const char* buf, int32_t attr_start,
              int32_t name_len, int32_t value_start, int32_t value_len);

  // Parses the attribute at `pos` in the text [`text`, `end`). Returns where
  // the next attribute begins, or null at the end of the attributes.
  const char* Parse(const char* pos, const char* text, const char* end,
                    UnsafeArena* arena);

  const char* name(int32_t* len) const;
  absl::string_view name() const;

  // The value, with character references decoded (for "href" and "src",
  // tab, line feed and carriage return are also removed). A value that
  // needs no decoding is returned in place and not NUL-terminated, unless
  // `copy` asks for a NUL-terminated arena copy; a decoded value is always
  // such a copy. Null with length 0 when the attribute has no value.
  const char* value(bool copy, int32_t* len) const;
  bool has_value() const { return value_start_ >= 0; }
  // The value as it stands in the source, references undecoded.
  absl::string_view raw_value() const;

  bool NameEquals(absl::string_view name) const;
  bool NameHasPrefix(absl::string_view prefix) const;

 private:
  friend class HtmlTag;

  UnsafeArena* arena_ = nullptr;
  const char* buf_ = nullptr;
  int32_t attr_start_ = 0;
  int32_t name_len_ = 0;
  int32_t value_start_ = -1;
  int32_t value_len_ = 0;
};

// The end of the tag at the start of `buf`: just past its final '>', or null
// when the `len` bytes hold no complete tag. Sets the tag name's start and
// length. A comment ("<!--") ends after "-->", or when there is none (which
// sets `*in_comment`), after its first '>'; with `*in_comment` already set,
// after its first '>'.
const char* FindTagEnd(const char* buf, int32_t len, const char** tagname_start,
                       int32_t* tagname_len, bool* in_comment);

// The quote ToString puts around `value`: "\"" for an empty value, "" when
// the value holds no byte that needs quoting, else the double quote unless
// the value holds one, else the single quote unless it holds one, else "".
absl::string_view ChooseAttrQuote(absl::string_view value);

// True for the attribute names whose values are URLs, "href" and "src"
// (ASCII case-insensitively): reading them also drops tab, line feed and
// carriage return.
bool IsUrlAttrName(absl::string_view name);

// True when one of the comma-separated, white-space-stripped pieces of
// `content` equals `directive` (ASCII case-insensitively).
bool RobotsContentHasDirective(absl::string_view content,
                               absl::string_view directive);

class HtmlTag {
 public:
  enum Type {
    kNoTag = 0,
    kOpenTag = 1,
    kCloseTag = 2,  // the name begins with '/'
    kSelfClosingTag = 3,
    kCommentTag = 5,  // the name is "!--"
  };
  enum HowToSet {
    kKeepExisting = 1,
    kOverwrite = 2,
  };
  static constexpr int kMaxAttrs = 32;
  // Besides "robot", the name prefix of the robots tag meant for this
  // program's own crawler.
  static constexpr absl::string_view kCrawlerKeyword = "torvcrawl";

  HtmlTag();
  HtmlTag(const HtmlTag&) = delete;
  HtmlTag& operator=(const HtmlTag&) = delete;
  ~HtmlTag();

  void Clear();
  void Swap(HtmlTag* other);
  // This tag becomes an independent deep copy of `other`.
  void CopyFrom(const HtmlTag& other);

  // Parses the tag at the start of the buffer; with `copy` the tag text is
  // copied into the arena. Returns the position just past the tag's final
  // '>' in the buffer, or null (leaving the tag as it was) when the buffer
  // does not begin with a complete tag.
  const char* ParseTag(const char* buf, int32_t len, bool copy);
  const char* ParseTag(absl::string_view text, bool copy);

  // Sets a tag text that FindTagEnd accepts as a whole, with the name that
  // follows its '<'. Anything else is a programming error.
  void SetTag(const char* tag_start, int32_t tag_len,
              const char* tagname_start, int32_t tagname_len, bool copy);
  // Copies the name into the arena; the kind follows the name.
  void SetTagName(const char* name, int32_t len);
  void SetTagName(absl::string_view name);
  // Copies the name into the arena; the kind stays.
  HtmlTag& SetTagNameKeepType(const char* name, int32_t len);

  // Parses attributes from `buf`, which must hold them up to a closing '>'
  // or "/>"; returns the position past it, or null (changing nothing). The
  // attributes are added after those already there; a tag without text
  // takes the attribute text as its text.
  const char* ParseAttrsFrom(const char* buf, int32_t len);

  // Appends the tag's text form. Comments are written as they are; other
  // tags with every attribute, each value quoted by ChooseAttrQuote (a value
  // that holds both quote kinds and could not stand unquoted is written in
  // double quotes with '"' as &quot;). A '/' that would make the end read
  // back as a self-closing "/>" is followed by a space.
  void ToString(std::string* out) const;

  absl::string_view tag() const;      // empty when clear
  absl::string_view tagname() const;  // empty when it has no name
  Type type() const { return type_; }
  bool IsCommentTag() const { return type_ == kCommentTag; }
  bool IsSelfClosingTag() const { return type_ == kSelfClosingTag; }

  // ---- Attributes ----

  // The index of the first attribute named `attr`, or -1.
  int FindAttr(const char* attr, int32_t len) const;
  // The decoded value as a NUL-terminated arena copy; "" for an attribute
  // without value; null when absent.
  const char* GetAttrValue(const char* attr) const;
  // The value (see HtmlTagAttr::value without copy) and its length; "" and
  // 0 for an attribute without value; null and 0 when absent.
  const char* GetAttrValue(const char* attr, int32_t attr_len,
                           int32_t* value_len) const;
  std::string GetAttrValueString(absl::string_view attr) const;
  std::vector<HtmlTagAttr>::const_iterator FindAttrIterator(
      const char* attr) const;
  // Every attribute, after parsing those not parsed yet.
  const std::vector<HtmlTagAttr>& attrs() const;

  // Adds the attribute, or with kOverwrite replaces an existing one of that
  // name; `value` null means no value. Returns true when it did. Refuses
  // (false) an empty name, a name with white space, '=', '>' or '/', and a
  // 33rd attribute.
  bool SetAttr(const char* attr, int32_t attr_len, const char* value,
               int32_t value_len, HowToSet how_to_set);
  // Removes every attribute of the name (the last one moves into each gap);
  // true when there was one.
  bool EraseAttr(const char* attr, int32_t len);
  // Erases every attribute whose name begins with the prefix; returns the
  // number of distinct names erased.
  int EraseAttrsWithPrefix(const char* prefix, int32_t len);

  // ---- Meta tags (the tag's name is not checked) ----

  // The "content" value when the "name" value (or else "http-equiv") equals
  // `name`; else null.
  const char* GetMetaContent(const char* name) const;
  // The robots directives of a robots meta tag (name beginning with "robot"
  // or kCrawlerKeyword): the "content" value, or else "value"; null when
  // there is none. `*for_crawler` tells whether the name began with
  // kCrawlerKeyword.
  const char* GetRobotsContent(bool* for_crawler = nullptr) const;
  // True when the robots directives list `directive` or "none".
  bool HasRobotsDirective(const char* directive) const;
  // The delay and URL of a refresh meta tag; false when it is none or its
  // content does not parse. Delays beyond the int32_t range are clamped.
  bool GetRefresh(int32_t* refresh_time, std::string* url) const;
  // The same, with the URL cut to `urllen` - 1 bytes and NUL-terminated.
  bool GetRefresh(int32_t* refresh_time, char* url, int32_t urllen) const;
  bool IsFragmentMeta() const;

 private:
  // Parses one more attribute; false when none is left or the list is full.
  bool ParseNextAttr() const;
  void ParseAllAttrs() const;
  void SetTypeFromName();
  // The decoded value of `attr` as a view, or false when absent.
  bool AttrValueView(absl::string_view attr, absl::string_view* value) const;
  // The "name" value, or else the "http-equiv" value.
  bool MetaKey(absl::string_view* key) const;

  const char* tag_ = nullptr;
  int32_t taglen_ = -1;
  const char* tagname_start_ = nullptr;
  int32_t tagname_len_ = -1;
  Type type_ = kNoTag;
  std::unique_ptr<UnsafeArena> arena_;
  // Lazy parsing state: attributes are parsed from `attr_read_pos_` within
  // [attr_text_, attr_end_), the text whose attributes are being read.
  mutable const char* attr_read_pos_ = nullptr;
  const char* attr_text_ = nullptr;
  const char* attr_end_ = nullptr;
  mutable std::vector<HtmlTagAttr> attrs_;
};

}  // namespace torv_kestrane_packaging

#endif  // HTML_HTML_TAG_H_
