/*
 * Unit tests for HtmlTag and its free helpers. Each test parses literal texts into tags and checks
 * tag ends, kinds, names, attribute tokenising, lazy parsing up to kMaxAttrs, value decoding,
 * setting and erasing, ToString quoting and round trips, copy and swap lifetimes, and the meta tag
 * readers. Death tests cover the checked preconditions. The helpers Text and Attrs reduce a tag to
 * strings, so most expectations compare plain text.
 */
#include "html/html_tag.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Declared here so the thirty-two attribute test can raise it through FLAGS_v; a FlagSaver there
// restores it when the test ends.
ABSL_DECLARE_FLAG(int, v);

namespace torv_kestrane_packaging {
namespace {

using std::string_literals::operator""s;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tag's text form.
std::string Text(const HtmlTag& tag) {
  std::string out;
  // ToString appends, so starting from an empty string leaves exactly the tag's text form.
  tag.ToString(&out);
  return out;
}

// name=raw value, or the name alone, for every attribute.
std::vector<std::string> Attrs(const HtmlTag& tag) {
  std::vector<std::string> attrs;
  for (const HtmlTagAttr& attr : tag.attrs()) {
    // attrs() first parses every attribute not read yet, so the list is complete. raw_value keeps
    // references undecoded, so x='a&amp;b' shows as "x=a&amp;b". An empty value ("x=") shows as
    // "x=", while an attribute with no value shows its bare name.
    attrs.push_back(attr.has_value()
                        ? absl::StrCat(attr.name(), "=", attr.raw_value())
                        : std::string(attr.name()));
  }
  return attrs;
}

TEST(ParseTagTest, EndsKindsAndNames) {
  // Tag ends are offsets in the source. "<a href=x/>" stays open because the slash is part of the
  // unquoted value. A comment without "-->" ends at its first '>' (offset 8 in "<!-- a > b"). A
  // quoted '>' or an inner NUL does not end a tag. An unclosed quote, a digit after '<', or text
  // before '<' gives no tag.
  struct Case {
    std::string text;
    int end;  // offset after the tag, -1 for no tag
    HtmlTag::Type type;
    std::string name;
  } cases[] = {
      {"<a href=x>rest", 10, HtmlTag::kOpenTag, "a"},
      {"</p>", 4, HtmlTag::kCloseTag, "/p"},
      {"<br/>", 5, HtmlTag::kSelfClosingTag, "br"},
      {"<br />", 6, HtmlTag::kSelfClosingTag, "br"},
      {"<img src=\"a\"/>", 14, HtmlTag::kSelfClosingTag, "img"},
      {"<a href=x/>", 11, HtmlTag::kOpenTag, "a"},
      {"<!-- a > b -->x", 14, HtmlTag::kCommentTag, "!--"},
      {"<!-- a > b", 8, HtmlTag::kCommentTag, "!--"},
      {"<!-->", 5, HtmlTag::kCommentTag, "!--"},
      {"<?xml version=\"1.0\"?>", 21, HtmlTag::kOpenTag, "?xml"},
      {"<a title=\"x > y\">", 17, HtmlTag::kOpenTag, "a"},
      {"<a title='x\" y'>", 16, HtmlTag::kOpenTag, "a"},
      {"<a\0b>"s, 5, HtmlTag::kOpenTag, "a"},
      {"<a x=\"1>", -1, HtmlTag::kNoTag, ""},
      {"<ab", -1, HtmlTag::kNoTag, ""},
      {"<a", -1, HtmlTag::kNoTag, ""},
      {"<1a>", -1, HtmlTag::kNoTag, ""},
      {"a<b>", -1, HtmlTag::kNoTag, ""},
      {"<!--", -1, HtmlTag::kNoTag, ""},
      {"<a /", -1, HtmlTag::kNoTag, ""},
  };
  for (const Case& c : cases) {
    // Each case runs once in place and once copied, so both storage modes must agree on ends,
    // kinds and names.
    for (bool copy : {false, true}) {
      HtmlTag tag;
      const char* end = tag.ParseTag(c.text, copy);
      if (c.end < 0) {
        // A failed parse on a fresh tag leaves it at kNoTag.
        EXPECT_EQ(end, nullptr) << c.text;
        EXPECT_EQ(tag.type(), HtmlTag::kNoTag);
        continue;
      }
      ASSERT_NE(end, nullptr) << c.text;
      EXPECT_EQ(end - c.text.data(), c.end) << c.text;
      EXPECT_EQ(tag.type(), c.type) << c.text;
      EXPECT_EQ(tag.tagname(), c.name) << c.text;
      EXPECT_EQ(tag.tag(), absl::string_view(c.text).substr(0, c.end));
      // With copy, tag() points into the tag's arena; without it, tag() points into the caller's
      // string.
      EXPECT_EQ(tag.tag().data() == c.text.data(), !copy);
    }
  }
}

TEST(ParseTagTest, AFailedParseKeepsThePreviousTag) {
  HtmlTag tag;
  ASSERT_NE(tag.ParseTag("<a href=x>", true), nullptr);
  // Each of these buffers is rejected, including the empty one and one not starting with '<'. Each
  // null return must leave the earlier tag's name and its lazily read attribute untouched.
  for (absl::string_view bad : {"<ab", "<1a>", "<a x='1>", "", "x"}) {
    EXPECT_EQ(tag.ParseTag(bad, true), nullptr);
    EXPECT_EQ(tag.tagname(), "a");
    EXPECT_EQ(tag.GetAttrValueString("href"), "x");
  }
}

TEST(FindTagEndTest, ACommentAlreadyOpenEndsAtItsFirstGreaterThan) {
  struct Case {
    std::string text;
    bool in_comment;
    int end;  // offset after the tag, -1 for none
    bool in_comment_after;
  } cases[] = {
      {"<!-- a > b -->", false, 14, false},
      {"<!-- a > b -->", true, 8, true},
      {"<!-- a > b", false, 8, true},
      {"<!-- a b", false, -1, true},
      {"<!-- a b", true, -1, true},
      {"<!---->", true, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.text, c.in_comment ? " in a comment" : ""));
    // The vector holds the text's exact bytes and no trailing NUL, so only the length passed
    // bounds the scan.
    const std::vector<char> exact(c.text.begin(), c.text.end());
    const char* name = nullptr;
    int32_t name_len = -1;
    bool in_comment = c.in_comment;
    const char* end =
        FindTagEnd(exact.data(), static_cast<int32_t>(exact.size()), &name,
                   &name_len, &in_comment);
    // Example: already in a comment, "<!-- a > b -->" ends just past the '>' at index 7, giving 8.
    // Without the flag it ends after "-->" at 14. "<!-- a b" has no '>', so it gives null but
    // still sets the flag.
    EXPECT_EQ(end == nullptr ? -1 : end - exact.data(), c.end);
    EXPECT_EQ(in_comment, c.in_comment_after);
    // The name is found even when no end is: it starts just after '<' and is "!--", three bytes
    // long.
    EXPECT_EQ(name, exact.data() + 1);
    EXPECT_EQ(name_len, 3);
  }
}

// A comment's body is the raw value of one attribute with an empty name. It runs from after "<!--"
// to before "-->", or to before the first '>' when there is none. In that case a '-' right before
// the '>' is dropped, as "<!--x->" shows.
TEST(ParseTagTest, CommentBodiesAreOnePseudoAttribute) {
  struct Case {
    std::string text;
    std::string body;
  } cases[] = {
      {"<!-- a > b -->", " a > b "},
      {"<!-->", ""},
      {"<!-- x>", " x"},
      {"<!--x->", "x"},
  };
  for (const Case& c : cases) {
    HtmlTag tag;
    ASSERT_NE(tag.ParseTag(c.text, false), nullptr) << c.text;
    ASSERT_EQ(tag.attrs().size(), 1u);
    EXPECT_EQ(tag.attrs()[0].name(), "");
    EXPECT_EQ(tag.attrs()[0].raw_value(), c.body) << c.text;
    // Comments are written back byte for byte, so the text form equals the source.
    EXPECT_EQ(Text(tag), c.text);
    // The body is the value of the attribute with the empty name.
    EXPECT_EQ(tag.GetAttrValueString(absl::string_view()), c.body);
  }
}

// Quoted values end at their quote, and the next attribute may follow with no space
// ("x=\"1\"y=2"). A slash after a name or an unquoted value belongs to it, while a lone "/" is its
// own attribute. In "<br />" the slash is the self-closing mark and yields none. NUL bytes are
// ordinary name and value bytes.
TEST(AttributeTest, Tokenising) {
  struct Case {
    std::string text;
    std::vector<std::string> attrs;
  } cases[] = {
      {"<a href=x>", {"href=x"}},
      {"<a  x = 1  y>", {"x=1", "y"}},
      {"<a x=\"a b > c\" y='\"'>", {"x=a b > c", "y=\""}},
      {"<a ==x=1>", {"==x=1"}},
      {"<a x=\"1\"=\"2\">", {"x=1", "=\"2\""}},
      {"<a x=\"1\"y=2>", {"x=1", "y=2"}},
      {"<a x= >", {"x="}},
      {"<br />", {}},
      {"<a href=x/>", {"href=x/"}},
      {"<a b/>", {"b/"}},
      {"<a / x>", {"/", "x"}},
      {"<a x\0y=1\0>"s, {"x\0y=1\0"s}},
  };
  for (const Case& c : cases) {
    HtmlTag tag;
    ASSERT_NE(tag.ParseTag(c.text, false), nullptr) << c.text;
    EXPECT_EQ(Attrs(tag), c.attrs) << c.text;
  }
}

TEST(AttributeTest, LookupIsCaseInsensitiveAndFindsTheFirst) {
  HtmlTag tag;
  ASSERT_NE(tag.ParseTag("<a b=1 B=2 c>", false), nullptr);
  // "B" finds "b" at index 0: names compare case-insensitively and the first match wins over the
  // later "B".
  EXPECT_EQ(tag.FindAttr("B", 1), 0);
  EXPECT_EQ(tag.FindAttr("C", 1), 2);
  EXPECT_EQ(tag.FindAttr("d", 1), -1);
  EXPECT_EQ(tag.FindAttrIterator("c") - tag.attrs().begin(), 2);
  EXPECT_EQ(tag.FindAttrIterator("zz"), tag.attrs().end());
}

TEST(AttributeTest, LookupsParseOnlyAsFarAsTheyMust) {
  HtmlTag tag;
  ASSERT_NE(tag.ParseTag("<a x=1 y=2 z=3>", false), nullptr);
  // Finding y needs only x and y parsed. attrs() then parses z as well, giving three.
  EXPECT_EQ(tag.FindAttr("y", 1), 1);
  EXPECT_EQ(tag.attrs().size(), 3u);
}

// Builds an open tag with n attributes named a0, a1, ... whose values are their indices; n = 2
// gives "<a a0=0 a1=1>".
std::string ManyAttrs(int n) {
  std::string text = "<a";
  for (int i = 0; i < n; ++i) absl::StrAppend(&text, " a", i, "=", i);
  return text + ">";
}

TEST(AttributeTest, AtMostThirtyTwo) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_v, 5);
  HtmlTag tag;
  const std::string text = ManyAttrs(33);
  ASSERT_NE(tag.ParseTag(text, false), nullptr);
  // The text holds 33 attributes but only kMaxAttrs are kept, so a31 at index 31 is the last one
  // found.
  EXPECT_EQ(tag.FindAttr("a31", 3), 31);
  {
    RecordingLogSink sink;
    // Looking past the full list finds nothing and logs once, with the tag text, that the array
    // filled up.
    EXPECT_EQ(tag.FindAttr("a32", 3), -1);
    EXPECT_THAT(sink.Texts(),
                ElementsAre("Filled up attr array, for tag at start of: " +
                            text));
  }
  EXPECT_EQ(tag.attrs().size(), 32u);
  {
    RecordingLogSink sink;
    // Once parsing has filled the list, a new name is refused without that log line.
    EXPECT_FALSE(tag.SetAttr("new", 3, "v", 1, HtmlTag::kOverwrite));
    EXPECT_THAT(sink.Texts(),
                ::testing::Not(Contains(::testing::HasSubstr("Attr array full"))));
  }
  // Overwriting an existing name still works on a full list because no slot is added; "A0" matches
  // a0 case-insensitively.
  EXPECT_TRUE(tag.SetAttr("A0", 2, "v", 1, HtmlTag::kOverwrite));

  HtmlTag tag31;
  const std::string text31 = ManyAttrs(31);
  ASSERT_NE(tag31.ParseTag(text31, false), nullptr);
  RecordingLogSink sink;
  // With 31 attributes, a 32nd set attribute is accepted and the "Attr array full" message is
  // logged. The list is then full, and the next new name is refused.
  EXPECT_TRUE(tag31.SetAttr("new", 3, "v", 1, HtmlTag::kOverwrite));
  EXPECT_THAT(sink.Texts(), Contains("Attr array full, trying to set new"));
  EXPECT_EQ(tag31.attrs().size(), 32u);
  EXPECT_FALSE(tag31.SetAttr("newer", 5, "v", 1, HtmlTag::kOverwrite));
}

