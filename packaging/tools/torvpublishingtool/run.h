// The program's dispatcher: builds the command tree, lets the command-line
// parser pick and run one command, and prints the outcome of a failed run.
// `main` starts the process and calls it once:
//
//   return static_cast<int>(Run(Clock::RealClock(), &console, argc, argv));
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_RUN_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_RUN_H_

#include "packaging/tools/cli/output.h"
#include "time/clock_interface.h"

namespace torv_kestrane_packaging {

// The description of the root command and the usage text of start-up.
inline constexpr char kProgramDescription[] = "\nTorv publishing tool\n";

// How a run ended; the values are the process exit statuses.
enum class RunResult {
  // The command did its work, or help was asked for and shown.
  kSuccess = 0,
  // The command failed and its events were printed; also an empty command
  // line (not even a program name), for which nothing is printed.
  kFailure = 1,
  // The command line was not understood; the usage text was printed.
  kUsageError = 2,
  // SIGINT, SIGTERM or SIGHUP cancelled the command's write; nothing is
  // printed. The status is this value plus the signal's number, as for a
  // process that the signal ended.
  kCancelledBySignal = 128,
};

// Runs the command that argv[1..argc-1] select. argv[0] names the program:
// its base name is the root command's name in usage text. Usage errors and
// help go to `output` as WARNING text (standard error), the events of a
// failed command as INFO text (standard output). `clock` and `output` are not
// owned.
RunResult Run(Clock* clock, Output* output, int argc, char** argv);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_RUN_H_
