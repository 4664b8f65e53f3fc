// UTF-8 state machines: byte-driven tables that walk UTF-8 text one byte at
// a time without decoding code points.
//
// Three kinds of machine share one record and one table format:
//   - property machines answer a per-character question (LookupProperty,
//     HasProperty);
//   - scan machines find the longest prefix of a text that needs no
//     attention (ScanText);
//   - replace machines copy text to an output buffer while replacing
//     characters by other byte strings (GenericReplace, ReplaceText),
//     optionally recording offset changes in an ICU edit list.
//
// Table walk: the current row starts at `table + start_state`. For each
// input byte b the entry e = row[b] is read; an entry below 240 (below
// 0x8000 in the 16-bit form) names the next row, `table + start_state +
// e * S` with S = 1 << row_shift; an entry of 240 or more is an exit code.
// Bytes index a row as they are (0-255), so a row reached after a lead byte
// is indexed by the whole continuation byte: in a table with rows of 64
// entries a continuation row keeps its entries at offsets 0x80..0xBF from
// the row it is named by. The machine is at a character boundary exactly
// when its current row lies inside the start region.
//
// The engines never read outside a table that passes CheckUtf8StateMachine
// (utf8statetable_checker.h), whatever the input: in a row outside the start
// region of a machine with rows narrower than 256 entries, a byte that is no
// continuation byte ends the walk as ill-formed input without reading the
// table. Machines are constant data; the engines keep no state and are
// re-entrant.
#ifndef UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
#define UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_

#include <cstdint>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "unicode/edits.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {

// A replacement of a replace machine: four bytes.
struct Utf8RemapEntry {
  // Low 7 bits: output bytes to delete. kRemapContinue: after the added
  // bytes, the next byte of `remap_bytes` (two bytes, high byte first, in the
  // 16-bit form) names the row in which walking continues.
  uint8_t delete_bytes;
  // Low 7 bits: bytes to add. kRemapHasAlternative: the next remap entry
  // holds the add count and offset to use for text that is not plain.
  uint8_t add_bytes;
  // Offset of the added bytes in `remap_bytes`, little-endian.
  uint8_t offset_low;
  uint8_t offset_high;
};
inline constexpr uint8_t kRemapContinue = 0x80;
inline constexpr uint8_t kRemapHasAlternative = 0x80;
inline constexpr uint8_t kRemapCountMask = 0x7F;

// The machine record. `Entry` is uint8_t for Utf8StateMachine and uint16_t
// for the 16-bit form Utf8StateMachine_2.
template <typename Entry>
struct Utf8StateMachineOf {
  uint32_t start_state;        // offset in entries of the start row
  uint32_t start_region_size;  // entries from the start row on that are
                               // character boundaries
  uint32_t table_size;         // entries in `table`
  int32_t max_expansion;       // > 0 marks a replace machine
  int32_t row_shift;           // log2 of the row stride (8 or 6)
  int32_t entry_bytes;         // bytes per entry
  uint32_t fast_low_bias;      // four copies of a byte, subtracted in the
                               // fast skip of ScanText
  uint32_t fast_high_bias;     // four copies of a byte, added there
  const Entry* table;
  const Utf8RemapEntry* remap_entries;
  const uint8_t* remap_bytes;
  const uint8_t* fast_exit;    // 256 bytes, nonzero for each byte that stops
                               // the fast skip; null for property machines
};
using Utf8StateMachine = Utf8StateMachineOf<uint8_t>;
using Utf8StateMachine_2 = Utf8StateMachineOf<uint16_t>;