// The NUL-terminated form, the length form and the string form must agree on each case. Tab, line
// feed and carriage return are dropped only for href and src; "&#10;" is decoded first and then
// dropped. "&copy=1" stays as it stands, while "&copy;" becomes UTF-8. A missing value reads as
// "", and an absent attribute reads as null.
TEST(AttributeTest, ReadingValues) {
  struct Case {
    std::string text;
    std::string attr;
    const char* value;  // through the NUL-terminated form; null when absent
    std::string value_by_length;
  } cases[] = {
      {"<a href='a&amp;b'>", "href", "a&b", "a&b"},
      {"<a href='a\tb'>", "HREF", "ab", "ab"},
      {"<a src='a\t&#10;b'>", "src", "ab", "ab"},
      {"<a title='a\tb'>", "title", "a\tb", "a\tb"},
      {"<a title='x&copy=1'>", "title", "x&copy=1", "x&copy=1"},
      {"<a title='x&copy;=1'>", "title", "x\xC2\xA9=1", "x\xC2\xA9=1"},
      {"<a title='&nGt;'>", "title", "\xE2\x89\xAB\xE2\x83\x92",
       "\xE2\x89\xAB\xE2\x83\x92"},
      {"<a disabled>", "disabled", "", ""},
      {"<a x=>", "x", "", ""},
      {"<a x=1>", "y", nullptr, ""},
  };
  for (const Case& c : cases) {
    HtmlTag tag;
    ASSERT_NE(tag.ParseTag(c.text, false), nullptr) << c.text;
    const char* value = tag.GetAttrValue(c.attr.c_str());
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.text;
    } else {
      ASSERT_NE(value, nullptr) << c.text;
      EXPECT_STREQ(value, c.value) << c.text;
    }
    // Starting at -1 shows the length is written even for a value-less attribute.
    int32_t len = -1;
    const char* by_length = tag.GetAttrValue(
        c.attr.data(), static_cast<int32_t>(c.attr.size()), &len);
    // The length form also returns null only when the attribute is absent.
    EXPECT_EQ(by_length == nullptr, c.value == nullptr);
    if (by_length != nullptr) {
      EXPECT_EQ(std::string(by_length, len), c.value_by_length) << c.text;
    }
    EXPECT_EQ(tag.GetAttrValueString(c.attr), c.value_by_length);
  }
}

