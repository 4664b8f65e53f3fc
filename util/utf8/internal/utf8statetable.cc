/*
 * Runs compiled UTF-8 state tables, in an 8-bit and a 16-bit entry form, over text in three ways:
 * property lookup of one character, scanning until an exit code, and byte-for-byte copying with
 * rewrites. Form<Entry> holds what differs between the forms, and Rows turns entries into row
 * pointers and locates a rewrite's extra data; each public entry point CHECKs the machine kind,
 * then calls a shared template. Replacement copies each input byte to the output before reading
 * its entry, so exit codes rewrite bytes already written, and on a stop both cursors rewind to the
 * start of the current character. Inside the walk exit codes use the 8-bit numbering and are
 * shifted by kExitShift_2 for 16-bit callers.
 */
#include "util/utf8/internal/utf8statetable.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/log.h"
#include "unicode/edits.h"
#include "util/utf8/internal/utf8_bytes.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

// What differs between the 8-bit and the 16-bit form, as the engines see it.
template <typename Entry>
struct Form;
template <>
struct Form<uint8_t> {
  // Entries at or above this value are exit codes, not row numbers.
  static constexpr unsigned kFirstExit = 240;
  static constexpr int kShift = 0;  // table code - kShift = 8-bit code
  static constexpr bool kHasSoundMarks = true;
};
template <>
struct Form<uint16_t> {
  static constexpr unsigned kFirstExit = 0x8000;
  static constexpr int kShift = kExitShift_2;
  // The 16-bit form has no sound-mark exits; the replace walk stops on them.
  static constexpr bool kHasSoundMarks = false;
};

using utf8_bytes::IsContinuation;
using utf8_bytes::LeadLength;

// The rows of one machine, with what every walk asks of them.
template <typename Entry>
class Rows {
 public:
  // Rows begin at start_state; region_size_ is the number of entries in the start region and
  // row_shift the log2 of the distance between rows, so narrow marks rows of fewer than 256
  // entries.
  explicit Rows(const Utf8StateMachineOf<Entry>& st)
      : start_(st.table + st.start_state),
        region_size_(st.start_region_size),
        shift_(st.row_shift),
        narrow_(st.row_shift < 8) {}

  const Entry* start() const { return start_; }
  // The row that an entry below the first exit code names.
  const Entry* Next(unsigned entry) const {
    // Row number times the row width, from the start row: with a shift of 6, entry 3 names the row
    // 192 entries past the start.
    return start_ + (static_cast<size_t>(entry) << shift_);
  }
  // The block of 16 rows that an entry names in a blocked property machine.
  const Entry* Block(unsigned entry) const {
    // Sixteen rows per block, so the shift grows by 4.
    return start_ + (static_cast<size_t>(entry) << (shift_ + 4));
  }
  const Entry* InBlock(const Entry* block, unsigned entry) const {
    // Offset within the block, counted in rows.
    return block + (static_cast<size_t>(entry) << shift_);
  }
  bool AtBoundary(const Entry* row) const {
    // Any row in the start region begins a new character.
    return row >= start_ &&
           static_cast<size_t>(row - start_) < region_size_;
  }
  // Whether byte `b` may index `row`: rows narrower than 256 entries
  // outside the start region hold only the continuation bytes.
  bool MayIndex(const Entry* row, uint8_t b) const {
    return !narrow_ || IsContinuation(b) || AtBoundary(row);
  }
  // Where the extra data of an exit code lies: at b + k*S, or, in the
  // start region, at b + k*256 whatever the width of the rows.
  size_t Extra(const Entry* row, uint8_t b, int k) const {
    // With a shift of 6, k = 1 and b = 0x85, the extra entry lies at 0x85 + 64 outside the start
    // region but at 0x85 + 256 inside it.
    const int shift = AtBoundary(row) ? 8 : shift_;
    return b + (static_cast<size_t>(k) << shift);
  }
  // Offset of the k-th extra entry, k rows on.
  size_t Stride(int k) const { return static_cast<size_t>(k) << shift_; }

 private:
  const Entry* start_;
  size_t region_size_;
  int shift_;
  bool narrow_;
};

