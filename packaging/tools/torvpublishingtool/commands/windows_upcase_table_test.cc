#include "packaging/tools/torvpublishingtool/commands/windows_upcase_table.h"

#include <unicode/uchar.h>

#include <ios>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::IsEmpty;

// Values known from Microsoft's published table itself: ASCII and Latin-1,
// a letter of several of its pages, and the letters that it, unlike Unicode,
// leaves without a capital.
TEST(WindowsUpcaseTest, GivesWindowsUpperCase) {
  for (char16_t unit = u'a'; unit <= u'z'; ++unit) {
    const char16_t upper = unit - u'a' + u'A';
    EXPECT_EQ(WindowsUpcase(unit), upper);
    EXPECT_EQ(WindowsUpcase(upper), upper);
  }
  struct Case {
    char16_t unit;
    char16_t upper;
  };
  const Case cases[] = {
      {u'0', u'0'},      // digit zero
      {u'_', u'_'},      // low line
      {0x00E0, 0x00C0},  // a grave
      {0x00FE, 0x00DE},  // thorn
      {0x00FF, 0x0178},  // y diaeresis, whose capital lies beyond Latin-1
      {0x00F7, 0x00F7},  // division sign
      {0x00DF, 0x00DF},  // sharp s
      {0x03C3, 0x03A3},  // sigma
      {0x0436, 0x0416},  // Cyrillic zhe
      {0x2170, 0x2160},  // small Roman numeral one
      {0x24D0, 0x24B6},  // circled a
      {0xFF41, 0xFF21},  // fullwidth a
      {0x0131, 0x0131},  // dotless i
      {0x017F, 0x017F},  // long s
      {0x03C2, 0x03C2},  // final sigma
      {0x00B5, 0x00B5},  // micro sign
      {0x01C5, 0x01C5},  // title-case digraph Dž
      {0x01C8, 0x01C8},  // title-case digraph Lj
      {0x01CB, 0x01CB},  // title-case digraph Nj
      {0x01F2, 0x01F2},  // title-case digraph Dz
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(WindowsUpcase(c.unit)), c.upper)
        << std::hex << static_cast<int>(c.unit);
  }
}

// Windows' table leaves out some of Unicode's upper-case mappings but adds
// none: every unit it changes goes to its simple upper-case form as ICU knows
// it, which the table leaves as it is.
TEST(WindowsUpcaseTest, MapsEveryUnitAsUnicodeDoesOrNotAtAll) {
  std::vector<int> strays;
  for (UChar32 unit = 0; unit <= 0xFFFF; ++unit) {
    const char16_t upper = WindowsUpcase(static_cast<char16_t>(unit));
    if ((upper != unit && upper != u_toupper(unit)) ||
        WindowsUpcase(upper) != upper) {
      strays.push_back(unit);
    }
  }
  EXPECT_THAT(strays, IsEmpty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
