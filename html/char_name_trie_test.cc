/*
 * Tests the embedded character-name data and the walker over it. The data is checked against a
 * tab-separated list in testdata that gives each reference name with its text in hex. The
 * embedded-file tests check each record's MD5 and the published sizes, and check that the two trie
 * files are picked out by name. The trie tests walk every listed name, and walk every byte from
 * every reachable node, comparing each state with the list. Further tests check single walks,
 * GetText outside an accept state, and LookupCharName, which takes names without their ';'.
 */
#include "html/char_name_trie.h"

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "html/embedded_files.h"
#include "openssl/evp.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;

// The references as Python's html.entities lists them: name -> text.
const std::map<std::string, std::string>& References() {
  // Built once on first use and kept for the life of the process. Blank lines and lines starting
  // with '#' are skipped. A later line with the same name overwrites an earlier one.
  static const auto* references = [] {
    auto* result = new std::map<std::string, std::string>;
    std::ifstream in("testdata/html5_references.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields = absl::StrSplit(line, '\t');
      (*result)[fields[0]] = absl::HexStringToBytes(fields[1]);
    }
    return result;
  }();
  return *references;
}

TEST(EmbeddedFilesTest, TwoNamedFilesWithTheirDigests) {
  const EmbeddedFile* files = GetEmbeddedFiles();
  std::vector<std::string> names;
  // The table has no count, so the loop runs until the record whose name is null.
  for (const EmbeddedFile* file = files; file->name != nullptr; ++file) {
    names.push_back(file->name);
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5_size = 0;
    ASSERT_EQ(EVP_Digest(file->data, file->size, md5, &md5_size, EVP_md5(),
                         nullptr),
              1);
    ASSERT_EQ(md5_size, 16u);
    EXPECT_EQ(std::memcmp(md5, file->digest, 16), 0) << file->name;
  }
  EXPECT_THAT(names,
              ElementsAre("char_name_trie.dat", "char_name_trie_text.dat"));
  // The sizes the two files are published with: 12,288 units of trie, and
  // one length byte plus the text for each of the 2,231 names.
  EXPECT_EQ(GetCharNameTrieData().trie.size(), 49152u);
  EXPECT_EQ(GetCharNameTrieData().text.size(), 8651u);
}

TEST(EmbeddedFilesTest, FilesAreFoundByNameNotByPosition) {
  static const unsigned char trie[4] = {1, 2, 3, 4};
  static const unsigned char text[2] = {1, 'x'};
  static const unsigned char other[3] = {7, 7, 7};
  // The records are out of order and include an unrelated file. Comparing pointers shows that
  // FindCharNameTrieFiles returns views of these arrays by name, not copies.
  const EmbeddedFile files[] = {
      {"char_name_trie_text.dat", text, sizeof(text), {}},
      {"unrelated.dat", other, sizeof(other), {}},
      {"char_name_trie.dat", trie, sizeof(trie), {}},
      {nullptr, nullptr, 0, {}},
  };
  const CharNameTrieData data = FindCharNameTrieFiles(files);
  EXPECT_EQ(data.trie.data(), reinterpret_cast<const char*>(trie));
  EXPECT_EQ(data.text.data(), reinterpret_cast<const char*>(text));
}

TEST(CharNameTrieTest, EveryReferenceWalksToItsText) {
  ASSERT_EQ(References().size(), 2231u);
  for (const auto& [name, text] : References()) {
    // A fresh walker for each name, so no state carries over from the previous name.
    CharNameTrie trie;
    CharNameTrie::State state = CharNameTrie::kReject;
    for (const char c : name) state = trie.Step(c);
    ASSERT_EQ(state, CharNameTrie::kAccept) << name;
    EXPECT_EQ(trie.GetText(), text) << name;
    EXPECT_GE(text.size(), 1u);
    EXPECT_LE(text.size(), 6u);
    // LookupCharName takes the name without its ';', so only names that end in ';' are looked up
    // here, with the ';' removed.
    if (name.back() == ';') {
      absl::string_view looked_up;
      ASSERT_TRUE(LookupCharName(name.substr(0, name.size() - 1), &looked_up));
      EXPECT_EQ(looked_up, text) << name;
    }
  }
}

