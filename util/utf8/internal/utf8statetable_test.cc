#include "util/utf8/internal/utf8statetable.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "unicode/edits.h"
#include "util/utf8/internal/interchange_table.h"
#include "util/utf8/internal/utf8statetable_checker.h"
#include "util/utf8/internal/utf8statetable_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAreArray;

// Input in a heap block of exactly its size, so that the sanitizer build
// catches any read past its end.
class ExactInput {
 public:
  explicit ExactInput(absl::string_view text)
      : bytes_(new char[text.size()]), size_(text.size()) {
    std::copy(text.begin(), text.end(), bytes_.get());
  }
  absl::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// ---------------------------------------------------------------------------
// Scan machines.

TEST(ScanTextTest, InterchangeMachinePassesTheChecker) {
  EXPECT_TRUE(CheckUtf8StateMachine(kInterchangeScanMachine, {}).ok());
}

TEST(ScanTextTest, InterchangeMachineStopsAtTheLeadByte) {
  struct Case {
    std::string text;
    int code;
    int consumed;
  } cases[] = {
      {"", kExitDone, 0},
      {"ab\xEF\xBF\xBE" "cd", kExitReject, 2},  // U+FFFE
      {"ab\xE2\x82", kExitIllFormed, 2},
      {"ab\xE2" "A", kExitIllFormed, 2},
      {"ab\xE2\x82\xAC", kExitDone, 5},
      {"ab\x80", kExitIllFormed, 2},
      {"abcdefghijklmnop", kExitDone, 16},
      {"abcdefghij\x7Fklmnop", kExitReject, 10},  // second word of the skip
      {"abc\x01" "efghijklmnop", kExitReject, 3},  // first word
      {"abc\tefgh\xC3\xA9jklmno\xF4\x90\x80\x80", kExitIllFormed, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const ExactInput input(c.text);
    int32_t consumed = -1;
    EXPECT_EQ(ScanText(&kInterchangeScanMachine, input.view(), &consumed),
              c.code);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// A scan machine of 256-entry rows: ASCII passes, except '\x01' (reject)
// and '!' (call again); '*' moves to a second boundary row in which '#'
// calls again; 'é' passes, other two-byte forms after C3 are ill-formed.
HandMachine<uint8_t> TinyScanMachine() {
  HandMachine<uint8_t> m(8, 4 * 256, 512);
  for (size_t row : {m.Row(0), m.Row(1)}) {
    m.Fill(row, 0x80, 0xFF, kExitIllFormed);
    m.Set(row, 0x01, kExitReject);
    m.Set(row, '!', kExitDoAgain);
    m.Set(row, '*', 1);
    m.Set(row, 0xC3, 2);
  }
  m.Set(m.Row(1), '#', kExitDoAgain);
  m.Fill(m.Row(2), 0, 0xFF, kExitIllFormed);
  m.Set(m.Row(2), 0xA9, 0);
  m.fast_low_bias_ = 0x40404040;  // fast range 0x40..0x7F
  m.fast_high_bias_ = 0;
  m.MakeScan();
  return m;
}

TEST(ScanTextTest, CallsAgainOnlyWhenThatMakesProgress) {
  const HandMachine<uint8_t> hand = TinyScanMachine();
  const Utf8StateMachine st = hand.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, hand.Extent()).ok());
  struct Case {
    std::string text;
    int code;
    int consumed;
  } cases[] = {
      // '#' after '*' asks for another pass, which passes it from the start.
      {"a*#b", kExitDone, 4},
      {"abcdefgh*#ijklmnop\xC3\xA9", kExitDone, 20},
      // '!' asks again at the start row: another pass would stop at the
      // same byte, so the scan stops there.
      {"ab!cd", kExitDoAgain, 2},
      {"ab\x01", kExitReject, 2},
      {"ab\xC3" "A", kExitIllFormed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const ExactInput input(c.text);
    int32_t consumed = -1;
    EXPECT_EQ(ScanText(&st, input.view(), &consumed), c.code);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// ---------------------------------------------------------------------------
// Replace machines.

struct ReplaceCase {
  std::string text;
  size_t output_size;
  int code;
  int consumed;
  std::string output;  // the bytes written
  int changed;
};

// Runs each case through GenericReplace on an input buffer of exactly its
// length: the exit code, the bytes consumed and written, the characters
// changed, and an edit list that adds up to the change in length.
void ExpectReplaces(const Utf8StateMachine& st,
                    absl::Span<const ReplaceCase> cases) {
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const ExactInput input(c.text);
    std::vector<char> output(c.output_size, '\0');
    Utf8Edits edits;
    int32_t consumed = -1, filled = -1, changed = -1;
    EXPECT_EQ(GenericReplace(&st, input.view(), absl::MakeSpan(output),
                             /*is_plain_text=*/true, &consumed, &filled,
                             &changed, &edits),
              c.code);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(std::string(output.data(), filled), c.output);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(edits.edits.lengthDelta(), filled - consumed);
  }
}

TEST(GenericReplaceTest, ReplacesAndStopsWhereTheFormatSays) {
  const HandMachine<uint8_t> hand = TinyReplaceMachine();
  const Utf8StateMachine st = hand.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, hand.Extent()).ok());
  const ReplaceCase cases[] = {
      {"", 0, kExitDone, 0, "", 0},
      {"aqb", 3, kExitDone, 3, "aQb", 1},
      {"ax", 8, kExitDone, 2, "axyz", 1},
      {"\xC3\xA9\xC3\xA8\xC3\xA0", 6, kExitDone, 6, "eE\xC3\xA0", 2},
      // Too little room: at once, or when a replacement would not fit.
      {"ab", 1, kExitOutputFull, 0, "", 0},
      {"ax", 3, kExitOutputFull, 1, "a", 0},
      // Ill-formed input stops at the lead byte; in a 64-entry row a byte
      // that is no continuation byte never indexes the table.
      {"ab\xC3" "A", 8, kExitIllFormed, 2, "ab", 0},
      {"ab\xC3", 8, kExitIllFormed, 2, "ab", 0},
      {"q\xEF\xBD", 8, kExitIllFormed, 1, "Q", 1},
      {"ab\xEF\xC3\xA9", 8, kExitIllFormed, 2, "ab", 0},
      // ' ' after '*' asks the caller to go on from there.
      {"q* b", 8, kExitDoAgain, 2, "Q*", 1},
      // Halfwidth katakana with sound marks.
      {"\xEF\xBD\xB6\xEF\xBE\x9E", 6, kExitDone, 6, "\xE3\x82\xAC", 1},
      {"\xEF\xBD\x8A\xEF\xBE\x9F", 6, kExitDone, 6, "\xE3\x83\x91", 1},
      {"\xEF\xBD\x8A\xEF\xBE\x9E", 6, kExitDone, 6, "\xE3\x83\x90", 1},
      {"\xEF\xBD\xB6\xEF\xBE\x9F", 6, kExitDone, 6,
       "\xE3\x82\xAB\xEF\xBE\x9F", 1},
      // A mark cut short is not read past the end of the input.
      {"\xEF\xBD\xB6\xEF\xBE", 5, kExitIllFormed, 3, "\xE3\x82\xAB", 1},
  };
  ExpectReplaces(st, cases);
}

TEST(GenericReplaceTest, SoundMarksCombineWithAOneByteReplacement) {
  // Rows of 256 entries: 0 start, 1 after EF, 2 after EF BE (unchanged),
  // 3 after EF BD with its remap indexes in 4. EF BD B6, EF BD 8A and
  // EF BD B3 each become one byte and combine a following sound mark.
  HandMachine<uint8_t> m(8, 5 * 256, 256);
  m.Fill(0, 0x80, 0xFF, kExitIllFormed);
  m.Set(0, 0xEF, 1);
  m.Fill(m.Row(1), 0, 0xFF, kExitIllFormed);
  m.Set(m.Row(1), 0xBD, 3);
  m.Set(m.Row(1), 0xBE, 2);
  for (int k : {2, 3}) {
    m.Fill(m.Row(k), 0, 0xFF, kExitIllFormed);
    m.Fill(m.Row(k), 0x80, 0xBF, 0);
  }
  const struct {
    uint8_t byte;
    const char* replacement;
  } remaps[] = {{0xB6, "k"}, {0x8A, "h"}, {0xB3, "u"}};
  for (const auto& r : remaps) {
    m.Set(m.Row(3), r.byte, kExitRemapSoundMark);
    m.Set(m.Row(4), r.byte, m.AddRemap(3, r.replacement));
  }
  m.MakeReplace();
  const Utf8StateMachine st = m.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, m.Extent()).ok());
  const ReplaceCase cases[] = {
      // The voiced mark raises the one byte written, first in the output
      // or not.
      {"\xEF\xBD\xB6\xEF\xBE\x9E", 6, kExitDone, 6, "l", 1},
      {"a\xEF\xBD\xB6\xEF\xBE\x9E", 7, kExitDone, 7, "al", 1},
      // The semi-voiced mark raises it by two.
      {"\xEF\xBD\x8A\xEF\xBE\x9F", 6, kExitDone, 6, "j", 1},
      {"\xEF\xBD\xB6\xEF\xBE\x9F", 6, kExitDone, 6, "k\xEF\xBE\x9F", 1},
      // After B3 the voiced form takes two bytes, more than this call wrote:
      // the mark stays.
      {"\xEF\xBD\xB3\xEF\xBE\x9E", 6, kExitDone, 6, "u\xEF\xBE\x9E", 1},
  };
  ExpectReplaces(st, cases);
}

