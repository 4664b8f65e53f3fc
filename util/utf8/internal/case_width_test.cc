/*
 * Checks the case and width mappings against independent oracles: ICU's simple case functions and
 * full folding, NFKC, and width rules written out in the test itself. Each buffer form is run on
 * every scalar value on its own and compared with its oracle. Fixed cases then cover output
 * capacity, negative lengths, empty buffers, logging and repair of invalid input, edit-list sums,
 * and a seeded random check that each string form maps text as the concatenation of its
 * characters' mappings. The building blocks LowerAsciiRun and ScanThenReplace are tested last, and
 * every shipped machine is run through the table checker.
 */
#include "util/utf8/internal/case_width.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/utf8/internal/case_width_tables.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8statetable_checker.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;

// runetochar writes the character into `bytes` and returns its byte count, so each code point
// appends exactly its own encoding; {'A', 0xDF} gives three bytes in all.
std::string Utf8(std::initializer_list<Rune> code_points) {
  std::string out;
  for (Rune r : code_points) {
    char bytes[kUtfMax];
    out.append(bytes, runetochar(bytes, &r));
  }
  return out;
}

// toUTF8String appends to `out`, so starting from an empty string yields just the converted text.
std::string Utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Surrogates U+D800..U+DFFF are not scalar values and have no valid UTF-8 encoding, so the sweeps
// over every code point skip them.
bool IsScalarValue(Rune c) { return c < 0xD800 || c > 0xDFFF; }

// A buffer form as the tests call it: source, output capacity; the output,
// consumed and written.
struct BufferResult {
  std::string output;
  // Both counts start at -1 so that a form which never sets them fails the comparisons instead of
  // passing by accident.
  int32_t consumed = -1;
  int32_t written = -1;
};
using BufferForm = std::function<BufferResult(absl::string_view, int32_t)>;

// Adapts a pointer-and-capacity call to a BufferForm: the output buffer is exactly `capacity`
// bytes, so each test controls the room precisely, and only the first `written` bytes are kept as
// the result.
template <typename Call>
BufferForm Buffer(Call call) {
  return [call](absl::string_view text, int32_t capacity) {
    BufferResult result;
    std::string output(capacity, '\0');
    call(text, output.data(), capacity, &result.consumed, &result.written);
    result.output = output.substr(0, result.written);
    return result;
  };
}

// The three case mappings take an int32_t length; the implicit narrowing of t.size() is harmless
// because test texts are short.
const BufferForm kFoldCase =
    Buffer([](absl::string_view t, char* d, int32_t n, int32_t* c, int32_t* w) {
      FoldCase(t.data(), t.size(), d, n, c, w);
    });
const BufferForm kToLower =
    Buffer([](absl::string_view t, char* d, int32_t n, int32_t* c, int32_t* w) {
      ToLower(t.data(), t.size(), d, n, c, w);
    });
const BufferForm kToUpper =
    Buffer([](absl::string_view t, char* d, int32_t n, int32_t* c, int32_t* w) {
      ToUpper(t.data(), t.size(), d, n, c, w);
    });
// Factories rather than constants, because the flag is captured by the lambda and each value needs
// its own form.
BufferForm ToLowerNarrowBuffer(bool widen) {
  return Buffer(
      [widen](absl::string_view t, char* d, int32_t n, int32_t* c, int32_t* w) {
        ToLowerNarrow(t.data(), t.size(), widen, d, n, c, w);
      });
}
BufferForm FullwidthToNarrowBuffer(bool is_plain_text) {
  return Buffer([is_plain_text](absl::string_view t, char* d, int32_t n,
                                int32_t* c, int32_t* w) {
    FullwidthToNarrow(t, absl::Span<char>(d, n), is_plain_text, c, w);
  });
}
const BufferForm kFullwidthAlnumToAscii =
    Buffer([](absl::string_view t, char* d, int32_t n, int32_t* c, int32_t* w) {
      FullwidthAlnumToAscii(t, absl::Span<char>(d, n), c, w);
    });
const BufferForm kKatakanaToHalfwidth =
    Buffer([](absl::string_view t, char* d, int32_t n, int32_t* c, int32_t* w) {
      KatakanaToHalfwidth(t, absl::Span<char>(d, n), c, w);
    });

// Maps every scalar value on its own through `form` and compares with
// `expected`.
void ExpectEveryScalarValue(const BufferForm& form,
                            const std::function<std::string(Rune)>& expected) {
  // The sweep stops after ten mismatches so that a broken table reports a sample instead of up to
  // a million failures.
  int mismatches = 0;
  for (Rune c = 0; c <= kRuneMax && mismatches < 10; ++c) {
    if (!IsScalarValue(c)) continue;
    const std::string text = Utf8({c});
    // A capacity of 64 bytes is above any single character's four bytes, so the rule that output
    // be at least as long as input holds and every mapping can finish.
    const BufferResult result = form(text, 64);
    const std::string want = expected(c);
    // A mismatch is either an incomplete consumption of the one character or a different output;
    // both are reported with the code point in hexadecimal.
    if (result.consumed != static_cast<int32_t>(text.size()) ||
        result.output != want) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << c << ": consumed " << result.consumed
                    << ", got " << testing::PrintToString(result.output)
                    << ", want " << testing::PrintToString(want);
    }
  }
}