// From every node the walk reaches, each of the 256 bytes either rejects or
// moves to a node whose path is a prefix of a real name, accepting exactly
// at the names. The sanitizer build also sees every unit read stay inside the
// array.
TEST(CharNameTrieTest, EveryByteFromEveryNodeRejectsOrFollowsARealName) {
  // Every non-empty prefix of every name, the full names included. This lets each step below be
  // classed as on a real path or not.
  std::set<std::string> prefixes;
  for (const auto& [name, text] : References()) {
    for (size_t n = 1; n <= name.size(); ++n) prefixes.insert(name.substr(0, n));
  }
  // A breadth-first walk over copies of the walker. Each path is extended by all 256 bytes from a
  // copy, so the parent is never changed. The walk ends because a path longer than the longest
  // name can only reject.
  std::vector<std::pair<std::string, CharNameTrie>> frontier = {
      {"", CharNameTrie()}};
  size_t accepted = 0;
  while (!frontier.empty()) {
    std::vector<std::pair<std::string, CharNameTrie>> next;
    for (const auto& [path, walker] : frontier) {
      for (int byte = 0; byte < 256; ++byte) {
        CharNameTrie step = walker;
        const std::string extended = path + static_cast<char>(byte);
        const CharNameTrie::State state = step.Step(static_cast<char>(byte));
        if (state == CharNameTrie::kReject) {
          ASSERT_EQ(prefixes.count(extended), 0u) << extended;
          continue;
        }
        ASSERT_EQ(prefixes.count(extended), 1u) << extended;
        const auto reference = References().find(extended);
        ASSERT_EQ(state == CharNameTrie::kAccept,
                  reference != References().end())
            << extended;
        if (state == CharNameTrie::kAccept) ++accepted;
        next.emplace_back(extended, step);
      }
    }
    frontier = std::move(next);
  }
  EXPECT_EQ(accepted, 2231u);
}

TEST(CharNameTrieTest, StatesAlongAWalk) {
  CharNameTrie trie;
  // After "amp" the walk accepts. The ';' that follows accepts again with the same text, and a
  // second ';' rejects because no name continues past it.
  EXPECT_EQ(trie.Step('a'), CharNameTrie::kPrefix);
  EXPECT_EQ(trie.Step('m'), CharNameTrie::kPrefix);
  EXPECT_EQ(trie.Step('p'), CharNameTrie::kAccept);
  EXPECT_EQ(trie.GetText(), "&");
  EXPECT_EQ(trie.Step(';'), CharNameTrie::kAccept);
  EXPECT_EQ(trie.GetText(), "&");
  EXPECT_EQ(trie.Step(';'), CharNameTrie::kReject);

  CharNameTrie nbsp;
  for (const char c : absl::string_view("nbsp;")) nbsp.Step(c);
  EXPECT_EQ(nbsp.GetText(), "\xC2\xA0");
}

TEST(CharNameTrieTest, TextOutsideAnAcceptIsEmptyAndLogged) {
  // Records what is logged while the sink is alive, so the message GetText logs outside an accept
  // can be checked.
  RecordingLogSink sink;
  CharNameTrie trie;
  EXPECT_EQ(trie.Step('#'), CharNameTrie::kReject);  // no name starts so
  EXPECT_EQ(trie.GetText(), "");
  EXPECT_THAT(sink.Texts(),
              ElementsAre("GetText() called when State is not kAccept"));
}

TEST(LookupCharNameTest, WholeNamesWithoutTheirSemicolon) {
  struct Case {
    std::string name;
    bool found;
    std::string text;
  } cases[] = {
      {"amp", true, "&"},
      {"NotEqualTilde", true, "\xE2\x89\x82\xCC\xB8"},
      {"amp;", false, ""},
      {"", false, ""},
      {"am", false, ""},
      {"AMP", true, "&"},
      {"nosuchname", false, ""},
  };
  for (const Case& c : cases) {
    // Preset so the test can check that a miss leaves the output untouched.
    absl::string_view text = "unchanged";
    EXPECT_EQ(LookupCharName(c.name, &text), c.found) << c.name;
    EXPECT_EQ(text, c.found ? c.text : "unchanged") << c.name;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