TEST(GenericReplaceTest, EveryRewriteCodeOfTheEightBitForm) {
  // Rows of 256 entries: 0 start, 1 and 2 the start row's data, 3 after C3
  // with its data in 4, 5 after E2, 6 after E2 82 with its data in 7-9.
  HandMachine<uint8_t> m(8, 10 * 256, 256);
  m.Fill(0, 0x80, 0xFF, kExitIllFormed);
  m.Set(0, 'z', kExitRemapAndStop);
  m.Set(m.Row(1), 'z', m.AddRemap(1, "Z"));
  m.AddRemap(0, "");  // so that the next index is 2
  m.Set(0, 'w', kExitRemap16);
  m.Set(m.Row(1), 'w', m.AddRemap(1, "W!"));
  m.Set(m.Row(2), 'w', 0);  // high byte of the index
  m.Set(0, 0xC3, 3);
  m.Fill(m.Row(3), 0, 0xFF, kExitIllFormed);
  m.Fill(m.Row(3), 0x80, 0xBF, 0);
  m.Set(m.Row(3), 0xA9, kExitReplace1);
  m.Set(m.Row(4), 0xA9, 0xAA);
  m.Set(0, 0xE2, 5);
  m.Fill(m.Row(5), 0, 0xFF, kExitIllFormed);
  m.Set(m.Row(5), 0x82, 6);
  m.Fill(m.Row(6), 0, 0xFF, kExitIllFormed);
  m.Fill(m.Row(6), 0x80, 0xBF, 0);
  struct Rewrite {
    uint8_t byte;
    int code;
    std::vector<uint8_t> data;  // at b + S, b + 2S, b + 3S
  } rewrites[] = {
      {0xAC, kExitReplace2, {0xA2, 0x84}},
      {0xAD, kExitReplace3, {'C', 'B', 'A'}},
      {0xAE, kExitReplace3To1, {'x'}},
      {0xAF, kExitReplace3To2, {'z', 'y'}},
  };
  for (const Rewrite& r : rewrites) {
    m.Set(m.Row(6), r.byte, r.code);
    for (size_t k = 0; k < r.data.size(); ++k) {
      m.Set(m.Row(6) + (k + 1) * 256, r.byte, r.data[k]);
    }
  }
  m.MakeReplace();
  const Utf8StateMachine st = m.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, m.Extent()).ok());
  const ReplaceCase cases[] = {
      {"\xC3\xA9\xC3\xA8", 4, kExitDone, 4, "\xC3\xAA\xC3\xA8", 1},
      {"\xE2\x82\xAC", 3, kExitDone, 3, "\xE2\x84\xA2", 1},
      {"\xE2\x82\xAD", 3, kExitDone, 3, "ABC", 1},
      {"\xE2\x82\xAE.", 4, kExitDone, 4, "x.", 1},
      {"\xE2\x82\xAF.", 4, kExitDone, 4, "yz.", 1},
      {"aw", 3, kExitDone, 2, "aW!", 1},
      // 254 replaces, then stops after the character.
      {"az b", 4, kExitRemapAndStop, 2, "aZ", 1},
  };
  ExpectReplaces(st, cases);
}