// Walks the `length` bytes of one character (lead byte included; the bytes
// after it are continuation bytes) to its entry. An entry on the way that
// names no row ends the walk and is the result.
template <typename Entry>
Entry WalkCharacter(const Utf8StateMachineOf<Entry>& st, const uint8_t* s,
                    int length, bool blocked) {
  const Rows<Entry> rows(st);
  // The lead byte indexes the start row.
  Entry e = rows.start()[s[0]];
  const Entry* row = nullptr;
  for (int i = 1; i < length; ++i) {
    if (e >= Form<Entry>::kFirstExit) return e;
    // In a blocked machine the last two steps of a 3- or 4-byte character go through a block: for
    // length 3, step 1 picks the block and step 2 the row in it; for length 4, step 1 is an
    // ordinary row and steps 2 and 3 the block and its row. Two-byte characters take no block
    // step.
    const bool block_level = blocked && i == length - 2 && length >= 3;
    const bool in_block = blocked && i == length - 1 && length >= 3;
    if (block_level) {
      row = rows.Block(e);
    } else if (in_block) {
      row = rows.InBlock(row, e);
    } else {
      row = rows.Next(e);
    }
    e = row[s[i]];
  }
  // The entry after the last byte is the result, whatever its value.
  return e;
}

// The length of the character at `s` when `available` bytes hold all of it
// and the bytes after its lead are continuation bytes; else 0.
int CompleteCharLength(const uint8_t* s, int32_t available) {
  // Only the shape is checked; overlong forms, surrogates and values above U+10FFFF are not
  // detected here.
  const int length = LeadLength(s[0]);
  // E2 82 with 2 bytes available: the lead asks for 3, so the result is 0.
  if (length == 0 || length > available) return 0;
  for (int i = 1; i < length; ++i) {
    if (!IsContinuation(s[i])) return 0;
  }
  return length;
}

template <typename Entry>
Entry LookupPropertyImpl(const Utf8StateMachineOf<Entry>& st,
                         const char** src, int32_t* srclen, bool blocked) {
  // Nothing to read: returns 0 and moves nothing.
  if (*srclen <= 0) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(*src);
  const int length = CompleteCharLength(s, *srclen);
  const Entry e = length == 0 ? 0 : WalkCharacter(st, s, length, blocked);
  // An ill-formed start still consumes one byte and yields 0, so a caller looping over the text
  // always advances.
  const int used = length == 0 ? 1 : length;
  *src += used;
  *srclen -= used;
  return e;
}

