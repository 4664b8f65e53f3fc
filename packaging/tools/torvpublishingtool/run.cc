/*
 * Builds the command tree on the stack for one call, lets the command-line parser pick and run a
 * command from the arguments after the program name, and maps the resulting status to an exit
 * status, printing help or events on failure.
 */
#include "packaging/tools/torvpublishingtool/run.h"

#include <string>

#include "absl/status/status.h"
#include "packaging/tools/cli/command.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/events/event_publisher.h"
#include "packaging/tools/io/zip/write_cancellation.h"
#include "packaging/tools/torvpublishingtool/commands/build_bundle_command.h"
#include "packaging/tools/torvpublishingtool/commands/build_developer_installed_bundle_command.h"
#include "util/file/file_util.h"
#include "util/status/source_location.h"

namespace torv_kestrane_packaging {
namespace {

// Prints what a failed parse or command left in `status` and says how the
// run ended.
RunResult ReportFailure(Output* output, const absl::Status& status) {
  // A write cancelled by a signal maps to 128 plus its number, so SIGINT (2) gives 130.
  if (const absl::optional<int> signal = CancellingSignal(status)) {
    return static_cast<RunResult>(
        static_cast<int>(RunResult::kCancelledBySignal) + *signal);
  }
  const std::string help = GetHelpText(status);
  // No help text means the command itself failed, so its events are published instead.
  if (help.empty()) {
    PublishEvents(output, status);
    return RunResult::kFailure;
  }
  output->Warning(TORV_LOC) << help;
  // Help with a usage error means a wrong command line; help without one was asked for, so the run
  // succeeds.
  return IsUsageError(status) ? RunResult::kUsageError : RunResult::kSuccess;
}

}  // namespace

RunResult Run(Clock* clock, Output* output, int argc, char** argv) {
  // Without argv[0] there is no root name, so nothing is parsed or printed.
  if (argc <= 0) return RunResult::kFailure;
  const std::string root_name(file_util::Basename(argv[0]));
  ParentCommand root(root_name, kProgramDescription, clock, output);
  BuildDeveloperInstalledBundleCommand build_installer_bundle(clock, output);
  root.AddCommand(&build_installer_bundle);
  BuildBundleCommand build_bundle(clock, output);
  root.AddCommand(&build_bundle);
  const RcFileData no_rc_file;
  const absl::Status status =
      ParseCommandLine(root.parser(), argc - 1, argv + 1, no_rc_file);
  if (status.ok()) return RunResult::kSuccess;
  return ReportFailure(output, status);
}

}  // namespace torv_kestrane_packaging
