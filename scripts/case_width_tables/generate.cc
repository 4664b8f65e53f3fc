// Generates the state machines of the case and width mappings of
// util/utf8/internal/case_width from ICU's Unicode data, and writes them as
// one C++ source.
//
// Usage: generate_case_width_tables <output.cc>
//
// For each machine it maps every scalar value, builds the UTF-8 byte trie
// with the action of each character on its last byte, merges identical rows,
// lays the rows out and writes the entries. Scan machines have rows of 256
// entries; replace machines rows of 64, each continuation row keeping its
// entries for the bytes 0x80..0xBF, so rows and their data rows pack in
// 64-entry units (the engines end the walk on any other byte there). Before
// writing, every machine is run through the table
// invariant checker and through the replace or scan engine over every scalar
// value, and compared with the mapping it was made from; any mismatch, or a
// machine that does not fit the 240 rows its entries can name, ends the
// program with a message and exit status 1, writing nothing.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scripts/case_width_tables/machine_check.h"

namespace torv_kestrane_packaging {
namespace {

constexpr int kRowSize = 256;
constexpr int kMaxRows = 240;  // entries below 240 name rows

// Exit codes the generated tables use.
constexpr int kIllFormed = 240;
constexpr int kReject = 242;
constexpr int kLast1 = 243;
constexpr int kLast2 = 244;
constexpr int kLast3 = 245;
constexpr int kTwoToOne = 246;
constexpr int kThreeToOne = 247;
constexpr int kThreeToTwo = 248;
constexpr int kRemap = 249;
constexpr int kRemap16 = 250;
constexpr int kLast1Far = 251;
constexpr int kRemapSoundMark = 252;
constexpr int kDoAgain = 253;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "generate_case_width_tables: %s\n", message.c_str());
  std::exit(1);
}

std::string Utf8(const std::u32string& code_points) {
  std::string out;
  for (char32_t c : code_points) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4,
              static_cast<UChar32>(c), error);
    if (error) Fail("cannot encode a code point");
    out.append(buffer, length);
  }
  return out;
}

std::string Utf8(UChar32 c) { return Utf8(std::u32string(1, c)); }

bool IsScalarValue(UChar32 c) {
  return c >= 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// What a machine does with one character.
struct Target {
  std::string plain;                     // the replacement
  std::optional<std::string> not_plain;  // the replacement for other text
  bool combine_sound_mark = false;       // a following halfwidth mark joins it
};

// The mapping of a machine: the target of each character it changes.
using Mapping = std::function<std::optional<Target>(UChar32)>;

std::optional<Target> Changed(UChar32 c, const std::u32string& to) {
  if (to == std::u32string(1, c)) return std::nullopt;
  return Target{Utf8(to), std::nullopt, false};
}

std::u32string FullCaseFolding(UChar32 c) {
  icu::UnicodeString s(c);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  std::u32string out;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    out.push_back(static_cast<char32_t>(s.char32At(i)));
  }
  return out;
}

const icu::Normalizer2& Nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) Fail("ICU has no NFKC data");
  return *nfkc;
}

const icu::Normalizer2& Nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) Fail("ICU has no NFC data");
  return *nfc;
}

// The single code point of a decomposition, or -1.
UChar32 SingleCodePoint(const icu::UnicodeString& s) {
  if (s.isEmpty() || s.countChar32() != 1) return -1;
  return s.char32At(0);
}

// The fullwidth form of a halfwidth katakana character or mark
// (U+FF61..U+FF9F), from its <narrow> compatibility decomposition.
UChar32 WideKatakana(UChar32 c) {
  if (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) != U_DT_NARROW) {
    Fail("a halfwidth katakana without a <narrow> decomposition");
  }
  icu::UnicodeString decomposition;
  if (!Nfkc().getRawDecomposition(c, decomposition)) {
    Fail("a halfwidth katakana without a decomposition");
  }
  const UChar32 wide = SingleCodePoint(decomposition);
  if (wide < 0) Fail("a halfwidth katakana decomposes to several characters");
  return wide;
}

// Halfwidth katakana that have voiced or semi-voiced forms: the sound marks
// join them when widening.
bool TakesSoundMark(UChar32 c) {
  return c == 0xFF73 || (c >= 0xFF76 && c <= 0xFF84) ||
         (c >= 0xFF8A && c <= 0xFF8E);
}

