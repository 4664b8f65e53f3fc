/*
 * Splits one HTML tag (open, close, self-closing or comment) out of a byte buffer and gives access
 * to its attributes on demand. FindTagEnd and FindAttrsEnd locate the end of the tag with the same
 * attribute scan that HtmlTagAttr::Parse follows, so later attribute reads stay within text known
 * to be a whole tag. HtmlTag either borrows the tag text or copies it into its arena. Its const
 * accessors parse attributes one at a time from attr_read_pos_ into attrs_, up to kMaxAttrs. Each
 * HtmlTagAttr stores only offsets into a buffer and decodes its value when asked. SetAttr and
 * EraseAttr edit that list, ToString writes the tag back so that it reads the same, and the meta
 * helpers read the name, http-equiv and content values.
 */
#include "html/html_tag.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/arena.h"
#include "base/log.h"
#include "html/html_escape.h"
#include "strings/memutil.h"
#include "strings/strip.h"

namespace torv_kestrane_packaging {
namespace {

// ---- Character classes (bytes, no locale) ----

bool IsSpace(char c) {
  // Whitespace here includes VT, and is tested byte by byte with no locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// A tag starts only with a letter, '!', '/' or '?', so "< a" is not a tag.
bool IsTagNameStart(char c) {
  return c == '!' || c == '/' || c == '?' || absl::ascii_isalpha(c);
}

bool IsTagNameChar(char c) {
  return c != '\0' && !IsSpace(c) && c != '/' && c != '>';
}

// '/' counts as a name byte, so in "<a b/>" the attribute is named "b/".
bool IsAttrNameChar(char c) { return !IsSpace(c) && c != '=' && c != '>'; }

bool IsUnquotedValueChar(char c) { return !IsSpace(c) && c != '>'; }

bool IsBeforeSlashSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' ||
         c == '\'';
}

// Any byte that would end or split an unquoted value, or is a control, DEL or non-ASCII byte,
// forces quoting.
bool NeedsQuoting(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return b <= 0x20 || c == '"' || c == '\'' || c == '>' || c == '`' ||
         b >= 0x7F;
}

template <typename Pred>
const char* Skip(const char* p, const char* end, Pred pred) {
  while (p < end && pred(*p)) ++p;
  return p;
}

const char* SkipSpace(const char* p, const char* end) {
  return Skip(p, end, IsSpace);
}

// At '>' or "/>": the end of the attributes.
bool AtAttrsEnd(const char* p, const char* end) {
  return p < end && (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>'));
}

// The attribute loop shared by FindTagEnd and ParseAttrsFrom: just past the
// closing '>' or "/>", or null when the buffer ends first.
const char* FindAttrsEnd(const char* p, const char* end) {
  // Each pass of the loop takes one attribute: a run of leading '=' bytes belongs to the name, and
  // then an optional '=' with a value follows. A '>' inside a quoted value does not end the tag,
  // so `<a t="x>y">` ends after its last '>'. Every pass advances by at least one byte, because a
  // byte that is not a space, '=' or '>' is a name byte.
  while (p < end) {
    if (*p == '>') return p + 1;
    if (*p == '/' && p + 1 < end && p[1] == '>') return p + 2;
    p = SkipSpace(p, end);
    p = Skip(p, end, [](char c) { return c == '='; });
    p = Skip(p, end, IsAttrNameChar);
    p = SkipSpace(p, end);
    // There is no '=', so the attribute has no value and the next pass starts at the following
    // byte.
    if (p >= end || *p != '=') continue;
    p = SkipSpace(p + 1, end);
    // An '=' at the end of the buffer, or a quote left open, means the tag is not complete in this
    // buffer.
    if (p >= end) return nullptr;
    if (*p == '"' || *p == '\'') {
      const void* close = std::memchr(p + 1, *p, end - (p + 1));
      if (close == nullptr) return nullptr;
      p = static_cast<const char*>(close) + 1;
    } else {
      p = Skip(p, end, IsUnquotedValueChar);
    }
  }
  return nullptr;
}

// Only "!--" makes a comment and a leading '/' a close tag; "!doctype" or "?xml" are treated as
// open tags. Self-closing is set later by SetTag.
HtmlTag::Type TypeOfName(absl::string_view name) {
  if (!name.empty() && name[0] == '/') return HtmlTag::kCloseTag;
  if (name == "!--") return HtmlTag::kCommentTag;
  return HtmlTag::kOpenTag;
}

int32_t ToInt32(ptrdiff_t n) { return static_cast<int32_t>(n); }

// A name SetAttr may write back without changing the tag's structure.
bool IsWritableAttrName(absl::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (IsSpace(c) || c == '=' || c == '>' || c == '/') return false;
  }
  return true;
}

// A value that reads back the same when written without quotes.
bool CanStandUnquoted(absl::string_view value) {
  // A value starting with a quote would be read back as a quoted value.
  if (value.empty() || value[0] == '"' || value[0] == '\'') return false;
  for (const char c : value) {
    if (!IsUnquotedValueChar(c)) return false;
  }
  return true;
}

// ChooseAttrQuote gives "" both when no quoting is needed and when the value holds both kinds of
// quote; CanStandUnquoted tells these apart. In the second case the value is put in double quotes
// with each '"' written as &quot;, so `a"b'c` becomes `"a&quot;b'c"`. The value written is the raw
// text, so its escapes stay as they were.
void AppendAttrValue(absl::string_view value, std::string* out) {
  const absl::string_view quote = ChooseAttrQuote(value);
  if (quote.empty() && !CanStandUnquoted(value)) {
    out->push_back('"');
    for (const char c : value) {
      if (c == '"') {
        out->append("&quot;");
      } else {
        out->push_back(c);
      }
    }
    out->push_back('"');
    return;
  }
  out->append(quote.data(), quote.size());
  out->append(value.data(), value.size());
  out->append(quote.data(), quote.size());
}

// Whether the tag text written so far, closed by '>', would read back as
// another tag: a name "/" would read as the end "/>" and be lost, and a
// '/' after a quote would make an open tag self-closing.
bool SlashNeedsSpaceBeforeEnd(absl::string_view text, HtmlTag::Type type) {
  // For example, a value-less attribute named "/" leaves "<a /"; a plain '>' would make "/>",
  // which ends the attributes and loses the attribute, so " >" is written instead, giving "<a /
  // >".
  if (text.size() < 2 || text.back() != '/') return false;
  const char before = text[text.size() - 2];
  return before == ' ' ||
         (type == HtmlTag::kOpenTag && IsBeforeSlashSeparator(before));
}

// The content is split on commas, and each piece is trimmed and compared without regard to case:
// "NoIndex, nofollow" lists "nofollow". With none_counts, a "none" piece matches every directive.
bool DirectiveListed(absl::string_view content, absl::string_view directive,
                     bool none_counts) {
  for (absl::string_view piece : absl::StrSplit(content, ',')) {
    StripWhitespace(&piece);
    if (absl::EqualsIgnoreCase(piece, directive)) return true;
    if (none_counts && absl::EqualsIgnoreCase(piece, "none")) return true;
  }
  return false;
}

}  // namespace

// ---- HtmlTagAttr ----

HtmlTagAttr::HtmlTagAttr(UnsafeArena* arena, const char* buf,
                         int32_t attr_start, int32_t name_len,
                         int32_t value_start, int32_t value_len)
    : arena_(arena),
      buf_(buf),
      attr_start_(attr_start),
      name_len_(name_len),
      value_start_(value_start),
      value_len_(value_len) {}

// Offsets are stored relative to text, and value_start_ stays -1 when there is no '='. An unclosed
// quote takes the value to the end. For `a="b" c`, name_len_ is 1, the value is "b", and c's
// position is returned. Returns null when the attributes end here, at '>', at "/>" or at the end
// of text, which is what stops HtmlTag::ParseNextAttr.
const char* HtmlTagAttr::Parse(const char* pos, const char* text,
                               const char* end, UnsafeArena* arena) {
  arena_ = arena;
  buf_ = text;
  attr_start_ = ToInt32(pos - text);
  const char* p = Skip(pos, end, [](char c) { return c == '='; });
  p = Skip(p, end, IsAttrNameChar);
  name_len_ = ToInt32(p - pos);
  value_start_ = -1;
  value_len_ = 0;
  p = SkipSpace(p, end);
  if (p < end && *p == '=') {
    p = SkipSpace(p + 1, end);
    if (p < end && (*p == '"' || *p == '\'')) {
      const char* start = p + 1;
      const void* close = std::memchr(start, *p, end - start);
      const char* stop = close != nullptr ? static_cast<const char*>(close)
                                          : end;
      value_start_ = ToInt32(start - text);
      value_len_ = ToInt32(stop - start);
      // Step past the closing quote when there is one.
      p = stop < end ? stop + 1 : end;
    } else {
      const char* start = p;
      p = Skip(p, end, IsUnquotedValueChar);
      value_start_ = ToInt32(start - text);
      value_len_ = ToInt32(p - start);
    }
    p = SkipSpace(p, end);
  }
  if (p >= end || AtAttrsEnd(p, end)) return nullptr;
  return p;
}

const char* HtmlTagAttr::name(int32_t* len) const {
  CHECK(buf_ != nullptr);
  *len = name_len_;
  return buf_ + attr_start_;
}

absl::string_view HtmlTagAttr::name() const {
  int32_t len = 0;
  const char* p = name(&len);
  return absl::string_view(p, len);
}

absl::string_view HtmlTagAttr::raw_value() const {
  CHECK(buf_ != nullptr);
  if (value_start_ < 0) return absl::string_view();
  return absl::string_view(buf_ + value_start_, value_len_);
}

// Without '&' (or, for href and src, also without tab, LF or CR) the raw value is returned: if
// copy is set, as a NUL-terminated arena copy, and otherwise as a pointer into the buffer that is
// not terminated, so *len must be used. Otherwise only the part from the first such byte on is
// decoded, because the bytes before it need no change, and the result is always a new arena block.
// Returns null for an attribute without a value.
const char* HtmlTagAttr::value(bool copy, int32_t* len) const {
  CHECK(buf_ != nullptr);
  *len = 0;
  if (value_start_ < 0) return nullptr;
  const absl::string_view raw = raw_value();
  const bool url = IsUrlAttrName(name());
  const size_t k = url ? raw.find_first_of("&\t\n\r") : raw.find('&');
  if (k == absl::string_view::npos) {
    *len = value_len_;
    return copy ? arena_->CopyWithNul(raw.data(), raw.size()) : raw.data();
  }
  // Decoding may lengthen the value (&nGt; is 6 bytes of UTF-8), so the
  // buffer is sized from the decoded text.
  std::string rest = UnescapeHtmlAttribute(raw.substr(k));
  if (url) RemoveChars(&rest, absl::string_view("\t\n\r"));
  const size_t total = k + rest.size();
  char* out = arena_->Allocate(total + 1);
  std::memcpy(out, raw.data(), k);
  if (!rest.empty()) std::memcpy(out + k, rest.data(), rest.size());
  out[total] = '\0';
  *len = ToInt32(total);
  return out;
}

bool HtmlTagAttr::NameEquals(absl::string_view name) const {
  int32_t len = 0;
  const char* own = this->name(&len);
  // Lengths must match and the bytes compare without regard to ASCII case.
  return static_cast<size_t>(len) == name.size() &&
         memutil::memcasecmp(own, name.data(), name.size()) == 0;
}

bool HtmlTagAttr::NameHasPrefix(absl::string_view prefix) const {
  int32_t len = 0;
  const char* own = name(&len);
  return static_cast<size_t>(len) >= prefix.size() &&
         memutil::memcasecmp(own, prefix.data(), prefix.size()) == 0;
}

// ---- Free functions ----

const char* FindTagEnd(const char* buf, int32_t len, const char** tagname_start,
                       int32_t* tagname_len, bool* in_comment) {
  // A tag needs at least 3 bytes starting with '<'. For a comment, the end is the first "-->"
  // after "<!--". If there is none, *in_comment is set and the first '>' ends it instead, so
  // "<!-->" is a whole tag. A caller passing *in_comment already true skips the "-->" search.
  if (len < 3 || buf[0] != '<') return nullptr;
  const char* const end = buf + len;
  if (len > 3 && buf[1] == '!' && buf[2] == '-' && buf[3] == '-') {
    *tagname_start = buf + 1;
    *tagname_len = 3;
    const absl::string_view body(buf + 4, len - 4);
    if (!*in_comment) {
      const size_t close = body.find("-->");
      if (close != absl::string_view::npos) return body.data() + close + 3;
      *in_comment = true;
    }
    const size_t gt = body.find('>');
    return gt != absl::string_view::npos ? body.data() + gt + 1 : nullptr;
  }
  if (!IsTagNameStart(buf[1])) return nullptr;
  *tagname_start = buf + 1;
  // The byte after '<' is always part of the name, so "</a>" has the name "/a".
  const char* p = Skip(buf + 2, end, IsTagNameChar);
  *tagname_len = ToInt32(p - (buf + 1));
  return FindAttrsEnd(p, end);
}

// Returns "" when no quoting is needed, otherwise a double quote, or a single quote when the value
// holds a double quote (`say "hi"` gets single quotes). It also returns "" when the value holds
// both kinds, and the caller must handle that case.
absl::string_view ChooseAttrQuote(absl::string_view value) {
  if (value.empty()) return "\"";
  bool needs_quoting = false;
  for (const char c : value) needs_quoting |= NeedsQuoting(c);
  if (!needs_quoting) return "";
  if (value.find('"') == absl::string_view::npos) return "\"";
  if (value.find('\'') == absl::string_view::npos) return "'";
  return "";
}

bool IsUrlAttrName(absl::string_view name) {
  // Only for these names does HtmlTagAttr::value also drop tab, LF and CR.
  return absl::EqualsIgnoreCase(name, "href") ||
         absl::EqualsIgnoreCase(name, "src");
}

bool RobotsContentHasDirective(absl::string_view content,
                               absl::string_view directive) {
  // Unlike HtmlTag::HasRobotsDirective, a "none" here matches only a directive named "none".
  return DirectiveListed(content, directive, /*none_counts=*/false);
}

// ---- HtmlTag: text and lifecycle ----

HtmlTag::HtmlTag() : arena_(std::make_unique<UnsafeArena>(256)) {}

HtmlTag::~HtmlTag() = default;

void HtmlTag::Clear() {
  tag_ = nullptr;
  taglen_ = -1;
  tagname_start_ = nullptr;
  tagname_len_ = -1;
  type_ = kNoTag;
  attr_read_pos_ = nullptr;
  attr_text_ = nullptr;
  attr_end_ = nullptr;
  attrs_.clear();
  arena_->Reset();
}

void HtmlTag::Swap(HtmlTag* other) {
  // The arena is swapped along with the records, so each record's buffer stays in the arena it
  // came from.
  std::swap(tag_, other->tag_);
  std::swap(taglen_, other->taglen_);
  std::swap(tagname_start_, other->tagname_start_);
  std::swap(tagname_len_, other->tagname_len_);
  std::swap(type_, other->type_);
  std::swap(arena_, other->arena_);
  std::swap(attr_read_pos_, other->attr_read_pos_);
  std::swap(attr_text_, other->attr_text_);
  std::swap(attr_end_, other->attr_end_);
  std::swap(attrs_, other->attrs_);
}

// Makes a deep copy into this tag's arena. Each copied record's buf_ is moved to the matching
// copy: the tag text, the separate attribute text, or, for text made by SetAttr, a copy of its own
// span. For example, attr_start 10, name 4 and a value at 15 of length 3 copy 8 bytes, with the
// value then at offset 5.
void HtmlTag::CopyFrom(const HtmlTag& other) {
  if (this == &other) return;
  Clear();
  if (other.tag_ != nullptr && other.taglen_ > 0) {
    tag_ = arena_->CopyBytes(other.tag_, other.taglen_);
    taglen_ = other.taglen_;
  }
  if (other.tagname_start_ != nullptr && other.tagname_len_ >= 0) {
    tagname_start_ = arena_->CopyWithNul(other.tagname_start_,
                                         other.tagname_len_);
    tagname_len_ = other.tagname_len_;
  }
  type_ = other.type_;
  if (other.attr_text_ != nullptr) {
    // When the attributes were read from the tag text itself, the copy of the tag is reused so
    // that their offsets still hold.
    attr_text_ = other.attr_text_ == other.tag_
                     ? tag_
                     : arena_->CopyBytes(other.attr_text_,
                                         other.attr_end_ - other.attr_text_);
    attr_end_ = attr_text_ + (other.attr_end_ - other.attr_text_);
    if (other.attr_read_pos_ != nullptr) {
      attr_read_pos_ = attr_text_ + (other.attr_read_pos_ - other.attr_text_);
    }
  }
  attrs_ = other.attrs_;
  for (HtmlTagAttr& attr : attrs_) {
    // The copied records still point at the other tag's arena until this line.
    attr.arena_ = arena_.get();
    if (attr.buf_ == other.tag_) {
      attr.buf_ = tag_;
    } else if (attr.buf_ == other.attr_text_) {
      attr.buf_ = attr_text_;
    } else {
      // Text of its own: the span holding its name and value.
      int32_t end = attr.attr_start_ + attr.name_len_;
      if (attr.value_start_ >= 0) {
        end = std::max(end, attr.value_start_ + attr.value_len_);
      }
      attr.buf_ = arena_->CopyWithNul(attr.buf_ + attr.attr_start_,
                                      end - attr.attr_start_);
      if (attr.value_start_ >= 0) attr.value_start_ -= attr.attr_start_;
      attr.attr_start_ = 0;
    }
  }
}

// A fresh comment state means a comment with no "-->" ends at its first '>'. With copy false the
// tag borrows buf, which must then outlive it. Returns the position just past the tag, or null if
// buf holds no whole tag.
const char* HtmlTag::ParseTag(const char* buf, int32_t len, bool copy) {
  if (len <= 0 || buf[0] != '<') return nullptr;
  const char* tagname_start = nullptr;
  int32_t tagname_len = 0;
  bool in_comment = false;
  const char* end =
      FindTagEnd(buf, len, &tagname_start, &tagname_len, &in_comment);
  if (end == nullptr) return nullptr;
  SetTag(buf, ToInt32(end - buf), tagname_start, tagname_len, copy);
  return end;
}

const char* HtmlTag::ParseTag(absl::string_view text, bool copy) {
  // A tag is looked for in the first 2 GiB only.
  const size_t len = std::min<size_t>(text.size(),
                                      std::numeric_limits<int32_t>::max());
  return ParseTag(text.data(), static_cast<int32_t>(len), copy);
}

void HtmlTag::SetTag(const char* tag_start, int32_t tag_len,
                     const char* tagname_start, int32_t tagname_len,
                     bool copy) {
  // FindTagEnd is run again so that tag_len must cover exactly one tag; the given name may be
  // shorter than the one found there.
  CHECK(tag_start && tagname_start && tag_len >= 3);
  CHECK(tagname_start == tag_start + 1);
  // Every later scan relies on the text being one whole tag.
  const char* found_name = nullptr;
  int32_t found_name_len = 0;
  bool in_comment = false;
  CHECK(FindTagEnd(tag_start, tag_len, &found_name, &found_name_len,
                   &in_comment) == tag_start + tag_len)
      << "not one whole tag";
  CHECK(tagname_len >= 0 && tagname_len <= found_name_len);

  Clear();
  tag_ = copy ? arena_->CopyBytes(tag_start, tag_len) : tag_start;
  taglen_ = tag_len;
  tagname_start_ = tag_ + 1;
  tagname_len_ = tagname_len;
  SetTypeFromName();

  // A comment keeps its body as one attribute with an empty name, valued from after "<!--" up to
  // the "-->", "->" or '>'. For "<!-- x -->" (length 10) tag_[7] is '-', so the value is bytes 4
  // to 7, " x ".
  if (type_ == kCommentTag) {
    int32_t value_end = taglen_ - 1;
    if (taglen_ - 3 >= 4 && tag_[taglen_ - 3] == '-') {
      value_end = taglen_ - 3;
    } else if (taglen_ - 2 >= 4 && tag_[taglen_ - 2] == '-') {
      value_end = taglen_ - 2;
    }
    // A short comment such as "<!-->" would otherwise give a negative length; it gets an empty
    // value instead.
    if (value_end < 4) value_end = 4;
    attrs_.emplace_back(arena_.get(), tag_, 4, 0, 4, value_end - 4);
    return;
  }

  const char* end = tag_ + taglen_;
  attr_text_ = tag_;
  attr_end_ = end;
  const char* pos = SkipSpace(tagname_start_ + tagname_len_, end);
  // A null read position means there are no attributes to parse.
  attr_read_pos_ = AtAttrsEnd(pos, end) || pos >= end ? nullptr : pos;

  // "/>" makes an open tag self-closing when the '/' follows the name directly ("<br/>": 5 == 2+3)
  // or follows whitespace or a quote ("<br />", `<a b="c"/>`). In "<a b/>" the '/' belongs to the
  // name "b/", so the tag stays open.
  if (tag_[taglen_ - 2] == '/' && type_ == kOpenTag &&
      (taglen_ == tagname_len_ + 3 ||
       IsBeforeSlashSeparator(tag_[taglen_ - 3]))) {
    type_ = kSelfClosingTag;
  }
}

void HtmlTag::SetTypeFromName() {
  // The type comes from the name alone, so a self-closing tag becomes an open tag again.
  type_ = TypeOfName(tagname());
}

void HtmlTag::SetTagName(const char* name, int32_t len) {
  tagname_start_ = arena_->CopyWithNul(name, len);
  tagname_len_ = len;
  SetTypeFromName();
}

void HtmlTag::SetTagName(absl::string_view name) {
  SetTagName(name.data(), ToInt32(name.size()));
}

// The type is kept as it was, so for example a self-closing tag stays self-closing.
HtmlTag& HtmlTag::SetTagNameKeepType(const char* name, int32_t len) {
  tagname_start_ = arena_->CopyWithNul(name, len);
  tagname_len_ = len;
  return *this;
}

// Reads attributes that continue in another buffer, which is borrowed and not copied. The
// attributes pending from the earlier text are parsed first so the order is kept, and reading then
// moves to the new text. Returns the position past '>' or "/>", or null when buf does not reach
// the end of the attributes.
const char* HtmlTag::ParseAttrsFrom(const char* buf, int32_t len) {
  if (len <= 0) return nullptr;
  const char* const end = buf + len;
  const char* p = SkipSpace(buf, end);
  if (p >= end) return nullptr;
  if (AtAttrsEnd(p, end)) {
    ParseAllAttrs();
    attr_read_pos_ = nullptr;
    // '>' takes one byte and "/>" two.
    return p + (*p == '>' ? 1 : 2);
  }
  const char* result = FindAttrsEnd(p, end);
  if (result == nullptr) return nullptr;
  ParseAllAttrs();  // the attributes pending so far come first
  attr_text_ = p;
  attr_end_ = result;
  attr_read_pos_ = p;
  if (tag_ == nullptr) {
    tag_ = p;
    taglen_ = ToInt32(result - p);
  }
  return result;
}

absl::string_view HtmlTag::tag() const {
  if (tag_ == nullptr || taglen_ < 0) return absl::string_view();
  return absl::string_view(tag_, taglen_);
}

absl::string_view HtmlTag::tagname() const {
  // A length of 0 or -1 both give an empty name.
  if (tagname_start_ == nullptr || tagname_len_ <= 0) {
    return absl::string_view();
  }
  return absl::string_view(tagname_start_, tagname_len_);
}

// Appends to out. A comment is written from its stored text, or as an empty comment when there is
// none. Other tags are rebuilt from the name and every parsed attribute, each preceded by a space,
// with the raw values requoted by AppendAttrValue.
void HtmlTag::ToString(std::string* out) const {
  if (type_ == kNoTag) return;
  if (type_ == kCommentTag) {
    if (taglen_ > 0) {
      out->append(tag_, taglen_);
    } else {
      out->append("<!---->");
    }
    return;
  }
  ParseAllAttrs();
  const size_t start = out->size();
  out->push_back('<');
  const absl::string_view name = tagname();
  out->append(name.data(), name.size());
  for (size_t i = 0; i < attrs_.size(); ++i) {
    const HtmlTagAttr& attr = attrs_[i];
    out->push_back(' ');
    const absl::string_view attr_name = attr.name();
    out->append(attr_name.data(), attr_name.size());
    // Before a name that starts with '=', a value-less attribute is written
    // with an empty value (which reads the same), or that '=' would read
    // back as its value.
    const bool next_starts_with_equals =
        i + 1 < attrs_.size() && absl::StartsWith(attrs_[i + 1].name(), "=");
    // For example, a value-less "a" followed by "=b" is written as `a="" =b`; written as "a =b",
    // "=b" would read back as a's value.
    if (attr.has_value() || next_starts_with_equals) {
      // A name made of '=' alone would swallow an adjacent '='.
      const bool only_equals =
          attr_name.find_first_not_of('=') == absl::string_view::npos;
      // Given the name "=" and the value "x", the result is " = =x", which reads back as "=" with
      // "x"; "==x" would read back as a single name.
      out->append(only_equals ? " =" : "=");
      AppendAttrValue(attr.raw_value(), out);
    }
  }
  if (type_ == kSelfClosingTag) {
    out->append(" />");
  } else if (SlashNeedsSpaceBeforeEnd(absl::string_view(*out).substr(start),
                                      type_)) {
    out->append(" >");
  } else {
    out->push_back('>');
  }
}

// ---- Attributes ----

bool HtmlTag::ParseNextAttr() const {
  // One attribute is parsed per call, and only the first kMaxAttrs are ever parsed, so ToString
  // writes no attribute beyond them.
  if (attr_read_pos_ == nullptr ||
      attrs_.size() >= static_cast<size_t>(kMaxAttrs)) {
    return false;
  }
  HtmlTagAttr attr;
  // A null result from Parse means no attributes remain, which ends later calls.
  attr_read_pos_ = attr.Parse(attr_read_pos_, attr_text_, attr_end_,
                              arena_.get());
  attrs_.push_back(attr);
  return true;
}

void HtmlTag::ParseAllAttrs() const {
  while (ParseNextAttr()) {
  }
}

// Looks in the parsed attributes first, then parses more until the name matches, so an attribute
// is never parsed twice. Returns the index of the first match, comparing without regard to ASCII
// case, or -1; a negative len counts as the empty name.
int HtmlTag::FindAttr(const char* attr, int32_t len) const {
  CHECK(attr != nullptr);
  const absl::string_view name(attr, len > 0 ? len : 0);
  for (size_t i = 0; i < attrs_.size(); ++i) {
    if (attrs_[i].NameEquals(name)) {
      VLOG(5) << "Found HTML-tag attr: '" << name << "'";
      return static_cast<int>(i);
    }
  }
  while (ParseNextAttr()) {
    if (attrs_.back().NameEquals(name)) {
      VLOG(5) << "Found HTML-tag attr: '" << name << "'";
      return static_cast<int>(attrs_.size() - 1);
    }
  }
  if (attrs_.size() < static_cast<size_t>(kMaxAttrs)) {
    VLOG(5) << "Failed to find HTML-tag attr: '" << name << "'";
  } else {
    VLOG(1) << "Filled up attr array, for tag at start of: " << tag();
    // The list is full, so reading stops for good.
    attr_read_pos_ = nullptr;
  }
  return -1;
}

const char* HtmlTag::GetAttrValue(const char* attr) const {
  CHECK(attr != nullptr);
  const int i = FindAttr(attr, ToInt32(std::strlen(attr)));
  if (i < 0) return nullptr;
  int32_t len = 0;
  const char* value = attrs_[i].value(/*copy=*/true, &len);
  // An attribute without a value gives "", which tells it apart from a missing one (null); a value
  // that is present is a NUL-terminated copy in the arena.
  return value != nullptr ? value : "";
}

const char* HtmlTag::GetAttrValue(const char* attr, int32_t attr_len,
                                  int32_t* value_len) const {
  *value_len = 0;
  const int i = FindAttr(attr, attr_len);
  if (i < 0) return nullptr;
  // The value may point into the tag text and is then not terminated, so *value_len gives its
  // length.
  const char* value = attrs_[i].value(/*copy=*/false, value_len);
  return value != nullptr ? value : "";
}

std::string HtmlTag::GetAttrValueString(absl::string_view attr) const {
  int32_t len = 0;
  // An empty view may have no data; it still names the empty name.
  const char* name = attr.data() != nullptr ? attr.data() : "";
  const char* value = GetAttrValue(name, ToInt32(attr.size()), &len);
  return value != nullptr ? std::string(value, len) : std::string();
}

bool HtmlTag::AttrValueView(absl::string_view attr,
                            absl::string_view* value) const {
  int32_t len = 0;
  const char* p = GetAttrValue(attr.data(), ToInt32(attr.size()), &len);
  if (p == nullptr) return false;
  *value = absl::string_view(p, len);
  return true;
}

std::vector<HtmlTagAttr>::const_iterator HtmlTag::FindAttrIterator(
    const char* attr) const {
  CHECK(attr != nullptr);
  // Everything is parsed first, so the list does not grow while the iterator is in use.
  ParseAllAttrs();
  const absl::string_view name(attr);
  for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
    if (it->NameEquals(name)) return it;
  }
  return attrs_.end();
}

