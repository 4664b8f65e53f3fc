#include "packaging/tools/io/zip/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/io/zip/write_cancellation.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "portable/core/file_identity.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// libzip calls the progress callback whenever progress grew by more than
// this share of the whole: about once per percent.
constexpr double kProgressPrecision = 0.01;


absl::Status RecordEntryNameError(absl::string_view name,
                                  absl::string_view problem) {
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                     {{"FILE_PATH", std::string(name)},
                      {"ERROR_MESSAGE", absl::StrCat("Invalid entry name: ",
                                                     problem)}});
}

// The caller's progress callable and the last percentage it was told, handed
// to libzip as the callback's user data.
struct ProgressState {
  const ZipProgressCallback* callback;
  int32_t last_percent = -1;
};

void ReportPercent(ProgressState* state, int32_t percent) {
  state->last_percent = percent;
  (*state->callback)(percent);
}

// Called by libzip from inside zip_close with the share written so far.
void ZipProgressTrampoline(zip_t* /*archive*/, double progress,
                           void* user_data) {
  auto* state = static_cast<ProgressState*>(user_data);
  if (state == nullptr || !*state->callback) return;
  // Truncated toward zero: 0.999 is 99, only the end is 100.
  const int32_t percent = static_cast<int32_t>(100.0 * progress);
  // The start was told before the files were first compressed.
  if (percent == state->last_percent) return;
  ReportPercent(state, percent);
}

// The event of a write that failed at `output_path` with libzip's `text`.
absl::Status ArchiveCreationError(absl::string_view output_path,
                                  absl::string_view text) {
  return RecordEvent(EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                     {{"FILE_PATH", std::string(output_path)},
                      {"ERROR_MESSAGE", std::string(text)}});
}

// A game file that could not be packed as it was identified; or, when the
// process ran out of descriptors or memory on the way, the archive that
// could not be written, since the file itself is fine.
absl::Status FileFailureEvent(const SourceFailures::Failure& failure,
                              absl::string_view output_path) {
  if (absl::IsResourceExhausted(failure.status)) {
    return ArchiveCreationError(output_path, failure.status.message());
  }
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                     {{"FILE_PATH", failure.path},
                      {"ERROR_MESSAGE",
                       std::string(failure.status.message())}});
}

absl::StatusOr<std::unique_ptr<ArchiveFile>> CreateArchiveFile(
    absl::string_view output_path) {
  absl::StatusOr<std::unique_ptr<ArchiveFile>> file =
      ArchiveFile::Create(output_path);
  if (!file.ok()) {
    return ArchiveCreationError(output_path, file.status().message());
  }
  return file;
}

// A new archive that libzip writes into `file`.
absl::StatusOr<zip_t*> OpenZipArchive(ArchiveFile* file,
                                      absl::string_view output_path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = NewArchiveFileSource(file, &error);
  zip_t* archive =
      source == nullptr
          ? nullptr
          : zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    absl::Status event =
        ArchiveCreationError(output_path, zip_error_strerror(&error));
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return event;
  }
  zip_error_fini(&error);
  return archive;
}

absl::Status SourceCreationError(absl::string_view name,
                                 absl::string_view source_path,
                                 absl::string_view text) {
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_CREATION_ERROR,
                     {{"DEST_FILE_PATH", std::string(name)},
                      {"SRC_FILE_PATH", std::string(source_path)},
                      {"ERROR_MESSAGE", std::string(text)}});
}

// What the file of an entry is now, for an entry that does not say what it
// must be.
absl::StatusOr<FileIdentity> IdentifyEntryFile(const std::string& name,
                                               const std::string& path) {
  absl::StatusOr<FileIdentity> identity = IdentifyPath(path);
  if (!identity.ok()) {
    return SourceCreationError(
        name, path, absl::StrCat("Read error: ", identity.status().message()));
  }
  if (!identity->IsRegularFile()) {
    return SourceCreationError(name, path, "Not a regular file");
  }
  return identity;
}

// Hands `source` to the archive under `name`; on failure the source is
// freed, as the archive did not take it.
absl::Status AddZipSource(zip_t* archive, const std::string& name,
                          zip_source_t* source) {
  if (zip_file_add(archive, name.c_str(), source, 0) < 0) {
    zip_source_free(source);
    return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                       {{"FILE_PATH", name},
                        {"ERROR_MESSAGE", zip_strerror(archive)}});
  }
  return absl::OkStatus();
}

