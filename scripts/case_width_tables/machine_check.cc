/*
 * Checks a generated UTF-8 state machine before it is written out. View points the engine's
 * Utf8StateMachine at the GeneratedMachine's own vectors. CheckGeneratedMachine first runs the
 * table invariant checker, then gives each scalar value, encoded on its own, to GenericReplace for
 * replace machines or ScanText for the others, and finally runs the sequences. The first failure
 * comes back as a message.
 */
#include "scripts/case_width_tables/machine_check.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8statetable_checker.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

// runetochar returns the byte count, so the string holds exactly that many bytes, for example 3
// for U+20AC.
std::string Encode(uint32_t c) {
  char bytes[kUtfMax];
  const Rune rune = static_cast<Rune>(c);
  return std::string(bytes, runetochar(bytes, &rune));
}

// Hex escapes keep control and non-ASCII bytes readable in error messages.
std::string Describe(absl::string_view text) {
  return "\"" + absl::CHexEscape(text) + "\"";
}

// Runs the replace machine over `text` into a generous buffer; "" when the
// machine consumed all of it and ended at a character boundary, else why not.
std::string Replace(const Utf8StateMachine& st, absl::string_view text,
                    bool is_plain_text, std::string* out) {
  // Eight output bytes per input byte, plus 16, so a 4-byte character gets a 48-byte buffer.
  std::string buffer(text.size() * 8 + 16, '\0');
  int32_t consumed = 0;
  int32_t written = 0;
  int32_t changed = 0;
  const int code = GenericReplace(&st, text, absl::MakeSpan(buffer),
                                  is_plain_text, &consumed, &written, &changed);
  // A machine that exits with any code other than kExitDone fails, and so does one that stops
  // short, whatever it has written so far.
  if (code != kExitDone || consumed != static_cast<int32_t>(text.size())) {
    return Describe(text) + " ends with code " + std::to_string(code) +
           " after " + std::to_string(consumed) + " bytes";
  }
  // Only the first `written` bytes are output; the rest of the buffer is padding.
  out->assign(buffer.data(), written);
  return "";
}

// Both plain-text modes are tried, and with a null target the character must come out as its own
// encoding in each mode.
std::string CheckReplace(const Utf8StateMachine& st, uint32_t c,
                         const MachineTarget* target) {
  const std::string text = Encode(c);
  for (bool plain : {true, false}) {
    std::string out;
    if (std::string error = Replace(st, text, plain, &out); !error.empty()) {
      return error;
    }
    const std::string& expected =
        target == nullptr ? text : (plain ? target->plain : target->not_plain);
    if (out != expected) {
      return Describe(text) + " becomes " + Describe(out) + ", not " +
             Describe(expected);
    }
  }
  return "";
}

// A changed character must be rejected at its first byte, with 0 bytes consumed; any other
// character must pass whole with kExitDone.
std::string CheckScan(const Utf8StateMachine& st, uint32_t c, bool changed) {
  const std::string text = Encode(c);
  int32_t consumed = -1;
  const int code = ScanText(&st, text, &consumed);
  const int expected_code = changed ? kExitReject : kExitDone;
  const int32_t expected_consumed =
      changed ? 0 : static_cast<int32_t>(text.size());
  if (code != expected_code || consumed != expected_consumed) {
    return Describe(text) + " scans to code " + std::to_string(code) +
           " after " + std::to_string(consumed) + " bytes";
  }
  return "";
}

}  // namespace

// An empty vector becomes a null pointer. The bytes of remap_entries are read as Utf8RemapEntry
// records.
Utf8StateMachine GeneratedMachine::View() const {
  return Utf8StateMachine{
      start_state,
      start_region_size,
      static_cast<uint32_t>(table.size()),
      max_expansion,
      row_shift,
      1,
      fast_low_bias,
      fast_high_bias,
      table.data(),
      remap_entries.empty()
          ? nullptr
          : reinterpret_cast<const Utf8RemapEntry*>(remap_entries.data()),
      remap_bytes.empty()
          ? nullptr
          : reinterpret_cast<const uint8_t*>(remap_bytes.data()),
      fast_exit.empty() ? nullptr : fast_exit.data()};
}

std::string CheckGeneratedMachine(
    const GeneratedMachine& machine,
    const std::map<uint32_t, MachineTarget>& changed,
    const std::vector<std::pair<std::string, std::string>>& sequences) {
  const Utf8StateMachine st = machine.View();
  Utf8StateMachineExtent extent;
  // Only whole four-byte entries are counted; a trailing partial entry is not.
  extent.remap_entry_count = machine.remap_entries.size() / 4;
  extent.remap_bytes_size = machine.remap_bytes.size();
  if (absl::Status status = CheckUtf8StateMachine(st, extent); !status.ok()) {
    return status.ToString();
  }
  const bool replace = IsReplaceObj(st);
  // ASCII that a replace machine leaves to its caller never enters it.
  const bool ascii_to_caller =
      replace && st.table[st.start_state] == kExitDoAgain;
  // Visits 0x110000 code points less the 2048 surrogates, 1,112,064 values in all, or 128 fewer
  // when ASCII goes to the caller.
  for (uint32_t c = ascii_to_caller ? 0x80 : 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no UTF-8 encoding, so the machine never sees them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto it = changed.find(c);
    const MachineTarget* target = it == changed.end() ? nullptr : &it->second;
    std::string error = replace ? CheckReplace(st, c, target)
                                : CheckScan(st, c, target != nullptr);
    if (!error.empty()) return error;
  }
  // Sequences run in plain-text mode only.
  for (const auto& [text, expected] : sequences) {
    std::string out;
    if (std::string error = Replace(st, text, true, &out); !error.empty()) {
      return error;
    }
    if (out != expected) {
      return Describe(text) + " becomes " + Describe(out) + ", not " +
             Describe(expected);
    }
  }
  return "";
}

}  // namespace torv_kestrane_packaging
