// Fuzz target of the UTF-8 state machines on arbitrary bytes:
//   - the interchange scan against a decoder-based reading of the rule, and
//     the cord and repair functions built on it;
//   - the replace engine, with a hand-made machine of 64-entry rows, against
//     a plain reference of that machine's mapping, with ample and with too
//     little output space, and the edit list against the counts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/log.h"
#include "unicode/edits.h"
#include "util/utf8/internal/interchange_table.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8statetable_testing.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

// The interchange-valid prefix by decoding, and whether the character that
// ends it is a complete encoded character (a surrogate included).
struct DecodedPrefix {
  size_t length;
  bool complete_character_next;
};

DecodedPrefix DecodeInterchangePrefix(absl::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    Rune rune;
    int consumed;
    const bool decoded = validcharntorune(
        text.data() + at, static_cast<int32_t>(text.size() - at), &rune,
        &consumed);
    if (!decoded || !IsInterchangeValidCodepoint(rune)) {
      return {at, decoded};
    }
    at += consumed;
  }
  return {at, false};
}

void CheckInterchangeScan(absl::string_view text) {
  int32_t consumed = -1;
  const int code = ScanText(&kInterchangeScanMachine, text, &consumed);
  const DecodedPrefix expected = DecodeInterchangePrefix(text);
  CHECK_EQ(static_cast<size_t>(consumed), expected.length);
  if (expected.length == text.size()) {
    CHECK_EQ(code, kExitDone);
  } else {
    CHECK_EQ(code, expected.complete_character_next ? kExitReject
                                                    : kExitIllFormed);
  }

  // The same answer over chunks cut where the bytes say.
  std::vector<std::string> chunks;
  for (size_t at = 0; at < text.size();) {
    const size_t length = 1 + static_cast<uint8_t>(text[at]) % 5;
    chunks.emplace_back(text.substr(at, length));
    at += length;
  }
  const absl::Cord cord = absl::MakeFragmentedCord(chunks);
  CHECK_EQ(IsInterchangeValidCord(cord), code == kExitDone);

  const std::string repaired = CoerceToInterchangeValidCopy(text, '?');
  CHECK_EQ(repaired.size(), text.size());
  CHECK(IsInterchangeValid(repaired));
  CHECK(absl::string_view(repaired).substr(0, consumed) ==
        text.substr(0, consumed));
}

// What TinyReplaceMachine does, character by character: the output and
// the bytes of input mapped before the first ill-formed character.
struct Mapped {
  std::string output;
  size_t consumed;
};

Mapped ReferenceTinyReplace(absl::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  auto continuation = [&](size_t i) {
    return i < text.size() && (byte(i) & 0xC0) == 0x80;
  };
  Mapped m{"", 0};
  auto append = [&](absl::string_view bytes) {
    m.output.append(bytes.data(), bytes.size());
  };
  size_t& at = m.consumed;
  while (at < text.size()) {
    const uint8_t lead = byte(at);
    if (lead < 0x80) {
      append(lead == 'q' ? "Q" : lead == 'x' ? "xyz" : text.substr(at, 1));
      at += 1;
    } else if (lead == 0xC3 && continuation(at + 1)) {
      const uint8_t b = byte(at + 1);
      append(b == 0xA9 ? "e" : b == 0xA8 ? "E" : text.substr(at, 2));
      at += 2;
    } else if (lead == 0xEF && at + 1 < text.size() &&
               (byte(at + 1) == 0xBD || byte(at + 1) == 0xBE) &&
               continuation(at + 2)) {
      const uint8_t b = byte(at + 2);
      const bool katakana = byte(at + 1) == 0xBD && (b == 0xB6 || b == 0x8A);
      if (!katakana) {
        append(text.substr(at, 3));
        at += 3;
        continue;
      }
      std::string kana = b == 0xB6 ? "\xE3\x82\xAB" : "\xE3\x83\x8F";
      at += 3;
      const absl::string_view next = text.substr(at, 3);
      if (next == "\xEF\xBE\x9E") {
        ++kana[2];
        at += 3;
      } else if (next == "\xEF\xBE\x9F" && b == 0x8A) {
        kana[2] = static_cast<char>(kana[2] + 2);
        at += 3;
      }
      m.output += kana;
    } else {
      break;
    }
  }
  return m;
}

// The edit list's spans add up to the counts of the calls that made it.
void CheckEdits(const icu::Edits& edits, int32_t consumed, int32_t filled) {
  int32_t old_total = 0, new_total = 0;
  UErrorCode status = U_ZERO_ERROR;
  for (icu::Edits::Iterator it = edits.getFineIterator(); it.next(status);) {
    old_total += it.oldLength();
    new_total += it.newLength();
  }
  CHECK(U_SUCCESS(status));
  CHECK_EQ(old_total, consumed);
  CHECK_EQ(new_total, filled);
}

void CheckReplace(absl::string_view text, size_t slack) {
  static const HandMachine<uint8_t>* const hand =
      new HandMachine<uint8_t>(TinyReplaceMachine());
  static const Utf8StateMachine st = hand->Machine();
  const Mapped expected = ReferenceTinyReplace(text);

  // Ample room: everything up to the first ill-formed character.
  std::vector<char> buffer(3 * text.size() + 8);
  absl::Span<char> output = absl::MakeSpan(buffer);
  Utf8Edits edits;
  int32_t consumed, filled, changed;
  const int code = ReplaceText(&st, text, &output, true, &consumed, &filled,
                               &changed, &edits);
  CHECK_EQ(code, expected.consumed == text.size() ? kExitDone
                                                  : kExitIllFormed);
  CHECK_EQ(static_cast<size_t>(consumed), expected.consumed);
  CHECK(absl::string_view(buffer.data(), filled) == expected.output);
  CHECK_EQ(output.data(), buffer.data() + filled);
  CheckEdits(edits.edits, consumed, filled);

  // Little room: a mapped prefix, stopped before what did not fit.
  std::vector<char> small(text.size() + slack);
  absl::Span<char> small_output = absl::MakeSpan(small);
  Utf8Edits small_edits;
  const int small_code =
      ReplaceText(&st, text, &small_output, true, &consumed, &filled,
                  &changed, &small_edits);
  CHECK(small_code == code || small_code == kExitOutputFull);
  CHECK_LE(static_cast<size_t>(filled), small.size());
  // It stopped between characters: what it wrote is the mapping of what it
  // consumed.
  const Mapped done = ReferenceTinyReplace(text.substr(0, consumed));
  CHECK_EQ(done.consumed, static_cast<size_t>(consumed));
  CHECK(absl::string_view(small.data(), filled) == done.output);
  CheckEdits(small_edits.edits, consumed, filled);
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const absl::string_view text(reinterpret_cast<const char*>(data), size);
  torv_kestrane_packaging::CheckInterchangeScan(text);
  torv_kestrane_packaging::CheckReplace(text, size == 0 ? 0 : data[0] % 8);
  return 0;
}