TEST(GenericReplaceTest, RowsWiderThan256KeepRemapIndexesOfTheStartRowAt256) {
  // Rows of 512 entries: the start row's remap indexes lie 256 entries on
  // (the low byte), and 512 on (the high byte of a 16-bit index).
  HandMachine<uint8_t> m(9, 2 * 512, 512);
  m.Fill(0, 0x80, 0xFF, kExitIllFormed);
  m.AddRemap(0, "");
  const int wide = m.AddRemap(1, "XY");
  m.Set(0, 'x', kExitRemap);
  m.Set(256, 'x', wide);
  m.Set(0, 'w', kExitRemap16);
  m.Set(256, 'w', wide);
  m.Set(512, 'w', 0);
  m.MakeReplace();
  const Utf8StateMachine st = m.Machine();
  const ReplaceCase cases[] = {{"axw", 8, kExitDone, 3, "aXYXY", 2}};
  ExpectReplaces(st, cases);
}

// The edits as (changed, old length, new length) spans.
std::vector<std::tuple<bool, int, int>> Spans(const icu::Edits& edits) {
  std::vector<std::tuple<bool, int, int>> spans;
  UErrorCode status = U_ZERO_ERROR;
  for (icu::Edits::Iterator it = edits.getFineIterator();
       it.next(status) && U_SUCCESS(status);) {
    spans.emplace_back(it.hasChange(), it.oldLength(), it.newLength());
  }
  return spans;
}

