/*
 * Writes a managed-install bundle's archive: the two records first, then the game files under
 * their entry names, all gathered into ZipEntries before one Write produces the archive. Without
 * identities, the files go in together through AddFiles. With identities, each goes through
 * AddCheckedFile with its identity, the open game folder and any reads its checks recorded.
 * Compression started when the bundle was built is passed on by the first write.
 */
#include "packaging/tools/model/managed_install_bundle.h"

#include <utility>
#include <vector>

#include "packaging/tools/io/zip/zip_entries.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;

std::shared_ptr<const ReadDigests> CheckedReadsOf(const CheckedReads& reads,
                                                  size_t i) {
  const auto found = reads.find(i);
  // A position missing from the map yields null. For example, with only {1} present, position 0
  // gets no reads to match.
  return found == reads.end() ? nullptr : found->second;
}

ManagedInstallBundle::ManagedInstallBundle(
    BundleConfig bundle_config, ManagedInstallUploadConfig upload_config,
    GameFileList files, std::vector<FileIdentity> identities,
    CheckedReads checked_reads, std::shared_ptr<const ConfinedFolder> folder,
    std::shared_ptr<CompressedFiles> started)
    : BundleModel(std::move(bundle_config)),
      upload_config_(std::move(upload_config)),
      files_(std::move(files)),
      identities_(std::move(identities)),
      checked_reads_(std::move(checked_reads)),
      folder_(std::move(folder)),
      started_(std::move(started)) {}

ManagedInstallUploadConfig ManagedInstallBundle::upload_config() const {
  return upload_config_;
}

absl::Status ManagedInstallBundle::Write(absl::string_view output_path,
                                         const ZipProgressCallback& progress,
                                         ExistingOutput existing) const {
  ZipEntries entries;
  RETURN_IF_ERROR(entries.AddProto("BundleConfig.pb", bundle_config()));
  RETURN_IF_ERROR(
      entries.AddProto("ManagedInstallUploadConfig.pb", upload_config_));
  // The scan checked each file it identified; only others are checked now.
  if (identities_.empty()) {
    std::vector<FileEntry> unchecked;
    unchecked.reserve(files_.size());
    for (const auto& [source_path, entry_name] : files_) {
      // FileEntry takes the entry name first and the source path second, the reverse of a files_
      // pair. The nullopt leaves each file to be identified when it is added.
      unchecked.push_back({entry_name, source_path, absl::nullopt});
    }
    RETURN_IF_ERROR(entries.AddFiles(unchecked));
  } else {
    // identities_[i] is read for every i below files_.size(), so identities_ must run parallel to
    // files_ and be at least as long.
    for (size_t i = 0; i < files_.size(); ++i) {
      const auto& [source_path, entry_name] = files_[i];
      RETURN_IF_ERROR(entries.AddCheckedFile(
          entry_name, source_path, identities_[i], folder_.get(),
          CheckedReadsOf(checked_reads_, i)));
    }
  }
  // started_ is mutable so this const method can take it. The exchange leaves it empty, so only
  // the first Write passes it on and later ones pass null. The local copy keeps it alive until
  // Write returns.
  const std::shared_ptr<CompressedFiles> started = std::exchange(started_, {});
  return entries.Write(output_path, progress, existing, started.get());
}

}  // namespace torv_kestrane_packaging
