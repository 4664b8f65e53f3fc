/*
 * Checks that a UTF-8 state machine record, together with the array sizes in a
 * Utf8StateMachineExtent, keeps every table and remap read that a walk can reach inside those
 * arrays and uses only exit codes that mean something for its kind. It reports the first fault as
 * FailedPrecondition, naming the row's entry offset and the byte. Check validates the record
 * fields first, then chooses a walk by machine kind. Replace machines and 8-bit scan machines are
 * explored breadth-first over every row any byte sequence can reach, counting the bytes the
 * current character has written. Property machines and 16-bit scan machines are walked one whole
 * character at a time from each lead byte. 8-bit scan machines also have their fast-skip data
 * compared with the start row.
 */
#include "util/utf8/internal/utf8statetable_checker.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "util/utf8/internal/utf8_bytes.h"
#include "util/utf8/internal/utf8statetable.h"

namespace torv_kestrane_packaging {
namespace {

// Longest UTF-8 character; Enqueue rejects a walk that would need a fifth byte before reaching a
// character boundary.
constexpr int kMaxCharBytes = 4;

using utf8_bytes::IsContinuation;
using utf8_bytes::LeadLength;

// Keeps references to the machine and its extent, so it must not outlive them. All offsets are
// counted in entries from the start row.
template <typename Entry>
class Checker {
 public:
  using Machine = Utf8StateMachineOf<Entry>;
  // Entries at or above this value are exit codes; entries below it name a row.
  static constexpr unsigned kFirstExit = sizeof(Entry) == 1 ? 240 : 0x8000;
  // Subtracting this maps a 16-bit exit onto the 8-bit numbering, e.g. 0x8000 - 0x7F10 = 0xF0 =
  // 240, kExitIllFormed; 8-bit codes do not move.
  static constexpr int kShift = sizeof(Entry) == 1 ? 0 : kExitShift_2;

  Checker(const Machine& st, const Utf8StateMachineExtent& extent)
      : st_(st), extent_(extent) {}

  // The record checks come first because every walk indexes the start row they confirm.
  // max_expansion is tested before fast_exit, so a replace machine is checked as one whatever
  // fast_exit holds.
  absl::Status Check() {
    if (absl::Status s = CheckRecord(); !s.ok()) return s;
    if (st_.max_expansion > 0) return CheckWalks(/*replace=*/true);
    if (st_.fast_exit == nullptr) return CheckCharacterWalks();
    if (sizeof(Entry) == 2) return CheckCharacterWalks();
    if (absl::Status s = CheckFastSkip(); !s.ok()) return s;
    return CheckWalks(/*replace=*/false);
  }

 private:
  size_t stride() const { return size_t{1} << st_.row_shift; }
  // In such rows, outside the start region, bytes that are not continuation bytes are never looked
  // up.
  bool narrow() const { return st_.row_shift < 8; }
  bool AtBoundary(size_t row) const { return row < st_.start_region_size; }
  // Entry `offset` entries past the start row, if inside the table.
  bool Inside(size_t offset) const {
    // Checks one entry only; callers check each entry they read, such as row + b for every byte b.
    return st_.start_state + offset < st_.table_size;
  }
  unsigned At(size_t offset) const { return st_.table[st_.start_state + offset]; }

  absl::Status Fault(size_t row, int byte, absl::string_view what) const {
    return absl::FailedPreconditionError(
        absl::StrCat("row at entry ", st_.start_state + row, ", byte 0x",
                     absl::Hex(byte), ": ", what));
  }

  absl::Status CheckRecord() const {
    if (st_.table == nullptr) {
      return absl::FailedPreconditionError("no table");
    }
    if (st_.entry_bytes != static_cast<int32_t>(sizeof(Entry))) {
      return absl::FailedPreconditionError("entry size differs from the form");
    }
    if (st_.row_shift < 1 || st_.row_shift > 8) {
      return absl::FailedPreconditionError("row shift outside 1..8");
    }
    if (st_.max_expansion < 0) {
      return absl::FailedPreconditionError("negative maximum expansion");
    }
    // Null remap arrays are accepted only when the extent reports no remap entries.
    if (st_.max_expansion > 0 &&
        (st_.remap_entries == nullptr || st_.remap_bytes == nullptr) &&
        extent_.remap_entry_count > 0) {
      return absl::FailedPreconditionError("remap arrays missing");
    }
    // The sum is formed in 64 bits so it cannot wrap past table_size. Inside(255) requires a full
    // 256-entry start row, because any byte can index it.
    if (st_.start_region_size < 1 ||
        uint64_t{st_.start_state} + st_.start_region_size > st_.table_size ||
        !Inside(255)) {
      return absl::FailedPreconditionError(
          "start row or start region outside the table");
    }
    return absl::OkStatus();
  }