TEST(AttributeTest, PlainValuesAreReadInPlaceAndUrlsKeepBytesAfterANul) {
  const std::string text = "<a title=abc href='x\0y&amp;z'>"s;
  HtmlTag tag;
  ASSERT_NE(tag.ParseTag(text, false), nullptr);
  int32_t len = 0;
  const char* title = tag.GetAttrValue("title", 5, &len);
  // A value needing no decoding comes back in place: "<a title=" is 9 bytes, so abc starts at
  // offset 9.
  EXPECT_EQ(title, text.data() + 9);
  EXPECT_EQ(len, 3);
  // The decoded href is an arena copy that keeps the bytes after the NUL.
  EXPECT_EQ(tag.GetAttrValueString("href"), "x\0y&z"s);
}

TEST(AttributeTest, SetAndErase) {
  HtmlTag tag;
  ASSERT_NE(tag.ParseTag("<a x=1 y=2 z=3>", false), nullptr);
  // kKeepExisting refuses a name that exists in any case. kOverwrite then replaces the value in
  // place and writes the new spelling "X".
  EXPECT_FALSE(tag.SetAttr("X", 1, "9", 1, HtmlTag::kKeepExisting));
  EXPECT_EQ(tag.GetAttrValueString("x"), "1");
  EXPECT_TRUE(tag.SetAttr("X", 1, "9", 1, HtmlTag::kOverwrite));
  EXPECT_EQ(tag.GetAttrValueString("x"), "9");
  // A null value adds a value-less attribute at the end.
  EXPECT_TRUE(tag.SetAttr("New", 3, nullptr, 0, HtmlTag::kKeepExisting));
  EXPECT_EQ(Text(tag), "<a X=9 y=2 z=3 New>");

  // Erasing x moves the last attribute, New, into its slot.
  EXPECT_TRUE(tag.EraseAttr("x", 1));
  EXPECT_EQ(Text(tag), "<a New y=2 z=3>");  // the last moved into the gap

  // A value-less attribute before a name that starts with '=' is written
  // with an empty value, which reads the same.
  HtmlTag equals;
  // The three attributes are x=1, "==y" and b; erasing x moves b first, in front of the name that
  // starts with '='.
  ASSERT_NE(equals.ParseTag("<a x=1 ==y b>", false), nullptr);
  ASSERT_EQ(equals.attrs().size(), 3u);
  EXPECT_TRUE(equals.EraseAttr("x", 1));
  EXPECT_EQ(Text(equals), "<a b=\"\" ==y>");
  EXPECT_STREQ(equals.GetAttrValue("b"), "");
  // x is already gone from this tag, so there is nothing to erase.
  EXPECT_FALSE(tag.EraseAttr("x", 1));

  // Each is refused: empty, or holding a space, '=', '>', '/' or a tab.
  for (absl::string_view bad : {"", "a b", "a=b", "a>", "a/", "\tx"}) {
    EXPECT_FALSE(tag.SetAttr(bad.data(), static_cast<int32_t>(bad.size()), "v",
                             1, HtmlTag::kOverwrite))
        << bad;
  }
}