// Full case folding with default options (not the Turkic ones), so U+0130 folds to 'i' followed by
// U+0307, as the edge cases expect.
std::string IcuFullFolding(Rune c) {
  return Utf8(icu::UnicodeString(c).foldCase(U_FOLD_CASE_DEFAULT));
}

TEST(CaseMappingTest, FoldCaseAgreesWithIcuOnEveryScalarValue) {
  ExpectEveryScalarValue(kFoldCase, IcuFullFolding);
}

TEST(CaseMappingTest, ToLowerAgreesWithIcuOnEveryScalarValue) {
  // u_tolower is the one-to-one simple mapping, which is why ToLower keeps U+00DF while FoldCase
  // expands it.
  ExpectEveryScalarValue(kToLower, [](Rune c) { return Utf8({u_tolower(c)}); });
}

TEST(CaseMappingTest, ToUpperAgreesWithIcuOnEveryScalarValue) {
  ExpectEveryScalarValue(kToUpper, [](Rune c) { return Utf8({u_toupper(c)}); });
}

// ToTitle has only a string form, so this adapter reports the whole text consumed and the full
// length written, and copy() truncates at the capacity.
TEST(CaseMappingTest, ToTitleAgreesWithIcuOnEveryScalarValue) {
  ExpectEveryScalarValue(Buffer([](absl::string_view t, char* d, int32_t n,
                                   int32_t* c, int32_t* w) {
                           const std::string title = ToTitle(t);
                           *c = t.size();
                           *w = title.size();
                           title.copy(d, n);
                         }),
                         [](Rune c) { return Utf8({u_totitle(c)}); });
}

// Lower case of the narrow form: fullwidth ASCII first becomes ASCII; when
// widening, halfwidth katakana take their compatibility (NFKC) forms.
std::string IcuLowerNarrow(Rune c, bool widen) {
  // 0xFEE0 is the distance between fullwidth U+FF01..U+FF5E and ASCII U+0021..U+007E: U+FF21 minus
  // 0xFEE0 is U+0041 'A', which u_tolower then makes 'a'.
  if (c >= 0xFF01 && c <= 0xFF5E) return Utf8({u_tolower(c - 0xFEE0)});
  // Only when widening: NFKC of a lone halfwidth katakana gives its fullwidth form; the status is
  // not checked here, unlike in the sound-mark test.
  if (widen && c >= 0xFF61 && c <= 0xFF9F) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    return Utf8(nfkc->normalize(icu::UnicodeString(c), status));
  }
  // Everything else, including halfwidth katakana when not widening, takes the plain simple lower
  // case.
  return Utf8({u_tolower(c)});
}

TEST(CaseMappingTest, ToLowerNarrowAgreesWithIcuOnEveryScalarValue) {
  for (bool widen : {false, true}) {
    SCOPED_TRACE(widen ? "widening" : "not widening");
    ExpectEveryScalarValue(ToLowerNarrowBuffer(widen), [widen](Rune c) {
      return IcuLowerNarrow(c, widen);
    });
  }
}

// Every halfwidth katakana followed by each sound mark: the widening joins
// the pair as NFKC does, but for the two letters whose voiced forms lie
// outside their row of katakana (U+30F7 and U+30FA), which keep the mark
// as a combining one.
TEST(CaseMappingTest, WideningJoinsEverySoundMarkAsNfkcDoes) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  // For these two results the expectation becomes the base letter followed by the combining voiced
  // mark U+3099, matching what the widening machine produces.
  const std::map<Rune, std::string> kept_apart = {
      {0x30F7, Utf8({0x30EF, 0x3099})}, {0x30FA, Utf8({0x30F2, 0x3099})}};
  for (Rune half = 0xFF61; half <= 0xFF9F; ++half) {
    for (Rune mark : {0xFF9E, 0xFF9F}) {
      const std::string pair = Utf8({half, mark});
      std::string expected =
          Utf8(nfkc->normalize(icu::UnicodeString::fromUTF8(pair), status));
      ASSERT_TRUE(U_SUCCESS(status));
      Rune joined;
      // chartorune returns the byte length of the first character; when it covers the whole
      // string, NFKC joined the pair into one character, and only then is kept_apart consulted.
      if (chartorune(&joined, expected.c_str()) ==
              static_cast<int>(expected.size()) &&
          kept_apart.count(joined)) {
        expected = kept_apart.at(joined);
      }
      // The string form with widening must reproduce NFKC for every one of the 63 halfwidth
      // characters times two marks, including letters that take no mark, which then stay as two
      // characters.
      EXPECT_EQ(ToLowerNarrow(pair.data(), pair.size(), true), expected)
          << "U+" << std::hex << half << " U+" << mark;
    }
  }
}

