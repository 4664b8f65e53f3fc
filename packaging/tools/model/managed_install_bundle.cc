#include "packaging/tools/model/managed_install_bundle.h"

#include <utility>
#include <vector>

#include "packaging/tools/io/zip/zip_entries.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;

ManagedInstallBundle::ManagedInstallBundle(
    BundleConfig bundle_config, ManagedInstallUploadConfig upload_config,
    GameFileList files, GameFileIdentities identities)
    : BundleModel(std::move(bundle_config)),
      upload_config_(std::move(upload_config)),
      files_(std::move(files)),
      identities_(std::move(identities)) {}

ManagedInstallUploadConfig ManagedInstallBundle::upload_config() const {
  return upload_config_;
}

GameFileList ManagedInstallBundle::files() const { return files_; }

absl::Status ManagedInstallBundle::Write(absl::string_view output_path,
                                         const ZipProgressCallback& progress,
                                         ExistingOutput existing) const {
  ZipEntries entries;
  RETURN_IF_ERROR(entries.AddProto("BundleConfig.pb", bundle_config()));
  RETURN_IF_ERROR(
      entries.AddProto("ManagedInstallUploadConfig.pb", upload_config_));
  std::vector<FileEntry> files;
  files.reserve(files_.size());
  for (const auto& [source_path, entry_name] : files_) {
    const auto identity = identities_.find(source_path);
    files.push_back({entry_name, source_path,
                     identity == identities_.end()
                         ? absl::nullopt
                         : absl::make_optional(identity->second)});
  }
  RETURN_IF_ERROR(entries.AddFiles(files));
  return entries.Write(output_path, progress, existing);
}

}  // namespace torv_kestrane_packaging
