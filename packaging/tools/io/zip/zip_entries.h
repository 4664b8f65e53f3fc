// The entries of one archive to be written: records held in memory and files
// on disk, each under its name inside the archive.
//
//   ZipEntries entries;
//   RETURN_IF_ERROR(entries.AddProto("BundleConfig.pb", bundle_config));
//   RETURN_IF_ERROR(entries.AddFile("base/game.exe", "/games/x/game.exe"));
//   RETURN_IF_ERROR(entries.Write(output_path, /*progress=*/nullptr));
//
// Every failing operation returns an event status with exactly one event and
// leaves the list as it was.
#ifndef PACKAGING_TOOLS_IO_ZIP_ZIP_ENTRIES_H_
#define PACKAGING_TOOLS_IO_ZIP_ZIP_ENTRIES_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "google/protobuf/message.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/zip_writer.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// A file for ZipEntries::AddFiles.
struct FileEntry {
  std::string name;
  std::string path;
  // What the file must be when it is read; by default, the file at `path`
  // now.
  absl::optional<FileIdentity> identity;
};

class ZipEntries {
 public:
  ZipEntries() = default;
  // The list owns the bytes that libzip reads while writing; it is never
  // copied.
  ZipEntries(const ZipEntries&) = delete;
  ZipEntries& operator=(const ZipEntries&) = delete;

  // The file at `path`, read only when the archive is written. Fails when
  // `path` is not a readable regular file now, or when the process has run
  // out of descriptors or memory to find out (INTERNAL_UNEXPECTED_EVENT_CODES
  // naming the system's error). When it is read, it must still be the file
  // `identity` describes (by default, the file at `path` now), and give the
  // bytes that a check read of it where `reads`, when given, record them, or
  // the write fails.
  absl::Status AddFile(absl::string_view name, absl::string_view path);
  absl::Status AddFile(absl::string_view name, absl::string_view path,
                       const FileIdentity& identity,
                       std::shared_ptr<const ReadDigests> reads = nullptr);
  // Adds `files` as AddFile would, one after another, and stops at the
  // first that fails, keeping those before it. The files are checked on
  // all cores first: for many small files the checks cost more than
  // anything else done before the write.
  absl::Status AddFiles(absl::Span<const FileEntry> files);
  // A file that the caller found to be a readable regular file just now,
  // such as a game file of the folder scan, which has checked each: it is
  // not opened again until it is read, when it must still be `identity`.
  // With a folder, whose path `path` lies below, it is opened below that
  // folder held open (see confined_folder.h); the folder must outlive the
  // list. With `reads`, it must also give the bytes they record.
  absl::Status AddCheckedFile(
      absl::string_view name, absl::string_view path,
      const FileIdentity& identity, const ConfinedFolder* folder = nullptr,
      std::shared_ptr<const ReadDigests> reads = nullptr);
  // A copy of `content`.
  absl::Status AddContent(absl::string_view name, absl::string_view content);
  // `record` in the protobuf wire format. Fails when the record cannot be
  // serialised (a required field is unset, or it is too large).
  absl::Status AddProto(absl::string_view name,
                        const google::protobuf::Message& record);
  // Fails when `name` is no valid entry name (see ValidateZipEntryName) or
  // is already in the list.
  absl::Status AddEntry(absl::string_view name, ZipEntry entry);

  // Writes the list as a new archive at `output_path`; see WriteZip, which
  // `started` is for too.
  absl::Status Write(absl::string_view output_path,
                     const ZipProgressCallback& progress,
                     ExistingOutput existing = ExistingOutput::kReplace,
                     CompressedFiles* started = nullptr) const;

  const ZipEntryMap& entries() const { return entries_; }

 private:
  ZipEntryMap entries_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ZIP_ENTRIES_H_
