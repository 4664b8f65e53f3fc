#include "packaging/tools/torvpublishingtool/validator/utf8_to_wide.h"

#include <cstdint>

namespace torv_kestrane_packaging {
namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// What a lead byte announces: how many continuation bytes follow, the bits
// it carries, and the range of the first continuation byte (narrower than
// 80..BF where that excludes overlong forms, surrogates and values above
// U+10FFFF).
struct LeadByte {
  int continuations;
  uint32_t bits;
  uint8_t first_low;
  uint8_t first_high;
};

bool DecodeLeadByte(uint8_t byte, LeadByte& lead) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    lead = {1, byte & 0x1Fu, 0x80, 0xBF};
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    lead = {2, byte & 0x0Fu, static_cast<uint8_t>(byte == 0xE0 ? 0xA0 : 0x80),
            static_cast<uint8_t>(byte == 0xED ? 0x9F : 0xBF)};
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    lead = {3, byte & 0x07u, static_cast<uint8_t>(byte == 0xF0 ? 0x90 : 0x80),
            static_cast<uint8_t>(byte == 0xF4 ? 0x8F : 0xBF)};
  } else {
    return false;
  }
  return true;
}

void AppendCodePoint(uint32_t code_point, std::u16string& out) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  code_point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

}  // namespace

std::u16string UTF8ToWide(absl::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t byte = static_cast<uint8_t>(text[i++]);
    if (byte < 0x80) {
      out.push_back(byte);
      continue;
    }
    LeadByte lead;
    if (!DecodeLeadByte(byte, lead)) {
      out.push_back(kReplacementCharacter);
      continue;
    }
    uint32_t code_point = lead.bits;
    uint8_t low = lead.first_low;
    uint8_t high = lead.first_high;
    int missing = lead.continuations;
    // Stop at the first byte that cannot continue the sequence; it starts
    // the next one.
    while (missing > 0 && i < text.size()) {
      uint8_t next = static_cast<uint8_t>(text[i]);
      if (next < low || next > high) break;
      code_point = code_point << 6 | (next & 0x3Fu);
      low = 0x80;
      high = 0xBF;
      ++i;
      --missing;
    }
    if (missing == 0) {
      AppendCodePoint(code_point, out);
    } else {
      out.push_back(kReplacementCharacter);
    }
  }
  return out;
}

}  // namespace torv_kestrane_packaging
