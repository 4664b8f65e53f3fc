/*
 * Writes an installer bundle's archive. It gathers the bundle record, the installer under a fixed
 * entry name and the upload record into ZipEntries, and then writes them in one step. When the
 * installer's signature was checked, the file that was checked is packed with its identity and
 * recorded reads, in place of the plain path.
 */
#include "packaging/tools/model/developer_installed_bundle.h"

#include <utility>

#include "packaging/tools/io/zip/zip_entries.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;

namespace {

// The entry name is fixed, so the archive layout stays the same whatever the installer's own file
// name is.
constexpr char kInstallerEntryName[] = "installer/installer.exe";

}  // namespace

DeveloperInstalledBundle::DeveloperInstalledBundle(
    BundleConfig bundle_config, InstallerConfig installer_config)
    : BundleModel(std::move(bundle_config)),
      installer_config_(std::move(installer_config)) {}

InstallerConfig DeveloperInstalledBundle::installer_config() const {
  return installer_config_;
}

absl::Status DeveloperInstalledBundle::Write(absl::string_view output_path,
                                             ExistingOutput existing) const {
  ZipEntries entries;
  RETURN_IF_ERROR(entries.AddProto("BundleConfig.pb", bundle_config()));
  const absl::optional<VerifiedFile>& verified =
      installer_config_.verified_installer;
  // A checked installer is read from the path its checks resolved and must still match their
  // identity and reads. An unchecked one is read from the path the config gave.
  RETURN_IF_ERROR(verified.has_value()
                      ? entries.AddFile(kInstallerEntryName, verified->path,
                                        verified->identity, verified->reads)
                      : entries.AddFile(kInstallerEntryName,
                                        installer_config_.installer_path));
  RETURN_IF_ERROR(
      entries.AddProto("installer/InstallerUploadConfig.pb",
                       installer_config_.installer_upload_config));
  // Any failure above returns before the archive is started.
  return entries.Write(output_path, /*progress=*/nullptr, existing);
}

}  // namespace torv_kestrane_packaging
