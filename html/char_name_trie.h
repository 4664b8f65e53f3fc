// The character-name trie: recognises the names of the HTML standard's named
// character references byte by byte and gives their replacement texts.
//
//   CharNameTrie trie;
//   for (char c : absl::string_view("amp;")) state = trie.Step(c);
//   if (state == CharNameTrie::kAccept) text = trie.GetText();  // "&"
//
// The names are spelled as the standard spells them: with their final ';',
// and for the legacy names also without it. The data are two embedded files:
// "char_name_trie.dat", a double array of 32-bit little-endian units, and
// "char_name_trie_text.dat", the texts, each a length byte and UTF-8.
#ifndef HTML_CHAR_NAME_TRIE_H_
#define HTML_CHAR_NAME_TRIE_H_

#include <cstdint>

#include "absl/strings/string_view.h"
#include "html/embedded_files.h"

namespace torv_kestrane_packaging {

struct CharNameTrieData {
  absl::string_view trie;
  absl::string_view text;
};

// The two files, found by name in the table that starts at `files`. Both must
// be there.
CharNameTrieData FindCharNameTrieFiles(const EmbeddedFile* files);
// The program's own files, located once and shared by the process.
const CharNameTrieData& GetCharNameTrieData();

// A walk from the root of the trie; one walker belongs to one thread.
class CharNameTrie {
 public:
  enum State {
    kReject = 0,  // no name continues with the bytes fed
    kPrefix = 1,  // the bytes fed are a proper prefix of a name, not a name
    kAccept = 2,  // the bytes fed are a name
  };

  CharNameTrie();

  // Feeds one byte. On kReject the walker stays where it was.
  State Step(char c);

  // The replacement text of the name fed so far (valid for the life of the
  // process); empty, with an error logged, unless the last step accepted.
  absl::string_view GetText() const;

 private:
  uint32_t Unit(uint64_t index) const;

  CharNameTrieData data_;
  uint64_t node_pos_ = 0;
  int32_t result_ = -1;
};

// When `name` followed by ';' is a reference name, sets `*text` to its
// replacement text and returns true.
bool LookupCharName(absl::string_view name, absl::string_view* text);

}  // namespace torv_kestrane_packaging

#endif  // HTML_CHAR_NAME_TRIE_H_