// The file at `source_path`, which must be `identity` when it is read and
// compressed on the threads of `compressed`.
absl::Status AddZipFileSource(zip_t* archive, const std::string& name,
                              const std::string& source_path,
                              const FileIdentity& identity,
                              CompressedFiles* compressed,
                              SourceFailures* failures) {
  zip_error_t error;
  zip_error_init(&error);
  const size_t index = compressed->Add(source_path, identity);
  zip_source_t* source =
      NewCompressedFileSource(compressed, index, failures, &error);
  if (source == nullptr) {
    absl::Status event = SourceCreationError(name, source_path,
                                             zip_error_strerror(&error));
    zip_error_fini(&error);
    return event;
  }
  zip_error_fini(&error);
  return AddZipSource(archive, name, source);
}

// `content` is neither copied nor freed by libzip: the entry map owns it and
// outlives the archive.
absl::Status AddZipBufferSource(zip_t* archive, const std::string& name,
                                const std::string& content) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(
      content.data(), content.size(), /*freep=*/0, &error);
  if (source == nullptr) {
    absl::Status event =
        RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_BUFFER_CREATION_ERROR,
                    {{"DEST_FILE_PATH", name},
                     {"ERROR_MESSAGE", zip_error_strerror(&error)}});
    zip_error_fini(&error);
    return event;
  }
  zip_error_fini(&error);
  return AddZipSource(archive, name, source);
}

// What the entries added so far need after they were added.
struct AddedEntries {
  CompressedFiles* compressed;
  SourceFailures* failures;
  // The newest modification time of the file entries.
  absl::optional<time_t> newest_file_time;
};

absl::Status AddZipEntry(zip_t* archive, const std::string& name,
                         const ZipEntry& entry, AddedEntries& added) {
  RETURN_IF_ERROR(ValidateZipEntryName(name));
  switch (entry.kind) {
    case ZipEntryKind::kFile: {
      if (!entry.file_path.has_value()) {
        return RecordEvent(EventCode::INTERNAL_ZIP_MISSING_FILE_PATH,
                           {{"DEST_FILE_PATH", name}});
      }
      FileIdentity identity;
      if (entry.identity.has_value()) {
        identity = *entry.identity;
      } else {
        ASSIGN_OR_RETURN(identity, IdentifyEntryFile(name, *entry.file_path));
      }
      added.newest_file_time = std::max<time_t>(
          added.newest_file_time.value_or(identity.modified_seconds),
          identity.modified_seconds);
      return AddZipFileSource(archive, name, *entry.file_path, identity,
                              added.compressed, added.failures);
    }
    case ZipEntryKind::kContent:
      if (!entry.content.has_value()) {
        return RecordEvent(EventCode::INTERNAL_ZIP_MISSING_FILE_CONTENT,
                           {{"DEST_FILE_PATH", name}});
      }
      return AddZipBufferSource(archive, name, *entry.content);
  }
  // An entry whose kind names no source would silently be missing from the
  // archive; refusing it keeps the archive complete.
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                     {{"FILE_PATH", name},
                      {"ERROR_MESSAGE", "Unknown entry kind"}});
}

// Adds the entries in the map's order, that of their names, and stops at the
// first entry that cannot be added.
absl::Status AddZipEntries(zip_t* archive, const ZipEntryMap& entries,
                           AddedEntries& added) {
  for (const auto& [name, entry] : entries) {
    RETURN_IF_ERROR(AddZipEntry(archive, name, entry, added));
  }
  return absl::OkStatus();
}

// Gives the in-memory entries, whose time libzip would take from the clock,
// the newest time of the file entries, so that the archive depends only on
// its entries. Without file entries there is no such time, and the clock's
// stays. Entries are numbered in the order they were added.
void SetContentTimes(zip_t* archive, const ZipEntryMap& entries,
                     absl::optional<time_t> newest) {
  if (!newest.has_value()) return;
  zip_uint64_t index = 0;
  for (const auto& [name, entry] : entries) {
    if (entry.kind == ZipEntryKind::kContent) {
      zip_file_set_mtime(archive, index, *newest, 0);
    }
    ++index;
  }
}

// Tells libzip which file entries to store: those it would store if it
// compressed them itself. File entries were added to `compressed` in the
// order of the archive.
void SetStoredEntries(zip_t* archive, const ZipEntryMap& entries,
                      const CompressedFiles& compressed) {
  zip_uint64_t index = 0;
  size_t file = 0;
  for (const auto& [name, entry] : entries) {
    if (entry.kind == ZipEntryKind::kFile && compressed.IsStored(file++)) {
      zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    }
    ++index;
  }
}

// libzip asks before each step of the write whether to go on.
int ZipCancelTrampoline(zip_t* /*archive*/, void* /*user_data*/) {
  return IsWriteCancelled() ? 1 : 0;
}