std::optional<Target> FoldCase(UChar32 c) {
  return Changed(c, FullCaseFolding(c));
}
std::optional<Target> Lower(UChar32 c) {
  return Changed(c, std::u32string(1, u_tolower(c)));
}
std::optional<Target> Upper(UChar32 c) {
  return Changed(c, std::u32string(1, u_toupper(c)));
}
std::optional<Target> Title(UChar32 c) {
  return Changed(c, std::u32string(1, u_totitle(c)));
}

// Lower case of the narrow form: fullwidth ASCII to ASCII, then lower case.
std::optional<Target> LowerNarrow(UChar32 c) {
  if (c >= 0xFF01 && c <= 0xFF5E) {
    return Changed(c, std::u32string(1, u_tolower(c - 0xFEE0)));
  }
  return Lower(c);
}

std::optional<Target> LowerNarrowWiden(UChar32 c) {
  if (c >= 0xFF61 && c <= 0xFF9F) {
    std::optional<Target> target =
        Changed(c, std::u32string(1, WideKatakana(c)));
    target->combine_sound_mark = TakesSoundMark(c);
    return target;
  }
  return LowerNarrow(c);
}

std::optional<Target> FullwidthToNarrow(UChar32 c) {
  UChar32 narrow = -1;
  if (c >= 0xFF01 && c <= 0xFF5E) narrow = c - 0xFEE0;
  if (c == 0x3000) narrow = 0x20;
  if (c == 0xFF5F) narrow = 0x2985;
  if (c == 0xFF60) narrow = 0x2986;
  static constexpr UChar32 kSigns[] = {0xA2, 0xA3, 0xAC,  0xAF,
                                       0xA6, 0xA5, 0x20A9};
  if (c >= 0xFFE0 && c <= 0xFFE6) narrow = kSigns[c - 0xFFE0];
  if (narrow < 0) return std::nullopt;
  Target target{Utf8(narrow), std::nullopt, false};
  static const std::map<UChar32, std::string> kEntities = {{0xFF02, "&quot;"},
                                                           {0xFF06, "&amp;"},
                                                           {0xFF07, "&apos;"},
                                                           {0xFF1C, "&lt;"},
                                                           {0xFF1E, "&gt;"}};
  if (auto it = kEntities.find(c); it != kEntities.end()) {
    target.not_plain = it->second;
  }
  return target;
}

std::optional<Target> FullwidthAlnumToAscii(UChar32 c) {
  if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
      (c >= 0xFF41 && c <= 0xFF5A)) {
    return Target{Utf8(c - 0xFEE0), std::nullopt, false};
  }
  return std::nullopt;
}

// The halfwidth form of each fullwidth character that has one, inverted
// from the <narrow> decompositions of U+FF61..U+FF9F.
const std::map<UChar32, UChar32>& HalfwidthForms() {
  static const auto* forms = [] {
    auto* forms = new std::map<UChar32, UChar32>;
    for (UChar32 c = 0xFF61; c <= 0xFF9F; ++c) (*forms)[WideKatakana(c)] = c;
    return forms;
  }();
  return *forms;
}

std::optional<Target> KatakanaToHalfwidth(UChar32 c) {
  if (c < 0x3001 || c > 0x30FC) return std::nullopt;
  const std::map<UChar32, UChar32>& forms = HalfwidthForms();
  std::u32string half;
  if (c == 0x300E || c == 0x300F) {
    half = {static_cast<char32_t>(c == 0x300E ? 0xFF62 : 0xFF63)};
  } else if (c == 0x309B || c == 0x309C) {
    half = {static_cast<char32_t>(c == 0x309B ? 0xFF9E : 0xFF9F)};
  } else if (auto it = forms.find(c); it != forms.end()) {
    half = {static_cast<char32_t>(it->second)};
  } else {
    // A voiced or semi-voiced katakana: its base form's halfwidth form and
    // the halfwidth mark, when the base has one.
    icu::UnicodeString decomposition;
    if (!Nfc().getRawDecomposition(c, decomposition) ||
        decomposition.countChar32() != 2) {
      return std::nullopt;
    }
    const UChar32 base = decomposition.char32At(0);
    const UChar32 mark =
        decomposition.char32At(decomposition.moveIndex32(0, 1));
    auto base_form = forms.find(base);
    auto mark_form = forms.find(mark);
    if (base_form == forms.end() || mark_form == forms.end()) {
      return std::nullopt;
    }
    half = {static_cast<char32_t>(base_form->second),
            static_cast<char32_t>(mark_form->second)};
  }
  return Target{Utf8(half), std::nullopt, false};
}

