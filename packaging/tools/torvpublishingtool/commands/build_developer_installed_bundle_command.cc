/*
 * Builds a developer-installed installer bundle from a publishing config and writes it to an
 * output path. Run checks the options, reads the publishing script, then validates the script's
 * version, package name and installer, merging their events so they are reported together.
 * Installer validation runs in order: existence, opening, executable format, signature, then size.
 * When the signature passes, it keeps the opened file as a VerifiedFile, which is moved into the
 * bundle so the write packs that file rather than reopening the path.
 */
#include "packaging/tools/torvpublishingtool/commands/build_developer_installed_bundle_command.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/substitute.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/installer_upload_config.pb.h"
#include "packaging/format/proto/upload/tool_version.h"
#include "packaging/tools/events/event_publisher.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/commands/validation.h"
#include "packaging/tools/torvpublishingtool/validator/signature_validator.h"
#include "util/file/file_util.h"
#include "util/status/source_location.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::InstallerUploadConfig;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// Name passed to Command, which the usage examples in the description also use.
constexpr char kCommandName[] = "build-installer-bundle";

// Help text passed to Command together with the name.
constexpr char kCommandDescription[] =
    "Builds the installer bundle for publishing with Hollin Torv.\n"
    "\n"
    "When creating the installer bundle, --input and --output must be "
    "specified.\n"
    "For example,\n"
    "torvpublishingtool build-installer-bundle "
    "--input=<path\\to\\torv\\publishing\\config\\file> "
    "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab\n"
    "\n"
    "To overwrite an already existing WAB file, use --force.\n"
    "For example,\n"
    "torvpublishingtool build-installer-bundle "
    "--input=<path\\to\\torv\\publishing\\config\\file> "
    "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab "
    "--force\n";

// The limit as the size event shows it, in GiB.
constexpr char kMaxInstallerSizeGiB[] = "10";

// Error message used when the signature check yields anything other than exactly one event.
constexpr char kUnexpectedSignatureEvents[] =
    "Unexpected number of events found when validating installer signature.";

// The installer's own event for an event of the signature check.
EventCode InstallerSignatureCode(EventCode code) {
  // Only the three INTERNAL_EXECUTABLE_* codes are renamed. Any other code, such as an internal
  // error, is returned unchanged.
  switch (code) {
    case EventCode::INTERNAL_EXECUTABLE_UNSIGNED:
      return EventCode::INSTALLER_UNSIGNED;
    case EventCode::INTERNAL_EXECUTABLE_INVALID_SIGNATURE:
      return EventCode::INSTALLER_INVALID_SIGNATURE;
    case EventCode::INTERNAL_EXECUTABLE_UNTRUSTED_SIGNATURE:
      return EventCode::INSTALLER_UNTRUSTED_SIGNATURE;
    default:
      return code;
  }
}

// The opened `installer` as the bundle must carry it: at its path with links
// resolved, which the write opens through none, and as it was opened. Should
// the path no longer resolve, the write finds no installer there.
VerifiedFile VerifiedFileOf(const ImageFile& installer) {
  // With a null buffer, realpath allocates the result, which the unique_ptr frees with free. When
  // resolution fails it returns null, and the path as opened is used instead.
  std::unique_ptr<char, decltype(&free)> resolved(
      realpath(installer.path().c_str(), nullptr), &free);
  return {resolved != nullptr ? std::string(resolved.get()) : installer.path(),
          installer.identity(), installer.reads()};
}

// Records `code` with the path as its FILE_PATH argument and returns the status RecordEvent
// builds.
absl::Status InstallerEvent(EventCode code, absl::string_view path) {
  return RecordEvent(code, {{"FILE_PATH", std::string(path)}});
}

// INSTALLER_SIZE_EXCEEDS_LIMIT when `size` is over the limit;
// INSTALLER_FILE_NOT_READABLE when it could not be told.
absl::Status InstallerSizeStatus(absl::string_view path,
                                 absl::optional<uint64_t> size) {
  // A size that could not be read is reported as an unreadable file, not as a size problem.
  if (!size.has_value()) {
    return InstallerEvent(EventCode::INSTALLER_FILE_NOT_READABLE, path);
  }
  // A size exactly equal to kMaxInstallerSizeBytes passes.
  if (*size <= kMaxInstallerSizeBytes) return absl::OkStatus();
  return RecordEvent(EventCode::INSTALLER_SIZE_EXCEEDS_LIMIT,
                     {{"FILE_PATH", std::string(path)},
                      {"MAX_SIZE_GiB", kMaxInstallerSizeGiB}});
}

}  // namespace

// Binds the bundle options to options_, so parsing fills options_ before Run reads it.
BuildDeveloperInstalledBundleCommand::BuildDeveloperInstalledBundleCommand(
    Clock* clock, Output* output)
    : Command(kCommandName, kCommandDescription, clock, output) {
  AddBundleOptions(*parser(), options_);
}

absl::Status BuildDeveloperInstalledBundleCommand::ValidateArguments() {
  return ValidateRequiredBundleOptions(*parser());
}

