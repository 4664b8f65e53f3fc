// Checks that both bundle commands share. Each check but IsExecutableFile
// answers OK or an event status holding exactly one event; none prints.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_VALIDATION_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_VALIDATION_H_

#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"

namespace torv_kestrane_packaging {

// The config version that both config formats support.
inline constexpr absl::string_view kSupportedConfigVersion = "1.0";

// MISSING_COMMAND_ARGUMENT for `name` unless it is among the options given
// on the command line (`given`, names without dashes). Presence is what
// counts: an option given with an empty value passes.
absl::Status ValidateRequiredArgument(
    const absl::flat_hash_set<std::string>& given, absl::string_view name);

// PUBLISHING_CONFIG_INVALID_FILE_TYPE unless `path` ends in ".xml" exactly.
// Nothing is opened.
absl::Status ValidateConfigFilePath(absl::string_view path);

// Whether a bundle can be written at `path`, tested in this order, the first
// failure giving the one event:
// - without `force`, nothing may exist there (OUTPUT_WAB_FILE_ALREADY_EXISTS);
// - its directory part, if any, must exist (OUTPUT_DIR_DOES_NOT_EXIST);
// - a file must be writable there: the name fits the file system, a file
//   already there may be written, and the folder takes the new bundle's
//   file (OUTPUT_FILE_NOT_WRITABLE);
// - the name must end in ".wab" (INCORRECT_OUTPUT_WAB_FILE_EXTENSION);
// - without `force`, the folder's file system must be able to put the bundle
//   in place without replacing a file (INTERNAL_ZIP_FILE_CREATION_ERROR,
//   saying so).
// Nothing is created, changed or removed at `path`; a file there is replaced
// only when a complete bundle is written.
absl::Status ValidateOutputPath(absl::string_view path, bool force);

// PUBLISHING_CONFIG_VERSION_NOT_SUPPORTED unless the two texts are equal
// byte for byte.
absl::Status ValidateConfigVersion(absl::string_view specified,
                                   absl::string_view supported);

// INVALID_PACKAGE_NAME unless `name` is two or more "."-separated segments,
// each an ASCII letter followed by ASCII letters, digits and "_".
absl::Status ValidatePackageName(absl::string_view name);

// Whether `file` is a Windows executable in the sense of this program: a
// program image that Windows can start (not a DLL) whose name, as it was
// opened, ends in ".exe" exactly (case-sensitive). False when it cannot be
// read.
bool IsExecutableFile(const ImageFile& file);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_VALIDATION_H_