// ---------------------------------------------------------------------------
// Machines as rows.

// A cell of a row: a child row (>= 0), the start row (kToStart) or an exit
// code (its negation).
constexpr int kToStart = -1;

struct Row {
  std::array<int, kRowSize> cells;
  std::vector<std::array<uint8_t, kRowSize>> data;  // rows after the row

  std::string Key() const {
    std::string key(reinterpret_cast<const char*>(cells.data()), sizeof(cells));
    for (const auto& d : data) {
      key.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    return key;
  }
};

// What a replace machine does at the last byte of one character.
struct Action {
  int code = 0;                   // 0: unchanged
  std::array<uint8_t, 3> data{};  // data[k]: the entry k + 1 rows further
  int data_rows = 0;
};

struct MachineSpec {
  const char* name;  // the C++ name of the machine
  const char* description;
  Mapping mapping;
  bool replace;         // else a scan machine
  bool ascii_do_again;  // ASCII is left to the caller's fast path
  int row_shift;
  uint8_t fast_low;
  uint8_t fast_high;
};

class MachineBuilder {
 public:
  explicit MachineBuilder(const MachineSpec& spec) : spec_(spec) {}

  GeneratedMachine Build() {
    MapEveryCharacter();
    AssignRemapEntries();
    const int start = BuildStartRow();
    return LayOut(start);
  }

  const std::map<UChar32, Target>& targets() const { return targets_; }

 private:
  void MapEveryCharacter() {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      if (!IsScalarValue(c)) continue;
      std::optional<Target> target = spec_.mapping(c);
      if (target) targets_[c] = *target;
    }
  }