// The UTF-8 form of a code point in 0..0x10FFFF, for a walk of the table.
int EncodeForWalk(Rune c, uint8_t bytes[4]) {
  if (c <= 0x7F) {
    bytes[0] = static_cast<uint8_t>(c);
    return 1;
  }
  // U+20AC: length 3; the loop writes AC, then 82, from the low six bits each time, leaving 2, and
  // the lead becomes E0 | 2 = E2.
  int length = c <= 0x7FF ? 2 : c <= 0xFFFF ? 3 : 4;
  // Indexed by length; entries 0 and 1 go unused because one-byte forms return above.
  static constexpr uint8_t kLeadMarks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (int i = length - 1; i > 0; --i) {
    bytes[i] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  bytes[0] = static_cast<uint8_t>(kLeadMarks[length] | c);
  return length;
}

template <typename Entry>
bool HasPropertyOfCodePoint(const Utf8StateMachineOf<Entry>& st, Rune c) {
  // Outside 0..kRuneMax there is nothing to walk.
  if (c < 0 || c > kRuneMax) return false;
  uint8_t bytes[4];
  const int length = EncodeForWalk(c, bytes);
  // A zero entry means the property is absent.
  return WalkCharacter(st, bytes, length, /*blocked=*/false) != 0;
}

template <typename Entry>
bool HasPropertyOfText(const Utf8StateMachineOf<Entry>& st,
                       absl::string_view text) {
  if (text.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // At most four bytes, the longest character, go to the check and the walk.
  const int length = text.size() > 3 ? 4 : static_cast<int>(text.size());
  if (CompleteCharLength(s, length) != length) return false;
  return WalkCharacter(st, s, length, /*blocked=*/false) != 0;
}

template <typename Entry>
bool HasPropertyAt(const Utf8StateMachineOf<Entry>& st, const char* p) {
  const auto* s = reinterpret_cast<const uint8_t*>(p);
  const int length = LeadLength(s[0]);
  // A continuation byte or an invalid lead starts no character.
  if (length == 0) return false;
  // Each byte is read only after the one before it continued the
  // character, so a terminator (or any other byte) ends the reading.
  for (int i = 1; i < length; ++i) {
    if (!IsContinuation(s[i])) return false;
  }
  return WalkCharacter(st, s, length, /*blocked=*/false) != 0;
}

// memcpy reads unaligned bytes; the swap on big-endian hosts puts p[0] in the low byte, so each
// byte lands in the same lane on every host.
uint32_t LoadLittleEndian32(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap32(word);
  }
  return word;
}

// Skips 8 bytes at a time while they lie in the machine's fast range or
// none of them is a fast-exit byte; returns where the byte walk begins.
const uint8_t* FastSkip(const Utf8StateMachine& st, const uint8_t* src,
                        const uint8_t* end) {
  // Nonzero for bytes that must go through the byte walk.
  const uint8_t* const exit = st.fast_exit;
  while (end - src >= 8) {
    const uint32_t w1 = LoadLittleEndian32(src);
    const uint32_t w2 = LoadLittleEndian32(src + 4);
    // Any set high bit in the biased words sends the eight bytes to the exact per-byte test
    // against the exit table.
    const uint32_t out_of_range =
        (w1 - st.fast_low_bias) | (w1 + st.fast_high_bias) |
        (w2 - st.fast_low_bias) | (w2 + st.fast_high_bias);
    if ((out_of_range & 0x80808080u) != 0) {
      // The walk resumes at the first four-byte half that holds a fast-exit byte; a half without
      // one is skipped even when it is out of range.
      if ((exit[src[0]] | exit[src[1]] | exit[src[2]] | exit[src[3]]) != 0) {
        return src;
      }
      if ((exit[src[4]] | exit[src[5]] | exit[src[6]] | exit[src[7]]) != 0) {
        return src + 4;
      }
    }
    src += 8;
  }
  // Fewer than 8 bytes remain, or the loop returned early above.
  return src;
}

// Records the offset changes of a replace walk, when the caller asked.
class EditRecorder {
 public:
  // recorded_ is the output position up to which changes have been reported.
  EditRecorder(Utf8Edits* edits, const uint8_t* dst)
      : edits_(edits), recorded_(dst) {}

  // The output from the last recorded point up to `dst` is unchanged.
  void Unchanged(const uint8_t* dst) {
    // No recorder, or nothing new since the last report.
    if (edits_ == nullptr || dst <= recorded_) return;
    edits_->edits.addUnchanged(dst - recorded_);
    recorded_ = dst;
    // Any report clears the caller's nothing_recorded flag.
    edits_->nothing_recorded = 0;
  }
  // The unchanged run up to `dst`, then `old_length` source bytes became
  // `new_length` output bytes, which end at `after`.
  void Replace(const uint8_t* dst, int old_length, int new_length,
               const uint8_t* after) {
    if (edits_ == nullptr) return;
    Unchanged(dst);
    edits_->edits.addReplace(old_length, new_length);
    // The new output bytes belong to this replacement, so the next unchanged run starts after
    // them.
    recorded_ = after;
    edits_->nothing_recorded = 0;
  }

 private:
  Utf8Edits* edits_;
  const uint8_t* recorded_;
};

// The result of a replace walk, in the 8-bit numbering.
struct ReplaceResult {
  // Exit code in the 8-bit numbering; consumed and filled count bytes from the start of text and
  // output, changed counts rewritten characters.
  int code;
  int32_t consumed;
  int32_t filled;
  int32_t changed;
};

template <typename Entry>
ReplaceResult GenericReplaceImpl(const Utf8StateMachineOf<Entry>& st,
                                 absl::string_view text,
                                 absl::Span<char> output, bool is_plain_text,
                                 Utf8Edits* edits) {
  // Every byte is copied before its entry is read, so the output must be as long as the input; a
  // shorter output returns kExitOutputFull with nothing consumed.
  if (output.size() < text.size()) return {kExitOutputFull, 0, 0, 0};
  const auto* const src_begin = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const src_end = src_begin + text.size();
  auto* const dst_begin = reinterpret_cast<uint8_t*>(output.data());
  const uint8_t* const dst_end = dst_begin + output.size();
  const Rows<Entry> rows(st);
  EditRecorder recorder(edits, dst_begin);

  const uint8_t* src = src_begin;
  uint8_t* dst = dst_begin;
  // Where the character being walked began, in input and output.
  const uint8_t* char_src = src;
  uint8_t* char_dst = dst;
  const Entry* row = rows.start();
  int32_t changed = 0;
  int code = kExitDone;
  while (true) {
    if (src == src_end) {
      // Input ended inside a character: ill-formed, and the cursors rewind after the loop.
      code = rows.AtBoundary(row) ? kExitDone : kExitIllFormed;
      break;
    }
    if (rows.AtBoundary(row)) {
      // A walk from the start region begins a character; a stop rewinds to these positions.
      char_src = src;
      char_dst = dst;
    } else if (!rows.MayIndex(row, *src)) {
      code = kExitIllFormed;
      break;
    }
    const uint8_t b = *src++;
    *dst++ = b;
    const unsigned e = row[b];
    if (e < Form<Entry>::kFirstExit) {
      row = rows.Next(e);
      continue;
    }
    // 16-bit codes are shifted down so one switch serves both forms.
    code = static_cast<int>(e) - Form<Entry>::kShift;
    auto extra = [&](int k) {
      return static_cast<uint8_t>(row[rows.Extra(row, b, k)]);
    };
    switch (code) {
      case kExitReplace1:
      case kExitReplace2:
      case kExitReplace3: {
        // The k-th byte from the end comes from k rows past b: for Replace2, dst[-2] gets row[b +
        // 2S] and dst[-1] row[b + S]. The length does not change, so no edit is recorded; the
        // bytes fall into the next unchanged run.
        const int width = code - kExitReplace1 + 1;
        CHECK(dst - width >= char_dst) << "a state table rewrites bytes "
                                          "before the character it replaces";
        for (int k = width; k >= 1; --k) {
          dst[-k] = static_cast<uint8_t>(row[b + rows.Stride(k)]);
        }
        break;
      }
      case kExitReplace2To1:
      case kExitReplace3To1:
      case kExitReplace3To2: {
        // 3To1 drops two bytes, the others one; at least one byte of the character must remain to
        // be rewritten.
        const int drop = code == kExitReplace3To1 ? 2 : 1;
        CHECK(dst - drop > char_dst) << "a state table drops bytes before "
                                        "the character it replaces";
        dst -= drop;
        // Recorded as `drop` output bytes removed at the new end.
        recorder.Replace(dst, drop, 0, dst);
        if (code == kExitReplace3To2) {
          dst[-2] = static_cast<uint8_t>(row[b + rows.Stride(2)]);
        }
        dst[-1] = static_cast<uint8_t>(row[b + rows.Stride(1)]);
        break;
      }
      case kExitReplace1Far:
        // The extra entry lies 256 entries on, whatever the row width.
        dst[-1] = static_cast<uint8_t>(row[b + 256]);
        break;
      case kExitRemap:
      case kExitRemap16:
      case kExitRemapSoundMark:
      case kExitRemapAndStop: {
        const bool sixteen_bit_form = sizeof(Entry) == 2;
        if (sixteen_bit_form &&
            (code == kExitRemapSoundMark || code == kExitRemapAndStop)) {
          goto stop;  // the 16-bit form has neither
        }
        unsigned index;
        // A 16-bit entry holds the whole index; the 8-bit form takes a low byte and, for
        // kExitRemap16, a high byte from the next extra row.
        if (sixteen_bit_form) {
          const unsigned entry = row[rows.Extra(row, b, 1)];
          index = code == kExitRemap16 ? entry : (entry & 0xFF);
        } else {
          index = extra(1);
          if (code == kExitRemap16) index |= unsigned{extra(2)} << 8;
        }
        const Utf8RemapEntry* remap = &st.remap_entries[index];
        // The delete count and the continue flag come from the first entry even when the
        // alternative is taken.
        const int deleted = remap->delete_bytes & kRemapCountMask;
        const bool keep_walking = (remap->delete_bytes & kRemapContinue) != 0;
        // With kRemapHasAlternative, the following entry supplies the bytes used when the text is
        // not plain.
        if (!is_plain_text && (remap->add_bytes & kRemapHasAlternative)) {
          ++remap;
        }
        const int added = remap->add_bytes & kRemapCountMask;
        const uint8_t* const bytes =
            st.remap_bytes + (remap->offset_low | (remap->offset_high << 8));
        CHECK(deleted <= dst - dst_begin)
            << "a state table deletes bytes before the output";
        // The output must keep room for the rest of the input byte for byte; otherwise
        // kExitOutputFull, with the character rewound.
        if ((dst_end - (dst - deleted + added)) < (src_end - src)) {
          code = kExitOutputFull;
          goto stop;
        }
        // Removes the last `deleted` output bytes, then writes the `added` remap bytes.
        dst -= deleted;
        std::memcpy(dst, bytes, added);
        dst += added;
        ++changed;
        // Growth is reported as an insertion at the end of the new bytes, shrinkage as a deletion;
        // equal lengths report nothing.
        if (added > deleted) {
          recorder.Replace(dst - (added - deleted), 0, added - deleted, dst);
        } else if (added < deleted) {
          recorder.Replace(dst, deleted - added, 0, dst);
        }
        if (keep_walking) {
          // The next row number follows the added bytes: one byte, or two with the high byte first
          // in the 16-bit form. The character start moves here, so a later stop keeps this remap.
          unsigned next = bytes[added];
          if (sixteen_bit_form) next = (next << 8) | bytes[added + 1];
          row = rows.Next(next);
          char_src = src;
          char_dst = dst;
          continue;
        }
        if (code == kExitRemapAndStop) {
          // The remapped character stays consumed, and the walk ends with kExitRemapAndStop.
          row = rows.start();
          goto done;
        }
        if constexpr (Form<Entry>::kHasSoundMarks) {
          // The mark changes only bytes written in this call: one, or two
          // where the voiced form moves to another row of katakana.
          if (code == kExitRemapSoundMark && src_end - src >= 3 &&
              dst > dst_begin && src[0] == 0xEF && src[1] == 0xBE) {
            bool combined = false;
            if (src[2] == 0x9E) {  // U+FF9E, the voiced sound mark
              if (b != 0xB3 && b != 0x80) {
                ++dst[-1];
                combined = true;
              } else if (dst - dst_begin >= 2) {
                dst[-2] = 0x83;
                dst[-1] = b == 0xB3 ? 0xB4 : 0x80;
                combined = true;
              }
            } else if (src[2] == 0x9F && 0x8A <= b && b <= 0x8E) {
              dst[-1] += 2;  // U+FF9F, the semi-voiced sound mark
              combined = true;
            }
            if (combined) {
              // The mark's three source bytes are consumed and reported as three bytes removed.
              src += 3;
              recorder.Replace(dst, 3, 0, dst);
            }
          }
        }
        row = rows.start();
        continue;
      }
      default:
        // Any other exit code ends the walk and is returned unchanged.
        goto stop;
    }
    // Replacement exits count one changed character and return to the start row.
    ++changed;
    row = rows.start();
    continue;
  stop:
    // The walk ends before the character it stopped in.
    src = char_src;
    dst = char_dst;
    goto done;
  }
  if (code == kExitIllFormed) {
    // Both breaks out of the loop give done or ill-formed; only ill-formed rewinds.
    src = char_src;
    dst = char_dst;
  }
done:
  // Reports the final unchanged run.
  recorder.Unchanged(dst);
  return {code, static_cast<int32_t>(src - src_begin),
          static_cast<int32_t>(dst - dst_begin), changed};
}

}  // namespace

