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

// File `file` of `compressed`, read and compressed on its threads, as
// entry `entry` of `archive`, named `name`.
absl::Status AddZipFileSource(zip_t* archive, zip_uint64_t entry,
                              const std::string& name, size_t file,
                              CompressedFiles* compressed,
                              SourceFailures* failures) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      NewCompressedFileSource(archive, entry, compressed, file, failures,
                              &error);
  if (source == nullptr) {
    absl::Status event = SourceCreationError(
        name, compressed->file(file).path, zip_error_strerror(&error));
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

// Checks `entry`, named `name`, and adds its file, if it has one, to
// `compressed`, unless null, taking note of the file's time in
// `newest_file_time`.
absl::Status PlanZipEntry(const std::string& name, const ZipEntry& entry,
                          CompressedFiles* compressed,
                          absl::optional<time_t>& newest_file_time) {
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
      newest_file_time = std::max<time_t>(
          newest_file_time.value_or(identity.modified_seconds),
          identity.modified_seconds);
      if (compressed != nullptr) {
        compressed->Add(*entry.file_path, identity, entry.folder,
                        entry.reads);
      }
      return absl::OkStatus();
    }
    case ZipEntryKind::kContent:
      if (!entry.content.has_value()) {
        return RecordEvent(EventCode::INTERNAL_ZIP_MISSING_FILE_CONTENT,
                           {{"DEST_FILE_PATH", name}});
      }
      return absl::OkStatus();
  }
  // An entry whose kind names no source would silently be missing from the
  // archive; refusing it keeps the archive complete.
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                     {{"FILE_PATH", name},
                      {"ERROR_MESSAGE", "Unknown entry kind"}});
}

// Checks the entries in the map's order, that of their names, adding their
// files to `compressed`, unless null, in that order, and stops at the first
// entry that cannot be written. The newest time of the file entries goes to
// `newest_file_time`.
absl::Status PlanZipEntries(const ZipEntryMap& entries,
                            CompressedFiles* compressed,
                            absl::optional<time_t>& newest_file_time) {
  for (const auto& [name, entry] : entries) {
    RETURN_IF_ERROR(PlanZipEntry(name, entry, compressed, newest_file_time));
  }
  return absl::OkStatus();
}

// Whether `started` holds exactly the file entries of `entries`, each with
// its identity, in the entries' order.
bool AreTheFilesOf(const CompressedFiles& started, const ZipEntryMap& entries) {
  size_t file = 0;
  for (const auto& [name, entry] : entries) {
    if (entry.kind != ZipEntryKind::kFile) continue;
    if (file == started.files().size() || !entry.file_path.has_value() ||
        !entry.identity.has_value() ||
        started.file(file) !=
            FileToCompress{*entry.file_path, *entry.identity, entry.folder,
                           entry.reads}) {
      return false;
    }
    ++file;
  }
  return file == started.files().size();
}

// Adds the planned entries to the archive in the map's order: the file
// entries take the files of `compressed` in turn.
absl::Status AddZipEntries(zip_t* archive, const ZipEntryMap& entries,
                           CompressedFiles& compressed,
                           SourceFailures& failures) {
  zip_uint64_t index = 0;
  size_t file = 0;
  for (const auto& [name, entry] : entries) {
    RETURN_IF_ERROR(
        entry.kind == ZipEntryKind::kFile
            ? AddZipFileSource(archive, index, name, file++, &compressed,
                               &failures)
            : AddZipBufferSource(archive, name, *entry.content));
    ++index;
  }
  return absl::OkStatus();
}

// The event of entries that could not be added to the archive at
// `output_path`, after the entry's own; nothing has been written yet, and
// the archive is discarded.
absl::Status EntriesAdditionError(zip_t* archive, absl::Status entry_event,
                                  absl::string_view output_path) {
  zip_discard(archive);
  return RecordEvent(std::move(entry_event),
                     EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                     {{"FILE_PATH", std::string(output_path)}});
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
                             ExistingOutput existing, CompressedFiles* started,
                             ScopedWriteCancellation& cancellation) {
  ASSIGN_OR_RETURN(std::unique_ptr<ArchiveFile> file,
                   CreateArchiveFile(output_path));
  ASSIGN_OR_RETURN(zip_t* archive, OpenZipArchive(file.get(), output_path));
  // Declared after the archive file, so its threads end before the file is
  // closed.
  CompressedFiles own;
  SourceFailures failures;
  if (started != nullptr && !AreTheFilesOf(*started, entries)) {
    started = nullptr;
  }
  absl::optional<time_t> newest_file_time;
  absl::Status entries_status = PlanZipEntries(
      entries, started == nullptr ? &own : nullptr, newest_file_time);
  if (!entries_status.ok()) {
    return EntriesAdditionError(archive, std::move(entries_status),
                                output_path);
  }
  // The files are compressed while their entries are set up and written.
  CompressedFiles& compressed = started == nullptr ? own : *started;
  if (started == nullptr) own.Start();
  entries_status = AddZipEntries(archive, entries, compressed, failures);
  if (!entries_status.ok()) {
    return EntriesAdditionError(archive, std::move(entries_status),
                                output_path);
  }
  SetContentTimes(archive, entries, newest_file_time);
  ProgressState progress_state{&progress};
  if (progress) {
    ReportPercent(&progress_state, 0);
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
                      ExistingOutput existing, CompressedFiles* started) {
  if (entries.empty()) {
    return RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  }
  ScopedWriteCancellation cancellation;
  const absl::Status status = WriteZipArchive(entries, output_path, progress,
                                              existing, started, cancellation);
  // Whatever else went wrong, the run was asked to stop, and it did not
  // put anything in place.
  if (!status.ok() && IsWriteCancelled()) return cancellation.Cancel();
  return status;
}

}  // namespace torv_kestrane_packaging