  // Remap entries: those of characters that take a sound mark first, since
  // their index must fit in one byte.
  void AssignRemapEntries() {
    if (!spec_.replace) return;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [c, target] : targets_) {
        if (target.combine_sound_mark != (pass == 0)) continue;
        const std::string source = Utf8(c);
        if (!target.combine_sound_mark && !target.not_plain &&
            DirectAction(source, target.plain).code != 0) {
          continue;
        }
        remap_index_[c] = AddRemap(source.size(), target);
      }
    }
  }

  int AddRemap(size_t deleted, const Target& target) {
    const std::string key = std::to_string(deleted) + ":" + target.plain +
                            (target.not_plain ? "|" + *target.not_plain : "");
    if (auto it = remap_keys_.find(key); it != remap_keys_.end()) {
      return it->second;
    }
    const int index = static_cast<int>(remap_entries_.size() / 4);
    AppendRemapEntry(deleted, target.plain, target.not_plain.has_value());
    if (target.not_plain) AppendRemapEntry(deleted, *target.not_plain, false);
    remap_keys_[key] = index;
    return index;
  }

  void AppendRemapEntry(size_t deleted, const std::string& added,
                        bool alternative_follows) {
    if (deleted > 127 || added.size() > 127) Fail("a replacement too long");
    const size_t offset = RemapBytesOffset(added);
    if (offset > 0xFFFF) Fail(std::string(spec_.name) + ": too many bytes");
    remap_entries_.push_back(static_cast<uint8_t>(deleted));
    remap_entries_.push_back(
        static_cast<uint8_t>(added.size() | (alternative_follows ? 0x80 : 0)));
    remap_entries_.push_back(static_cast<uint8_t>(offset & 0xFF));
    remap_entries_.push_back(static_cast<uint8_t>(offset >> 8));
    max_expansion_ =
        std::max<int>(max_expansion_, static_cast<int>(added.size()) -
                                          static_cast<int>(deleted));
  }

  size_t RemapBytesOffset(const std::string& bytes) {
    if (bytes.empty()) return 0;
    const size_t found = remap_bytes_.find(bytes);
    if (found != std::string::npos) return found;
    remap_bytes_ += bytes;
    return remap_bytes_.size() - bytes.size();
  }

  // The in-place rewrites of the last output bytes, when one fits.
  static Action DirectAction(const std::string& from, const std::string& to) {
    Action action;
    const size_t n = from.size();
    const size_t m = to.size();
    auto last = [&](int k) {  // the last k bytes of `to` into the data rows
      for (int i = 0; i < k; ++i) {
        action.data[i] = static_cast<uint8_t>(to[m - 1 - i]);
      }
      action.data_rows = k;
    };
    if (n == m) {
      size_t same = 0;
      while (same < n && from[same] == to[same]) ++same;
      const size_t differing = n - same;
      if (differing == 0 || differing > 3) return action;
      action.code = kLast1 + static_cast<int>(differing) - 1;
      last(static_cast<int>(differing));
    } else if (n == 2 && m == 1) {
      action.code = kTwoToOne;
      last(1);
    } else if (n == 3 && m == 1) {
      action.code = kThreeToOne;
      last(1);
    } else if (n == 3 && m == 2) {
      action.code = kThreeToTwo;
      last(2);
    }
    return action;
  }

  Action ActionOf(UChar32 c) const {
    auto it = targets_.find(c);
    if (it == targets_.end()) return Action{};
    if (!spec_.replace) return Action{kReject, {}, 0};
    auto remap = remap_index_.find(c);
    if (remap == remap_index_.end()) {
      return DirectAction(Utf8(c), it->second.plain);
    }
    const int index = remap->second;
    Action action;
    action.data[0] = static_cast<uint8_t>(index & 0xFF);
    if (it->second.combine_sound_mark) {
      if (index > 0xFF) Fail("a sound-mark remap index above 255");
      action.code = kRemapSoundMark;
      action.data_rows = 1;
    } else if (index <= 0xFF) {
      action.code = kRemap;
      action.data_rows = 1;
    } else {
      if (index > 0xFFFF) Fail(std::string(spec_.name) + ": too many remaps");
      action.code = kRemap16;
      action.data[1] = static_cast<uint8_t>(index >> 8);
      action.data_rows = 2;
    }
    return action;
  }

  // The row after `prefix` with `remaining` bytes of the character still
  // to come, the next of which lies in [low, high].
  int BuildRow(std::string prefix, int remaining, int low, int high) {
    Row row;
    row.cells.fill(-kIllFormed);
    for (int b = low; b <= high; ++b) {
      std::string bytes = prefix + static_cast<char>(b);
      if (remaining > 1) {
        row.cells[b] = BuildRow(bytes, remaining - 1, 0x80, 0xBF);
      } else {
        PlaceAction(&row, b, ActionOf(Decode(bytes)));
      }
    }
    return Intern(std::move(row));
  }

  static UChar32 Decode(const std::string& bytes) {
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i,
            static_cast<int32_t>(bytes.size()), c);
    if (c < 0 || i != static_cast<int32_t>(bytes.size())) {
      Fail("a trie path that is not one character");
    }
    return c;
  }

  static void PlaceAction(Row* row, int b, const Action& action) {
    row->cells[b] = action.code == 0 ? kToStart : -action.code;
    if (static_cast<int>(row->data.size()) < action.data_rows) {
      row->data.resize(action.data_rows, std::array<uint8_t, kRowSize>{});
    }
    for (int k = 0; k < action.data_rows; ++k) row->data[k][b] = action.data[k];
  }

  int BuildStartRow() {
    Row row;
    row.cells.fill(-kIllFormed);
    for (int b = 0; b < 0x80; ++b) {
      if (spec_.ascii_do_again) {
        row.cells[b] = -kDoAgain;
      } else {
        PlaceAction(&row, b, ActionOf(b));
      }
    }
    for (int b = 0xC2; b <= 0xDF; ++b) {
      row.cells[b] =
          BuildRow(std::string(1, static_cast<char>(b)), 1, 0x80, 0xBF);
    }
    for (int b = 0xE0; b <= 0xEF; ++b) {
      row.cells[b] = BuildRow(std::string(1, static_cast<char>(b)), 2,
                              b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF);
    }
    for (int b = 0xF0; b <= 0xF4; ++b) {
      row.cells[b] = BuildRow(std::string(1, static_cast<char>(b)), 3,
                              b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF);
    }
    return Intern(std::move(row));
  }

  int Intern(Row row) {
    std::string key = row.Key();
    if (auto it = row_ids_.find(key); it != row_ids_.end()) return it->second;
    const int id = static_cast<int>(rows_.size());
    rows_.push_back(std::move(row));
    row_ids_.emplace(std::move(key), id);
    return id;
  }

  // Units of S entries: the start row (256 entries) at unit 0, the data rows
  // of its ASCII entries after it, then the other rows, each followed by its
  // data rows. Those with the most data rows go last, so that only their
  // data rows lie past the rows an entry can name.
  GeneratedMachine LayOut(int start) {
    const int shift = spec_.row_shift;
    const int unit = 1 << shift;
    // A row named e keeps its entries for the bytes 0x80..0xBF at
    // e * unit + 0x80: `skew` units after its name.
    const int skew = unit == kRowSize ? 0 : 0x80 / unit;
    const int start_units = kRowSize / unit;
    const Row& start_row = rows_[start];
    if (unit != kRowSize && start_row.data.size() > 1) {
      Fail(std::string(spec_.name) + ": ASCII needs more than one data row");
    }
    std::vector<int> order;
    for (int id = 0; id < static_cast<int>(rows_.size()); ++id) {
      if (id != start) order.push_back(id);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return rows_[a].data.size() < rows_[b].data.size();
    });
    // The first unit past the start row and its data rows whose name lies
    // outside the start region.
    int next = start_units + static_cast<int>(start_row.data.size()) *
                                 (unit == kRowSize ? 1 : 0x80 / unit);
    next = std::max(next, start_units + skew);
    std::vector<int> name(rows_.size(), 0);
    for (int id : order) {
      name[id] = next - skew;
      if (name[id] >= kMaxRows) {
        Fail(std::string(spec_.name) + " needs row " +
             std::to_string(name[id]) + ", more than the " +
             std::to_string(kMaxRows) + " rows an entry can name");
      }
      next += 1 + static_cast<int>(rows_[id].data.size());
    }
    GeneratedMachine machine;
    machine.table.assign(static_cast<size_t>(next) * unit, 0);
    auto entry = [&](const Row& row, int b) {
      const int cell = row.cells[b];
      if (cell >= 0) return static_cast<uint8_t>(name[cell]);
      if (cell == kToStart) return static_cast<uint8_t>(0);
      return static_cast<uint8_t>(-cell);
    };
    for (int b = 0; b < kRowSize; ++b) {
      uint8_t e = entry(start_row, b);
      // With narrow rows the start row's data rows lie 256 entries on.
      if (unit != kRowSize && e == kLast1) e = kLast1Far;
      machine.table[b] = e;
      for (size_t k = 0; k < start_row.data.size(); ++k) {
        machine.table[(k + 1) * kRowSize + b] = start_row.data[k][b];
      }
    }
    if (unit != kRowSize) {
      // Of the rewrites, only that of one byte has a form that reads its
      // data 256 entries on.
      for (int b = 0; b < kRowSize; ++b) {
        const int code = -start_row.cells[b];
        if (code > kLast1 && code != kDoAgain) {
          Fail(std::string(spec_.name) + ": an ASCII action needs wide rows");
        }
      }
    }
    for (int id : order) {
      const Row& row = rows_[id];
      const size_t base = static_cast<size_t>(name[id]) * unit;
      for (int b = 0; b < kRowSize; ++b) {
        const bool continuation = b >= 0x80 && b <= 0xBF;
        if (unit != kRowSize && !continuation) {
          if (row.cells[b] != -kIllFormed) Fail("a row reads a lead byte");
          continue;
        }
        machine.table[base + b] = entry(row, b);
        for (size_t k = 0; k < row.data.size(); ++k) {
          machine.table[base + (k + 1) * unit + b] = row.data[k][b];
        }
      }
    }
    machine.name = spec_.name;
    machine.description = spec_.description;
    machine.start_state = 0;
    machine.start_region_size = kRowSize;
    machine.row_shift = shift;
    machine.max_expansion = spec_.replace ? std::max(1, max_expansion_) : 0;
    machine.fast_low_bias = 0x01010101u * spec_.fast_low;
    machine.fast_high_bias = 0x01010101u * spec_.fast_high;
    machine.remap_entries = remap_entries_;
    machine.remap_bytes = remap_bytes_;
    if (!spec_.replace) {
      machine.fast_exit.resize(256);
      for (int b = 0; b < 256; ++b) {
        machine.fast_exit[b] = b >= 0x80 || machine.table[b] != 0;
      }
    }
    return machine;
  }

  const MachineSpec& spec_;
  std::map<UChar32, Target> targets_;
  std::map<UChar32, int> remap_index_;
  std::map<std::string, int> remap_keys_;
  std::vector<uint8_t> remap_entries_;
  std::string remap_bytes_;
  int max_expansion_ = 0;
  std::vector<Row> rows_;
  std::unordered_map<std::string, int> row_ids_;
};

