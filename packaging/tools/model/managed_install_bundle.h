// Everything that goes into the archive of a managed-install bundle, and its
// layout there:
//
//   BundleConfig.pb                 the BundleConfig record
//   ManagedInstallUploadConfig.pb   the ManagedInstallUploadConfig record
//   base/<relative path>            each game file's bytes
#ifndef PACKAGING_TOOLS_MODEL_MANAGED_INSTALL_BUNDLE_H_
#define PACKAGING_TOOLS_MODEL_MANAGED_INSTALL_BUNDLE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/zip_writer.h"
#include "packaging/tools/model/bundle_model.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// The game files in the order they were found: (source path on disk, entry
// name inside the archive), every entry name beginning with "base/".
using GameFileList = std::vector<std::pair<std::string, std::string>>;

// What checks read of some game files, by the files' positions in their
// list: each of these is packed only as the bytes its checks read. Few files
// have them: those that the config names.
using CheckedReads =
    absl::flat_hash_map<size_t, std::shared_ptr<const ReadDigests>>;

// What checks read of file `i` of the list, or null when none read it.
std::shared_ptr<const ReadDigests> CheckedReadsOf(const CheckedReads& reads,
                                                  size_t i);

// Built once by the build-bundle command and never changed afterwards.
class ManagedInstallBundle : public BundleModel {
 public:
  // `identities` holds what each of `files`, by its position, must be when
  // it is packed, or is empty when the files are to be identified then;
  // `checked_reads`, what checks read of some of them, whose bytes they must
  // still give then. `folder`, when given, is the game folder held open
  // since it was scanned, below which the files' paths lie and the files are
  // opened.
  ManagedInstallBundle(
      torv::kestrane::packaging::format::proto::upload::BundleConfig
          bundle_config,
      torv::kestrane::packaging::format::proto::upload::
          ManagedInstallUploadConfig upload_config,
      GameFileList files, std::vector<FileIdentity> identities = {},
      CheckedReads checked_reads = {},
      std::shared_ptr<const ConfinedFolder> folder = nullptr,
      std::shared_ptr<CompressedFiles> started = nullptr);
  // Moved, never copied: the files being compressed refer to its paths.
  ManagedInstallBundle(ManagedInstallBundle&&) = default;
  ManagedInstallBundle& operator=(ManagedInstallBundle&&) = default;

  torv::kestrane::packaging::format::proto::upload::ManagedInstallUploadConfig
  upload_config() const;
  const GameFileList& files() const { return files_; }

  // Writes the bundle's archive at `output_path`, telling `progress` (which
  // may be empty) how far the write has come; `existing` says what happens
  // to a file that is at the output path when the archive is complete. The
  // game files are read now; one that is no longer what its identity says
  // fails the write, and nothing is written before every entry has been laid
  // out. Files with identities were checked when they were identified;
  // others are checked now. A file with checked reads must give the bytes
  // they read, or fails the write. The files `started` when the bundle was
  // made, which refer to the paths of `files`, are packed as they were
  // compressed then, by the first write, if they are all of the bundle's
  // files.
  absl::Status Write(absl::string_view output_path,
                     const ZipProgressCallback& progress,
                     ExistingOutput existing = ExistingOutput::kReplace) const;

 private:
  torv::kestrane::packaging::format::proto::upload::ManagedInstallUploadConfig
      upload_config_;
  GameFileList files_;
  // What each file of files_, by its position there, must be when it is
  // packed; empty when they are to be identified and checked then. (Held by
  // position rather than by path: a game has many files.)
  std::vector<FileIdentity> identities_;
  // What checks read of some files of files_, by their positions there.
  CheckedReads checked_reads_;
  // Declared before the files being compressed, which open files below it:
  // they stop first.
  std::shared_ptr<const ConfinedFolder> folder_;
  // Being compressed since the files were identified, for one write.
  mutable std::shared_ptr<CompressedFiles> started_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_MODEL_MANAGED_INSTALL_BUNDLE_H_
