// How a file exclusion or file-attribute identifier of a managed-install
// config is read: as the path of an existing file or folder, else as a
// regular expression.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_PATH_PATTERN_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_PATH_PATTERN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "re2/re2.h"

namespace torv_kestrane_packaging {

enum class PathPatternKind : int32_t {
  kEmpty = 0,
  // An absolute path of an existing file (anything that is not a folder).
  kAbsoluteFile = 1,
  kAbsoluteDirectory = 2,
  // A path, relative to the root folder, of an existing file.
  kRelativeFile = 3,
  kRelativeDirectory = 4,
  // Names nothing that exists, but is a valid regular expression.
  kRegex = 5,
  // Neither.
  kInvalid = 6,
};

struct PathPattern {
  PathPatternKind kind = PathPatternKind::kEmpty;
  // For the four path kinds: the pattern with every "\" turned into "/",
  // neither joined to the root folder nor normalised. Empty otherwise.
  std::string path;
  // For kRegex only: the compiled pattern.
  std::unique_ptr<RE2> regex;
};

// Classifies `pattern`. A relative pattern is looked up below `root`. An
// existing file or folder always wins: a pattern is read as a regular
// expression (as written, "\" being an escape) only when nothing of that
// name exists.
PathPattern ClassifyPathPattern(absl::string_view pattern,
                                absl::string_view root);

// `pattern` compiled with re2's default syntax, or an event status with
// INTERNAL_INVALID_REGEX. re2 itself prints nothing about a bad pattern.
absl::StatusOr<std::unique_ptr<RE2>> CompileRegex(absl::string_view pattern);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_PATH_PATTERN_H_