  // Scan machines: what the fast skip passes must be what the walk passes
  // without leaving the start row.
  absl::Status CheckFastSkip() const {
    const uint32_t low = st_.fast_low_bias & 0xFF;
    const uint32_t high = st_.fast_high_bias & 0xFF;
    // A bias must be four copies of one byte, e.g. 0x20202020 gives low 0x20.
    if (st_.fast_low_bias != low * 0x01010101u ||
        st_.fast_high_bias != high * 0x01010101u) {
      return absl::FailedPreconditionError(
          "fast-skip biases are not four copies of one byte");
    }
    for (int b = 0; b < 256; ++b) {
      // The bias test: both b - low and b + high keep bit 7 clear. With low 0x20 and high 0, the
      // range is 0x20..0x7F: b = 0x10 wraps to 0xFFFFFFF0, and b = 0x80 sets bit 7 in b + high.
      const bool in_range = (((b - low) | (b + high)) & 0x80) == 0;
      const bool skipped = in_range || st_.fast_exit[b] == 0;
      // A byte the fast skip passes must have start-row entry 0, which keeps the walk in the start
      // row, so skipping it agrees with walking it.
      if (skipped && At(b) != 0) {
        return Fault(0, b, "the fast skip passes a byte the walk stops at");
      }
    }
    return absl::OkStatus();
  }

  // Scan and replace machines: every row reachable by any bytes, with the
  // number of bytes the current character has written when it is reached.
  absl::Status CheckWalks(bool replace) {
    // States are (row, bytes written). Enqueue caps the count at four, so the set stays finite and
    // the loop ends.
    std::set<std::pair<size_t, int>> seen;
    std::deque<std::pair<size_t, int>> pending = {{0, 0}};
    while (!pending.empty()) {
      const auto [row, depth] = pending.front();
      pending.pop_front();
      if (!seen.insert({row, depth}).second) continue;
      const bool boundary = AtBoundary(row);
      for (int b = 0; b < 256; ++b) {
        // In a narrow non-boundary row, such a byte ends the walk as ill-formed without a table
        // read, so its entry is not checked.
        if (!boundary && narrow() && !IsContinuation(b)) continue;
        if (!Inside(row + b)) return Fault(row, b, "entry outside the table");
        // A byte read at a boundary starts a new character. A lead byte in the start row gives 1,
        // and the continuation byte read in the row it names gives 2.
        const int written = boundary ? 1 : depth + 1;
        const unsigned e = At(row + b);
        if (e < kFirstExit) {
          if (absl::Status s = Enqueue(row, b, e, written, &pending); !s.ok()) {
            return s;
          }
          continue;
        }
        const int code = static_cast<int>(e) - kShift;
        absl::Status s = replace ? CheckReplaceExit(row, b, code, written,
                                                    &pending)
                                 : CheckScanExit(row, b, code);
        if (!s.ok()) return s;
      }
    }
    return absl::OkStatus();
  }

  absl::Status Enqueue(size_t row, int b, unsigned e, int written,
                       std::deque<std::pair<size_t, int>>* pending) const {
    // Only the first entry of the named row is checked here; each of its entries is checked when
    // that row is dequeued.
    const size_t next = size_t{e} * stride();
    if (!Inside(next)) return Fault(row, b, "names a row outside the table");
    const bool next_boundary = AtBoundary(next);
    // E.g. the fourth byte of a four-byte character has written 4, so it must lead back into the
    // start region.
    if (!next_boundary && written >= kMaxCharBytes) {
      return Fault(row, b, "no character boundary after four bytes");
    }
    pending->push_back({next, next_boundary ? 0 : written});
    return absl::OkStatus();
  }

  absl::Status CheckScanExit(size_t row, int b, int code) const {
    // A scan machine may only stop; kExitDone and every replace code are faults here.
    if (code == kExitIllFormed || code == kExitReject ||
        code == kExitDoAgain) {
      return absl::OkStatus();
    }
    return Fault(row, b, absl::StrCat("exit ", code, " in a scan machine"));
  }

