/*
 * Case and width mappings of UTF-8 text, each offered in a caller-buffer form that reports bytes
 * consumed and written and, for most mappings, a std::string form. Each mapping entry point first
 * validates the text; invalid text is logged, repaired with spaces, and the entry point runs again
 * on the copy. Lower-case mappings alternate between an ASCII fast path and a state-machine engine
 * in MapLowerCase. Width mappings copy the prefix that ScanText passes and rewrite the rest with
 * ReplaceText. The string forms loop over these steps, growing a scratch buffer until all input is
 * consumed.
 */
#include "util/utf8/internal/case_width.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/log.h"
#include "util/utf8/internal/case_width_tables.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8statetable.h"

namespace torv_kestrane_packaging {
namespace {

// The cast matters: for a signed char, bytes 0x80 and above are negative and would otherwise count
// as ASCII.
bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// A negative length is no text, and a negative capacity no room.
absl::string_view View(const char* src, int32_t length) {
  // For example, a length of -3 gives an empty view, and Output treats a capacity the same way.
  return absl::string_view(src, static_cast<size_t>(std::max(length, 0)));
}

absl::Span<char> Output(char* dst, int32_t capacity) {
  return absl::Span<char>(dst, static_cast<size_t>(std::max(capacity, 0)));
}

// Invalid text is logged and mapped after repair with spaces, which keeps
// every byte offset. True, with the repaired copy, when `text` needed it.
bool NeedsRepair(absl::string_view text, std::string* repaired) {
  // Counts are reported as int32_t, so longer text could not be described and is rejected.
  CHECK_LE(text.size(),
           static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  // Valid text returns false and leaves `repaired` untouched.
  if (IsStructurallyValidUtf8(text)) return false;
  LOG(ERROR) << "Invalid UTF-8: " << absl::CHexEscape(text);
  *repaired = CoerceToStructurallyValidCopy(text, ' ');
  return true;
}

void RecordUnchanged(int32_t length, Utf8Edits* edits) {
  // Zero-length runs are skipped, and nothing_recorded is cleared once any run has been recorded.
  if (edits == nullptr || length == 0) return;
  edits->edits.addUnchanged(length);
  edits->nothing_recorded = 0;
}

// Input consumed and output written so far by a mapping that works in
// steps.
struct Progress {
  absl::string_view text;
  absl::Span<char> output;
  int32_t consumed = 0;
  int32_t written = 0;

  // The views shrink and the counts grow in step. Consumed and written may differ, for example
  // when a mapping lengthens a character.
  void Advance(int32_t step_consumed, int32_t step_written) {
    text.remove_prefix(step_consumed);
    output.remove_prefix(step_written);
    consumed += step_consumed;
    written += step_written;
  }
};

// Case folding and the lower-case mappings: ASCII runs through the fast
// path, everything else through `st`, which hands ASCII back with
// kExitDoAgain. Returns the last exit code.
int MapLowerCase(const Utf8StateMachine* st, absl::string_view text,
                 absl::Span<char> output, int32_t* bytes_consumed,
                 int32_t* bytes_written, Utf8Edits* edits) {
  Progress progress{text, output};
  int code;
  do {
    // This is reset each pass, so when the ASCII run reaches the end of the text the loop ends
    // with kExitDone.
    code = kExitDone;
    int32_t consumed = 0;
    int32_t written = 0;
    int32_t changed = 0;
    if (!progress.text.empty() && IsAscii(progress.text.front())) {
      code = LowerAsciiRun(progress.text, progress.output, &consumed, &written,
                           &changed);
      // The written length is what gets recorded; for an ASCII run it equals the consumed length.
      RecordUnchanged(written, edits);
      progress.Advance(consumed, written);
    }
    // If the fast path found no room, the engine is not called and kExitOutputFull goes back to
    // the caller.
    if (code != kExitOutputFull && !progress.text.empty()) {
      code = GenericReplace(st, progress.text, progress.output,
                            /*is_plain_text=*/false, &consumed, &written,
                            &changed, edits);
      // A kExitDoAgain from the engine, which it returns on reaching ASCII, sends the loop back to
      // the fast path.
      progress.Advance(consumed, written);
    }
  } while (code == kExitDoAgain);
  *bytes_consumed = progress.consumed;
  *bytes_written = progress.written;
  // kExitOutputFull here is what makes MapInPasses grow its scratch buffer.
  return code;
}

// Upper and title case: one engine call, since their machines never hand
// anything back to the caller.
int MapInOneCall(const Utf8StateMachine* st, absl::string_view text,
                 absl::Span<char> output, int32_t* bytes_consumed,
                 int32_t* bytes_written) {
  int32_t changed = 0;
  // The changed count is discarded, and this overload takes no edits.
  const int code = GenericReplace(st, text, output, /*is_plain_text=*/false,
                                  bytes_consumed, bytes_written, &changed);
  CHECK_NE(code, kExitDoAgain) << "a case machine stopped before the end";
  return code;
}

// The string form of a case mapping: runs `map` (text, output, consumed,
// written; returns its exit code) into a scratch buffer of `first_size`
// bytes and appends what it wrote; while input is left because the scratch
// was full, grows the scratch by half and runs again on the rest.
template <typename Map>
std::string MapInPasses(absl::string_view text, size_t first_size, Map map) {
  std::string result;
  std::string scratch(first_size, '\0');
  while (true) {
    int32_t consumed = 0;
    int32_t written = 0;
    const int code = map(text, absl::MakeSpan(scratch), &consumed, &written);
    // The output is appended before the emptiness check so that the last pass's output is kept.
    // The scratch is reused from its start on every pass.
    result.append(scratch.data(), written);
    text.remove_prefix(consumed);
    if (text.empty()) return result;
    // Any other stop with input left would repeat the same pass forever. For example, 100 bytes
    // into ToUpper's 108-byte scratch that stops full after 80 bytes grows the scratch to 162 and
    // maps the last 20.
    CHECK_EQ(code, kExitOutputFull) << "a case machine stopped before the end";
    scratch.resize(scratch.size() + scratch.size() / 2);
  }
}

const Utf8StateMachine* LowerNarrowMachine(bool widen_halfwidth_katakana) {
  return widen_halfwidth_katakana ? &kToLowerNarrowWideningMachine
                                  : &kToLowerNarrowMachine;
}

// The width mappings' string forms: a first pass into the result itself,
// sized like the text; what did not fit is mapped by `map_rest` (text,
// output, consumed, written) into a scratch buffer of at least
// `rest_size(remaining length)` bytes, doubled after each pass.
template <typename MapFirst, typename RestSize, typename MapRest>
std::string MapWidth(absl::string_view text, MapFirst map_first,
                     RestSize rest_size, MapRest map_rest) {
  // The first pass writes straight into the result, and the resize trims it to what was written.
  std::string result(text.size(), '\0');
  int32_t consumed = 0;
  int32_t written = 0;
  map_first(text, absl::MakeSpan(result), &consumed, &written);
  result.resize(written);
  text.remove_prefix(consumed);
  std::string scratch;
  while (!text.empty()) {
    // On the first rest pass the scratch is empty, so rest_size decides. For example, 10 bytes
    // left under a rest_size of 2 * 10 gives 20 bytes, and a following pass gets 40.
    scratch.resize(std::max(scratch.size() * 2, rest_size(text.size())));
    map_rest(text, absl::MakeSpan(scratch), &consumed, &written);
    // Each pass has room for the whole rest; one that consumes nothing
    // would never end.
    CHECK_GT(consumed, 0) << "a width mapping did not advance";
    result.append(scratch.data(), written);
    text.remove_prefix(consumed);
  }
  return result;
}

}  // namespace

int LowerAsciiRun(absl::string_view text, absl::Span<char> output,
                  int32_t* bytes_consumed, int32_t* bytes_written,
                  int32_t* chars_changed) {
  *bytes_consumed = 0;
  *bytes_written = 0;
  *chars_changed = 0;
  // Nothing is lowered unless the output can hold the whole text, even when the leading ASCII
  // alone would fit.
  if (output.size() < text.size()) return kExitOutputFull;
  const char* src = text.data();
  const char* const end = src + text.size();
  char* dst = output.data();
  auto lower_one = [&] {
    const char c = *src++;
    // ascii_tolower takes an unsigned char, so the byte is cast before the call.
    const char lower = absl::ascii_tolower(static_cast<unsigned char>(c));
    if (lower != c) ++*chars_changed;
    *dst++ = lower;
  };
  // Goes byte by byte until `dst` is 4-aligned, stopping early at a non-ASCII byte.
  while (src < end && IsAscii(*src) &&
         reinterpret_cast<uintptr_t>(dst) % 4 != 0) {
    lower_one();
  }
  while (end - src >= 4) {
    uint32_t word;
    std::memcpy(&word, src, 4);
    // A set high bit in any byte means a non-ASCII byte, which is left for the byte loop; that
    // loop stops there.
    if ((word & 0x80808080u) != 0) break;
    // Upper-case ASCII letters (0x41 to 0x5A) have bit 0x20 clear. Bytes such as '@' or '\n' also
    // clear it and take the slower per-byte path, which still lowers them correctly.
    if ((word & 0x20202020u) == 0x20202020u) {
      // No byte of the word is an upper-case letter.
      std::memcpy(dst, &word, 4);
      src += 4;
      dst += 4;
    } else {
      for (int i = 0; i < 4; ++i) lower_one();
    }
  }
  while (src < end && IsAscii(*src)) lower_one();
  // ASCII maps byte for byte, so consumed equals written.
  const auto run = static_cast<int32_t>(src - text.data());
  *bytes_consumed = run;
  *bytes_written = run;
  // Returns kExitDoAgain only when more than three bytes remain; MapLowerCase hands any remainder
  // to the engine either way.
  return end - src > 3 ? kExitDoAgain : kExitDone;
}

void ScanThenReplace(const Utf8StateMachine* scan,
                     const Utf8StateMachine* replace, absl::string_view text,
                     absl::Span<char> output, bool is_plain_text,
                     int32_t* bytes_consumed, int32_t* bytes_written) {
  *bytes_consumed = 0;
  *bytes_written = 0;
  // With no room for a copy of the whole text, this returns with both counts at zero.
  if (output.size() < text.size()) return;
  int32_t passed = 0;
  ScanText(scan, text, &passed);
  // An empty text may come with null pointers, which memmove must not get.
  if (passed > 0 && output.data() != text.data()) {
    std::memmove(output.data(), text.data(), passed);
  }
  *bytes_consumed = passed;
  *bytes_written = passed;
  if (static_cast<size_t>(passed) == text.size()) return;
  text.remove_prefix(passed);
  // The output position advances past the copied prefix, and ReplaceText's counts are added to it.
  output.remove_prefix(passed);
  int32_t consumed = 0;
  int32_t written = 0;
  int32_t changed = 0;
  ReplaceText(replace, text, &output, is_plain_text, &consumed, &written,
              &changed);
  *bytes_consumed += consumed;
  *bytes_written += written;
}

void FoldCase(const char* src, int32_t src_length, char* dst,
              int32_t dst_capacity, int32_t* bytes_consumed,
              int32_t* bytes_written) {
  const absl::string_view text = View(src, src_length);
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    // The repaired copy has the caller's length, so `src_length` still describes it.
    FoldCase(repaired.data(), src_length, dst, dst_capacity, bytes_consumed,
             bytes_written);
    return;
  }
  // FoldCase records no edits.
  MapLowerCase(&kFoldCaseMachine, text, Output(dst, dst_capacity),
               bytes_consumed, bytes_written, nullptr);
}

std::string FoldCase(absl::string_view text) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    return FoldCase(repaired);
  }
  // The first scratch is the text plus 1/16 plus 8 bytes; for example, 160 bytes gives 178.
  return MapInPasses(text, text.size() + text.size() / 16 + 8,
                     [](absl::string_view rest, absl::Span<char> output,
                        int32_t* consumed, int32_t* written) {
                       return MapLowerCase(&kFoldCaseMachine, rest, output,
                                           consumed, written, nullptr);
                     });
}