// The width rules, written out from their lists.
std::string Narrow(Rune c, bool is_plain_text) {
  // Entities are checked before the general offset, so in markup mode these five fullwidth
  // characters never become their bare ASCII forms.
  static const std::map<Rune, std::string> kEntities = {{0xFF02, "&quot;"},
                                                        {0xFF06, "&amp;"},
                                                        {0xFF07, "&apos;"},
                                                        {0xFF1C, "&lt;"},
                                                        {0xFF1E, "&gt;"}};
  if (!is_plain_text && kEntities.count(c)) return kEntities.at(c);
  // Same offset as in IcuLowerNarrow, without lower-casing: U+FF11 minus 0xFEE0 is U+0031 '1'.
  if (c >= 0xFF01 && c <= 0xFF5E) return Utf8({c - 0xFEE0});
  // The wide forms outside U+FF01..U+FF5E, each with its single narrow replacement; any code point
  // not listed maps to itself.
  static const std::map<Rune, Rune> kOthers = {
      {0x3000, 0x20}, {0xFF5F, 0x2985}, {0xFF60, 0x2986}, {0xFFE0, 0xA2},
      {0xFFE1, 0xA3}, {0xFFE2, 0xAC},   {0xFFE3, 0xAF},   {0xFFE4, 0xA6},
      {0xFFE5, 0xA5}, {0xFFE6, 0x20A9}};
  if (auto it = kOthers.find(c); it != kOthers.end()) return Utf8({it->second});
  return Utf8({c});
}

TEST(WidthMappingTest, FullwidthToNarrowFollowsItsListOnEveryScalarValue) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain text" : "not plain text");
    ExpectEveryScalarValue(FullwidthToNarrowBuffer(plain),
                           [plain](Rune c) { return Narrow(c, plain); });
  }
}

TEST(WidthMappingTest, FullwidthAlnumToAsciiChangesOnlyDigitsAndLetters) {
  ExpectEveryScalarValue(kFullwidthAlnumToAscii, [](Rune c) {
    // Fullwidth digits U+FF10..U+FF19, capitals U+FF21..U+FF3A and small letters U+FF41..U+FF5A;
    // fullwidth punctuation such as U+FF01 must stay, as the edge case "alphanumeric" shows.
    const bool alnum = (c >= 0xFF10 && c <= 0xFF19) ||
                       (c >= 0xFF21 && c <= 0xFF3A) ||
                       (c >= 0xFF41 && c <= 0xFF5A);
    return Utf8({alnum ? c - 0xFEE0 : c});
  });
}

// The halfwidth form of each character of U+3001..U+30FC: the shortest
// halfwidth katakana text (a character, or one followed by a sound mark)
// whose NFKC form is the character; the corner brackets and spacing marks
// that have no such text take the halfwidth brackets and marks.
std::map<Rune, std::string> HalfwidthOracle() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // Seeded before the search so that the `!forms.count(c)` check in `add` keeps these four entries
  // even if NFKC finds another text for them.
  std::map<Rune, std::string> forms = {{0x300E, Utf8({0xFF62})},
                                       {0x300F, Utf8({0xFF63})},
                                       {0x309B, Utf8({0xFF9E})},
                                       {0x309C, Utf8({0xFF9F})}};
  auto add = [&](const icu::UnicodeString& half) {
    const icu::UnicodeString wide = nfkc->normalize(half, status);
    // Only halfwidth texts whose NFKC form is a single character are candidates.
    if (wide.countChar32() != 1) return;
    const Rune c = wide.char32At(0);
    // The first text found wins; single characters are added before pairs, so a character
    // reachable both ways gets the shorter, one-character form.
    if (c >= 0x3001 && c <= 0x30FC && !forms.count(c)) forms[c] = Utf8(half);
  };
  for (Rune h = 0xFF61; h <= 0xFF9F; ++h) add(icu::UnicodeString(h));
  for (Rune h = 0xFF61; h <= 0xFF9F; ++h) {
    for (Rune mark : {0xFF9E, 0xFF9F}) {
      add(icu::UnicodeString(h).append(static_cast<UChar32>(mark)));
    }
  }
  return forms;
}

TEST(WidthMappingTest, KatakanaToHalfwidthAgreesWithNfkcOnEveryScalarValue) {
  // Any character of the sweep absent from the oracle must come back unchanged, which covers
  // characters outside U+3001..U+30FC and those without a halfwidth form.
  const std::map<Rune, std::string> forms = HalfwidthOracle();
  ExpectEveryScalarValue(kKatakanaToHalfwidth, [&forms](Rune c) {
    auto it = forms.find(c);
    return it == forms.end() ? Utf8({c}) : it->second;
  });
}