  // The offset of the extra data k of an exit at byte b of `row`.
  size_t Extra(size_t row, int b, int k) const {
    // Example with row_shift 6: byte 0x41 of the start row has extra 1 at 0x41 + 256 = 0x141; byte
    // 0x85 of row 0x400 has it at 0x400 + 0x85 + 64 = 0x4C5.
    const int shift = narrow() && AtBoundary(row) ? 8 : st_.row_shift;
    return row + b + (size_t{static_cast<unsigned>(k)} << shift);
  }

  absl::Status CheckReplaceExit(size_t row, int b, int code, int written,
                                std::deque<std::pair<size_t, int>>* pending) {
    auto need = [&](size_t offset) { return Inside(offset); };
    switch (code) {
      case kExitIllFormed:
      case kExitReject:
      case kExitDoAgain:
        return absl::OkStatus();
      case kExitReplace1:
      case kExitReplace2:
      case kExitReplace3:
      case kExitReplace2To1:
      case kExitReplace3To1:
      case kExitReplace3To2: {
        // Indexed by code - kExitReplace1: bytes read back from the table, and bytes of the
        // current character that are covered. kExitReplace3To1 (247) gives i = 4: one byte is
        // read, and the character must have written at least three.
        static constexpr int kRewritten[] = {1, 2, 3, 1, 1, 2};
        static constexpr int kCharBytes[] = {1, 2, 3, 2, 3, 3};
        const int i = code - kExitReplace1;
        if (written < kCharBytes[i]) {
          return Fault(row, b, "replaces more bytes than the character has");
        }
        if (!need(row + b + kRewritten[i] * stride())) {
          return Fault(row, b, "replacement bytes outside the table");
        }
        return absl::OkStatus();
      }
      case kExitReplace1Far:
        if (!need(row + b + 256)) {
          return Fault(row, b, "replacement byte outside the table");
        }
        return absl::OkStatus();
      case kExitRemap:
      case kExitRemap16:
        return CheckRemap(row, b, code, written, pending);
      case kExitRemapSoundMark:
      case kExitRemapAndStop:
        // The 16-bit form ends the walk at these without replacing.
        if (sixteen_bit()) return absl::OkStatus();
        return CheckRemap(row, b, code, written, pending);
      default:
        break;
    }
    // kShift is added back so the message shows the code as it is stored in the table.
    return Fault(row, b, absl::StrCat("exit ", code + kShift,
                                      " means nothing in a replace machine"));
  }

  absl::Status CheckRemap(size_t row, int b, int code, int written,
                          std::deque<std::pair<size_t, int>>* pending) {
    const bool wide_index = code == kExitRemap16;
    const bool sixteen_bit_form = sizeof(Entry) == 2;
    if (!Inside(Extra(row, b, 1)) ||
        (wide_index && !sixteen_bit_form && !Inside(Extra(row, b, 2)))) {
      return Fault(row, b, "remap index outside the table");
    }
    // The 16-bit form keeps the index in one entry, cut to 8 bits unless the index is wide. The
    // 8-bit form takes the high byte of a wide index from extra entry 2.
    size_t index = At(Extra(row, b, 1));
    if (sixteen_bit_form) {
      if (!wide_index) index &= 0xFF;
    } else if (wide_index) {
      index |= size_t{At(Extra(row, b, 2))} << 8;
    }
    if (index >= extent_.remap_entry_count) {
      return Fault(row, b, "remap index outside the remap entries");
    }
    const Utf8RemapEntry& remap = st_.remap_entries[index];
    // A remap may not delete more output bytes than the current character has written.
    if ((remap.delete_bytes & kRemapCountMask) > written) {
      return Fault(row, b, "remap deletes more bytes than the character has");
    }
    const bool keep_walking = (remap.delete_bytes & kRemapContinue) != 0;
    if (absl::Status s = CheckAdded(row, b, remap, keep_walking, pending);
        !s.ok()) {
      return s;
    }
    // The alternative entry is checked with the first entry's continue flag.
    if ((remap.add_bytes & kRemapHasAlternative) != 0) {
      if (index + 1 >= extent_.remap_entry_count) {
        return Fault(row, b, "alternative remap outside the remap entries");
      }
      return CheckAdded(row, b, st_.remap_entries[index + 1], keep_walking,
                        pending);
    }
    return absl::OkStatus();
  }

