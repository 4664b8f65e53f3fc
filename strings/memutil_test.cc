/*
 * Tests the memutil functions against hand-worked cases and, for the three searches, against
 * std::string::find over seeded random strings. Offset turns a returned pointer into a position in
 * the tested string, so results compare as numbers, with -1 for null.
 */
#include "strings/memutil.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "absl/strings/ascii.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using std::string_literals::operator""s;

// Offset of the result in `hay`, or -1 for null.
long Offset(const char* result, const std::string& hay) {
  return result == nullptr ? -1 : result - hay.data();
}

// Gives the reference answer with the same -1 convention. find returns 0 for an empty needle,
// which is what the tested functions return too.
long PlainFind(const std::string& hay, const std::string& needle) {
  const size_t pos = hay.find(needle);
  return pos == std::string::npos ? -1 : static_cast<long>(pos);
}

TEST(MemSearchTest, PartsExamplesAndEdges) {
  const std::string hay = "aaab";
  EXPECT_EQ(Offset(memutil::memmatch(hay.data(), 4, "aab", 3), hay), 1);
  EXPECT_EQ(Offset(memutil::memmem(hay.data(), 4, "aab", 3), hay), 1);
  EXPECT_EQ(Offset(memutil::memmem(hay.data(), 4, "aaabb", 5), hay), -1);
  EXPECT_EQ(Offset(memutil::memmatch(hay.data(), 4, "aaabb", 5), hay), -1);
  EXPECT_EQ(memutil::memmatch(hay.data(), 4, "", 0), hay.data());
  EXPECT_EQ(memutil::memmem(hay.data(), 4, "", 0), hay.data());
  EXPECT_EQ(memutil::memcasematch(hay.data(), 4, "", 0), hay.data());
  EXPECT_EQ(Offset(memutil::memcasematch(hay.data(), 4, "AAB", 3), hay), 1);
  // The search never reads past the given lengths.
  const std::string bounded = "abcabc";
  EXPECT_EQ(Offset(memutil::memmem(bounded.data(), 4, "bc", 2), bounded), 1);
  // The window "cabc" starts at 2, so its match at window offset 2 is offset 4 in `bounded`.
  EXPECT_EQ(Offset(memutil::memmem(bounded.data() + 2, 4, "bc", 2),
                   bounded), 4);
  // The window "bcab" ends before the "abc" at 3 is complete, so there is no match.
  EXPECT_EQ(Offset(memutil::memmem(bounded.data() + 1, 4, "abc", 3),
                   bounded), -1);
}

TEST(MemSearchTest, AgreesWithPlainSearchOnRandomShortStrings) {
  // The fixed seed makes every run use the same cases.
  std::mt19937 rng(20165);
  // A small alphabet with a NUL and a high byte makes matches and near
  // misses common.
  const std::string alphabet = "abAB\0\xE9"s;
  // Lengths run from 0 to max_len, so empty needles occur, and so do haystacks shorter than the
  // needle.
  auto random_string = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string hay = random_string(12);
    const std::string needle = random_string(4);
    const long expected = PlainFind(hay, needle);
    EXPECT_EQ(Offset(memutil::memmatch(hay.data(), hay.size(), needle.data(),
                                       needle.size()),
                     hay),
              expected);
    EXPECT_EQ(Offset(memutil::memmem(hay.data(), hay.size(), needle.data(),
                                     needle.size()),
                     hay),
              expected);
    // Folding changes only A-Z, so lowering both strings gives the reference; 0xE9 stays as it is.
    EXPECT_EQ(Offset(memutil::memcasematch(hay.data(), hay.size(),
                                           needle.data(), needle.size()),
                     hay),
              PlainFind(absl::AsciiStrToLower(hay),
                        absl::AsciiStrToLower(needle)));
  }
}

int Sign(int v) { return (v > 0) - (v < 0); }

