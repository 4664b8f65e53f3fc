#include "packaging/tools/io/zip/zip_writer.h"

#include <zip.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "packaging/tools/events/event_recorder.h"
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
  ReportPercent(state, static_cast<int32_t>(100.0 * progress));
}

absl::StatusOr<zip_t*> OpenZipArchive(absl::string_view output_path) {
  const std::string path(output_path);
  int error_code = 0;
  zip_t* archive =
      zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
  if (archive != nullptr) return archive;
  // Must follow zip_open directly: for system errors it reads errno.
  zip_error_t error;
  zip_error_init_with_code(&error, error_code);
  absl::Status event =
      RecordEvent(EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                  {{"FILE_PATH", path},
                   {"ERROR_MESSAGE", zip_error_strerror(&error)}});
  zip_error_fini(&error);
  return event;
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

// The whole file at `source_path`, opened and read only when the archive is
// closed.
absl::Status AddZipFileSource(zip_t* archive, const std::string& name,
                              const std::string& source_path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_file_create(source_path.c_str(), 0, 0, &error);
  if (source == nullptr) {
    absl::Status event =
        RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_CREATION_ERROR,
                    {{"DEST_FILE_PATH", name},
                     {"SRC_FILE_PATH", source_path},
                     {"ERROR_MESSAGE", zip_error_strerror(&error)}});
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

absl::Status AddZipEntry(zip_t* archive, const std::string& name,
                         const ZipEntry& entry) {
  RETURN_IF_ERROR(ValidateZipEntryName(name));
  switch (entry.kind) {
    case ZipEntryKind::kFile:
      if (!entry.file_path.has_value()) {
        return RecordEvent(EventCode::INTERNAL_ZIP_MISSING_FILE_PATH,
                           {{"DEST_FILE_PATH", name}});
      }
      return AddZipFileSource(archive, name, *entry.file_path);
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

// Stops at the first entry that cannot be added.
absl::Status AddZipEntries(zip_t* archive, const ZipEntryMap& entries) {
  for (const auto& [name, entry] : entries) {
    RETURN_IF_ERROR(AddZipEntry(archive, name, entry));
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
                      const ZipProgressCallback& progress) {
  if (entries.empty()) {
    return RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  }
  ASSIGN_OR_RETURN(zip_t* archive, OpenZipArchive(output_path));
  absl::Status added = AddZipEntries(archive, entries);
  if (!added.ok()) {
    // Nothing has been written yet: discarding leaves the output path as it
    // was.
    zip_discard(archive);
    return RecordEvent(std::move(added),
                       EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                       {{"FILE_PATH", std::string(output_path)}});
  }
  ProgressState progress_state{&progress};
  if (progress) {
    zip_register_progress_callback_with_state(archive, kProgressPrecision,
                                              ZipProgressTrampoline,
                                              /*ud_free=*/nullptr,
                                              &progress_state);
  }
  if (zip_close(archive) < 0) {
    absl::Status event =
        RecordEvent(EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                    {{"FILE_PATH", std::string(output_path)},
                     {"ERROR_MESSAGE", zip_strerror(archive)}});
    zip_discard(archive);
    return event;
  }
  // libzip skips its final call when the last one came less than one
  // percent before the end, which would leave a finished write at 99.
  if (progress && progress_state.last_percent < 100) {
    ReportPercent(&progress_state, 100);
  }
  return absl::OkStatus();
}

}  // namespace torv_kestrane_packaging
