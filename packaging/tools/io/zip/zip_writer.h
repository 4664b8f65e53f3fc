// Writes a table of archive entries into a new zip file with libzip.
//
// Entries that name a file on disk hold only its path: libzip opens and
// streams the file while it closes the archive, so file contents are never
// held in memory and the file must still be readable then. libzip writes the
// archive into a temporary file beside the output and renames it over the
// output only when everything has been written, so a failed write leaves the
// output path as it was and no temporary file behind.
#ifndef PACKAGING_TOOLS_IO_ZIP_ZIP_WRITER_H_
#define PACKAGING_TOOLS_IO_ZIP_ZIP_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"

namespace torv_kestrane_packaging {

// Where the bytes of an entry come from.
enum class ZipEntryKind : int32_t {
  kFile = 0,     // a file on disk, read when the archive is closed
  kContent = 1,  // bytes held in memory
};

// One entry of an archive to be written.
struct ZipEntry {
  ZipEntryKind kind = ZipEntryKind::kFile;
  // The file on disk; set for kFile.
  absl::optional<std::string> file_path;
  // The entry's bytes; set for kContent.
  absl::optional<std::string> content;
};

// Entry name (the path inside the archive, "/" separated) to entry. The
// iteration order is the hash map's and may differ from run to run, so a
// reader must find entries by name.
using ZipEntryMap = absl::flat_hash_map<std::string, ZipEntry>;

// Told the share of the archive written so far, in percent (0 to 100).
using ZipProgressCallback = std::function<void(int32_t percent)>;

// OK when `name` can name an entry: a relative "/"-separated path none of
// whose elements is empty, "." or ".." (so no leading "/" and no directory
// entries), without NUL bytes (libzip would cut the name there) and at most
// 65535 bytes long (longer names do not fit the zip format and libzip would
// silently cut them). Otherwise an event naming the entry that could not be
// added.
absl::Status ValidateZipEntryName(absl::string_view name);

// Writes `entries` as a new zip archive at `output_path`, replacing a file
// already there only on success. `progress`, when not empty, is called from
// inside the write about once per percent, and with 100 once the archive is
// complete. Compression, time stamps and attributes are libzip's defaults.
// Every failure is an event status: no entries, the archive cannot be
// opened, an entry cannot be added (the entry's event, then one naming the
// archive), or the archive cannot be written.
absl::Status WriteZip(const ZipEntryMap& entries, absl::string_view output_path,
                      const ZipProgressCallback& progress);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ZIP_WRITER_H_
