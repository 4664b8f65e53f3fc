#include "packaging/tools/torvpublishingtool/commands/build_bundle_command.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/substitute.h"
#include "packaging/tools/events/event_publisher.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/model/managed_install_bundle.h"
#include "packaging/tools/model/write_progress.h"
#include "packaging/tools/torvpublishingtool/commands/config_paths.h"
#include "packaging/tools/torvpublishingtool/commands/config_validation.h"
#include "packaging/tools/torvpublishingtool/commands/file_rules.h"
#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"
#include "packaging/tools/torvpublishingtool/commands/validation.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"
#include "util/file/file_util.h"
#include "util/status/source_location.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;

constexpr absl::string_view kName = "build-bundle";
constexpr absl::string_view kDescription =
    "Builds the Torv Managed Installation bundle for publishing with Hollin "
    "Torv.\n"
    "\n"
    "When creating the bundle, --input and --output must be specified.\n"
    "For example,\n"
    "torvpublishingtool build-bundle "
    "--input=<path\\to\\torv\\publishing\\config\\file> "
    "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab\n"
    "\n"
    "To overwrite an already existing WAB file, use --force.\n"
    "For example,\n"
    "torvpublishingtool build-bundle "
    "--input=<path\\to\\torv\\publishing\\config\\file> "
    "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab "
    "--force\n";

}  // namespace

BuildBundleCommand::BuildBundleCommand(Clock* clock, Output* output)
    : Command(kName, kDescription, clock, output) {
  AddBundleOptions(*parser(), options_);
  // Only this command shows what its two paths look like in its usage line.
  parser()->SetOptionPlaceholder("input", "path/to/config.xml");
  parser()->SetOptionPlaceholder("output", "path/to/file.wab");
}

absl::Status BuildBundleCommand::ValidateArguments() {
  return ValidateRequiredBundleOptions(*parser());
}

absl::Status BuildBundleCommand::Run() {
  RETURN_IF_ERROR(ValidateArguments());
  const absl::string_view input = options_.input;
  const absl::string_view output_path = options_.output;
  RETURN_IF_ERROR(ValidateConfigFilePath(input));
  ASSIGN_OR_RETURN(ZebTorvPublishingConfig config,
                   ReadZebTorvPublishingConfig(input));
  config.root_folder_path =
      ResolveRootFolderPath(config.root_folder_path, input);
  RETURN_IF_ERROR(ProcessZebConfigFilePaths(config));
  ASSIGN_OR_RETURN(FileRules rules, BuildFileRules(config));
  GameFileScanOptions scan;
  scan.output_path = std::string(output_path);
  // A run that its output path's check will stop compresses nothing.
  scan.may_compress_early = [this, output_path] {
    return ValidateOutputPath(output_path, options_.force).ok();
  };
  RETURN_IF_ERROR(ValidateConfig(config, rules, &scan.named));
  ASSIGN_OR_RETURN(ManagedInstallBundle bundle,
                   CreateManagedInstallBundle(config, rules, scan));
  // Only now, with everything else found sound, does the output path count.
  RETURN_IF_ERROR(ValidateOutputPath(output_path, options_.force));
  // Without --force, a bundle that appears at the output path while this one
  // is written is kept, and this write fails.
  RETURN_IF_ERROR(WriteBundleToDiskWithProgress(
      bundle, output_path, *output(),
      options_.force ? ExistingOutput::kReplace : ExistingOutput::kKeep));

  Output::Message message = output()->Info(TORV_LOC);
  // Ends the progress bar's line, which is drawn only in this case.
  if (output()->IsTerminal() && !bundle.files().empty()) message << "\n";
  // Escaped as reports escape names: the path cannot forge a line or reach
  // the terminal.
  message << absl::Substitute(
      "Successfully built the managed install bundle at $0",
      EscapeControlCharacters(output_path));
  return absl::OkStatus();
}

std::string ResolveRootFolderPath(absl::string_view root,
                                  absl::string_view config_path) {
  // A config written on Windows separates with "\".
  const std::string text = file_util::ToForwardSlashes(root);
  if (file_util::IsAbsolutePath(text)) return file_util::NormalizePath(text);
  return file_util::NormalizePath(
      file_util::JoinPath(file_util::Dirname(config_path), text));
}

}  // namespace torv_kestrane_packaging
