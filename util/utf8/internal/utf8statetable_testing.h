// Machines built by hand for tests: a small builder over the table, remap
// entries and remap bytes, and a tiny replace machine that uses every kind of
// replacement and rows of 64 entries.
#ifndef UTIL_UTF8_INTERNAL_UTF8STATETABLE_TESTING_H_
#define UTIL_UTF8_INTERNAL_UTF8STATETABLE_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/strings/string_view.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8statetable_checker.h"

namespace torv_kestrane_packaging {

// A machine built by hand in a test: its arrays and the record over them.
// Rows are named by their row number k; with rows of S entries the row
// named k is indexed from entry k * S, so a narrow row (S = 64) reached
// after a lead byte keeps its entries in block k + 2 and the extra data of
// its exit codes in the blocks after that.
template <typename Entry>
class HandMachine {
 public:
  HandMachine(int row_shift, size_t table_size, uint32_t region)
      : row_shift_(row_shift), region_(region), table_(table_size, 0) {}

  size_t Row(int k) const { return static_cast<size_t>(k) << row_shift_; }
  void Set(size_t row, int byte, unsigned value) {
    table_.at(row + byte) = static_cast<Entry>(value);
  }
  void Fill(size_t row, int first, int last, unsigned value) {
    for (int b = first; b <= last; ++b) Set(row, b, value);
  }
  // Adds a remap entry and returns its index.
  int AddRemap(int deleted, absl::string_view added, bool keep_walking = false,
               std::vector<uint8_t> next_row = {},
               bool has_alternative = false) {
    const size_t offset = remap_bytes_.size();
    remap_bytes_.insert(remap_bytes_.end(), added.begin(), added.end());
    remap_bytes_.insert(remap_bytes_.end(), next_row.begin(), next_row.end());
    remaps_.push_back(Utf8RemapEntry{
        static_cast<uint8_t>(deleted | (keep_walking ? kRemapContinue : 0)),
        static_cast<uint8_t>(added.size() |
                             (has_alternative ? kRemapHasAlternative : 0)),
        static_cast<uint8_t>(offset),
        static_cast<uint8_t>(offset >> 8)});
    return static_cast<int>(remaps_.size() - 1);
  }
  void MakeScan() {
    fast_exit_.assign(256, 1);
    for (int b = 0; b < 256; ++b) fast_exit_[b] = table_[b] != 0;
  }
  void MakeReplace() { max_expansion_ = 3; }

  Utf8StateMachineOf<Entry> Machine() const {
    return {0,
            region_,
            static_cast<uint32_t>(table_.size()),
            max_expansion_,
            row_shift_,
            sizeof(Entry),
            fast_low_bias_,
            fast_high_bias_,
            table_.data(),
            remaps_.data(),
            remap_bytes_.data(),
            fast_exit_.empty() ? nullptr : fast_exit_.data()};
  }
  Utf8StateMachineExtent Extent(bool blocked = false) const {
    return {remaps_.size(), remap_bytes_.size(), blocked};
  }

  uint32_t fast_low_bias_ = 0;
  uint32_t fast_high_bias_ = 0;

 private:
  int row_shift_;
  uint32_t region_;
  int32_t max_expansion_ = 0;
  std::vector<Entry> table_;
  std::vector<Utf8RemapEntry> remaps_;
  std::vector<uint8_t> remap_bytes_;
  std::vector<uint8_t> fast_exit_;
};

// A replace machine of 64-entry rows. Boundary rows 0 (start) and 8 (after
// '*') take whole bytes, with their 251 data 256 entries on; row 8 differs
// only in calling again at ' '. Narrow rows: 16 after C3, 18 after EF, 19
// after EF BD, 21 after EF BE.
//   'q' -> 'Q' (251), 'x' -> "xyz" (remap, longer), C3 A9 -> 'e' (246),
//   C3 A8 -> 'E' (remap, shorter), other C3 xx unchanged,
//   EF BD B6 -> U+30AB, EF BD 8A -> U+30CF (remaps that combine a
//   following halfwidth sound mark), other EF BD xx and EF BE xx unchanged.
inline HandMachine<uint8_t> TinyReplaceMachine() {
  HandMachine<uint8_t> m(6, 24 * 64, 1024);
  const int longer = m.AddRemap(1, "xyz");
  const int shorter = m.AddRemap(2, "E");
  const int ka = m.AddRemap(3, "\xE3\x82\xAB");
  const int ha = m.AddRemap(3, "\xE3\x83\x8F");
  for (int k : {0, 8}) {
    const size_t row = m.Row(k);
    m.Fill(row, 0x80, 0xFF, kExitIllFormed);
    m.Set(row, '*', 8);
    m.Set(row, 'q', kExitReplace1Far);
    m.Set(row + 256, 'q', 'Q');
    m.Set(row, 'x', kExitRemap);
    m.Set(row + 256, 'x', longer);
    m.Set(row, 0xC3, 16);
    m.Set(row, 0xEF, 18);
  }
  m.Set(m.Row(8), ' ', kExitDoAgain);
  const size_t after_c3 = m.Row(16);
  m.Set(after_c3, 0xA9, kExitReplace2To1);
  m.Set(after_c3 + 64, 0xA9, 'e');
  m.Set(after_c3, 0xA8, kExitRemap);
  m.Set(after_c3 + 64, 0xA8, shorter);
  const size_t after_ef = m.Row(18);
  m.Fill(after_ef, 0x80, 0xBF, kExitIllFormed);
  m.Set(after_ef, 0xBD, 19);
  m.Set(after_ef, 0xBE, 21);
  const size_t after_efbd = m.Row(19);
  m.Set(after_efbd, 0xB6, kExitRemapSoundMark);
  m.Set(after_efbd + 64, 0xB6, ka);
  m.Set(after_efbd, 0x8A, kExitRemapSoundMark);
  m.Set(after_efbd + 64, 0x8A, ha);
  m.MakeReplace();
  return m;
}

}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_INTERNAL_UTF8STATETABLE_TESTING_H_
