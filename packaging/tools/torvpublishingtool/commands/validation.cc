#include "packaging/tools/torvpublishingtool/commands/validation.h"

#include <string>
#include <system_error>
#include <vector>

#include "absl/strings/str_split.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "re2/re2.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// One segment of a package name.
constexpr char kPackageNameSegmentPattern[] = "[a-zA-Z][a-zA-Z0-9_]*";

constexpr absl::string_view kReplaceOnlyFolder =
    "the file system of the output folder cannot put a bundle in place "
    "without replacing a file there; use --force, or an output folder on "
    "another file system";

absl::Status InvalidPackageName(absl::string_view name) {
  return RecordEvent(EventCode::INVALID_PACKAGE_NAME,
                     {{"PACKAGE_NAME", std::string(name)}});
}

}  // namespace

absl::Status ValidateRequiredArgument(
    const absl::flat_hash_set<std::string>& given, absl::string_view name) {
  if (given.contains(name)) return absl::OkStatus();
  return RecordEvent(EventCode::MISSING_COMMAND_ARGUMENT,
                     {{"COMMAND_ARGUMENT", std::string(name)}});
}

absl::Status ValidateConfigFilePath(absl::string_view path) {
  if (file_util::HasExtension(path, ".xml")) return absl::OkStatus();
  return RecordEvent(EventCode::PUBLISHING_CONFIG_INVALID_FILE_TYPE,
                     {{"FILE_PATH", std::string(path)}});
}

absl::Status ValidateOutputPath(absl::string_view path, bool force) {
  if (!force && file_util::Exists(path)) {
    return RecordEvent(EventCode::OUTPUT_WAB_FILE_ALREADY_EXISTS,
                       {{"FILE_PATH", std::string(path)}});
  }
  const absl::string_view directory = file_util::Dirname(path);
  if (!directory.empty() && !file_util::Exists(directory)) {
    return RecordEvent(EventCode::OUTPUT_DIR_DOES_NOT_EXIST,
                       {{"DIRECTORY", std::string(directory)}});
  }
  // The probe never touches the output path itself: with `force` the old
  // bundle must survive every later failure, and another run may be
  // putting its bundle there right now.
  const OutputPathAccess access = ProbeOutputPath(path);
  if (access.resource_error != 0) {
    // Nothing is known of the path: the bundle cannot be made for now.
    return RecordEvent(
        EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
        {{"FILE_PATH", std::string(path)},
         {"ERROR_MESSAGE",
          std::error_code(access.resource_error, std::generic_category())
              .message()}});
  }
  if (!access.writable) {
    return RecordEvent(EventCode::OUTPUT_FILE_NOT_WRITABLE,
                       {{"FILE_PATH", std::string(path)}});
  }
  if (!file_util::HasExtension(path, ".wab")) {
    return RecordEvent(EventCode::INCORRECT_OUTPUT_WAB_FILE_EXTENSION,
                       {{"FILE_PATH", std::string(path)}});
  }
  // Without `force` a bundle that appears meanwhile must be kept, which
  // such a folder cannot promise: better said now than after compressing.
  if (!force && access.replace_only) {
    return RecordEvent(EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                       {{"FILE_PATH", std::string(path)},
                        {"ERROR_MESSAGE", std::string(kReplaceOnlyFolder)}});
  }
  return absl::OkStatus();
}

absl::Status ValidateConfigVersion(absl::string_view specified,
                                   absl::string_view supported) {
  if (specified == supported) return absl::OkStatus();
  return RecordEvent(EventCode::PUBLISHING_CONFIG_VERSION_NOT_SUPPORTED,
                     {{"SPECIFIED_VERSION", std::string(specified)},
                      {"SUPPORTED_VERSION", std::string(supported)}});
}

absl::Status ValidatePackageName(absl::string_view name) {
  const std::vector<absl::string_view> segments = absl::StrSplit(name, '.');
  if (segments.size() < 2) return InvalidPackageName(name);
  const RE2 segment_pattern(kPackageNameSegmentPattern);
  for (absl::string_view segment : segments) {
    if (!RE2::FullMatch(re2::StringPiece(segment.data(), segment.size()),
                        segment_pattern)) {
      return InvalidPackageName(name);
    }
  }
  return absl::OkStatus();
}

bool IsExecutableFile(const ImageFile& file) {
  if (!IsWindowsProgramImage(file)) return false;
  // A program under another name (".com", ".EXE", none) is not one that
  // this program accepts.
  return file_util::HasExtension(file.path(), ".exe");
}

}  // namespace torv_kestrane_packaging