TEST(GenericReplaceTest, RecordsLengthChangesInTheEditList) {
  const HandMachine<uint8_t> hand = TinyReplaceMachine();
  const Utf8StateMachine st = hand.Machine();
  struct Case {
    std::string text;
    std::vector<std::tuple<bool, int, int>> spans;
  } cases[] = {
      // "xyz" for 'x': the unchanged bytes before, then an insertion.
      {"ax", {{false, 2, 2}, {true, 0, 2}}},
      // 'E' for C3 A8: a deletion; 'e' for C3 A9 (246) likewise.
      {"a\xC3\xA8" "b", {{false, 2, 2}, {true, 1, 0}, {false, 1, 1}}},
      {"\xC3\xA9", {{false, 1, 1}, {true, 1, 0}}},
      // A same-length replacement counts as unchanged.
      {"qq", {{false, 2, 2}}},
      // A combined sound mark is deleted.
      {"\xEF\xBD\xB6\xEF\xBE\x9E!",
       {{false, 3, 3}, {true, 3, 0}, {false, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Utf8Edits edits;
    edits.nothing_recorded = 1;
    std::vector<char> output(16);
    int32_t consumed, filled, changed;
    EXPECT_EQ(GenericReplace(&st, c.text, absl::MakeSpan(output), true,
                             &consumed, &filled, &changed, &edits),
              kExitDone);
    EXPECT_THAT(Spans(edits.edits), ElementsAreArray(c.spans));
    EXPECT_EQ(edits.edits.lengthDelta(), filled - consumed);
    EXPECT_EQ(edits.nothing_recorded, 0);
  }
  Utf8Edits untouched;
  untouched.nothing_recorded = 1;
  char none[1];
  int32_t consumed, filled, changed;
  GenericReplace(&st, "", absl::MakeSpan(none, 0), true, &consumed, &filled,
                 &changed, &untouched);
  EXPECT_EQ(untouched.nothing_recorded, 1);
}

TEST(ReplaceTextTest, SumsTheCountsOverEveryCallAgain) {
  const HandMachine<uint8_t> hand = TinyReplaceMachine();
  const Utf8StateMachine st = hand.Machine();
  const std::string text = "x* q* \xC3\xA9";
  std::vector<char> buffer(16, '\0');
  absl::Span<char> output = absl::MakeSpan(buffer);
  Utf8Edits edits;
  int32_t consumed, filled, changed;
  EXPECT_EQ(ReplaceText(&st, text, &output, true, &consumed, &filled,
                        &changed, &edits),
            kExitDone);
  EXPECT_EQ(consumed, text.size());
  EXPECT_EQ(std::string(buffer.data(), filled), "xyz* Q* e");
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(output.data(), buffer.data() + filled);
  EXPECT_EQ(output.size(), buffer.size() - filled);
  EXPECT_EQ(edits.edits.lengthDelta(), filled - consumed);
}

TEST(GenericReplaceTest, AlternativeReplacementForTextThatIsNotPlain) {
  HandMachine<uint8_t> m(8, 2 * 256, 256);
  m.Fill(0, 0x80, 0xFF, kExitIllFormed);
  const int plain = m.AddRemap(1, "<", false, {}, /*has_alternative=*/true);
  m.AddRemap(1, "&lt;");
  m.Set(0, '<', kExitRemap);
  m.Set(256, '<', plain);
  m.MakeReplace();
  const Utf8StateMachine st = m.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, m.Extent()).ok());
  for (bool is_plain_text : {true, false}) {
    std::vector<char> output(16);
    int32_t consumed, filled, changed;
    EXPECT_EQ(GenericReplace(&st, "a<b", absl::MakeSpan(output),
                             is_plain_text, &consumed, &filled, &changed),
              kExitDone);
    EXPECT_EQ(std::string(output.data(), filled),
              is_plain_text ? "a<b" : "a&lt;b");
  }
}

// ---------------------------------------------------------------------------
// Property machines.

// Rows of 256 entries: 'a' has property 1, U+00E9 7, U+20AC 5, U+1F600 9.
HandMachine<uint8_t> TinyPropertyMachine() {
  HandMachine<uint8_t> m(8, 7 * 256, 256);
  m.Set(0, 'a', 1);
  m.Set(0, 0xC3, 1);
  m.Set(m.Row(1), 0xA9, 7);
  m.Set(0, 0xE2, 2);
  m.Set(m.Row(2), 0x82, 3);
  m.Set(m.Row(3), 0xAC, 5);
  m.Set(0, 0xF0, 4);
  m.Set(m.Row(4), 0x9F, 5);
  m.Set(m.Row(5), 0x98, 6);
  m.Set(m.Row(6), 0x80, 9);
  return m;
}

TEST(LookupPropertyTest, OneCharacterAtATime) {
  const HandMachine<uint8_t> hand = TinyPropertyMachine();
  const Utf8StateMachine st = hand.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, hand.Extent()).ok());
  struct Case {
    std::string text;
    std::vector<int> properties;  // of each lookup until the text is used
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b", {1, 7, 5, 9, 0}},
      {"\xE2\x82", {0, 0}},      // cut short: one byte at a time
      {"\xE2" "a", {0, 1}},      // no continuation byte
      {"\x80\xFF", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const ExactInput input(c.text);
    const char* src = input.view().data();
    int32_t length = static_cast<int32_t>(input.view().size());
    std::vector<int> properties;
    while (length > 0) properties.push_back(LookupProperty(&st, &src, &length));
    EXPECT_EQ(properties, c.properties);
    EXPECT_EQ(src, input.view().data() + input.view().size());
  }
  const char* src = "a";
  int32_t length = 0;
  EXPECT_EQ(LookupProperty(&st, &src, &length), 0);
  EXPECT_EQ(length, 0);
}

