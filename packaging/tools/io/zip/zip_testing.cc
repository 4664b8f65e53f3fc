#include "packaging/tools/io/zip/zip_testing.h"

#include <zip.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace zip_testing {
namespace {

absl::StatusOr<std::string> ReadEntry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) < 0) {
    return absl::InternalError(zip_strerror(archive));
  }
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return absl::InternalError(zip_strerror(archive));
  std::string bytes(stat.size, '\0');
  const zip_int64_t read = zip_fread(file, bytes.data(), bytes.size());
  zip_fclose(file);
  if (read != static_cast<zip_int64_t>(bytes.size())) {
    return absl::InternalError(absl::StrCat("short read of entry ", index));
  }
  return bytes;
}

absl::StatusOr<std::map<std::string, std::string>> ReadEntries(
    absl::string_view path) {
  int error_code = 0;
  zip_t* archive =
      zip_open(std::string(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS,
               &error_code);
  if (archive == nullptr) {
    return absl::NotFoundError(
        absl::StrCat("cannot open ", path, " as a zip archive: ", error_code));
  }
  std::map<std::string, std::string> entries;
  absl::Status status;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count && status.ok(); ++index) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    absl::StatusOr<std::string> bytes = ReadEntry(archive, index);
    if (name == nullptr || !bytes.ok()) {
      status = absl::InternalError(absl::StrCat("cannot read entry ", index));
    } else if (!entries.emplace(name, *std::move(bytes)).second) {
      status = absl::InternalError(absl::StrCat("duplicate entry ", name));
    }
  }
  zip_discard(archive);
  if (!status.ok()) return status;
  return entries;
}

}  // namespace

std::map<std::string, std::string> ReadZipArchive(absl::string_view path) {
  absl::StatusOr<std::map<std::string, std::string>> entries =
      ReadEntries(path);
  if (entries.ok()) return *std::move(entries);
  ADD_FAILURE() << entries.status();
  return {};
}

}  // namespace zip_testing
}  // namespace torv_kestrane_packaging