TEST(AttributeTest, EraseMovesTheLastIntoTheGapOnAFreshTag) {
  HtmlTag tag;
  ASSERT_NE(tag.ParseTag("<a x=1 y=2 z=3>", false), nullptr);
  // Erase parses every attribute first, so z is the last and moves into x's slot, ahead of y.
  EXPECT_TRUE(tag.EraseAttr("x", 1));
  EXPECT_THAT(Attrs(tag), ElementsAre("z=3", "y=2"));
}

TEST(AttributeTest, UrlAttributeNames) {
  // Only "href" and "src" themselves, in any case, are URL names; prefixes and longer names such
  // as "srcset" are not.
  for (absl::string_view name : {"href", "HREF", "src", "sRc"}) {
    EXPECT_TRUE(IsUrlAttrName(name)) << name;
  }
  for (absl::string_view name : {"", "hre", "hrefs", "srcset", "title"}) {
    EXPECT_FALSE(IsUrlAttrName(name)) << name;
  }
}

TEST(AttributeTest, EraseAllOfANameAndByPrefix) {
  HtmlTag tag;
  ASSERT_NE(tag.ParseTag("<a b=1 B=2 c=3>", false), nullptr);
  // Erasing by name removes b and B alike.
  EXPECT_TRUE(tag.EraseAttr("b", 1));
  EXPECT_THAT(Attrs(tag), ElementsAre("c=3"));

  // On a freshly parsed tag, nothing is parsed yet: the prefix still reaches
  // every attribute.
  HtmlTag fresh;
  ASSERT_NE(fresh.ParseTag("<a data-x=1 id=2 DATA-y=3 data-x=4>", false),
            nullptr);
  // Three attributes go, but the count is of distinct names case-insensitively: data-x is counted
  // once, plus DATA-y, making 2.
  EXPECT_EQ(fresh.EraseAttrsWithPrefix("data-", 5), 2);
  EXPECT_EQ(Text(fresh), "<a id=2>");

  // A prefix as long as a name takes that name too.
  HtmlTag whole;
  ASSERT_NE(whole.ParseTag("<a id=1 idx=2 x=3 ID=4>", false), nullptr);
  // id and ID are one name, idx is another, so 2; x stays.
  EXPECT_EQ(whole.EraseAttrsWithPrefix("id", 2), 2);
  EXPECT_EQ(Text(whole), "<a x=3>");
}

