// Feeds arbitrary command lines to the program, in-process through Run with
// its output captured, in a scratch copy of the example game. The input is
// the words after the program's name, separated by NUL bytes. Every "/" and
// "\" in a word becomes "_", so that no path can leave the working folder:
// whatever the words say, the program can only read and write inside the
// copy. The copy holds both example configs, so fuzzed command lines can
// reach complete builds. RunAndCheck checks the outcome of each run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/torvpublishingtool/run_fuzzing.h"

namespace {

// More words than any command takes.
constexpr size_t kMaxWords = 24;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  torv_kestrane_packaging::run_fuzzing::SetUpExampleCopy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  if (size > 0) {
    words = absl::StrSplit(
        absl::string_view(reinterpret_cast<const char*>(data), size), '\0');
  }
  if (words.size() > kMaxWords) return 0;
  for (std::string& word : words) {
    for (char& c : word) {
      if (c == '/' || c == '\\') c = '_';
    }
  }
  torv_kestrane_packaging::run_fuzzing::RunAndCheck(words);
  return 0;
}