void ToLower(const char* src, int32_t src_length, char* dst,
             int32_t dst_capacity, int32_t* bytes_consumed,
             int32_t* bytes_written, Utf8Edits* edits) {
  const absl::string_view text = View(src, src_length);
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    ToLower(repaired.data(), src_length, dst, dst_capacity, bytes_consumed,
            bytes_written, edits);
    return;
  }
  MapLowerCase(&kToLowerMachine, text, Output(dst, dst_capacity),
               bytes_consumed, bytes_written, edits);
}

std::string ToLower(absl::string_view text) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    return ToLower(repaired);
  }
  return MapInPasses(text, text.size() + 32,
                     [](absl::string_view rest, absl::Span<char> output,
                        int32_t* consumed, int32_t* written) {
                       return MapLowerCase(&kToLowerMachine, rest, output,
                                           consumed, written, nullptr);
                     });
}

void ToLowerNarrow(const char* src, int32_t src_length,
                   bool widen_halfwidth_katakana, char* dst,
                   int32_t dst_capacity, int32_t* bytes_consumed,
                   int32_t* bytes_written, Utf8Edits* edits) {
  const absl::string_view text = View(src, src_length);
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    ToLowerNarrow(repaired.data(), src_length, widen_halfwidth_katakana, dst,
                  dst_capacity, bytes_consumed, bytes_written, edits);
    return;
  }
  MapLowerCase(LowerNarrowMachine(widen_halfwidth_katakana), text,
               Output(dst, dst_capacity), bytes_consumed, bytes_written, edits);
}