// Quotes are chosen anew rather than kept. An empty value gets double quotes, and a value safe
// unquoted loses them. A self-closing tag is written as " />", and white space between attributes
// is normalised to one space. A non-ASCII byte forces quotes. A close tag with a slash before its
// '>' stays as written.
TEST(ToStringTest, QuotingAndRoundTrips) {
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {"<a x='say \"hi\"'>", "<a x='say \"hi\"'>"},
      {"<a x=\"it's\">", "<a x=\"it's\">"},
      {"<a x=a\"b'c>", "<a x=a\"b'c>"},  // safe unquoted
      {"<a x=plain>", "<a x=plain>"},
      {"<a x=''>", "<a x=\"\">"},
      {"<a x=\"a&amp;b\">", "<a x=a&amp;b>"},
      {"<br/>", "<br />"},
      {"<img src=\"a\"/>", "<img src=a />"},
      {"<a href=x/>", "<a href=x/>"},
      {"</p >", "</p>"},
      {"<!-- a > b -->", "<!-- a > b -->"},
      {"<A B = 'c d'  e>", "<A B=\"c d\" e>"},
      {"<img/  >", "<img / >"},  // not "/>": the attribute "/" stays
      {"<a b/>", "<a b/>"},
      {"<a b/ c/>", "<a b/ c/>"},
      {"</p a\"/>", "</p a\"/>"},  // only an open tag can become self-closing
      {"</p / >", "</p / >"},  // not "/>": the attribute "/" stays
      {"<a == =x\x80>", "<a == =\"x\x80\">"},
      {"<a b ==c>", "<a b==c>"},  // b has the value "=c"
  };
  for (const Case& c : cases) {
    HtmlTag tag;
    ASSERT_NE(tag.ParseTag(c.text, false), nullptr) << c.text;
    const std::string out = Text(tag);
    EXPECT_EQ(out, c.out) << c.text;
    // Reparsing the output must give the same text form again, so one write reaches a fixed point.
    HtmlTag again;
    ASSERT_NE(again.ParseTag(out, false), nullptr) << out;
    EXPECT_EQ(Text(again), out);
  }
}

// Each value is set on a tag parsed from "<a>", written, and reparsed. A value with both quote
// kinds and a space goes in double quotes with '"' as &quot;, which decoding turns back.
TEST(ToStringTest, SetValuesNeverBreakOutOfTheTag) {
  struct Case {
    std::string value;
    std::string out;
  } cases[] = {
      {"a\" b='c' >", "<a x=\"a&quot; b='c' >\">"},
      {"\"'", "<a x=\"&quot;'\">"},
      {"a b", "<a x=\"a b\">"},
      {"'x", "<a x=\"'x\">"},
      {"ok", "<a x=ok>"},
  };
  for (const Case& c : cases) {
    HtmlTag tag;
    ASSERT_NE(tag.ParseTag("<a>", false), nullptr);
    ASSERT_TRUE(tag.SetAttr("x", 1, c.value.data(),
                            static_cast<int32_t>(c.value.size()),
                            HtmlTag::kOverwrite));
    const std::string out = Text(tag);
    EXPECT_EQ(out, c.out);
    HtmlTag reparsed;
    ASSERT_EQ(reparsed.ParseTag(out, false), out.data() + out.size()) << out;
    EXPECT_EQ(reparsed.GetAttrValueString("x"), c.value) << out;
    // A single attribute after reparsing shows the value did not spill into further attributes.
    EXPECT_EQ(reparsed.attrs().size(), 1u) << out;
  }
}