const std::vector<HtmlTagAttr>& HtmlTag::attrs() const {
  ParseAllAttrs();
  return attrs_;
}

// The name and value are copied into one arena block, name first, and the record holds offsets
// into it: SetAttr("id", 2, "x", 1) stores "idx" with the value at 2, length 1. A null value makes
// an attribute without a value. An existing match is replaced where it stands, and a new attribute
// is appended. Returns false for negative lengths, a name that could not be written back,
// kKeepExisting with an existing match, or a full list.
bool HtmlTag::SetAttr(const char* attr, int32_t attr_len, const char* value,
                      int32_t value_len, HowToSet how_to_set) {
  CHECK(attr != nullptr);
  if (attr_len < 0 || (value != nullptr && value_len < 0)) return false;
  const absl::string_view name(attr, attr_len);
  if (!IsWritableAttrName(name)) return false;
  const int i = FindAttr(attr, attr_len);
  if (i >= 0) {
    if (how_to_set == kOverwrite) {
      VLOG(5) << "Replaced HTML-tag attr -- overwrite flag was set";
    } else if (how_to_set == kKeepExisting) {
      VLOG(5) << "Didn't replace HTML-tag attr -- overwrite flag wasn't set";
      return false;
    } else {
      // Any other how_to_set value ends the process.
      LOG(FATAL) << "Unknown how_to_set value " << static_cast<int>(how_to_set);
    }
  } else if (attrs_.size() >= static_cast<size_t>(kMaxAttrs)) {
    return false;
  } else if (attrs_.size() == static_cast<size_t>(kMaxAttrs) - 1) {
    VLOG(1) << "Attr array full, trying to set " << name;
  }
  const size_t stored = static_cast<size_t>(attr_len) +
                        (value != nullptr ? static_cast<size_t>(value_len) : 0);
  char* buf = arena_->Allocate(stored);
  if (attr_len > 0) std::memcpy(buf, attr, attr_len);
  HtmlTagAttr record(arena_.get(), buf, 0, attr_len, -1, 0);
  if (value != nullptr) {
    if (value_len > 0) std::memcpy(buf + attr_len, value, value_len);
    record.value_start_ = attr_len;
    record.value_len_ = value_len;
  }
  if (i >= 0) {
    attrs_[i] = record;
  } else {
    attrs_.push_back(record);
  }
  return true;
}