// Why zip_close failed: a file that changed, a cancelling signal, or
// libzip's own reason.
absl::Status CloseFailure(zip_t* archive, const SourceFailures& failures,
                          absl::string_view output_path,
                          ScopedWriteCancellation& cancellation) {
  if (failures.first().has_value()) {
    return FileFailureEvent(*failures.first(), output_path);
  }
  if (IsWriteCancelled()) return cancellation.Cancel();
  return ArchiveCreationError(output_path, zip_strerror(archive));
}

// Puts the complete archive in place.
absl::Status CommitArchive(ArchiveFile& file, absl::string_view output_path,
                           ExistingOutput existing) {
  const absl::Status committed = file.Commit(existing);
  if (committed.ok()) return committed;
  if (absl::IsAlreadyExists(committed)) {
    return RecordEvent(EventCode::OUTPUT_WAB_FILE_ALREADY_EXISTS,
                       {{"FILE_PATH", std::string(output_path)}});
  }
  return ArchiveCreationError(
      output_path,
      absl::StrCat("Renaming temporary file failed: ", committed.message()));
}

// WriteZip within `cancellation`, which the caller reports.
absl::Status WriteZipArchive(const ZipEntryMap& entries,
                             absl::string_view output_path,
                             const ZipProgressCallback& progress,
                             ExistingOutput existing,
                             ScopedWriteCancellation& cancellation) {
  ASSIGN_OR_RETURN(std::unique_ptr<ArchiveFile> file,
                   CreateArchiveFile(output_path));
  ASSIGN_OR_RETURN(zip_t* archive, OpenZipArchive(file.get(), output_path));
  // Declared after the archive file, so its threads end before the file is
  // closed.
  CompressedFiles compressed;
  SourceFailures failures;
  AddedEntries added{&compressed, &failures, absl::nullopt};
  absl::Status all_added = AddZipEntries(archive, entries, added);
  if (!all_added.ok()) {
    // Nothing has been written yet, and the file has no place anywhere.
    zip_discard(archive);
    return RecordEvent(std::move(all_added),
                       EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                       {{"FILE_PATH", std::string(output_path)}});
  }
  SetContentTimes(archive, entries, added.newest_file_time);
  // The write starts with the compression of the files that might be
  // stored.
  ProgressState progress_state{&progress};
  if (progress) ReportPercent(&progress_state, 0);
  compressed.DecideStored();
  if (IsWriteCancelled()) {
    zip_discard(archive);
    return cancellation.Cancel();
  }
  SetStoredEntries(archive, entries, compressed);
  compressed.Start();
  if (progress) {
    zip_register_progress_callback_with_state(archive, kProgressPrecision,
                                              ZipProgressTrampoline,
                                              /*ud_free=*/nullptr,
                                              &progress_state);
  }
  zip_register_cancel_callback_with_state(archive, ZipCancelTrampoline,
                                          /*ud_free=*/nullptr,
                                          /*ud=*/nullptr);
  if (zip_close(archive) < 0) {
    absl::Status failure =
        CloseFailure(archive, failures, output_path, cancellation);
    zip_discard(archive);
    return failure;
  }
  // libzip does not stop for a source that fails only when it is closed.
  if (failures.first().has_value()) {
    return FileFailureEvent(*failures.first(), output_path);
  }
  // The last check: a signal that comes from here on is held until the
  // archive is in place or has failed to be.
  if (IsWriteCancelled()) return cancellation.Cancel();
  RETURN_IF_ERROR(CommitArchive(*file, output_path, existing));
  cancellation.Committed();
  // libzip skips its final call when the last one came less than one
  // percent before the end, which would leave a finished write at 99.
  if (progress && progress_state.last_percent < 100) {
    ReportPercent(&progress_state, 100);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status ValidateZipEntryName(absl::string_view name) {
  if (name.size() > std::numeric_limits<uint16_t>::max()) {
    return RecordEntryNameError(name, "longer than 65535 bytes");
  }
  if (name.find('\0') != absl::string_view::npos) {
    return RecordEntryNameError(name, "contains a NUL byte");
  }
  for (absl::string_view element : absl::StrSplit(name, '/')) {
    if (element.empty() || element == "." || element == "..") {
      return RecordEntryNameError(
          name,
          "not a relative path without empty, \".\" or \"..\" elements");
    }
  }
  return absl::OkStatus();
}

absl::Status WriteZip(const ZipEntryMap& entries, absl::string_view output_path,
                      const ZipProgressCallback& progress,
                      ExistingOutput existing) {
  if (entries.empty()) {
    return RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  }
  ScopedWriteCancellation cancellation;
  const absl::Status status =
      WriteZipArchive(entries, output_path, progress, existing, cancellation);
  // Whatever else went wrong, the run was asked to stop, and it did not
  // put anything in place.
  if (!status.ok() && IsWriteCancelled()) return cancellation.Cancel();
  return status;
}

}  // namespace torv_kestrane_packaging