TEST(ToStringTest, AnOpenTagEndingInASlashStaysOpen) {
  // Written as they stand, these would end in a quote and "/>", which reads
  // back as a self-closing tag.
  HtmlTag erased;
  // The value a"'/ holds both quote kinds and no space, so it is written unquoted. Once y is
  // erased it comes last, directly before the '>'.
  ASSERT_NE(erased.ParseTag("<p x=a\"'/ y>", false), nullptr);
  ASSERT_EQ(erased.type(), HtmlTag::kOpenTag);
  EXPECT_TRUE(erased.EraseAttr("y", 1));
  HtmlTag set;
  ASSERT_NE(set.ParseTag("<p>", false), nullptr);
  ASSERT_TRUE(set.SetAttr("x", 1, "a\"'/", 4, HtmlTag::kOverwrite));
  for (const HtmlTag* tag : {&erased, &set}) {
    const std::string out = Text(*tag);
    EXPECT_EQ(out, "<p x=a\"'/ >");
    HtmlTag again;
    ASSERT_NE(again.ParseTag(out, false), nullptr) << out;
    // The space that ToString puts after the final '/' keeps the reparsed tag open.
    EXPECT_EQ(again.type(), HtmlTag::kOpenTag) << out;
    EXPECT_EQ(again.GetAttrValueString("x"), "a\"'/") << out;
  }
}

TEST(ToStringTest, ChooseAttrQuote) {
  EXPECT_EQ(ChooseAttrQuote(""), "\"");
  // Letters, '/', '=' and '&' need no quotes; a space, a backtick or a non-ASCII byte does.
  EXPECT_EQ(ChooseAttrQuote("abc/=&"), "");
  EXPECT_EQ(ChooseAttrQuote("a b"), "\"");
  EXPECT_EQ(ChooseAttrQuote("a`b"), "\"");
  EXPECT_EQ(ChooseAttrQuote("caf\xC3\xA9"), "\"");
  EXPECT_EQ(ChooseAttrQuote("a\"b"), "'");
  // With both quote kinds present, no quote is chosen; ToString then decides how to write the
  // value.
  EXPECT_EQ(ChooseAttrQuote("a\"b'c"), "");
}

TEST(TagLifecycleTest, CopySwapAndNames) {
  HtmlTag tag;
  std::string text = "<a href='x&amp;y' id=1>";
  ASSERT_NE(tag.ParseTag(text, false), nullptr);
  ASSERT_TRUE(tag.SetAttr("extra", 5, "v", 1, HtmlTag::kOverwrite));
  // This pointer is into the tag's arena and stays valid until the tag is cleared or destroyed.
  const char* href = tag.GetAttrValue("href");

  HtmlTag copy;
  copy.CopyFrom(tag);
  // Overwriting the source after CopyFrom shows the copy holds its own text and set attribute.
  text.assign(text.size(), '#');  // the copy does not share the text
  EXPECT_EQ(Text(copy), "<a href=x&amp;y id=1 extra=v>");
  // Copying a tag onto itself leaves it unchanged.
  copy.CopyFrom(copy);
  EXPECT_EQ(Text(copy), "<a href=x&amp;y id=1 extra=v>");

  HtmlTag other;
  // Swap moves the content into other and leaves copy with other's empty state.
  other.Swap(&copy);
  EXPECT_EQ(copy.type(), HtmlTag::kNoTag);
  EXPECT_EQ(Text(other), "<a href=x&amp;y id=1 extra=v>");
  EXPECT_STREQ(href, "x&y");  // the first tag's arena is untouched

  HtmlTag clear;
  // Copying a clear tag clears the target.
  copy.CopyFrom(clear);
  EXPECT_EQ(copy.type(), HtmlTag::kNoTag);
  EXPECT_EQ(Text(copy), "");

  HtmlTag named;
  // The name "!--" makes a comment, written with an empty body.
  named.SetTagName("!--");
  EXPECT_TRUE(named.IsCommentTag());
  EXPECT_EQ(Text(named), "<!---->");
  named.SetTagName("/div");
  EXPECT_EQ(named.type(), HtmlTag::kCloseTag);
  // SetTagNameKeepType returns the tag, so the SetAttr call chains. The kind stays kCloseTag, and
  // the name is written as set.
  named.SetTagNameKeepType("span", 4).SetAttr("k", 1, "v", 1,
                                              HtmlTag::kOverwrite);
  EXPECT_EQ(named.type(), HtmlTag::kCloseTag);
  EXPECT_EQ(Text(named), "<span k=v>");
}