// The CHECK requires a property machine before walking it.
uint8_t LookupProperty(const Utf8StateMachine* st, const char** src,
                       int32_t* srclen) {
  CHECK(IsPropObj(*st));
  return LookupPropertyImpl(*st, src, srclen, /*blocked=*/false);
}

// Same lookup, with the last two steps of 3- and 4-byte characters going through blocks of 16
// rows.
uint8_t LookupPropertyBlocked(const Utf8StateMachine* st, const char** src,
                              int32_t* srclen) {
  CHECK(IsPropObj(*st));
  return LookupPropertyImpl(*st, src, srclen, /*blocked=*/true);
}

bool HasProperty(const Utf8StateMachine* st, Rune c) {
  CHECK(IsPropObj(*st));
  return HasPropertyOfCodePoint(*st, c);
}

bool HasProperty(const Utf8StateMachine* st, absl::string_view text) {
  CHECK(IsPropObj(*st));
  return HasPropertyOfText(*st, text);
}

bool HasProperty(const Utf8StateMachine* st, const char* p) {
  CHECK(IsPropObj(*st));
  return HasPropertyAt(*st, p);
}

int ScanText(const Utf8StateMachine* st, absl::string_view text,
             int32_t* bytes_consumed) {
  CHECK(IsScanObj(*st));
  const auto* const begin = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = begin + text.size();
  const Rows<uint8_t> rows(*st);
  const uint8_t* src = begin;
  int code = kExitDone;
  while (src < end) {
    const uint8_t* const pass_start = src;
    // Bytes that need no walk are skipped first; the row walk starts after them.
    src = FastSkip(*st, src, end);
    const uint8_t* char_start = src;
    const uint8_t* row = rows.start();
    code = kExitDone;
    while (src < end) {
      if (rows.AtBoundary(row)) {
        char_start = src;
      } else if (!rows.MayIndex(row, *src)) {
        code = kExitIllFormed;
        break;
      }
      const uint8_t e = row[*src++];
      if (e >= Form<uint8_t>::kFirstExit) {
        // 8-bit exit codes are returned as they are.
        code = e;
        break;
      }
      row = rows.Next(e);
    }
    // Running out inside a character is ill-formed.
    if (code == kExitDone && !rows.AtBoundary(row)) code = kExitIllFormed;
    // Any stop reports the start of the character it stopped in, so that character is not counted
    // as consumed.
    if (code != kExitDone) src = char_start;
    // Call again from here, unless that would stop at the same byte.
    if (code != kExitDoAgain || src == pass_start) break;
  }
  *bytes_consumed = static_cast<int32_t>(src - begin);
  return code;
}

