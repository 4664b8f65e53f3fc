/*
 * Looks up HTML named character references in a double-array trie read from two embedded files.
 * Each Step reads a 32-bit little-endian unit and moves to the child at the XOR of the node's
 * position, its offset and the byte. The move is accepted only when the child's label equals the
 * byte. A leaf flag leads to a unit holding the index of the text, and GetText reads a length byte
 * and the bytes after it at that index.
 */
#include "html/char_name_trie.h"

#include <cstdint>
#include <cstring>

#include "absl/strings/string_view.h"
#include "base/log.h"
#include "html/embedded_files.h"

namespace torv_kestrane_packaging {
namespace {

constexpr char kTrieFileName[] = "char_name_trie.dat";
constexpr char kTextFileName[] = "char_name_trie_text.dat";

// Fields of a double-array unit.
uint32_t Offset(uint32_t unit) {
  // The offset is the bits above bit 9, shifted left by 8 more when bit 9 is set.
  return (unit >> 10) << ((unit & (1u << 9)) >> 6);
}
// Keeping bit 31 in the label means that a unit with that bit set never equals a byte's label.
uint32_t Label(uint32_t unit) { return unit & 0x800000FFu; }
bool HasLeaf(uint32_t unit) { return (unit >> 8) & 1; }
int32_t Value(uint32_t unit) { return static_cast<int32_t>(unit & 0x7FFFFFFFu); }

absl::string_view FileView(const EmbeddedFile& file) {
  return absl::string_view(reinterpret_cast<const char*>(file.data),
                           file.size);
}

}  // namespace

CharNameTrieData FindCharNameTrieFiles(const EmbeddedFile* files) {
  const EmbeddedFile* trie = nullptr;
  const EmbeddedFile* text = nullptr;
  // The table ends at the entry with a null name; if a name occurs twice, the later entry wins.
  for (const EmbeddedFile* file = files; file->name != nullptr; ++file) {
    if (std::strcmp(file->name, kTrieFileName) == 0) trie = file;
    if (std::strcmp(file->name, kTextFileName) == 0) text = file;
  }
  CHECK(trie != nullptr && text != nullptr)
      << "the character-name files are not embedded";
  return {FileView(*trie), FileView(*text)};
}

const CharNameTrieData& GetCharNameTrieData() {
  // Initialised once, thread-safe under the rules for function statics; the process aborts if
  // either file is missing.
  static const CharNameTrieData data = FindCharNameTrieFiles(GetEmbeddedFiles());
  return data;
}

CharNameTrie::CharNameTrie() : data_(GetCharNameTrieData()) {}

uint32_t CharNameTrie::Unit(uint64_t index) const {
  // The builder pads the array so that every step from every node stays
  // inside it.
  DCHECK_LT(index, data_.trie.size() / 4);
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(data_.trie.data()) + 4 * index;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

CharNameTrie::State CharNameTrie::Step(char c) {
  const uint32_t label = static_cast<unsigned char>(c);
  const uint64_t next = node_pos_ ^ Offset(Unit(node_pos_)) ^ label;
  const uint32_t unit = Unit(next);
  if (Label(unit) != label) {
    result_ = -2;
    return kReject;
  }
  node_pos_ = next;
  if (!HasLeaf(unit)) {
    result_ = -1;
    return kPrefix;
  }
  // The value sits in the unit reached from the child through its own offset with label 0, and is
  // the index of the text's length byte.
  result_ = Value(Unit(next ^ Offset(unit)));
  return kAccept;
}

absl::string_view CharNameTrie::GetText() const {
  if (result_ < 0) {
    LOG(ERROR) << "GetText() called when State is not kAccept";
    return absl::string_view();
  }
  // A single length byte caps each text at 255 bytes.
  const size_t length = static_cast<unsigned char>(data_.text[result_]);
  return data_.text.substr(result_ + 1, length);
}

bool LookupCharName(absl::string_view name, absl::string_view* text) {
  CharNameTrie trie;
  for (const char c : name) {
    // A kPrefix or a kAccept midway, as for a legacy name without ';', keeps the walk going.
    if (trie.Step(c) == CharNameTrie::kReject) return false;
  }
  // Only the name with ';' appended counts.
  if (trie.Step(';') != CharNameTrie::kAccept) return false;
  *text = trie.GetText();
  return true;
}

}  // namespace torv_kestrane_packaging
