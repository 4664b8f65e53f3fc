/*
 * Registers the three options shared by both bundle commands on a parser, and afterwards checks
 * that the two required ones appeared on the command line. All missing options are gathered into
 * one status, with one event for each.
 */
#include "packaging/tools/torvpublishingtool/commands/bundle_options.h"

#include <utility>

#include "absl/container/flat_hash_set.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/commands/validation.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;

void AddBundleOptions(CommandParser& parser, BundleOptions& options) {
  parser.AddOption("input", &options.input, "Torv publishing config path",
                   /*required=*/true);
  parser.AddOption("output", &options.output,
                   "Output WAB file path. WAB file name must end with .wab",
                   /*required=*/true);
  parser.AddOption("force", &options.force,
                   "Overwrite the output WAB file if it already exists",
                   /*required=*/false);
}

absl::Status ValidateRequiredBundleOptions(const CommandParser& parser) {
  const absl::flat_hash_set<std::string> given = parser.SpecifiedOptions();
  absl::Status events = MakeEventStatus();
  // Both names are checked even when the first is missing, so a command line that lacks both
  // reports two events, "input" before "output".
  for (const char* name : {"input", "output"}) {
    events = MergeEvents(std::move(events), ValidateRequiredArgument(given, name));
  }
  // A CollectedEvents payload is present only when some check recorded an event, so without one
  // the status built up from MakeEventStatus is replaced by plain OK.
  if (HasPayloadWithType<CollectedEvents>(events)) return events;
  return absl::OkStatus();
}

}  // namespace torv_kestrane_packaging
