/*
 * Builds commands over their own parser and links a ParentCommand's children into its parser, so
 * that selecting a child on the command line runs that child's Run.
 */
#include "packaging/tools/cli/command.h"

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "util/status/status_builder.h"

namespace torv_kestrane_packaging {

Command::Command(absl::string_view name, absl::string_view description,
                 Clock* clock, Output* output)
    : clock_(clock), output_(output), parser_(name, description) {}

void ParentCommand::AddCommand(Command* child) {
  parser()->AddCommand(child->parser(), [child] { return child->Run(); });
}

absl::Status ParentCommand::Run() {
  return InternalErrorBuilder() << "parent commands cannot be run";
}

}  // namespace torv_kestrane_packaging