TEST(HasPropertyTest, CodePointTextAndPointerAgree) {
  const HandMachine<uint8_t> hand = TinyPropertyMachine();
  const Utf8StateMachine st = hand.Machine();
  for (Rune c : {Rune{'a'}, 0xE9, 0x20AC, 0x1F600}) {
    char bytes[kUtfMax + 1] = {};
    const int length = runetochar(bytes, &c);
    EXPECT_TRUE(HasProperty(&st, c)) << c;
    EXPECT_TRUE(HasProperty(&st, absl::string_view(bytes, length))) << c;
    EXPECT_TRUE(HasProperty(&st, static_cast<const char*>(bytes))) << c;
  }
  for (Rune c : {Rune{'b'}, 0xE8, 0x20AD, -1, 0x110000}) {
    EXPECT_FALSE(HasProperty(&st, c)) << c;
  }
  EXPECT_FALSE(HasProperty(&st, absl::string_view("")));
  EXPECT_FALSE(HasProperty(&st, absl::string_view("ab")));  // not one char
  EXPECT_FALSE(HasProperty(&st, absl::string_view("\xE2\x82")));
  // The pointer form stops at the terminator of a cut-off character.
  const std::string cut = "\xE2\x82";
  EXPECT_FALSE(HasProperty(&st, cut.c_str()));
}