int GenericReplace(const Utf8StateMachine* st, absl::string_view text,
                   absl::Span<char> output, bool is_plain_text,
                   int32_t* bytes_consumed, int32_t* bytes_filled,
                   int32_t* chars_changed, Utf8Edits* edits) {
  CHECK(IsReplaceObj(*st));
  const ReplaceResult r =
      GenericReplaceImpl(*st, text, output, is_plain_text, edits);
  *bytes_consumed = r.consumed;
  *bytes_filled = r.filled;
  *chars_changed = r.changed;
  const int e = r.code;
  // A kExitDoAgain that consumed nothing would make ReplaceText loop forever.
  CHECK((e != kExitDoAgain) || (*bytes_consumed > 0))
      << "Internal error: GenericReplace source pointer did not advance.";
  return e;
}

int GenericReplace2(const Utf8StateMachine_2* st, absl::string_view text,
                    absl::Span<char> output, bool is_plain_text,
                    int32_t* bytes_consumed, int32_t* bytes_filled,
                    int32_t* chars_changed, Utf8Edits* edits) {
  CHECK(IsReplaceObj_2(*st));
  const ReplaceResult r =
      GenericReplaceImpl(*st, text, output, is_plain_text, edits);
  *bytes_consumed = r.consumed;
  *bytes_filled = r.filled;
  *chars_changed = r.changed;
  // Back to the 16-bit numbering for this caller.
  const int e = r.code + kExitShift_2;
  CHECK((e != kExitDoAgain_2) || (*bytes_consumed > 0))
      << "Internal error: GenericReplace2 source pointer did not advance.";
  return e;
}