bool HtmlTag::EraseAttr(const char* attr, int32_t len) {
  // With every attribute in the list, the last one is the tag's last, so
  // it is that one that fills the gap.
  ParseAllAttrs();
  bool erased = false;
  // Every attribute with this name is erased, not just the first. The last one is moved into each
  // hole, so order changes: erasing a from [a, b, c] leaves [c, b].
  for (int i = FindAttr(attr, len); i >= 0; i = FindAttr(attr, len)) {
    attrs_[i] = attrs_.back();
    attrs_.pop_back();
    erased = true;
  }
  if (!erased) {
    VLOG(5) << "Couldn't find HTML-tag attr, not erasing: '"
            << absl::string_view(attr, len > 0 ? len : 0) << "'";
  }
  return erased;
}

// i is not advanced after an erase, because another attribute has been moved into slot i. The
// count is one per erased name: [data-a, data-a, x] with prefix "data-" erases both and returns 1.
int HtmlTag::EraseAttrsWithPrefix(const char* prefix, int32_t len) {
  // Attributes not parsed yet would otherwise escape the erasure and be
  // written by ToString.
  ParseAllAttrs();
  const absl::string_view wanted(prefix, len > 0 ? len : 0);
  int count = 0;
  size_t i = 0;
  while (i < attrs_.size()) {
    if (attrs_[i].NameHasPrefix(wanted)) {
      const std::string name(attrs_[i].name());
      EraseAttr(name.data(), ToInt32(name.size()));
      ++count;
    } else {
      ++i;
    }
  }
  return count;
}