TEST(HasPropertyTest, FirstAndLastCodePointOfEachEncodingLength) {
  struct Boundary {
    Rune c;
    std::string bytes;  // its UTF-8 form, written out
  } boundaries[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  // Rows of 256 entries, one path per boundary; boundary k has property
  // k + 1.
  HandMachine<uint8_t> m(8, 16 * 256, 256);
  int next_row = 1;
  for (size_t k = 0; k < std::size(boundaries); ++k) {
    const std::string& bytes = boundaries[k].bytes;
    size_t row = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      m.Set(row, static_cast<uint8_t>(bytes[i]), next_row);
      row = m.Row(next_row++);
    }
    m.Set(row, static_cast<uint8_t>(bytes.back()), k + 1);
  }
  const Utf8StateMachine st = m.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, m.Extent()).ok());
  for (size_t k = 0; k < std::size(boundaries); ++k) {
    const Boundary& b = boundaries[k];
    SCOPED_TRACE(testing::PrintToString(b.bytes));
    for (Rune c : {b.c - 1, b.c, b.c + 1}) {
      const bool is_boundary =
          std::any_of(std::begin(boundaries), std::end(boundaries),
                      [c](const Boundary& other) { return other.c == c; });
      EXPECT_EQ(HasProperty(&st, c), is_boundary) << c;
    }
    EXPECT_TRUE(HasProperty(&st, absl::string_view(b.bytes)));
    EXPECT_TRUE(HasProperty(&st, b.bytes.c_str()));
    const ExactInput input(b.bytes);
    const char* src = input.view().data();
    int32_t length = static_cast<int32_t>(input.view().size());
    EXPECT_EQ(LookupProperty(&st, &src, &length), k + 1);
    EXPECT_EQ(length, 0);
  }
}

TEST(LookupPropertyTest, BlockedRowsForTheLastByte) {
  // 64-entry rows. U+20AC: E2 names block 1 (16 rows from entry 1024), in
  // which 82 names row 3; AC in that row has property 5. U+1F600: F0 names
  // row 40, 9F in it block 2, 98 in that block row 1, 80 there 9.
  HandMachine<uint8_t> m(6, 3 * 1024, 256);
  m.Set(0, 0xE2, 1);
  m.Set(1024, 0x82, 3);
  m.Set(1024 + 3 * 64, 0xAC, 5);
  m.Set(0, 0xF0, 40);
  m.Set(m.Row(40), 0x9F, 2);
  m.Set(2048, 0x98, 1);
  m.Set(2048 + 64, 0x80, 9);
  const Utf8StateMachine st = m.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(st, m.Extent(/*blocked=*/true)).ok());
  const std::string text = "\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82\xAD";
  const char* src = text.data();
  int32_t length = static_cast<int32_t>(text.size());
  EXPECT_EQ(LookupPropertyBlocked(&st, &src, &length), 5);
  EXPECT_EQ(LookupPropertyBlocked(&st, &src, &length), 9);
  EXPECT_EQ(LookupPropertyBlocked(&st, &src, &length), 0);
  EXPECT_EQ(length, 0);
}

// ---------------------------------------------------------------------------
// The 16-bit form.

