// The "build-installer-bundle" command: turns an installer publishing config
// and the developer's signed installer that it names into an installer
// bundle (".wab"). It stops at the first step that fails and returns that
// step's status, whose events the caller prints; on success it prints one
// line and nothing else.
//
// The checks it runs are functions of their own, so that each can be tested
// without a command line.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUILD_DEVELOPER_INSTALLED_BUNDLE_COMMAND_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUILD_DEVELOPER_INSTALLED_BUNDLE_COMMAND_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/tools/cli/command.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/model/developer_installed_bundle.h"
#include "packaging/tools/torvpublishingtool/commands/bundle_options.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/torv_publishing_script_reader.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "time/clock_interface.h"

namespace torv_kestrane_packaging {

// The largest installer accepted: 10 GiB. An installer of exactly this size
// passes.
inline constexpr uint64_t kMaxInstallerSizeBytes = uint64_t{10} << 30;

class BuildDeveloperInstalledBundleCommand : public Command {
 public:
  // `clock` and `output` are not owned and must outlive the command.
  BuildDeveloperInstalledBundleCommand(Clock* clock, Output* output);

  // MISSING_COMMAND_ARGUMENT for each of --input and --output that was not
  // given, "input" first; OK when both were.
  absl::Status ValidateArguments();

  // Checks the options, reads and checks the config and its installer,
  // checks the output path and writes the bundle there; then prints
  // "Successfully built the installer bundle at <--output as typed>".
  absl::Status Run() override;

 private:
  BundleOptions options_;
};

// The config's version, its package name and its installer, all three
// checked and their events returned together, in that order. `verified`,
// when given, receives the installer whose signature verified.
absl::Status ValidatePublishingScript(
    const PublishingScript& script,
    absl::optional<VerifiedFile>* verified = nullptr);

// The installer at `path`: it exists (INSTALLER_FILE_NOT_FOUND), is a
// readable regular file (INSTALLER_FILE_NOT_READABLE), is a Windows program
// named ".exe" (INSTALLER_INVALID_FILE_FORMAT), carries a valid and trusted
// signature (ValidateInstallerSignature) and was not too large when it was
// opened (as ValidateInstallerSize tells). Only the first problem is
// reported. The file is opened once for all of these checks, which read it
// through that one descriptor; `verified`, when given, receives it when its
// signature verified, with what the checks read of it.
absl::Status ValidateInstaller(
    absl::string_view path, absl::optional<VerifiedFile>* verified = nullptr);

// The signature check of the opened `installer`, with its outcome reported
// under the installer's own events (see InstallerSignatureStatus). When it
// verified, `verified` (when given) receives the file that was checked: its
// path with links resolved, what it was when it was opened and what the
// checks read of it so far, which is the file, and the bytes, that the
// bundle must carry.
absl::Status ValidateInstallerSignature(
    const ImageFile& installer,
    absl::optional<VerifiedFile>* verified = nullptr);

// Translates the status of the signature check of an installer: OK and a
// status without events stay as they are; one event of an unsigned, invalid
// or untrusted executable becomes INSTALLER_UNSIGNED,
// INSTALLER_INVALID_SIGNATURE or INSTALLER_UNTRUSTED_SIGNATURE with the same
// arguments (another code keeps its number); any other number of events is
// INTERNAL_UNEXPECTED_EVENT_CODES.
absl::Status InstallerSignatureStatus(const absl::Status& signature);

// INSTALLER_SIZE_EXCEEDS_LIMIT when the file at `path` is larger than
// kMaxInstallerSizeBytes. A file whose size cannot be read (it vanished, or
// is no longer a regular file) is INSTALLER_FILE_NOT_READABLE.
absl::Status ValidateInstallerSize(absl::string_view path);

// The bundle of a validated `script`: its upload record (package and version
// names and the three detail records), a BundleConfig of an installer bundle
// with this tool's version, and the installer's path, with the installer as
// it was verified when that is given. Does not fail.
absl::StatusOr<DeveloperInstalledBundle> CreateDeveloperInstalledBundle(
    PublishingScript script,
    absl::optional<VerifiedFile> verified_installer = absl::nullopt);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_BUILD_DEVELOPER_INSTALLED_BUNDLE_COMMAND_H_