std::vector<MachineSpec> Specs() {
  return {
      {"kFoldCaseMachine", "full case folding (statuses C and F)", FoldCase,
       true, true, 6, 0x5B, 0x00},
      {"kToLowerMachine", "simple lower case", Lower, true, true, 6, 0x5B,
       0x00},
      {"kToLowerNarrowWideningMachine",
       "simple lower case of the narrow form, halfwidth katakana widened",
       LowerNarrowWiden, true, true, 6, 0x5B, 0x00},
      {"kToLowerNarrowMachine", "simple lower case of the narrow form",
       LowerNarrow, true, true, 6, 0x5B, 0x00},
      {"kToTitleMachine", "simple title case", Title, true, false, 6, 0x20,
       0x1F},
      {"kToUpperMachine", "simple upper case", Upper, true, false, 6, 0x20,
       0x1F},
      {"kFullwidthScanMachine", "characters fullwidth-to-narrow changes",
       FullwidthToNarrow, false, false, 8, 0x20, 0x00},
      {"kFullwidthReplaceMachine", "fullwidth and a few wide forms to narrow",
       FullwidthToNarrow, true, false, 6, 0x20, 0x00},
      {"kAlnumScanMachine", "characters fullwidth-alphanumeric changes",
       FullwidthAlnumToAscii, false, false, 8, 0x20, 0x00},
      {"kAlnumReplaceMachine", "fullwidth digits and letters to ASCII",
       FullwidthAlnumToAscii, true, false, 6, 0x20, 0x00},
      {"kKatakanaScanMachine", "characters katakana-to-halfwidth changes",
       KatakanaToHalfwidth, false, false, 8, 0x20, 0x00},
      {"kKatakanaReplaceMachine", "katakana to halfwidth katakana",
       KatakanaToHalfwidth, true, false, 6, 0x20, 0x00},
  };
}