std::string ToLowerNarrow(const char* src, int32_t src_length,
                          bool widen_halfwidth_katakana, Utf8Edits* edits) {
  const absl::string_view text = View(src, src_length);
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    // Repair keeps every offset, so the edits hold for the caller's text.
    return ToLowerNarrow(repaired.data(), src_length, widen_halfwidth_katakana,
                         edits);
  }
  const Utf8StateMachine* st = LowerNarrowMachine(widen_halfwidth_katakana);
  // The same `edits` is passed to every pass, so records from each pass add up.
  return MapInPasses(
      text, text.size() + 8,
      [st, edits](absl::string_view rest, absl::Span<char> output,
                  int32_t* consumed, int32_t* written) {
        return MapLowerCase(st, rest, output, consumed, written, edits);
      });
}

void ToUpper(const char* src, int32_t src_length, char* dst,
             int32_t dst_capacity, int32_t* bytes_consumed,
             int32_t* bytes_written) {
  const absl::string_view text = View(src, src_length);
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    ToUpper(repaired.data(), src_length, dst, dst_capacity, bytes_consumed,
            bytes_written);
    return;
  }
  // The exit code is dropped; the caller relies on the consumed and written counts.
  MapInOneCall(&kToUpperMachine, text, Output(dst, dst_capacity),
               bytes_consumed, bytes_written);
}