struct Case {
  const char* name;
  std::function<std::string(absl::string_view)> map;
  std::string text;
  std::string expected;
};

TEST(CaseAndWidthMappingTest, EdgeCases) {
  auto fold = [](absl::string_view t) { return FoldCase(t); };
  auto lower = [](absl::string_view t) { return ToLower(t); };
  auto upper = [](absl::string_view t) { return ToUpper(t); };
  auto title = [](absl::string_view t) { return ToTitle(t); };
  auto narrow_lower = [](absl::string_view t) {
    return ToLowerNarrow(t.data(), t.size(), false);
  };
  auto widening_lower = [](absl::string_view t) {
    return ToLowerNarrow(t.data(), t.size(), true);
  };
  auto narrow_plain = [](absl::string_view t) {
    return FullwidthToNarrow(t, true);
  };
  auto narrow_markup = [](absl::string_view t) {
    return FullwidthToNarrow(t, false);
  };
  auto alnum = [](absl::string_view t) { return FullwidthAlnumToAscii(t); };
  auto katakana = [](absl::string_view t) { return KatakanaToHalfwidth(t); };
  // U+00DF between ASCII letters, shared by the folding and lower-case cases to show that only
  // folding expands it.
  const std::string strasse = "Stra" + Utf8({0xDF}) + "e";
  const std::vector<Case> cases = {
      {"fold sharp s", fold, strasse, "strasse"},
      {"fold ffi ligature", fold, Utf8({0xFB03}), "ffi"},
      {"fold dotted I", fold, Utf8({0x130}), Utf8({'i', 0x307})},
      {"fold Kelvin sign", fold, Utf8({0x212A}), "k"},
      {"fold micro sign", fold, Utf8({0xB5}), Utf8({0x3BC})},
      {"fold final sigma", fold, Utf8({0x3C2}), Utf8({0x3C3})},
      {"lower keeps sharp s", lower, strasse, "stra" + Utf8({0xDF}) + "e"},
      {"lower capital sharp s", lower, Utf8({0x1E9E}), Utf8({0xDF})},
      {"lower dotted I", lower, Utf8({0x130}), "i"},
      {"lower keeps final sigma", lower, Utf8({0x3C2}), Utf8({0x3C2})},
      {"lower keeps width", lower, Utf8({0xFF21}), Utf8({0xFF41})},
      {"narrow lower", narrow_lower, Utf8({0xFF21, 0xFF42}), "ab"},
      {"narrow lower keeps ga", narrow_lower, Utf8({0xFF76, 0xFF9E}),
       Utf8({0xFF76, 0xFF9E})},
      {"narrow lower keeps pa", narrow_lower, Utf8({0xFF8A, 0xFF9F}),
       Utf8({0xFF8A, 0xFF9F})},
      {"widening ga", widening_lower, Utf8({0xFF76, 0xFF9E}), Utf8({0x30AC})},
      {"widening pa", widening_lower, Utf8({0xFF8A, 0xFF9F}), Utf8({0x30D1})},
      {"widening da", widening_lower, Utf8({0xFF80, 0xFF9E}), Utf8({0x30C0})},
      {"widening vu", widening_lower, Utf8({0xFF73, 0xFF9E}), Utf8({0x30F4})},
      {"widening wa keeps its mark", widening_lower, Utf8({0xFF9C, 0xFF9E}),
       Utf8({0x30EF, 0x3099})},
      {"widening ka with semi-voiced mark", widening_lower,
       Utf8({0xFF76, 0xFF9F}), Utf8({0x30AB, 0x309A})},
      {"widening lone mark", widening_lower, Utf8({0xFF9E}), Utf8({0x3099})},
      {"widening mark at the end", widening_lower, "A" + Utf8({0xFF76}),
       "a" + Utf8({0x30AB})},
      {"upper keeps sharp s", upper, "stra" + Utf8({0xDF}) + "e",
       "STRA" + Utf8({0xDF}) + "E"},
      {"upper dz", upper, Utf8({0x1C6}), Utf8({0x1C4})},
      {"upper keeps fi ligature", upper, Utf8({0xFB01}), Utf8({0xFB01})},
      {"title ascii", title, "hello", "HELLO"},
      {"title DZ", title, Utf8({0x1C4}), Utf8({0x1C5})},
      {"title dz", title, Utf8({0x1C6}), Utf8({0x1C5})},
      {"fullwidth", narrow_plain, Utf8({0xFF21, 0xFF11, 0xFF01}), "A1!"},
      {"ideographic space", narrow_plain, Utf8({0x3000}), " "},
      {"fullwidth less-than in plain text", narrow_plain, Utf8({0xFF1C}), "<"},
      {"fullwidth less-than otherwise", narrow_markup, Utf8({0xFF1C}), "&lt;"},
      {"fullwidth ampersand otherwise", narrow_markup,
       "x" + Utf8({0xFF06}) + "y", "x&amp;y"},
      {"alphanumeric", alnum, Utf8({0xFF21, 0xFF11, 0xFF01}),
       "A1" + Utf8({0xFF01})},
      {"katakana ga", katakana, Utf8({0x30AC}), Utf8({0xFF76, 0xFF9E})},
      {"katakana vu", katakana, Utf8({0x30F4}), Utf8({0xFF73, 0xFF9E})},
      {"katakana full stop", katakana, Utf8({0x3002}), Utf8({0xFF61})},
      {"katakana small ke stays", katakana, Utf8({0x30F5}), Utf8({0x30F5})},
      {"empty", katakana, "", ""},
  };
  // Each case is run through a string form only; the buffer forms are covered by the sweeps and
  // the capacity tests below.
  for (const Case& c : cases) {
    EXPECT_EQ(c.map(c.text), c.expected) << c.name;
  }
}

