// A command of the program: an object that embeds its node of the command
// tree and does its work in Run. A command's constructor registers its
// options on its own parser; a `ParentCommand` only groups sub-commands:
//
//   ParentCommand root("tool", "\nDoes things.\n", clock, output);
//   BuildCommand build(clock, output);  // derived from Command
//   root.AddCommand(&build);
//   absl::Status status =
//       ParseCommandLine(root.parser(), argc - 1, argv + 1, {});
#ifndef PACKAGING_TOOLS_CLI_COMMAND_H_
#define PACKAGING_TOOLS_CLI_COMMAND_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/output.h"
#include "time/clock_interface.h"

namespace torv_kestrane_packaging {

class Command {
 public:
  // `clock` and `output` are not owned and must outlive the command.
  Command(absl::string_view name, absl::string_view description, Clock* clock,
          Output* output);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  virtual ~Command() = default;

  CommandParser* parser() { return &parser_; }
  Output* output() { return output_; }
  Clock* clock() { return clock_; }

  // The command's work, run once the whole command line parsed cleanly.
  virtual absl::Status Run() = 0;

 private:
  Clock* clock_;
  Output* output_;
  CommandParser parser_;
};

// A command that only groups sub-commands; running it is an error.
class ParentCommand : public Command {
 public:
  using Command::Command;

  // Adds `child` (not owned), which must outlive this command, as a
  // sub-command whose selection runs `child->Run()`.
  void AddCommand(Command* child);

  // Fails with INTERNAL "parent commands cannot be run".
  absl::Status Run() override;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_CLI_COMMAND_H_
