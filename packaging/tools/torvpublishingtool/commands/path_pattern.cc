/*
 * Sorts a config pattern into empty, an existing file or folder (absolute, or relative to a root),
 * a regular expression, or invalid. ClassifyPathPattern looks for an existing path first and calls
 * CompileRegex only when nothing of that name exists, so a name that exists is never read as an
 * expression.
 */
#include "packaging/tools/torvpublishingtool/commands/path_pattern.h"

#include <memory>
#include <string>
#include <utility>

#include "packaging/tools/events/event_recorder.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

PathPattern ClassifyPathPattern(absl::string_view pattern,
                                absl::string_view root) {
  PathPattern result;
  // Empty input keeps kind kEmpty, with no path and no regex.
  if (pattern.empty()) return result;

  // A config written on Windows separates with "\".
  std::string text = file_util::ToForwardSlashes(pattern);
  const bool absolute = file_util::IsAbsolutePath(text);
  const std::string candidate =
      absolute ? text : file_util::JoinPath(root, text);
  // Existence is tested on the joined candidate, but the stored path stays the unjoined
  // forward-slash text: `data\x.bin` is looked up below the root and stored as `data/x.bin`.
  if (file_util::Exists(candidate)) {
    const bool directory = file_util::IsDirectory(candidate);
    if (absolute) {
      result.kind = directory ? PathPatternKind::kAbsoluteDirectory
                              : PathPatternKind::kAbsoluteFile;
    } else {
      result.kind = directory ? PathPatternKind::kRelativeDirectory
                              : PathPatternKind::kRelativeFile;
    }
    result.path = std::move(text);
    return result;
  }

  // The original pattern is compiled, not the slash-converted text, so "\" stays an escape here.
  absl::StatusOr<std::unique_ptr<RE2>> regex = CompileRegex(pattern);
  if (!regex.ok()) {
    // The caller reports the pattern itself as invalid, without the
    // compiler's complaint.
    result.kind = PathPatternKind::kInvalid;
    return result;
  }
  result.kind = PathPatternKind::kRegex;
  result.regex = *std::move(regex);
  return result;
}

absl::StatusOr<std::unique_ptr<RE2>> CompileRegex(absl::string_view pattern) {
  auto regex = std::make_unique<RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!regex->ok()) {
    return RecordEvent(EventCode::INTERNAL_INVALID_REGEX,
                       {{"REGEX", std::string(pattern)}});
  }
  return regex;
}

}  // namespace torv_kestrane_packaging