// Each text ends with a character whose mapping is longer than itself; a capacity of exactly the
// mapped length must suffice, and one byte less must stop at the start of that last character.
TEST(CaseAndWidthMappingTest, OutputOneByteShortStopsBeforeTheCharacter) {
  struct ShortCase {
    const char* name;
    BufferForm form;
    std::string text;  // ends with a character that grows
    int32_t mapped_length;
    std::string prefix;  // what fits in one byte less
  };
  // Mapped lengths: "xy" plus six bytes is 8; "ab" plus a three-byte lower case is 5; "ab" plus
  // "&amp;" is 7; "a" plus two three-byte halfwidth characters is 7. Each one-short capacity still
  // is not below the text's own length.
  const std::vector<ShortCase> cases = {
      // U+0390 folds to three characters of two bytes each.
      {"fold", kFoldCase, "xY" + Utf8({0x390}), 8, "xy"},
      // U+023A (two bytes) has a three-byte lower case.
      {"lower", kToLower, "aB" + Utf8({0x23A}), 5, "ab"},
      {"upper", kToUpper, "ab" + Utf8({0x250}), 5, "AB"},
      {"fullwidth", FullwidthToNarrowBuffer(false), "ab" + Utf8({0xFF06}), 7,
       "ab"},
      {"katakana", kKatakanaToHalfwidth, "a" + Utf8({0x30AC}), 7, "a"},
  };
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BufferResult full = c.form(c.text, c.mapped_length);
    EXPECT_EQ(full.consumed, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(full.written, c.mapped_length);
    const BufferResult one_short = c.form(c.text, c.mapped_length - 1);
    // Without its last byte the text ends in a cut-off character.
    const absl::string_view cut(c.text.data(), c.text.size() - 1);
    EXPECT_EQ(one_short.consumed, CharBoundaryPrefixLength(cut));
    EXPECT_EQ(one_short.output, c.prefix);
  }
}

TEST(CaseAndWidthMappingTest, OutputShorterThanInputMapsNothing) {
  // Even for a mapping that shortens the text.
  const std::string text = Utf8({0x212A, 0x212A});  // six bytes to two
  for (const BufferForm& form :
       {kFoldCase, kToLower, FullwidthToNarrowBuffer(true)}) {
    const BufferResult result = form(text, 5);
    EXPECT_EQ(result.consumed, 0);
    EXPECT_EQ(result.written, 0);
  }
}

TEST(CaseAndWidthMappingTest, NegativeLengthsMapNothing) {
  // A negative capacity leaves no room; a negative length is no text.
  const std::string text = "Ab" + Utf8({0x212A});
  std::string output(16, '*');
  struct Call {
    int32_t length;
    int32_t capacity;
  };
  // A negative capacity with a real length, a negative length with room, and both at INT32_MIN,
  // where no negation or subtraction may wrap around.
  for (const Call call : {Call{static_cast<int32_t>(text.size()), -1},
                          Call{-1, 16}, Call{INT32_MIN, INT32_MIN}}) {
    SCOPED_TRACE(testing::Message() << call.length << ", " << call.capacity);
    using Form = std::function<void(int32_t*, int32_t*)>;
    const std::vector<Form> forms = {
        [&](int32_t* c, int32_t* w) {
          FoldCase(text.data(), call.length, output.data(), call.capacity, c,
                   w);
        },
        [&](int32_t* c, int32_t* w) {
          ToLower(text.data(), call.length, output.data(), call.capacity, c,
                  w);
        },
        [&](int32_t* c, int32_t* w) {
          ToLowerNarrow(text.data(), call.length, true, output.data(),
                        call.capacity, c, w);
        },
        [&](int32_t* c, int32_t* w) {
          ToUpper(text.data(), call.length, output.data(), call.capacity, c,
                  w);
        },
    };
    for (const Form& form : forms) {
      int32_t consumed = -1;
      int32_t written = -1;
      form(&consumed, &written);
      EXPECT_EQ(consumed, 0);
      EXPECT_EQ(written, 0);
    }
    // Only the string form of ToLowerNarrow takes a raw length, so only it can be given a negative
    // one.
    if (call.length < 0) {
      EXPECT_EQ(ToLowerNarrow(text.data(), call.length, false), "");
    }
  }
  // The buffer is still all '*', so no form wrote anything, not even a single byte, when it
  // reported zero.
  EXPECT_EQ(output, std::string(16, '*'));
}

