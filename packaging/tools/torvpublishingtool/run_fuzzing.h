// What the fuzz targets of the whole program share: a scratch copy of the
// example game to run in, and one run of a command line whose outcome is
// checked against what the user sees and what happened on disk.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_RUN_FUZZING_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_RUN_FUZZING_H_

#include <string>
#include <vector>

#include "packaging/tools/torvpublishingtool/run.h"

namespace torv_kestrane_packaging {
namespace run_fuzzing {

// Sets the process up as the program's main does (no log output), copies
// example/ (its configs, game, installer and test root) into the scratch
// folder, makes the copy the working folder and the test root the only
// trusted root. Returns the copy's absolute path. Call once.
std::string SetUpExampleCopy();

// Runs the program with `words` after its name, its output captured, in the
// working folder, and checks the outcome:
// - a usage error prints "ERROR: ..." to standard error only;
// - help prints to standard error only;
// - a failure prints its report (never an internal error) to standard
//   output only;
// - a build prints its success line to standard output only, naming the
//   bundle, a new zip archive that is the only new entry on disk;
// - nothing but a successful build adds, changes or removes anything under
//   the working folder.
// Then removes what the run added, so each run starts from the same state.
RunResult RunAndCheck(const std::vector<std::string>& words);

}  // namespace run_fuzzing
}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_RUN_FUZZING_H_