void WriteBytes(std::ostream& out, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    out << (i % 20 == 0 ? "\n    " : " ") << static_cast<int>(bytes[i]) << ",";
  }
  out << "\n";
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

void WriteMachine(std::ostream& out, const GeneratedMachine& m) {
  // kNameMachine: the arrays are kNameTable and so on.
  const std::string base = m.name.substr(0, m.name.size() - 7);
  out << "\n// " << m.description << "\n";
  out << "constexpr uint8_t " << base << "Table[] = {";
  WriteBytes(out, m.table.data(), m.table.size());
  out << "};\n";
  std::string remap_entries = "nullptr";
  std::string remap_bytes = "nullptr";
  std::string fast_exit = "nullptr";
  if (!m.remap_entries.empty()) {
    remap_entries = base + "RemapEntries";
    out << "constexpr Utf8RemapEntry " << remap_entries << "[] = {";
    for (size_t i = 0; i < m.remap_entries.size(); i += 4) {
      out << (i % 16 == 0 ? "\n    " : " ") << "{";
      for (size_t k = 0; k < 4; ++k) {
        out << (k ? ", " : "") << static_cast<int>(m.remap_entries[i + k]);
      }
      out << "},";
    }
    out << "\n};\n";
  }
  if (!m.remap_bytes.empty()) {
    remap_bytes = base + "RemapBytes";
    out << "constexpr uint8_t " << remap_bytes << "[] = {";
    WriteBytes(out, reinterpret_cast<const uint8_t*>(m.remap_bytes.data()),
               m.remap_bytes.size());
    out << "};\n";
  }
  if (!m.fast_exit.empty()) {
    fast_exit = base + "FastExit";
    out << "constexpr uint8_t " << fast_exit << "[] = {";
    WriteBytes(out, m.fast_exit.data(), m.fast_exit.size());
    out << "};\n";
  }
  out << "\n}  // namespace\n\n";
  out << "const Utf8StateMachine " << m.name << " = {\n"
      << "    " << m.start_state << ", " << m.start_region_size << ", "
      << m.table.size() << ", " << m.max_expansion << ", " << m.row_shift
      << ", 1, " << Hex32(m.fast_low_bias) << ", " << Hex32(m.fast_high_bias)
      << ",\n    " << base << "Table, " << remap_entries << ", " << remap_bytes
      << ", " << fast_exit << "};\n\n"
      << "namespace {\n";
}

