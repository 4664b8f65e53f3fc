// How the build-bundle command writes its bundle: with a one-line progress
// bar on standard output while the archive is written, when standard output
// is a terminal and the bundle has game files. Each update is drawn over the
// previous one:
//
//   \rBuilding bundle: [=======             ] 37%
//
// After a successful write the bar's line is left open, the cursor behind
// the "%": the caller's next line (its success line) starts with "\n"
// exactly when a bar was drawn, that is when standard output is a terminal
// and the bundle has game files. After a failed write the line is ended
// here, so that the report of the failure starts on a line of its own (and
// a cancelled write ends the process on a line of its own).
#ifndef PACKAGING_TOOLS_MODEL_WRITE_PROGRESS_H_
#define PACKAGING_TOOLS_MODEL_WRITE_PROGRESS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/model/managed_install_bundle.h"

namespace torv_kestrane_packaging {

// Writes `bundle` at `output_path`, drawing the progress bar through
// `output` as described above. Returns the write's status unchanged.
absl::Status WriteBundleToDiskWithProgress(
    const ManagedInstallBundle& bundle, absl::string_view output_path,
    Output& output, ExistingOutput existing = ExistingOutput::kReplace);

// The cells of a bar `width` wide at `percent`: the integer part of
// percent / 100 × width as "=", then spaces up to `width`. A percentage
// outside 0 to 100 counts as the nearer end.
std::string ProgressBar(int percent, int width);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_MODEL_WRITE_PROGRESS_H_
