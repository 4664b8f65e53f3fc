// The "build-bundle" command: turns a managed-install publishing config and
// the game folder it names into a managed-install ".wab" bundle.
//
// Its steps run in a fixed order (options, config path, reading the config,
// the root folder, path rewriting, file rules, validation, the game-folder
// scan, the output path, writing), and the first step that fails ends the
// command with that step's status, which holds all the events of the step.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUILD_BUNDLE_COMMAND_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUILD_BUNDLE_COMMAND_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/cli/command.h"
#include "packaging/tools/torvpublishingtool/commands/bundle_options.h"
#include "packaging/tools/cli/output.h"
#include "time/clock_interface.h"

namespace torv_kestrane_packaging {

class BuildBundleCommand : public Command {
 public:
  // `clock` and `output` are not owned and must outlive the command.
  BuildBundleCommand(Clock* clock, Output* output);
  ~BuildBundleCommand() override = default;

  // MISSING_COMMAND_ARGUMENT for each of --input and --output that was not
  // given, "input" first.
  absl::Status ValidateArguments();

  // Builds the bundle and prints "Successfully built the managed install
  // bundle at <--output>"; otherwise returns the first failing step's
  // status and prints nothing.
  absl::Status Run() override;

 private:
  BundleOptions options_;
};

// The root folder that every later step uses: `root` normalised, "\" taken
// as a separator; a relative root is taken relative to the folder of
// `config_path`, not to the working directory. Nothing is looked up.
std::string ResolveRootFolderPath(absl::string_view root,
                                  absl::string_view config_path);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUILD_BUNDLE_COMMAND_H_