// For the widening machine: each halfwidth katakana followed by each
// halfwidth sound mark. Those that have voiced and semi-voiced forms join
// the mark into one character; all others map the two one by one.
std::vector<std::pair<std::string, std::string>> SoundMarkSequences() {
  std::vector<std::pair<std::string, std::string>> sequences;
  for (UChar32 c = 0xFF61; c <= 0xFF9F; ++c) {
    for (UChar32 mark : {0xFF9E, 0xFF9F}) {
      const UChar32 wide = WideKatakana(c);
      std::string expected = Utf8(wide) + Utf8(WideKatakana(mark));
      const bool semi_voiced = mark == 0xFF9F;
      if (TakesSoundMark(c) && (!semi_voiced || (c >= 0xFF8A && c <= 0xFF8E))) {
        icu::UnicodeString pair(wide);
        pair.append(WideKatakana(mark));
        UErrorCode status = U_ZERO_ERROR;
        const UChar32 joined = SingleCodePoint(Nfc().normalize(pair, status));
        if (U_FAILURE(status) || joined < 0) Fail("a mark that does not join");
        expected = Utf8(joined);
      }
      sequences.emplace_back(Utf8(c) + Utf8(mark), expected);
    }
  }
  return sequences;
}

}  // namespace
}  // namespace torv_kestrane_packaging

int main(int argc, char** argv) {
  using namespace torv_kestrane_packaging;
  if (argc != 2) {
    std::fprintf(stderr, "usage: generate_case_width_tables <output.cc>\n");
    return 2;
  }
  const std::string unicode_version = U_UNICODE_VERSION;
  if (unicode_version != "15.0") {
    Fail("ICU " U_ICU_VERSION " carries Unicode " + unicode_version +
         "; the tables are made from Unicode 15.0");
  }
  std::vector<GeneratedMachine> machines;
  for (const MachineSpec& spec : Specs()) {
    MachineBuilder builder(spec);
    GeneratedMachine machine = builder.Build();
    std::map<uint32_t, MachineTarget> expected;
    for (const auto& [c, target] : builder.targets()) {
      expected[static_cast<uint32_t>(c)] =
          MachineTarget{target.plain, target.not_plain.value_or(target.plain)};
    }
    std::vector<std::pair<std::string, std::string>> sequences;
    if (std::string(spec.name) == "kToLowerNarrowWideningMachine") {
      sequences = SoundMarkSequences();
    }
    if (std::string error = CheckGeneratedMachine(machine, expected, sequences);
        !error.empty()) {
      Fail(spec.name + std::string(": ") + error);
    }
    std::fprintf(stderr, "%s: %zu entries, %zu remap entries\n", spec.name,
                 machine.table.size(), machine.remap_entries.size() / 4);
    machines.push_back(std::move(machine));
  }

  std::ostringstream out;
  out << "// Generated from Unicode " << unicode_version << " (ICU "
      << U_ICU_VERSION << ") by scripts/case_width_tables/generate.cc with\n"
      << "//   cmake -DTORV_GENERATE_CASE_WIDTH_TABLES=ON <build folder>\n"
      << "//   cmake --build <build folder> --target "
         "regenerate_case_width_tables\n"
      << "// which runs: generate_case_width_tables "
         "util/utf8/internal/case_width_tables.cc\n"
      << "// Do not edit by hand.\n\n"
      << "#include \"util/utf8/internal/case_width_tables.h\"\n\n"
      << "#include <cstdint>\n\n"
      << "namespace torv_kestrane_packaging {\n"
      << "namespace {\n";
  for (const GeneratedMachine& machine : machines) WriteMachine(out, machine);
  out << "}  // namespace\n\n"
      << "const CaseWidthMachineInfo kCaseWidthMachines[" << machines.size()
      << "] = {\n";
  for (const GeneratedMachine& machine : machines) {
    out << "    {\"" << machine.name << "\", &" << machine.name << ", {"
        << machine.remap_entries.size() / 4 << ", "
        << machine.remap_bytes.size() << ", false}},\n";
  }
  out << "};\n\n"
      << "}  // namespace torv_kestrane_packaging\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) Fail(std::string("cannot write ") + argv[1]);
  return 0;
}