namespace {

template <typename Machine, typename Replace>
int ReplaceTextLoop(const Machine* st, absl::string_view text,
                    absl::Span<char>* output, bool is_plain_text,
                    int32_t* bytes_consumed, int32_t* bytes_filled,
                    int32_t* chars_changed, Utf8Edits* edits, int do_again,
                    Replace replace) {
  *bytes_consumed = *bytes_filled = *chars_changed = 0;
  // Calls `replace` until it returns something other than do_again, moving text and *output past
  // each call's consumed and filled bytes and summing the counts; afterwards *output starts after
  // everything filled.
  int code;
  do {
    int32_t consumed, filled, changed;
    code = replace(st, text, *output, is_plain_text, &consumed, &filled,
                   &changed, edits);
    text.remove_prefix(consumed);
    output->remove_prefix(filled);
    *bytes_consumed += consumed;
    *bytes_filled += filled;
    *chars_changed += changed;
  } while (code == do_again);
  return code;
}

}  // namespace

int ReplaceText(const Utf8StateMachine* st, absl::string_view text,
                absl::Span<char>* output, bool is_plain_text,
                int32_t* bytes_consumed, int32_t* bytes_filled,
                int32_t* chars_changed, Utf8Edits* edits) {
  CHECK(IsReplaceObj(*st));
  return ReplaceTextLoop(st, text, output, is_plain_text, bytes_consumed,
                         bytes_filled, chars_changed, edits, kExitDoAgain,
                         GenericReplace);
}