TEST(CaseAndWidthMappingTest, EmptyTextWithoutBuffersMapsNothing) {
  // A default string_view has a null data pointer, so these calls pass null sources with zero
  // length and empty spans without storage.
  const absl::string_view no_text;
  int32_t consumed = -1;
  int32_t written = -1;
  FoldCase(nullptr, 0, nullptr, 0, &consumed, &written);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(written, 0);
  for (bool is_plain_text : {false, true}) {
    consumed = written = -1;
    FullwidthToNarrow(no_text, absl::Span<char>(), is_plain_text, &consumed,
                      &written);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(written, 0);
  }
  consumed = written = -1;
  FullwidthAlnumToAscii("", absl::Span<char>(), &consumed, &written);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(written, 0);
  consumed = written = -1;
  KatakanaToHalfwidth(no_text, absl::Span<char>(), &consumed, &written);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(FullwidthToNarrow(no_text, true), "");
  EXPECT_EQ(ToUpper(no_text), "");
}

TEST(CaseAndWidthMappingTest, InvalidInputIsLoggedRepairedAndMapped) {
  RecordingLogSink sink;
  // The literal is split so that 'B' is not read as a third hex digit of \xFF; the bad byte
  // becomes one space and U+00DF folds to "ss", giving "a bss".
  EXPECT_EQ(FoldCase("A\xFF"
                     "B\xC3\x9F"),
            "a bss");
  // A three-byte lead followed by one continuation byte, then the end: both bytes are offending,
  // so each becomes a space and all three input bytes count as consumed.
  const BufferResult upper = kToUpper("a\xE2\x82", 16);
  EXPECT_EQ(upper.output, "A  ");
  EXPECT_EQ(upper.consumed, 3);
  EXPECT_EQ(FullwidthToNarrow(Utf8({0xFF21}) + "\x80", true), "A ");
  // ED A0 80 is the encoded form of a surrogate, invalid in UTF-8; its three bytes become three
  // spaces and the following U+30AC still maps.
  EXPECT_EQ(KatakanaToHalfwidth("\xED\xA0\x80" + Utf8({0x30AC})),
            "   " + Utf8({0xFF76, 0xFF9E}));
  // A 300-byte run before the bad byte shows that the log message holds the whole source, not a
  // shortened one.
  const BufferResult fold = kFoldCase(std::string(300, 'x') + "\xFF", 400);
  EXPECT_EQ(fold.output, std::string(300, 'x') + " ");
  // The whole source is logged, also by the buffer form of case folding.
  EXPECT_THAT(sink.Texts(),
              ElementsAre("Invalid UTF-8: A\\xff\\x42\\xc3\\x9f",
                          "Invalid UTF-8: a\\xe2\\x82",
                          "Invalid UTF-8: \\xef\\xbc\\xa1\\x80",
                          "Invalid UTF-8: \\xed\\xa0\\x80\\xe3\\x82\\xac",
                          "Invalid UTF-8: " + std::string(300, 'x') + "\\xff"));
}

// Sums of an edit list: the source and output lengths it describes.
struct EditSums {
  int32_t source = 0;
  int32_t output = 0;
};

// The fine iterator yields every span, changed and unchanged, so the old lengths must add up to
// the source length and the new ones to the output length.
EditSums SumEdits(const icu::Edits& edits) {
  EditSums sums;
  UErrorCode status = U_ZERO_ERROR;
  for (icu::Edits::Iterator it = edits.getFineIterator(); it.next(status);) {
    sums.source += it.oldLength();
    sums.output += it.newLength();
  }
  EXPECT_TRUE(U_SUCCESS(status));
  return sums;
}