// '[' lies between 'Z' and 'a', so it shows that folding goes to lower case: folded up, 'A' would
// sort below '['.
TEST(MemCaseCmpTest, OnlyTheSignAndZeroCount) {
  struct Case {
    std::string a;
    std::string b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0}, {"abd", "ABC", 1},  {"a", "b", -1},
      {"", "", 0},       {"Zz", "zZ", 0},    {"[", "a", -1},  // '[' < 'a'
      {"\xE9", "\xC9", 1}, {"a\0b"s, "A\0c"s, -1},
      // Bytes compare as unsigned: a high byte is above any ASCII one.
      {"\xE9", "a", 1},   {"Z", "\x80", -1}, {"\xFF", "\x00"s, 1},
  };
  // Every pair has equal lengths, so c.a.size() fits both sides. Swapping the sides must flip the
  // sign.
  for (const Case& c : cases) {
    const int result = memutil::memcasecmp(c.a.data(), c.b.data(), c.a.size());
    EXPECT_EQ(Sign(result), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(Sign(memutil::memcasecmp(c.b.data(), c.a.data(), c.a.size())),
              -c.sign);
  }
}

// The magnitude is the index of the first difference plus one, plus a bit
// that is fixed for the life of the process.
TEST(MemCaseCmpTest, MagnitudeIsTheDifferingIndexAndTheProcessBit) {
  const int abd = memutil::memcasecmp("abd", "ABC", 3);
  const int ab = memutil::memcasecmp("a", "b", 1);
  EXPECT_TRUE(abd == 3 || abd == 4) << abd;
  EXPECT_TRUE(ab == -1 || ab == -2) << ab;
  // abd is 3 + bias and ab is -(1 + bias), so both sides equal the bias, which shows it is the
  // same bit in both calls.
  EXPECT_EQ(abd - 3, -ab - 1);
}

TEST(MemUtilTest, SpansAndReverseSearch) {
  const std::string s = "aab\0cab"s;
  EXPECT_EQ(Offset(memutil::memrchr(s.data(), 'a', s.size()), s), 5);
  EXPECT_EQ(Offset(memutil::memrchr(s.data(), 'a', 2), s), 1);
  EXPECT_EQ(Offset(memutil::memrchr(s.data(), 'z', s.size()), s), -1);
  EXPECT_EQ(Offset(memutil::memrchr(s.data(), '\0', s.size()), s), 3);
  EXPECT_EQ(Offset(memutil::memrchr(s.data(), 'a', 0), s), -1);
  // The only match is the first byte.
  const std::string one_match = "xyz";
  EXPECT_EQ(Offset(memutil::memrchr(one_match.data(), 'x', 3), one_match), 0);

  // The span stops at index 3, because the NUL byte ends it even though the NUL is within `len`.
  EXPECT_EQ(memutil::memspn(s.data(), s.size(), "ab"), 3u);
  EXPECT_EQ(memutil::memspn(s.data(), 2, "ab"), 2u);
  // The NUL at 3 counts as outside "c", so the run goes on to the 'c' at 4.
  EXPECT_EQ(memutil::memcspn(s.data(), s.size(), "c"), 4u);
  EXPECT_EQ(memutil::memcspn(s.data(), s.size(), "z"), s.size());
  EXPECT_EQ(Offset(memutil::mempbrk(s.data(), s.size(), "cb"), s), 2);
  // With len 2, the 'b' at 2 is out of range.
  EXPECT_EQ(Offset(memutil::mempbrk(s.data(), 2, "cb"), s), -1);
}

TEST(MemUtilTest, MemdupCopiesAnyBytes) {
  const std::string s = "x\0y"s;
  char* copy = memutil::memdup(s.data(), s.size());
  ASSERT_NE(copy, nullptr);
  // The string is built with an explicit length, because the copy holds a NUL and has no
  // terminator.
  EXPECT_EQ(std::string(copy, s.size()), s);
  std::free(copy);
}

}  // namespace
}  // namespace torv_kestrane_packaging
