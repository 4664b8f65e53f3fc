// A generated machine before it is written out, and the checks the
// generator runs on it.
#ifndef SCRIPTS_CASE_WIDTH_TABLES_MACHINE_CHECK_H_
#define SCRIPTS_CASE_WIDTH_TABLES_MACHINE_CHECK_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/utf8/internal/utf8statetable.h"

namespace torv_kestrane_packaging {

struct GeneratedMachine {
  std::string name;  // its C++ name
  std::string description;
  uint32_t start_state = 0;
  uint32_t start_region_size = 0;
  int32_t max_expansion = 0;
  int32_t row_shift = 8;
  uint32_t fast_low_bias = 0;
  uint32_t fast_high_bias = 0;
  std::vector<uint8_t> table;
  std::vector<uint8_t> remap_entries;  // 4 bytes each
  std::string remap_bytes;
  std::vector<uint8_t> fast_exit;  // empty for replace machines

  // A view of the data as the engines read it, valid while `*this` lives.
  Utf8StateMachine View() const;
};

// What a replace machine makes of one character it changes, in plain text
// and in other text. A scan machine stops at each such character.
struct MachineTarget {
  std::string plain;
  std::string not_plain;
};

// Runs the table invariant checker on `machine`, then the machine's engine
// on every scalar value, comparing with `changed` (the characters it
// changes; every other character must pass unchanged), and a replace
// machine on each of `sequences` (input and expected plain-text output).
// Returns the first problem found, or "" when there is none.
std::string CheckGeneratedMachine(
    const GeneratedMachine& machine,
    const std::map<uint32_t, MachineTarget>& changed,
    const std::vector<std::pair<std::string, std::string>>& sequences);

}  // namespace torv_kestrane_packaging

#endif  // SCRIPTS_CASE_WIDTH_TABLES_MACHINE_CHECK_H_