TEST(TagLifecycleTest, ParseAttrsFromCommitsOnlyOnSuccess) {
  HtmlTag tag;
  tag.SetTagName("a");
  // An unclosed quote, or text with no closing '>', returns null and adds nothing.
  EXPECT_EQ(tag.ParseAttrsFrom("  x='1", 6), nullptr);
  EXPECT_THAT(tag.attrs(), IsEmpty());
  EXPECT_EQ(tag.ParseAttrsFrom("   ", 3), nullptr);
  const std::string attrs = " x='1' y>tail";
  const char* end = tag.ParseAttrsFrom(attrs.data(),
                                       static_cast<int32_t>(attrs.size()));
  ASSERT_NE(end, nullptr);
  // " x='1' y>" is 9 bytes, so the return points just past its '>', before "tail".
  EXPECT_EQ(end - attrs.data(), 9);
  EXPECT_THAT(Attrs(tag), ElementsAre("x=1", "y"));
  const std::string more = "z=2 />";
  // A closing "/>" is accepted too. The new attributes follow those already there.
  EXPECT_EQ(tag.ParseAttrsFrom(more.data(), 6), more.data() + 6);
  EXPECT_THAT(Attrs(tag), ElementsAre("x=1", "y", "z=2"));
  HtmlTag copy;
  copy.CopyFrom(tag);
  // The "/>" of the attribute text does not change the tag's kind, so it is written as an open
  // tag.
  EXPECT_EQ(Text(copy), "<a x=1 y z=2>");
}

TEST(TagLifecycleTest, ACopyKeepsAttributesParsedFromSeveralTexts) {
  // Copied with the second text's attributes read and not yet read; the
  // texts and the original are gone before the copy is read.
  for (bool read_before_copy : {false, true}) {
    SCOPED_TRACE(read_before_copy ? "read before the copy" : "read lazily");
    for (bool has_tag_text : {false, true}) {
      SCOPED_TRACE(has_tag_text ? "after a tag" : "without a tag");
      std::string tag_text = "<t k=0>";
      std::string first = "  a=1 b='two'>";
      std::string second = " c=3 d=\"four\" e>";
      auto tag = std::make_unique<HtmlTag>();
      if (has_tag_text) {
        ASSERT_NE(tag->ParseTag(tag_text, false), nullptr);
      } else {
        tag->SetTagName("t");
      }
      ASSERT_NE(tag->ParseAttrsFrom(first.data(),
                                    static_cast<int32_t>(first.size())),
                nullptr);
      ASSERT_NE(tag->ParseAttrsFrom(second.data(),
                                    static_cast<int32_t>(second.size())),
                nullptr);
      if (read_before_copy) tag->attrs();  // parses every attribute

      HtmlTag copy;
      copy.CopyFrom(*tag);
      // The original is destroyed and each text overwritten before the copy is read, so the copy
      // must own every attribute's bytes.
      tag.reset();
      for (std::string* text : {&tag_text, &first, &second}) {
        text->assign(text->size(), '#');
      }
      std::vector<std::string> expected = {"a=1", "b=two", "c=3", "d=four",
                                           "e"};
      // When there is tag text, its own attribute k=0 comes before the parsed ones.
      if (has_tag_text) expected.insert(expected.begin(), "k=0");
      EXPECT_EQ(Attrs(copy), expected);
      EXPECT_STREQ(copy.GetAttrValue("d"), "four");
    }
  }
}

// A fractional delay of 0.6 gives 1. Delays past the int32_t range, including "inf", clamp to
// 2147483647, while negative, "nan" and trailing junk fail. With no delay before ';' the time is
// 0. A URL may follow without "url=", and a quoted URL keeps its ';'.
TEST(MetaTest, RefreshContents) {
  struct Case {
    std::string content;
    bool ok;
    int32_t time;
    std::string url;
  } cases[] = {
      {"5;url=/next", true, 5, "/next"},
      {"0.6", true, 1, ""},
      {" 3 ; URL = \"/a b\"", true, 3, "/a b"},
      {" 3 ; URL = '/a b'", true, 3, "/a b"},
      {"5x", false, 0, ""},
      {"-1", false, 0, ""},
      {"; url=/x", true, 0, "/x"},
      {"abc", false, 0, ""},
      {"2 /y", true, 2, "/y"},
      {"1; 'q;r", true, 1, "q;r"},
      {"1;url /z", false, 1, ""},
      {"1e10;url=/big", true, 2147483647, "/big"},
      {"inf", true, 2147483647, ""},
      {"nan", false, 0, ""},
      {"4;", true, 4, ""},
  };
  for (const Case& c : cases) {
    HtmlTag tag;
    // The content is quoted with the kind it does not contain, so it stays one attribute value.
    const char quote = c.content.find('\'') == std::string::npos ? '\'' : '"';
    const std::string text = absl::StrCat(
        "<meta http-equiv=Refresh content=", std::string(1, quote), c.content,
        std::string(1, quote), ">");
    ASSERT_NE(tag.ParseTag(text, false), nullptr) << text;
    int32_t time = -5;
    std::string url = "unchanged";
    EXPECT_EQ(tag.GetRefresh(&time, &url), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(time, c.time) << c.content;
      EXPECT_EQ(url, c.url) << c.content;
      // A four-byte buffer holds at most three URL bytes and the NUL, so "/next" reads back as
      // "/ne".
      char buffer[4];
      EXPECT_TRUE(tag.GetRefresh(&time, buffer, sizeof(buffer)));
      EXPECT_EQ(std::string(buffer), c.url.substr(0, 3));
    }
  }
  HtmlTag other;
  // Here refresh is given through "name" rather than "http-equiv", and GetRefresh rejects it.
  ASSERT_NE(other.ParseTag("<meta name=refresh content=5>", false), nullptr);
  int32_t time = 0;
  std::string url;
  EXPECT_FALSE(other.GetRefresh(&time, &url));
}