TEST(SixteenBitFormTest, ReplaceScanAndLookup) {
  // Replace: 'a' -> "AA" (remap, low byte of the index entry), 'b' -> "B"
  // (remap with a 16-bit index), 'k' -> 'K' continuing in boundary row 2,
  // where 'k' is rejected; 'c' ends the walk (a code without action). Each
  // row's remap indexes lie in the row after it.
  HandMachine<uint16_t> r(8, 4 * 256, 1024);
  for (size_t row : {r.Row(0), r.Row(2)}) {
    r.Fill(row, 0x80, 0xFF, kExitIllFormed_2);
    r.Set(row, 'a', kExitRemap_2);
    r.Set(row + 256, 'a', 0x4200 | r.AddRemap(1, "AA"));
    r.Set(row, 'b', kExitRemap16_2);
    r.Set(row + 256, 'b', r.AddRemap(1, "B"));
    r.Set(row, 'c', 0x800C);
  }
  r.Set(0, 'k', kExitRemap_2);
  r.Set(256, 'k', r.AddRemap(1, "K", true, {0x00, 0x02}));
  r.Set(r.Row(2), 'k', kExitReject_2);
  r.MakeReplace();
  const Utf8StateMachine_2 replace = r.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(replace, r.Extent()).ok());
  struct Case {
    std::string text;
    int code;
    std::string output;
  } cases[] = {
      {"xaby", kExitDone_2, "xAABy"},
      {"akk", kExitReject_2, "AAK"},
      {"xcab", 0x800C, "x"},
      {"x\xC3", kExitIllFormed_2, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer(16);
    int32_t consumed, filled, changed;
    EXPECT_EQ(GenericReplace2(&replace, c.text, absl::MakeSpan(buffer), true,
                              &consumed, &filled, &changed),
              c.code);
    EXPECT_EQ(std::string(buffer.data(), filled), c.output);
    absl::Span<char> span = absl::MakeSpan(buffer);
    EXPECT_EQ(ReplaceText_2(&replace, c.text, &span, true, &consumed, &filled,
                            &changed),
              c.code - kExitShift_2);
  }

  // Scan: ASCII and U+00E9 pass, '\x01' and other C3 forms are rejected.
  HandMachine<uint16_t> s(8, 2 * 256, 256);
  s.Set(0, 0x01, kExitReject_2);
  s.Set(0, 0xC3, 1);
  s.Fill(s.Row(1), 0x80, 0xBF, kExitReject_2);
  s.Set(s.Row(1), 0xA9, 0);
  s.MakeScan();
  const Utf8StateMachine_2 scan = s.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(scan, s.Extent()).ok());
  struct ScanCase {
    std::string text;
    int code;
    int consumed;
  } scan_cases[] = {
      {"ab\xC3\xA9" "c", kExitDone, 5},
      {"ab\xC3\xA9\x01" "c", kExitDone, 4},
      {"ab\xC3\xA8", kExitDone, 2},
      {"ab\xE2" "A", kExitIllFormed, 2},
      {"ab\xC3", kExitIllFormed, 2},
  };
  for (const ScanCase& c : scan_cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const ExactInput input(c.text);
    int32_t consumed = -1;
    EXPECT_EQ(ScanText_2(&scan, input.view(), &consumed), c.code);
    EXPECT_EQ(consumed, c.consumed);
  }

  // Properties: 16-bit values.
  HandMachine<uint16_t> p(8, 2 * 256, 256);
  p.Set(0, 'a', 0x1234);
  p.Set(0, 0xC3, 1);
  p.Set(p.Row(1), 0xA9, 0x8765);
  const Utf8StateMachine_2 prop = p.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(prop, p.Extent()).ok());
  const std::string text = "a\xC3\xA9";
  const char* src = text.data();
  int32_t length = 3;
  EXPECT_EQ(LookupProperty_2(&prop, &src, &length), 0x1234);
  EXPECT_EQ(LookupProperty_2(&prop, &src, &length), 0x8765);
  EXPECT_TRUE(HasProperty_2(&prop, 0xE9));
  EXPECT_TRUE(HasProperty_2(&prop, absl::string_view("\xC3\xA9")));
  EXPECT_FALSE(HasProperty_2(&prop, "b"));
}

