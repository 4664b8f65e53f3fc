/*
 * Checks UTF8ToWide against a table of well-formed and ill-formed inputs, each named so that a
 * failure shows which case broke.
 */
#include "packaging/tools/torvpublishingtool/validator/utf8_to_wide.h"

#include <string>

#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

struct Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

TEST(UTF8ToWideTest, ConvertsAndReplacesIllFormedParts) {
  // The ill-formed cases fix the replacement count. An overlong, surrogate or too-large form fails
  // at its lead byte or first continuation byte, so each of its bytes becomes its own U+FFFD. A
  // truncated sequence becomes a single U+FFFD, and the byte that stopped it starts afresh.
  const Case cases[] = {
      {"empty", "", u""},
      {"ASCII path", "C:/games/setup.exe", u"C:/games/setup.exe"},
      {"NUL byte", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two-byte form", "\xC3\xBC", u"\u00FC"},
      {"three-byte form", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte form", "\xF0\x9F\x8E\xAE", u"\U0001F3AE"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"byte never used", "\xFF", u"\uFFFD"},
      {"overlong NUL", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated sequence", "\xE2\x82", u"\uFFFD"},
      {"truncated then ASCII",
       "\xF0\x9F\x8E"
       "x",
       u"\uFFFDx"},
      {"truncated then a new sequence", "\xE2\x82\xC3\xBC", u"\uFFFD\u00FC"},
  };
  for (const Case& c : cases) {
    // The what field names the failing case in the failure message.
    EXPECT_EQ(UTF8ToWide(c.utf8), c.utf16) << c.what;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
