// Everything that goes into the archive of an installer bundle, and its
// layout there:
//
//   BundleConfig.pb                      the BundleConfig record
//   installer/installer.exe              the developer's installer's bytes
//   installer/InstallerUploadConfig.pb   the InstallerUploadConfig record
#ifndef PACKAGING_TOOLS_MODEL_DEVELOPER_INSTALLED_BUNDLE_H_
#define PACKAGING_TOOLS_MODEL_DEVELOPER_INSTALLED_BUNDLE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/installer_upload_config.pb.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/model/bundle_model.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// A file whose signature was checked: the path it was read at (links
// resolved), what it was when it was opened for its checks, and what they
// read of it.
struct VerifiedFile {
  std::string path;
  FileIdentity identity;
  std::shared_ptr<const ReadDigests> reads;
};

// The installer and the record that tells how the installed game is found,
// launched and uninstalled.
struct InstallerConfig {
  torv::kestrane::packaging::format::proto::upload::InstallerUploadConfig
      installer_upload_config;
  // The installer executable on disk, as the installer config gave it.
  std::string installer_path;
  // The installer as its signature was checked: the file that must be
  // packed. Unset when it was not checked.
  absl::optional<VerifiedFile> verified_installer;
};

// Built once by the build-installer-bundle command and never changed
// afterwards.
class DeveloperInstalledBundle : public BundleModel {
 public:
  DeveloperInstalledBundle(
      torv::kestrane::packaging::format::proto::upload::BundleConfig
          bundle_config,
      InstallerConfig installer_config);

  InstallerConfig installer_config() const;

  // Writes the bundle's archive at `output_path`, without progress;
  // `existing` says what happens to a file that is at the output path when
  // the archive is complete. The installer is read now, whatever its own
  // file name; one that is no longer readable, no longer the file whose
  // signature was checked, or gives other bytes than its checks read, fails
  // the write.
  absl::Status Write(absl::string_view output_path,
                     ExistingOutput existing = ExistingOutput::kReplace) const;

 private:
  InstallerConfig installer_config_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_MODEL_DEVELOPER_INSTALLED_BUNDLE_H_