// ---- Meta tags ----

bool HtmlTag::MetaKey(absl::string_view* key) const {
  // name is tried before http-equiv.
  return AttrValueView("name", key) || AttrValueView("http-equiv", key);
}

const char* HtmlTag::GetMetaContent(const char* name) const {
  absl::string_view key;
  if (!MetaKey(&key) || !absl::EqualsIgnoreCase(key, name)) return nullptr;
  return GetAttrValue("content");
}

// The key must start with kCrawlerKeyword or "robot", compared without regard to case, so "robots"
// matches. The value attribute is read only when there is no content attribute. for_crawler may be
// null.
const char* HtmlTag::GetRobotsContent(bool* for_crawler) const {
  absl::string_view key;
  if (!MetaKey(&key)) return nullptr;
  const bool crawler = absl::StartsWithIgnoreCase(key, kCrawlerKeyword);
  if (!crawler && !absl::StartsWithIgnoreCase(key, "robot")) return nullptr;
  if (for_crawler != nullptr) *for_crawler = crawler;
  const char* content = GetAttrValue("content");
  return content != nullptr ? content : GetAttrValue("value");
}

bool HtmlTag::HasRobotsDirective(const char* directive) const {
  const char* content = GetRobotsContent();
  if (content == nullptr) return false;
  // Content of "none" matches any directive, so HasRobotsDirective("noindex") is true for it.
  return DirectiveListed(content, directive, /*none_counts=*/true);
}

