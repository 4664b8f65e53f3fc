// The options that both bundle commands take, and the check that the
// required ones were given: --input (the config), --output (the bundle to
// write) and --force (replace an existing bundle).
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUNDLE_OPTIONS_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUNDLE_OPTIONS_H_

#include <string>

#include "absl/status/status.h"
#include "packaging/tools/cli/command_parser.h"

namespace torv_kestrane_packaging {

// The option values, as the parser sets them.
struct BundleOptions {
  std::string output;
  std::string input;
  bool force = false;
};

// Registers --input, --output and --force (with its negated twin) on
// `parser`, bound to `options`, which must outlive the parse.
void AddBundleOptions(CommandParser& parser, BundleOptions& options);

// MISSING_COMMAND_ARGUMENT for each of --input and --output that the command
// line of `parser` did not give, "input" first; OK when both were given. The
// parser does not enforce required options itself.
absl::Status ValidateRequiredBundleOptions(const CommandParser& parser);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUNDLE_OPTIONS_H_
