#include "packaging/tools/io/zip/zip_entries.h"

#include <string>
#include <utility>
#include <vector>

#include "packaging/tools/events/event_recorder.h"
#include "portable/core/file.h"
#include "portable/core/parallel_for.h"
#include "util/file/file_util.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

absl::Status NotReadable(absl::string_view path) {
  return RecordEvent(EventCode::INTERNAL_ZIP_INPUT_FILE_NOT_READABLE,
                     {{"FILE_PATH", std::string(path)}});
}

// The check of a file that failed because the process ran out of
// descriptors or memory: that says nothing about the file, so the event
// names the system's error instead.
absl::Status ResourceFailure(const absl::Status& status) {
  return RecordEvent(EventCode::INTERNAL_UNEXPECTED_EVENT_CODES,
                     {{"ERROR_MESSAGE", std::string(status.message())}});
}

// The file at `path` as it must be when it is read: `identity` when given,
// else what is there now. Fails when it is not a readable regular file,
// such as a link: the write opens no file through one.
absl::StatusOr<FileIdentity> CheckFile(
    absl::string_view path, const absl::optional<FileIdentity>& identity) {
  absl::StatusOr<FileIdentity> checked =
      identity.has_value() ? *identity : IdentifyPath(path);
  if (checked.ok() && !checked->IsRegularFile()) return NotReadable(path);
  const absl::Status readable =
      checked.ok() ? file::CheckReadable(path) : checked.status();
  if (absl::IsResourceExhausted(readable)) return ResourceFailure(readable);
  if (!readable.ok()) return NotReadable(path);
  return checked;
}

}  // namespace

absl::Status ZipEntries::AddFile(absl::string_view name,
                                 absl::string_view path) {
  ASSIGN_OR_RETURN(FileIdentity identity, CheckFile(path, absl::nullopt));
  return AddCheckedFile(name, path, identity);
}

absl::Status ZipEntries::AddFile(absl::string_view name, absl::string_view path,
                                 const FileIdentity& identity,
                                 std::shared_ptr<const ReadDigests> reads) {
  RETURN_IF_ERROR(CheckFile(path, identity).status());
  return AddCheckedFile(name, path, identity, /*folder=*/nullptr,
                        std::move(reads));
}

absl::Status ZipEntries::AddFiles(absl::Span<const FileEntry> files) {
  std::vector<absl::optional<absl::StatusOr<FileIdentity>>> checked(
      files.size());
  ParallelFor(files.size(), [&](size_t i) {
    checked[i] = CheckFile(files[i].path, files[i].identity);
  });
  for (size_t i = 0; i < files.size(); ++i) {
    if (!checked[i]->ok()) return checked[i]->status();
    RETURN_IF_ERROR(AddCheckedFile(files[i].name, files[i].path, **checked[i]));
  }
  return absl::OkStatus();
}

absl::Status ZipEntries::AddCheckedFile(
    absl::string_view name, absl::string_view path,
    const FileIdentity& identity, const ConfinedFolder* folder,
    std::shared_ptr<const ReadDigests> reads) {
  ZipEntry entry;
  entry.kind = ZipEntryKind::kFile;
  entry.file_path = std::string(path);
  entry.identity = identity;
  entry.folder = folder;
  entry.reads = std::move(reads);
  return AddEntry(name, std::move(entry));
}

absl::Status ZipEntries::AddContent(absl::string_view name,
                                    absl::string_view content) {
  ZipEntry entry;
  entry.kind = ZipEntryKind::kContent;
  entry.content = std::string(content);
  return AddEntry(name, std::move(entry));
}

absl::Status ZipEntries::AddProto(absl::string_view name,
                                  const google::protobuf::Message& record) {
  std::string bytes;
  // Serialising a record with an unset required field is a fatal check in
  // the protobuf library, so it is tested first.
  if (!record.IsInitialized() || !record.SerializeToString(&bytes)) {
    return RecordEvent(EventCode::INTERNAL_PROTO_SERIALIZATION_ERROR,
                       {{"PROTO", record.DebugString()}});
  }
  return AddContent(name, bytes);
}

absl::Status ZipEntries::AddEntry(absl::string_view name, ZipEntry entry) {
  RETURN_IF_ERROR(ValidateZipEntryName(name));
  if (!entries_.try_emplace(std::string(name), std::move(entry)).second) {
    return RecordEvent(EventCode::INTERNAL_ZIP_INPUT_FILE_ALREADY_EXISTS,
                       {{"FILE_NAME", std::string(name)}});
  }
  return absl::OkStatus();
}

absl::Status ZipEntries::Write(absl::string_view output_path,
                               const ZipProgressCallback& progress,
                               ExistingOutput existing,
                               CompressedFiles* started) const {
  return WriteZip(entries_, output_path, progress, existing, started);
}

}  // namespace torv_kestrane_packaging