bool HtmlTag::IsFragmentMeta() const {
  absl::string_view name;
  absl::string_view content;
  if (!AttrValueView("name", &name) || !absl::EqualsIgnoreCase(name, "fragment") ||
      !AttrValueView("content", &content)) {
    return false;
  }
  StripWhitespace(&content);
  // Surrounding whitespace is ignored: " ! " matches.
  return content == "!";
}

// Reads a refresh value such as "5.6; URL='/x'", which gives 6 and "/x". The number is read by
// strtod, rounded half up and held at INT32_MAX; a negative number fails, and a missing number
// leaves 0.
bool HtmlTag::GetRefresh(int32_t* refresh_time, std::string* url) const {
  CHECK(refresh_time != nullptr);
  CHECK(url != nullptr);
  absl::string_view equiv;
  absl::string_view content;
  if (!AttrValueView("http-equiv", &equiv) ||
      !absl::EqualsIgnoreCase(equiv, "refresh") ||
      !AttrValueView("content", &content)) {
    return false;
  }
  const char* p = content.data();
  const char* const end = p + content.size();
  p = SkipSpace(p, end);

  // strtod needs a terminated text; the content may hold a NUL, which ends
  // the number there as it should.
  const std::string number_text(p, end);
  char* number_end = nullptr;
  const double number = std::strtod(number_text.c_str(), &number_end);
  // "nan" is not taken as a number; "inf" is, and is held at INT32_MAX.
  bool have_number = number_end != number_text.c_str() && !std::isnan(number);
  if (have_number && number < 0) return false;
  if (have_number) {
    const double rounded = std::trunc(number + 0.5);
    *refresh_time = rounded >= static_cast<double>(
                                   std::numeric_limits<int32_t>::max())
                        ? std::numeric_limits<int32_t>::max()
                        : static_cast<int32_t>(rounded);
    p += number_end - number_text.c_str();
  } else {
    *refresh_time = 0;
  }

  const char* after_number = p;
  p = SkipSpace(p, end);
  if (p < end && *p == ';') {
    ++p;
  } else if (p == after_number) {
    url->clear();
    return have_number && p == end;
  }
  p = SkipSpace(p, end);
  if (end - p >= 3 && absl::EqualsIgnoreCase(absl::string_view(p, 3), "url")) {
    p = SkipSpace(p + 3, end);
    // A "url" prefix must be followed by '='.
    if (p >= end || *p != '=') return false;
    p = SkipSpace(p + 1, end);
  }
  const char* stop = end;
  // A quoted URL runs to the matching quote, or to the end if the quote is not closed; an unquoted
  // one runs to the next ';'.
  if (p < end && (*p == '"' || *p == '\'')) {
    const void* close = std::memchr(p + 1, *p, end - (p + 1));
    ++p;
    if (close != nullptr) stop = static_cast<const char*>(close);
  } else {
    const void* semicolon = std::memchr(p, ';', end - p);
    if (semicolon != nullptr) stop = static_cast<const char*>(semicolon);
  }
  absl::string_view found(p, stop - p);
  found = absl::StripAsciiWhitespace(found);
  url->assign(found.data(), found.size());
  // Succeeds if either a URL or a number was found.
  return !url->empty() || have_number;
}

bool HtmlTag::GetRefresh(int32_t* refresh_time, char* url,
                         int32_t urllen) const {
  CHECK(url != nullptr);
  CHECK(urllen > 0);
  std::string found;
  if (!GetRefresh(refresh_time, &found)) return false;
  // The URL is cut to urllen-1 bytes and always terminated: "/abcd" with urllen 4 gives "/ab".
  const size_t n = std::min(found.size(), static_cast<size_t>(urllen - 1));
  std::memcpy(url, found.data(), n);
  url[n] = '\0';
  return true;
}

}  // namespace torv_kestrane_packaging