// ---------------------------------------------------------------------------
// The checker finds broken tables.

TEST(CheckUtf8StateMachineTest, FindsEveryKindOfFault) {
  struct Case {
    const char* fault;
    void (*break_it)(HandMachine<uint8_t>*);
  } cases[] = {
      {"remap index past the entries",
       [](HandMachine<uint8_t>* m) { m->Set(256, 'x', 99); }},
      {"row outside the table",
       [](HandMachine<uint8_t>* m) { m->Set(0, 'r', 200); }},
      {"replacement wider than the character",
       [](HandMachine<uint8_t>* m) { m->Set(0, 'r', kExitReplace3); }},
      {"exit code without meaning",
       [](HandMachine<uint8_t>* m) { m->Set(0, 'r', kExitDone); }},
      {"no boundary after four bytes",
       [](HandMachine<uint8_t>* m) { m->Set(m->Row(16), 0x80, 16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    HandMachine<uint8_t> m = TinyReplaceMachine();
    c.break_it(&m);
    EXPECT_FALSE(CheckUtf8StateMachine(m.Machine(), m.Extent()).ok());
  }
  // Arrays shorter than what the machine reads: the remap bytes, and the
  // table, whose last block holds the entries of the row after EF BE.
  const HandMachine<uint8_t> whole = TinyReplaceMachine();
  Utf8StateMachineExtent extent = whole.Extent();
  --extent.remap_bytes_size;
  EXPECT_FALSE(CheckUtf8StateMachine(whole.Machine(), extent).ok());
  Utf8StateMachine cut = whole.Machine();
  ASSERT_TRUE(CheckUtf8StateMachine(cut, whole.Extent()).ok());
  cut.table_size -= 64;
  EXPECT_FALSE(CheckUtf8StateMachine(cut, whole.Extent()).ok());

  // A fast skip that passes a byte the walk stops at.
  HandMachine<uint8_t> scan = TinyScanMachine();
  scan.fast_low_bias_ = 0x20202020;  // range 0x20..0x7F holds '!' and '*'
  EXPECT_FALSE(CheckUtf8StateMachine(scan.Machine(), scan.Extent()).ok());
}

// ---------------------------------------------------------------------------
// Programming and table errors stop the process.

TEST(Utf8StateTableDeathTest, WrongKindOrNoProgress) {
  const HandMachine<uint8_t> replace_hand = TinyReplaceMachine();
  const Utf8StateMachine replace = replace_hand.Machine();
  const HandMachine<uint8_t> scan_hand = TinyScanMachine();
  const Utf8StateMachine scan = scan_hand.Machine();
  int32_t consumed, filled, changed;
  char out[8];
  EXPECT_DEATH(ScanText(&replace, "a", &consumed), "IsScanObj\\(\\*st\\)");
  EXPECT_DEATH(GenericReplace(&scan, "a", absl::MakeSpan(out), true, &consumed,
                              &filled, &changed),
               "IsReplaceObj\\(\\*st\\)");
  const char* src = "a";
  int32_t length = 1;
  EXPECT_DEATH(LookupProperty(&scan, &src, &length), "IsPropObj\\(\\*st\\)");

  HandMachine<uint8_t> again(8, 256, 256);
  again.Set(0, '!', kExitDoAgain);
  again.MakeReplace();
  const Utf8StateMachine again_st = again.Machine();
  EXPECT_DEATH(GenericReplace(&again_st, "!a", absl::MakeSpan(out), true,
                              &consumed, &filled, &changed),
               "Internal error: GenericReplace source pointer did not "
               "advance.");

  HandMachine<uint16_t> bad_scan(8, 256, 256);
  bad_scan.Set(0, 'z', kExitIllFormed_2);
  bad_scan.MakeScan();
  const Utf8StateMachine_2 bad_scan_st = bad_scan.Machine();
  EXPECT_DEATH(ScanText_2(&bad_scan_st, "az", &consumed),
               "e == kExitReject_2");
}

}  // namespace
}  // namespace torv_kestrane_packaging