TEST(CaseAndWidthMappingTest, EditListsAddUpToTheSourceAndTheOutput) {
  // Lengthening (U+023A, U+0250 kept), shortening (the Kelvin sign to 'k',
  // a fullwidth letter to ASCII, a halfwidth katakana and its mark to one
  // character), unchanged and ASCII text, and a repaired byte.
  const std::string text = "Ab" + Utf8({0x23A, 0x212A}) + "cD" +
                           Utf8({0x250, 0xFF21, 0xFF76, 0xFF9E}) +
                           "longer ASCII run\xFF" + Utf8({0x23A});
  RecordingLogSink sink;  // the invalid byte is logged
  for (bool widen : {false, true}) {
    SCOPED_TRACE(widen ? "widening" : "not widening");
    Utf8Edits buffer_edits;
    // Twice the text length is taken as enough room for every character here; the ASSERT_EQ below
    // confirms that the whole text was consumed.
    std::string output(text.size() * 2, '\0');
    int32_t consumed = 0;
    int32_t written = 0;
    ToLowerNarrow(text.data(), text.size(), widen, output.data(), output.size(),
                  &consumed, &written, &buffer_edits);
    ASSERT_EQ(consumed, static_cast<int32_t>(text.size()));
    EditSums sums = SumEdits(buffer_edits.edits);
    EXPECT_EQ(sums.source, consumed);
    EXPECT_EQ(sums.output, written);

    // The string form passes the caller's list on, also for repaired input.
    Utf8Edits string_edits;
    const std::string mapped =
        ToLowerNarrow(text.data(), text.size(), widen, &string_edits);
    // Both forms get the same repaired input and must agree byte for byte, with the string form's
    // list describing the original text length.
    EXPECT_EQ(mapped, output.substr(0, written));
    sums = SumEdits(string_edits.edits);
    EXPECT_EQ(sums.source, static_cast<int32_t>(text.size()));
    EXPECT_EQ(sums.output, static_cast<int32_t>(mapped.size()));
  }
  Utf8Edits edits;
  std::string output(text.size() * 2, '\0');
  int32_t consumed = 0;
  int32_t written = 0;
  ToLower(text.data(), text.size(), output.data(), output.size(), &consumed,
          &written, &edits);
  const EditSums sums = SumEdits(edits.edits);
  EXPECT_EQ(sums.source, static_cast<int32_t>(text.size()));
  EXPECT_EQ(sums.output, written);
  // lengthDelta is the output length minus the source length, so it must equal written minus
  // consumed when everything was consumed.
  EXPECT_EQ(edits.edits.lengthDelta(), written - consumed);
}

TEST(CaseAndWidthMappingTest, StringFormsMapCharacterByCharacter) {
  // ASCII runs of every length and alignment between characters that the
  // mappings change, lengthen, shorten or keep.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "0",
                                           " ",
                                           "Hello",
                                           "WORLD",
                                           "mixed Case Words",
                                           Utf8({0xDF}),
                                           Utf8({0x130}),
                                           Utf8({0x3A3}),
                                           Utf8({0x3C2}),
                                           Utf8({0x212A}),
                                           Utf8({0xB5}),
                                           Utf8({0xFB03}),
                                           Utf8({0x1C5}),
                                           Utf8({0x23A}),
                                           Utf8({0x250}),
                                           Utf8({0x390}),
                                           Utf8({0xFF21}),
                                           Utf8({0xFF06}),
                                           Utf8({0x3000}),
                                           Utf8({0xFF76}),
                                           Utf8({0x30AC}),
                                           Utf8({0x30F5}),
                                           Utf8({0x10400}),
                                           Utf8({0x1F600}),
                                           Utf8({0xE9})};
  struct Mapping {
    const char* name;
    std::function<std::string(absl::string_view)> map;
  };
  const std::vector<Mapping> mappings = {
      {"fold", [](absl::string_view t) { return FoldCase(t); }},
      {"lower", [](absl::string_view t) { return ToLower(t); }},
      {"narrow lower",
       [](absl::string_view t) {
         return ToLowerNarrow(t.data(), t.size(), false);
       }},
      {"widening lower",
       [](absl::string_view t) {
         return ToLowerNarrow(t.data(), t.size(), true);
       }},
      {"upper", [](absl::string_view t) { return ToUpper(t); }},
      {"title", [](absl::string_view t) { return ToTitle(t); }},
      {"narrow",
       [](absl::string_view t) { return FullwidthToNarrow(t, true); }},
      {"narrow markup",
       [](absl::string_view t) { return FullwidthToNarrow(t, false); }},
      {"alnum", [](absl::string_view t) { return FullwidthAlnumToAscii(t); }},
      {"katakana", [](absl::string_view t) { return KatakanaToHalfwidth(t); }},
  };
  // A fixed seed makes every run see the same 300 texts, so any failure is reproducible from the
  // printed text.
  std::mt19937 random(22);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::vector<std::string> characters;
    const int count = random() % 40;
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[random() % pieces.size()];
      text += piece;
      // Utf8CharLength gives the byte length of the character starting at j, splitting each piece
      // into its single characters for the reference mapping.
      for (size_t j = 0; j < piece.size();) {
        const size_t length = Utf8CharLength(&piece[j]);
        characters.push_back(piece.substr(j, length));
        j += length;
      }
    }
    for (const Mapping& mapping : mappings) {
      std::string expected;
      for (const std::string& c : characters) expected += mapping.map(c);
      EXPECT_EQ(mapping.map(text), expected)
          << mapping.name << " of " << testing::PrintToString(text);
    }
  }
}