// Exit codes of the 8-bit form.
inline constexpr int kExitOutputFull = 239;  // replace only
inline constexpr int kExitIllFormed = 240;
inline constexpr int kExitDone = 241;
inline constexpr int kExitReject = 242;
inline constexpr int kExitReplace1 = 243;     // last byte := row[b + S]
inline constexpr int kExitReplace2 = 244;     // last two from row[b + 2S..]
inline constexpr int kExitReplace3 = 245;     // last three from row[b + 3S..]
inline constexpr int kExitReplace2To1 = 246;  // drop one, then as 243
inline constexpr int kExitReplace3To1 = 247;  // drop two, then as 243
inline constexpr int kExitReplace3To2 = 248;  // drop one, then as 244
inline constexpr int kExitRemap = 249;        // remap index row[b + S]
inline constexpr int kExitRemap16 = 250;      // 16-bit remap index
inline constexpr int kExitReplace1Far = 251;  // last byte := row[b + 256]
inline constexpr int kExitRemapSoundMark = 252;  // 249, then combine a mark
inline constexpr int kExitDoAgain = 253;
inline constexpr int kExitRemapAndStop = 254;  // 249, then stop with 254

// Exit codes of the 16-bit form: the 8-bit codes moved by kExitShift_2.
// 0x800C and 0x800E end a walk without replacing anything.
inline constexpr int kExitShift_2 = 0x7F10;
inline constexpr int kExitOutputFull_2 = 0x7FFF;
inline constexpr int kExitIllFormed_2 = 0x8000;
inline constexpr int kExitDone_2 = 0x8001;
inline constexpr int kExitReject_2 = 0x8002;
inline constexpr int kExitReplace1_2 = 0x8003;
inline constexpr int kExitReplace2_2 = 0x8004;
inline constexpr int kExitReplace3_2 = 0x8005;
inline constexpr int kExitReplace2To1_2 = 0x8006;
inline constexpr int kExitReplace3To1_2 = 0x8007;
inline constexpr int kExitReplace3To2_2 = 0x8008;
inline constexpr int kExitRemap_2 = 0x8009;
inline constexpr int kExitRemap16_2 = 0x800A;  // index: the whole entry
inline constexpr int kExitReplace1Far_2 = 0x800B;
inline constexpr int kExitDoAgain_2 = 0x800D;

// The ICU edit list that replace engines record into: offset changes only
// (unchanged runs, insertions (0, n) and deletions (n, 0)); a replacement
// that keeps the length counts as unchanged. `nothing_recorded` is the
// caller's marker: every recording clears it, so a caller that sets it
// before a call learns whether the call recorded anything.
struct Utf8Edits {
  icu::Edits edits;
  uint8_t nothing_recorded = 0;
};

// Machine kinds; every engine checks the kind of its machine first.
inline bool IsPropObj(const Utf8StateMachine& st) {
  return st.fast_exit == nullptr && st.max_expansion == 0;
}
inline bool IsScanObj(const Utf8StateMachine& st) {
  return st.fast_exit != nullptr && st.max_expansion == 0;
}
inline bool IsReplaceObj(const Utf8StateMachine& st) {
  return st.max_expansion > 0;
}
inline bool IsPropObj_2(const Utf8StateMachine_2& st) {
  return st.fast_exit == nullptr && st.max_expansion == 0;
}
inline bool IsScanObj_2(const Utf8StateMachine_2& st) {
  return st.fast_exit != nullptr && st.max_expansion == 0;
}
inline bool IsReplaceObj_2(const Utf8StateMachine_2& st) {
  return st.max_expansion > 0;
}

// Property machines.
//
// The property entry of the character at `*src`, of which `*srclen` bytes
// are available; the pointer advances and the length shrinks by the bytes
// used. 0 without advancing when `*srclen` <= 0. A lead byte whose character
// does not fit in the bytes available, a byte that starts no character, or a
// lead byte followed by a byte that is no continuation byte gives 0 and uses
// one byte.
uint8_t LookupProperty(const Utf8StateMachine* st, const char** src,
                       int32_t* srclen);
// The same for machines whose rows for the third byte (of a three-byte
// character) or the fourth byte (of a four-byte character) lie in blocks of
// 16 rows: the row reached by the byte before is a block, taken at
// `start_state + e * 16 * S`, and the next row lies inside it at e2 * S.
uint8_t LookupPropertyBlocked(const Utf8StateMachine* st, const char** src,
                              int32_t* srclen);