std::string ToUpper(absl::string_view text) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    return ToUpper(repaired);
  }
  return MapInPasses(text, text.size() + 8,
                     [](absl::string_view rest, absl::Span<char> output,
                        int32_t* consumed, int32_t* written) {
                       return MapInOneCall(&kToUpperMachine, rest, output,
                                           consumed, written);
                     });
}

std::string ToTitle(absl::string_view text) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    return ToTitle(repaired);
  }
  return MapInPasses(text, text.size() + 8,
                     [](absl::string_view rest, absl::Span<char> output,
                        int32_t* consumed, int32_t* written) {
                       return MapInOneCall(&kToTitleMachine, rest, output,
                                           consumed, written);
                     });
}

void FullwidthToNarrow(absl::string_view text, absl::Span<char> output,
                       bool is_plain_text, int32_t* bytes_consumed,
                       int32_t* bytes_written) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    FullwidthToNarrow(repaired, output, is_plain_text, bytes_consumed,
                      bytes_written);
    return;
  }
  ScanThenReplace(&kFullwidthScanMachine, &kFullwidthReplaceMachine, text,
                  output, is_plain_text, bytes_consumed, bytes_written);
}

std::string FullwidthToNarrow(absl::string_view text, bool is_plain_text) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    return FullwidthToNarrow(repaired, is_plain_text);
  }
  auto map = [is_plain_text](absl::string_view rest, absl::Span<char> output,
                             int32_t* consumed, int32_t* written) {
    ScanThenReplace(&kFullwidthScanMachine, &kFullwidthReplaceMachine, rest,
                    output, is_plain_text, consumed, written);
  };
  // A character grows at most twofold (U+FF06 to "&amp;").
  const size_t first_size = text.size();
  // The same map serves both phases. The rest size ignores its argument and uses the full text
  // length: for 10 bytes of text, every rest pass gets at least 32 bytes before MapWidth's
  // doubling.
  return MapWidth(
      text, map,
      [first_size](size_t) { return std::max<size_t>(32, 2 * first_size); },
      map);
}