  absl::Status CheckAdded(size_t row, int b, const Utf8RemapEntry& remap,
                          bool keep_walking,
                          std::deque<std::pair<size_t, int>>* pending) {
    const size_t offset = remap.offset_low | (remap.offset_high << 8);
    const size_t added = remap.add_bytes & kRemapCountMask;
    // A continuing remap keeps a row name after its added bytes: one byte, or two bytes, high byte
    // first, in the 16-bit form.
    const size_t row_name_bytes = keep_walking ? sizeof(Entry) : 0;
    if (offset + added + row_name_bytes > extent_.remap_bytes_size) {
      return Fault(row, b, "remap bytes outside the remap byte array");
    }
    if (!keep_walking) return absl::OkStatus();
    unsigned next = st_.remap_bytes[offset + added];
    if (sixteen_bit()) next = (next << 8) | st_.remap_bytes[offset + added + 1];
    const size_t next_row = size_t{next} * stride();
    if (!Inside(next_row)) {
      return Fault(row, b, "remap continues in a row outside the table");
    }
    // The walk resumes in that row with no bytes of a character written.
    pending->push_back({next_row, 0});
    return absl::OkStatus();
  }

  static constexpr bool sixteen_bit() { return sizeof(Entry) == 2; }

  // Property machines and 16-bit scan machines are walked a whole character
  // at a time: every lead byte, then every run of continuation bytes.
  absl::Status CheckCharacterWalks() {
    const bool scan = st_.fast_exit != nullptr;
    for (int lead = 0; lead < 256; ++lead) {
      const int length = LeadLength(lead);
      // Bytes that start no character are skipped.
      if (length == 0) continue;
      const unsigned e = At(lead);
      if (absl::Status s = CheckWalkEntry(0, lead, e, length, 0, scan);
          !s.ok()) {
        return s;
      }
    }
    return absl::OkStatus();
  }

  // Entry `e` was read at `byte` of `row` for byte `level` (0 = lead) of a
  // character of `length` bytes.
  absl::Status CheckWalkEntry(size_t row, int byte, unsigned e, int length,
                              int level, bool scan) {
    const bool last = level == length - 1;
    // The last byte's entry and any exit end the character. Only 16-bit scan machines restrict the
    // value, compared here unshifted.
    if (last || e >= kFirstExit) {
      if (scan && e != 0 && e != static_cast<unsigned>(kExitReject_2)) {
        return Fault(row, byte, "a 16-bit scan gives neither 0 nor reject");
      }
      return absl::OkStatus();
    }
    const int next_level = level + 1;
    const bool blocked = extent_.blocked && length >= 3;
    size_t next;
    // Blocked example, three-byte character: the lead byte's entry e names a block at e * 16 * S,
    // and the second byte's entry e2 picks the row at block + e2 * S.
    if (blocked && next_level == length - 2) {
      next = size_t{e} << (st_.row_shift + 4);
    } else if (blocked && next_level == length - 1 && level > 0) {
      next = row + (size_t{e} << st_.row_shift);
    } else {
      next = size_t{e} << st_.row_shift;
    }
    // The key length * 8 + next_level keeps shared rows apart by character length and level
    // (length 3, level 2 gives 26), so each row is walked once per key.
    if (!walked_.insert({next, length * 8 + next_level}).second) {
      return absl::OkStatus();
    }
    // Only continuation bytes are walked after a lead byte. The recursion goes at most three
    // levels below the lead byte.
    for (int b = 0x80; b <= 0xBF; ++b) {
      if (!Inside(next + b)) return Fault(next, b, "entry outside the table");
      if (absl::Status s =
              CheckWalkEntry(next, b, At(next + b), length, next_level, scan);
          !s.ok()) {
        return s;
      }
    }
    return absl::OkStatus();
  }

  const Machine& st_;
  const Utf8StateMachineExtent& extent_;
  // Rows already walked, shared by all lead bytes of one Check.
  std::set<std::pair<size_t, int>> walked_;
};

}  // namespace

// Each call builds a fresh Checker, so walked_ starts empty.
absl::Status CheckUtf8StateMachine(const Utf8StateMachine& st,
                                   const Utf8StateMachineExtent& extent) {
  return Checker<uint8_t>(st, extent).Check();
}

absl::Status CheckUtf8StateMachine(const Utf8StateMachine_2& st,
                                   const Utf8StateMachineExtent& extent) {
  return Checker<uint16_t>(st, extent).Check();
}

}  // namespace torv_kestrane_packaging
