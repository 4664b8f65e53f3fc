// Checks that both bundle commands share.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_VALIDATION_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_VALIDATION_H_

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// Whether `path` names a Windows executable in the sense of this program: a
// program image that Windows can start (not a DLL) whose name ends in ".exe"
// exactly (case-sensitive). False for a path that does not exist, cannot be
// read or is no regular file; never blocks on a FIFO or device.
bool IsExecutableFile(absl::string_view path);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_VALIDATION_H_