// The script is validated and the bundle built before the output path is checked. A bad config
// therefore fails before anything about the output is looked at.
absl::Status BuildDeveloperInstalledBundleCommand::Run() {
  RETURN_IF_ERROR(ValidateArguments());
  const absl::string_view input = options_.input;
  const absl::string_view output = options_.output;
  RETURN_IF_ERROR(ValidateConfigFilePath(input));
  ASSIGN_OR_RETURN(PublishingScript script, ReadPublishingScript(input));
  // Filled only if the installer's signature passes, then moved into the bundle.
  absl::optional<VerifiedFile> verified_installer;
  RETURN_IF_ERROR(ValidatePublishingScript(script, &verified_installer));
  ASSIGN_OR_RETURN(
      DeveloperInstalledBundle bundle,
      CreateDeveloperInstalledBundle(script, std::move(verified_installer)));
  RETURN_IF_ERROR(ValidateOutputPath(output, options_.force));
  // Without --force, a bundle that appears at the output path while this one
  // is written is kept, and this write fails.
  RETURN_IF_ERROR(bundle.Write(output, options_.force
                                           ? ExistingOutput::kReplace
                                           : ExistingOutput::kKeep));
  // Escaped as reports escape names: the path cannot forge a line or reach
  // the terminal.
  this->output()->Info(TORV_LOC) << absl::Substitute(
      "Successfully built the installer bundle at $0",
      EscapeControlCharacters(output));
  return absl::OkStatus();
}

// Each check's status is merged instead of returned early, so version, name and installer problems
// all appear in one report. The merged status is returned only when it carries a CollectedEvents
// payload; otherwise the result is OK.
absl::Status ValidatePublishingScript(
    const PublishingScript& script, absl::optional<VerifiedFile>* verified) {
  absl::Status events = MakeEventStatus();
  events = MergeEvents(
      std::move(events),
      ValidateConfigVersion(script.version, kSupportedConfigVersion));
  events =
      MergeEvents(std::move(events), ValidatePackageName(script.package_name));
  events =
      MergeEvents(std::move(events),
                  ValidateInstaller(script.installer_path, verified));
  if (HasPayloadWithType<CollectedEvents>(events)) return events;
  return absl::OkStatus();
}

absl::Status ValidateInstaller(absl::string_view path,
                               absl::optional<VerifiedFile>* verified) {
  // A missing file is reported by path before any attempt to open it.
  if (!file_util::Exists(path)) {
    return InstallerEvent(EventCode::INSTALLER_FILE_NOT_FOUND, path);
  }
  // Its reads are recorded when it is to be packed: the bundle must carry
  // the bytes that they found.
  const absl::StatusOr<ImageFile> installer = ImageFile::Open(
      path, verified != nullptr ? ImageFile::Reads::kRecorded
                                : ImageFile::Reads::kNotRecorded);
  if (!installer.ok()) {
    return InstallerEvent(EventCode::INSTALLER_FILE_NOT_READABLE, path);
  }
  // The format is checked before the signature, so a non-executable file never reaches
  // ValidateSignature.
  if (!IsExecutableFile(*installer)) {
    return InstallerEvent(EventCode::INSTALLER_INVALID_FILE_FORMAT, path);
  }
  // A signature failure returns before the size check, so an unsigned, oversized installer reports
  // only the signature event. The size comes from the opened file, not from a second look at the
  // path.
  RETURN_IF_ERROR(ValidateInstallerSignature(*installer, verified));
  return InstallerSizeStatus(path, installer->size());
}

absl::Status ValidateInstallerSignature(
    const ImageFile& installer, absl::optional<VerifiedFile>* verified) {
  RETURN_IF_ERROR(InstallerSignatureStatus(ValidateSignature(installer)));
  // Callers passing null only validate; nothing is kept.
  if (verified != nullptr) *verified = VerifiedFileOf(installer);
  return absl::OkStatus();
}

// An OK status, or an error without collected events, passes through unchanged. Exactly one event
// is re-recorded under the installer's code with its arguments. For example,
// INTERNAL_EXECUTABLE_UNSIGNED becomes INSTALLER_UNSIGNED with the same FILE_PATH.
absl::Status InstallerSignatureStatus(const absl::Status& signature) {
  if (signature.ok() || !HasPayloadWithType<CollectedEvents>(signature)) {
    return signature;
  }
  const CollectedEvents collected = GetCollectedEventsOrEmpty(signature);
  // Zero events, or two or more, cannot be mapped to a single installer event and become an
  // internal error.
  if (collected.events_size() != 1) {
    return RecordEvent(EventCode::INTERNAL_UNEXPECTED_EVENT_CODES,
                       {{"ERROR_MESSAGE", kUnexpectedSignatureEvents}});
  }
  const auto& event = collected.events(0);
  return RecordEvent(
      InstallerSignatureCode(event.event_code()),
      EventArguments(event.arguments().begin(), event.arguments().end()));
}

// Reads the size through the file system by path, with no opened ImageFile.
absl::Status ValidateInstallerSize(absl::string_view path) {
  return InstallerSizeStatus(path, file_util::FileSize(path));
}

// The script is taken by value so its installer path can be moved into the bundle.
// `verified_installer` may be empty when validation did not produce one.
absl::StatusOr<DeveloperInstalledBundle> CreateDeveloperInstalledBundle(
    PublishingScript script, absl::optional<VerifiedFile> verified_installer) {
  InstallerUploadConfig upload_config =
      InstallerUploadConfig()
          .WithPackageName(script.package_name)
          .WithVersionName(script.version_name)
          .WithInstallationDetails(script.installation_details)
          .WithLaunchDetails(script.launch_details)
          .WithUninstallationDetails(script.uninstallation_details);
  // Marks the bundle as DEVELOPER_INSTALLED and stamps it with this tool's version.
  BundleConfig bundle_config = BundleConfig()
                                   .WithType(BundleConfig::DEVELOPER_INSTALLED)
                                   .WithTorvPublishingToolVersion(kToolVersion);
  return DeveloperInstalledBundle(
      std::move(bundle_config),
      {std::move(upload_config), std::move(script.installer_path),
       std::move(verified_installer)});
}

}  // namespace torv_kestrane_packaging