void FullwidthAlnumToAscii(absl::string_view text, absl::Span<char> output,
                           int32_t* bytes_consumed, int32_t* bytes_written) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    FullwidthAlnumToAscii(repaired, output, bytes_consumed, bytes_written);
    return;
  }
  // The alphanumeric mapping always runs as plain text.
  ScanThenReplace(&kAlnumScanMachine, &kAlnumReplaceMachine, text, output,
                  /*is_plain_text=*/true, bytes_consumed, bytes_written);
}

std::string FullwidthAlnumToAscii(absl::string_view text) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    return FullwidthAlnumToAscii(repaired);
  }
  // The mapping never lengthens text: one pass into the result does it all.
  std::string result(text.size(), '\0');
  int32_t consumed = 0;
  int32_t written = 0;
  ScanThenReplace(&kAlnumScanMachine, &kAlnumReplaceMachine, text,
                  absl::MakeSpan(result), /*is_plain_text=*/true, &consumed,
                  &written);
  // The single pass must have consumed the whole text; otherwise part of it would be silently
  // dropped.
  CHECK_EQ(static_cast<size_t>(consumed), text.size())
      << "the alphanumeric mapping stopped before the end";
  result.resize(written);
  return result;
}

void KatakanaToHalfwidth(absl::string_view text, absl::Span<char> output,
                         int32_t* bytes_consumed, int32_t* bytes_written) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    KatakanaToHalfwidth(repaired, output, bytes_consumed, bytes_written);
    return;
  }
  ScanThenReplace(&kKatakanaScanMachine, &kKatakanaReplaceMachine, text, output,
                  /*is_plain_text=*/true, bytes_consumed, bytes_written);
}

std::string KatakanaToHalfwidth(absl::string_view text) {
  if (std::string repaired; NeedsRepair(text, &repaired)) {
    return KatakanaToHalfwidth(repaired);
  }
  // Only the first pass scans. Later passes start where ReplaceText stopped and go straight to
  // ReplaceText, with no prefix copy.
  return MapWidth(
      text,
      [](absl::string_view rest, absl::Span<char> output, int32_t* consumed,
         int32_t* written) {
        ScanThenReplace(&kKatakanaScanMachine, &kKatakanaReplaceMachine, rest,
                        output, /*is_plain_text=*/true, consumed, written);
      },
      // A voiced katakana (three bytes) becomes two halfwidth characters.
      [](size_t remaining) { return 2 * remaining; },
      [](absl::string_view rest, absl::Span<char> output, int32_t* consumed,
         int32_t* written) {
        // The changed count is discarded.
        int32_t changed = 0;
        ReplaceText(&kKatakanaReplaceMachine, rest, &output,
                    /*is_plain_text=*/true, consumed, written, &changed);
      });
}

}  // namespace torv_kestrane_packaging
