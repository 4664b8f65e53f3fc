// Fuzz target of the case and width mappings: arbitrary bytes through the
// buffer and string form of each mapping. Checks that each result is valid
// UTF-8, that a buffer form with room for everything gives the string form's
// result, that one with the input's length stops at a character boundary
// with the mapping of what it consumed, and that edit lists add up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/log.h"
#include "base/log_globals.h"
#include "unicode/edits.h"
#include "util/utf8/internal/case_width.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8statetable.h"

namespace torv_kestrane_packaging {
namespace {

// The buffer form of a mapping: text, output, consumed, written.
using BufferForm = std::function<void(absl::string_view, absl::Span<char>,
                                      int32_t*, int32_t*)>;
using StringForm = std::function<std::string(absl::string_view)>;

struct Mapping {
  BufferForm buffer;
  StringForm string;
};

template <typename Call>
BufferForm FromPointers(Call call) {
  return [call](absl::string_view text, absl::Span<char> output,
                int32_t* consumed, int32_t* written) {
    call(text.data(), static_cast<int32_t>(text.size()), output.data(),
         static_cast<int32_t>(output.size()), consumed, written);
  };
}

std::vector<Mapping> Mappings() {
  std::vector<Mapping> mappings = {
      {FromPointers([](const char* s, int32_t n, char* d, int32_t m, int32_t* c,
                       int32_t* w) { FoldCase(s, n, d, m, c, w); }),
       [](absl::string_view t) { return FoldCase(t); }},
      {FromPointers([](const char* s, int32_t n, char* d, int32_t m, int32_t* c,
                       int32_t* w) { ToLower(s, n, d, m, c, w); }),
       [](absl::string_view t) { return ToLower(t); }},
      {FromPointers([](const char* s, int32_t n, char* d, int32_t m, int32_t* c,
                       int32_t* w) { ToUpper(s, n, d, m, c, w); }),
       [](absl::string_view t) { return ToUpper(t); }},
      // Title case has only a string form.
      {nullptr, [](absl::string_view t) { return ToTitle(t); }},
      {[](absl::string_view t, absl::Span<char> o, int32_t* c, int32_t* w) {
         FullwidthAlnumToAscii(t, o, c, w);
       },
       [](absl::string_view t) { return FullwidthAlnumToAscii(t); }},
      {[](absl::string_view t, absl::Span<char> o, int32_t* c, int32_t* w) {
         KatakanaToHalfwidth(t, o, c, w);
       },
       [](absl::string_view t) { return KatakanaToHalfwidth(t); }},
  };
  for (bool flag : {false, true}) {
    mappings.push_back({FromPointers([flag](const char* s, int32_t n, char* d,
                                            int32_t m, int32_t* c, int32_t* w) {
                          ToLowerNarrow(s, n, flag, d, m, c, w);
                        }),
                        [flag](absl::string_view t) {
                          return ToLowerNarrow(
                              t.data(), static_cast<int32_t>(t.size()), flag);
                        }});
    mappings.push_back(
        {[flag](absl::string_view t, absl::Span<char> o, int32_t* c,
                int32_t* w) { FullwidthToNarrow(t, o, flag, c, w); },
         [flag](absl::string_view t) { return FullwidthToNarrow(t, flag); }});
  }
  return mappings;
}

void CheckMapping(const Mapping& mapping, absl::string_view text,
                  absl::string_view repaired) {
  const std::string mapped = mapping.string(text);
  CHECK(IsStructurallyValidUtf8(mapped));
  CHECK(mapping.string(repaired) == mapped);
  if (!mapping.buffer) return;
  int32_t consumed = -1;
  int32_t written = -1;
  // Room for everything: no character grows more than sixfold.
  std::string output(text.size() * 6 + 8, '\0');
  mapping.buffer(text, absl::MakeSpan(output), &consumed, &written);
  CHECK_EQ(static_cast<size_t>(consumed), text.size());
  CHECK(absl::string_view(output.data(), written) == mapped);
  // Room for the input's length only: a prefix of whole characters.
  output.assign(text.size(), '\0');
  mapping.buffer(text, absl::MakeSpan(output), &consumed, &written);
  CHECK_GE(consumed, 0);
  CHECK_LE(static_cast<size_t>(consumed), text.size());
  CHECK_LE(static_cast<size_t>(written), output.size());
  const absl::string_view prefix = repaired.substr(0, consumed);
  CHECK_EQ(CharBoundaryPrefixLength(prefix), consumed);
  CHECK(absl::string_view(output.data(), written) == mapping.string(prefix));
}

void CheckEdits(absl::string_view text) {
  for (bool widen : {false, true}) {
    Utf8Edits edits;
    const std::string mapped = ToLowerNarrow(
        text.data(), static_cast<int32_t>(text.size()), widen, &edits);
    CHECK_EQ(edits.edits.lengthDelta(), static_cast<int32_t>(mapped.size()) -
                                            static_cast<int32_t>(text.size()));
  }
  Utf8Edits edits;
  std::string output(text.size() * 6 + 8, '\0');
  int32_t consumed = -1;
  int32_t written = -1;
  ToLower(text.data(), static_cast<int32_t>(text.size()), output.data(),
          static_cast<int32_t>(output.size()), &consumed, &written, &edits);
  CHECK_EQ(edits.edits.lengthDelta(), written - consumed);
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torv_kestrane_packaging;
  // Invalid input is logged on every call: keep the console quiet.
  static const bool quiet = [] {
    SetMinLogLevel(static_cast<int>(absl::LogSeverity::kFatal));
    return true;
  }();
  (void)quiet;
  if (size > 4096) return 0;
  const absl::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = CoerceToStructurallyValidCopy(text, ' ');
  static const std::vector<Mapping> mappings = Mappings();
  for (const Mapping& mapping : mappings) {
    CheckMapping(mapping, text, repaired);
  }
  CheckEdits(repaired);
  return 0;
}