// True when the property entry of a character is not 0. The character is
// given as a code point (false outside 0..0x10FFFF); as a text holding
// exactly that character (its length is the character length, 4 for any
// length above 3; false when the lead byte does not start a character of
// that length or a byte after it is no continuation byte); or as a pointer
// to its lead byte, the length taken from the lead byte's class. The pointer
// form reads a byte only after the bytes before it were a lead byte and
// continuation bytes, so it never reads past the end of NUL-terminated text.
bool HasProperty(const Utf8StateMachine* st, Rune c);
bool HasProperty(const Utf8StateMachine* st, absl::string_view text);
bool HasProperty(const Utf8StateMachine* st, const char* p);

// Scan machines.
//
// Walks `text` and returns the exit code: kExitDone when the whole text was
// passed, kExitReject at a character the machine stops at, kExitIllFormed at
// ill-formed input. `*bytes_consumed` is the length of the prefix that the
// machine passed; it always ends at the lead byte of the character that
// stopped the walk. At kExitDoAgain the scan goes on from the start row at
// the byte that gave it, unless that would stop at the same byte again: then
// it returns kExitDoAgain.
int ScanText(const Utf8StateMachine* st, absl::string_view text,
             int32_t* bytes_consumed);

// Replace machines.
//
// Copies `text` to `output` replacing characters as the machine says.
// Returns kExitOutputFull at once, consuming nothing, when `output` is
// shorter than `text`, and later when a replacement would leave less output
// space than input; both positions then stop at the start of the character
// that did not fit. Returns kExitDone when all input was consumed at a
// character boundary, kExitIllFormed at the lead byte of ill-formed input,
// kExitDoAgain when the caller is to handle what follows and call again.
// `is_plain_text` false selects the alternative replacements. Counts:
// input bytes consumed, output bytes written and characters changed. When
// `edits` is given, it receives the offset changes.
int GenericReplace(const Utf8StateMachine* st, absl::string_view text,
                   absl::Span<char> output, bool is_plain_text,
                   int32_t* bytes_consumed, int32_t* bytes_filled,
                   int32_t* chars_changed, Utf8Edits* edits = nullptr);

// Calls GenericReplace until it returns something other than kExitDoAgain,
// each time going on after the consumed input, moving the start of `*output`
// past the bytes written and summing the counts.
int ReplaceText(const Utf8StateMachine* st, absl::string_view text,
                absl::Span<char>* output, bool is_plain_text,
                int32_t* bytes_consumed, int32_t* bytes_filled,
                int32_t* chars_changed, Utf8Edits* edits = nullptr);

// The 16-bit forms. The property functions return 16-bit entries. ScanText_2
// walks whole characters and returns kExitDone both at the end and at a
// rejected character (bytes consumed tells which), kExitIllFormed at a byte
// that starts no complete character; its machine must give 0 or
// kExitReject_2 for every character. GenericReplace2 returns codes of the
// 16-bit form; ReplaceText_2 returns its final code in the 8-bit numbering.
uint16_t LookupProperty_2(const Utf8StateMachine_2* st, const char** src,
                          int32_t* srclen);
uint16_t LookupPropertyBlocked_2(const Utf8StateMachine_2* st,
                                 const char** src, int32_t* srclen);
bool HasProperty_2(const Utf8StateMachine_2* st, Rune c);
bool HasProperty_2(const Utf8StateMachine_2* st, absl::string_view text);
bool HasProperty_2(const Utf8StateMachine_2* st, const char* p);
int ScanText_2(const Utf8StateMachine_2* st, absl::string_view text,
               int32_t* bytes_consumed);
int GenericReplace2(const Utf8StateMachine_2* st, absl::string_view text,
                    absl::Span<char> output, bool is_plain_text,
                    int32_t* bytes_consumed, int32_t* bytes_filled,
                    int32_t* chars_changed, Utf8Edits* edits = nullptr);
int ReplaceText_2(const Utf8StateMachine_2* st, absl::string_view text,
                  absl::Span<char>* output, bool is_plain_text,
                  int32_t* bytes_consumed, int32_t* bytes_filled,
                  int32_t* chars_changed, Utf8Edits* edits = nullptr);

}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