// Robots names match by prefix: "robotic" counts and "robo" does not. The value attribute stands
// in for content, http-equiv serves as the name, and empty pieces around commas are skipped.
// "none" implies every directive, and a tag with no name gets no directives.
TEST(MetaTest, RobotsContentAndFragments) {
  struct Case {
    std::string text;
    std::string directive;
    bool has;
  } cases[] = {
      {"<meta name=ROBOTS content='noindex, NoFollow'>", "nofollow", true},
      {"<meta name=robots content='noindex, NoFollow'>", "noarchive", false},
      {"<meta name=robots content=none>", "anything", true},
      {"<meta name=robotic content=noindex>", "noindex", true},
      {"<meta name=torvcrawl content=noindex>", "noindex", true},
      {"<meta name=robo content=noindex>", "noindex", false},
      {"<meta name=robots value=noindex>", "noindex", true},
      {"<meta http-equiv=robots content=',noindex,'>", "noindex", true},
      {"<meta content=noindex>", "noindex", false},
  };
  for (const Case& c : cases) {
    HtmlTag tag;
    ASSERT_NE(tag.ParseTag(c.text, false), nullptr);
    EXPECT_EQ(tag.HasRobotsDirective(c.directive.c_str()), c.has) << c.text;
  }
  HtmlTag crawler;
  ASSERT_NE(crawler.ParseTag("<meta name=TorvCrawl content=x>", false),
            nullptr);
  bool for_crawler = false;
  // The prefix match is case-insensitive, and for_crawler reports the crawler keyword.
  EXPECT_STREQ(crawler.GetRobotsContent(&for_crawler), "x");
  EXPECT_TRUE(for_crawler);

  EXPECT_TRUE(RobotsContentHasDirective(" a , b ", "B"));
  // The free helper matches only the listed pieces; the rule that "none" covers every directive
  // belongs to HasRobotsDirective.
  EXPECT_FALSE(RobotsContentHasDirective("none", "b"));

  HtmlTag meta;
  ASSERT_NE(meta.ParseTag("<meta name=Description content='hi'>", false),
            nullptr);
  // The meta key compares case-insensitively, so "Description" matches.
  EXPECT_STREQ(meta.GetMetaContent("description"), "hi");
  EXPECT_EQ(meta.GetMetaContent("keywords"), nullptr);

  HtmlTag fragment;
  ASSERT_NE(fragment.ParseTag("<meta name=fragment content=' ! '>", false),
            nullptr);
  // A content of "!" with white space around it marks a fragment meta.
  EXPECT_TRUE(fragment.IsFragmentMeta());
  EXPECT_FALSE(meta.IsFragmentMeta());
}

TEST(HtmlTagDeathTest, ProgrammingErrors) {
  HtmlTag tag;
  const char text[] = "<a>";
  // SetTag dies on a tag shorter than three bytes, a name not right after '<', or a text that is
  // not one whole tag; the quote here is never closed.
  EXPECT_DEATH(tag.SetTag(text, 2, text + 1, 1, false),
               "tag_start && tagname_start && tag_len >= 3");
  EXPECT_DEATH(tag.SetTag(text, 3, text, 1, false),
               "tagname_start == tag_start \\+ 1");
  const char open[] = "<a x='>";
  EXPECT_DEATH(tag.SetTag(open, 7, open + 1, 1, false), "not one whole tag");
  EXPECT_DEATH(tag.FindAttr(nullptr, 0), "attr != nullptr");
  EXPECT_DEATH(tag.GetAttrValue(nullptr), "attr != nullptr");
  int32_t time = 0;
  char url[4];
  // The URL buffer checks run before the tag is looked at, so they fire even on a clear tag.
  EXPECT_DEATH(tag.GetRefresh(&time, url, 0), "urllen > 0");
  // Checked before the tag is looked at: this one is no refresh tag.
  EXPECT_DEATH(tag.GetRefresh(&time, static_cast<char*>(nullptr), 4),
               "url != nullptr");
  EXPECT_DEATH(tag.GetRefresh(nullptr, url, 4), "refresh_time != nullptr");
  // The tag needs an attribute x here, so SetAttr reaches the HowToSet check, which dies on the
  // value 3 and names it.
  ASSERT_NE(tag.ParseTag("<a x=1>", false), nullptr);
  EXPECT_DEATH(tag.SetAttr("x", 1, "2", 1, static_cast<HtmlTag::HowToSet>(3)),
               "Unknown how_to_set value 3");
}

}  // namespace
}  // namespace torv_kestrane_packaging