int ReplaceText_2(const Utf8StateMachine_2* st, absl::string_view text,
                  absl::Span<char>* output, bool is_plain_text,
                  int32_t* bytes_consumed, int32_t* bytes_filled,
                  int32_t* chars_changed, Utf8Edits* edits) {
  CHECK(IsReplaceObj_2(*st));
  // The loop compares against kExitDoAgain_2 because GenericReplace2 returns 16-bit codes; the
  // final code is shifted back to the 8-bit numbering.
  return ReplaceTextLoop(st, text, output, is_plain_text, bytes_consumed,
                         bytes_filled, chars_changed, edits, kExitDoAgain_2,
                         GenericReplace2) -
         kExitShift_2;
}

uint16_t LookupProperty_2(const Utf8StateMachine_2* st, const char** src,
                          int32_t* srclen) {
  CHECK(IsPropObj_2(*st));
  return LookupPropertyImpl(*st, src, srclen, /*blocked=*/false);
}

uint16_t LookupPropertyBlocked_2(const Utf8StateMachine_2* st,
                                 const char** src, int32_t* srclen) {
  CHECK(IsPropObj_2(*st));
  return LookupPropertyImpl(*st, src, srclen, /*blocked=*/true);
}

bool HasProperty_2(const Utf8StateMachine_2* st, Rune c) {
  CHECK(IsPropObj_2(*st));
  return HasPropertyOfCodePoint(*st, c);
}

bool HasProperty_2(const Utf8StateMachine_2* st, absl::string_view text) {
  CHECK(IsPropObj_2(*st));
  return HasPropertyOfText(*st, text);
}

bool HasProperty_2(const Utf8StateMachine_2* st, const char* p) {
  CHECK(IsPropObj_2(*st));
  return HasPropertyAt(*st, p);
}

int ScanText_2(const Utf8StateMachine_2* st, absl::string_view text,
               int32_t* bytes_consumed) {
  CHECK(IsScanObj_2(*st));
  const auto* const begin = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  int32_t pos = 0;
  int code = kExitDone;
  // No fast skip: each complete character is walked on its own, so any entry other than 0 is a
  // stop.
  while (pos < size) {
    const int length = CompleteCharLength(begin + pos, size - pos);
    // A malformed or truncated character ends the scan at its start with kExitIllFormed.
    if (length == 0) {
      code = kExitIllFormed;
      break;
    }
    const unsigned e = WalkCharacter(*st, begin + pos, length, false);
    if (e != 0) {
      // The only stop allowed here is kExitReject_2; pos stays at the start of the rejected
      // character.
      CHECK(e == kExitReject_2);
      break;
    }
    pos += length;
  }
  *bytes_consumed = pos;
  return code;
}

}  // namespace torv_kestrane_packaging