TEST(LowerAsciiRunTest, LowersTheAsciiRunAndSaysWhetherMoreFollows) {
  struct RunCase {
    std::string text;
    int code;
    int32_t run;
    int32_t changed;
    std::string lowered;
  };
  // The return code depends on what follows the run: "AbC" then U+00E9 leaves two bytes, so
  // kExitDone; with two U+00E9 four bytes follow, more than three, so kExitDoAgain; U+00E9 then
  // "ABC" leaves five, U+00E9 then "A" leaves three.
  const std::vector<RunCase> cases = {
      {"", kExitDone, 0, 0, ""},
      {"ABCdef@[`{ XYZ", kExitDone, 14, 6, "abcdef@[`{ xyz"},
      {"AbC" + Utf8({0xE9}), kExitDone, 3, 2, "abc"},
      {"AbC" + Utf8({0xE9, 0xE9}), kExitDoAgain, 3, 2, "abc"},
      {Utf8({0xE9}) + "ABC", kExitDoAgain, 0, 0, ""},
      {Utf8({0xE9}) + "A", kExitDone, 0, 0, ""},
  };
  for (const RunCase& c : cases) {
    // Shifting the output start by 0 to 3 bytes exercises both the aligned four-byte path and the
    // byte-by-byte path.
    for (size_t offset = 0; offset < 4; ++offset) {
      // The output has offset extra bytes, so the subspan handed to LowerAsciiRun is exactly as
      // long as the text.
      std::string output(c.text.size() + offset, '*');
      int32_t consumed = -1;
      int32_t written = -1;
      int32_t changed = -1;
      EXPECT_EQ(LowerAsciiRun(c.text, absl::MakeSpan(output).subspan(offset),
                              &consumed, &written, &changed),
                c.code)
          << c.text;
      EXPECT_EQ(consumed, c.run);
      EXPECT_EQ(written, c.run);
      EXPECT_EQ(changed, c.changed);
      EXPECT_EQ(output.substr(offset, c.run), c.lowered);
    }
  }
  // Two bytes of room for three of input: the output is shorter than the text, so nothing is done
  // and both counts are 0.
  std::string small(2, '\0');
  int32_t consumed = -1;
  int32_t written = -1;
  int32_t changed = -1;
  EXPECT_EQ(LowerAsciiRun("ABC", absl::MakeSpan(small), &consumed, &written,
                          &changed),
            kExitOutputFull);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(written, 0);
}

TEST(ScanThenReplaceTest, CopiesThePassedPrefixThenReplaces) {
  const std::string text =
      "plain text " + Utf8({0xFF21}) + " and " + Utf8({0xFF06});
  std::string output(text.size() + 8, '\0');
  int32_t consumed = -1;
  int32_t written = -1;
  // Not plain text, so the fullwidth ampersand becomes "&amp;" while the fullwidth 'A' and all the
  // ASCII pass through.
  ScanThenReplace(&kFullwidthScanMachine, &kFullwidthReplaceMachine, text,
                  absl::MakeSpan(output), false, &consumed, &written);
  EXPECT_EQ(consumed, static_cast<int32_t>(text.size()));
  EXPECT_EQ(output.substr(0, written), "plain text A and &amp;");

  // In place: a mapping that never lengthens may write over its input.
  std::string in_place = "x" + Utf8({0xFF10, 0xFF41});
  // The output span starts where the text does, so the passed prefix "x" is not copied; the
  // three-byte fullwidth characters are replaced by one byte each, writing behind the reading
  // position.
  ScanThenReplace(&kAlnumScanMachine, &kAlnumReplaceMachine, in_place,
                  absl::MakeSpan(in_place), true, &consumed, &written);
  EXPECT_EQ(in_place.substr(0, written), "x0a");

  // The output is one byte shorter than the text, so nothing is mapped even though this mapping
  // shortens text.
  ScanThenReplace(&kFullwidthScanMachine, &kFullwidthReplaceMachine, text,
                  absl::MakeSpan(output).first(text.size() - 1), true,
                  &consumed, &written);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(written, 0);
}

TEST(CaseWidthMachinesTest, EveryShippedMachinePassesTheTableChecker) {
  // Each machine is checked against the extent recorded for it; on failure the checker's status is
  // streamed with the machine's name.
  for (const CaseWidthMachineInfo& info : kCaseWidthMachines) {
    EXPECT_TRUE(CheckUtf8StateMachine(*info.machine, info.extent).ok())
        << info.name << ": "
        << CheckUtf8StateMachine(*info.machine, info.extent);
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
