#include "packaging/tools/model/developer_installed_bundle.h"

#include <utility>

#include "packaging/tools/io/zip/zip_entries.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;

DeveloperInstalledBundle::DeveloperInstalledBundle(
    BundleConfig bundle_config, InstallerConfig installer_config)
    : BundleModel(std::move(bundle_config)),
      installer_config_(std::move(installer_config)) {}

InstallerConfig DeveloperInstalledBundle::installer_config() const {
  return installer_config_;
}

absl::Status DeveloperInstalledBundle::Write(
    absl::string_view output_path) const {
  ZipEntries entries;
  RETURN_IF_ERROR(entries.AddProto("BundleConfig.pb", bundle_config()));
  RETURN_IF_ERROR(entries.AddFile("installer/installer.exe",
                                  installer_config_.installer_path));
  RETURN_IF_ERROR(
      entries.AddProto("installer/InstallerUploadConfig.pb",
                       installer_config_.installer_upload_config));
  return entries.Write(output_path, /*progress=*/nullptr);
}

}  // namespace torv_kestrane_packaging
