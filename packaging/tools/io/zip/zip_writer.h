// Writes a table of archive entries into a new zip file with libzip.
//
// Entries that name a file on disk hold its path and its identity (see
// file_identity.h): the files are read and compressed on all cores while
// the archive is written, a bounded share of them ahead of libzip, which
// copies them as they are (see compressed_files.h); each must then still be
// the very file that was identified, read to exactly its identified size
// (see checked_file.h). Entries that libzip could compress alone are
// written byte for byte as it would write them, and the archive never
// depends on the number of threads. The archive is written into a file
// without a name in the output's folder and put in place only when it is
// complete (see archive_file.h), so a failed or cancelled write leaves the
// output path as it was and nothing beside it. SIGINT, SIGTERM and SIGHUP
// cancel a write in progress (see write_cancellation.h). Entries are written
// in byte order of their names, so the same entries give the same archive.
#ifndef PACKAGING_TOOLS_IO_ZIP_ZIP_WRITER_H_
#define PACKAGING_TOOLS_IO_ZIP_ZIP_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/container/btree_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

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
  // What that file must still be when it is read; when unset, what it is
  // when the write starts.
  absl::optional<FileIdentity> identity;
  // The folder held open below which `file_path` lies, where the file is
  // opened without following a link; none: `file_path` is opened as it is.
  // It must outlive the write.
  const ConfinedFolder* folder = nullptr;
  // What a check read of the file, whose bytes it must still give where the
  // check read them; none: no check read it.
  std::shared_ptr<const ReadDigests> reads;
  // The entry's bytes; set for kContent.
  absl::optional<std::string> content;
};

// Entry name (the path inside the archive, "/" separated) to entry, in byte
// order of the names: the order in which they are written.
using ZipEntryMap = absl::btree_map<std::string, ZipEntry>;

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
// already there only on success, and with kKeep not even then: a file that
// appeared there meanwhile stays, and the write fails with
// OUTPUT_WAB_FILE_ALREADY_EXISTS. `progress`, when not empty, is called from
// inside the write about once per percent, and with 100 once the archive is
// complete. Compression, attributes and the files' time stamps are libzip's
// defaults; in-memory entries take the newest time of the file entries, so
// that the same files give the same archive. Every failure is an event
// status: no entries, the archive cannot be opened, an entry cannot be added
// (the entry's event, then one naming the archive), a file is no longer
// what it was (INTERNAL_ZIP_SOURCE_ADDITION_ERROR naming it), or the archive
// cannot be written or put in place. A cancelled write fails with
// WriteCancelledStatus. `started`, when given, holds files already being
// compressed, which the write takes when they are exactly its file entries,
// each with its identity, in the entries' order.
absl::Status WriteZip(const ZipEntryMap& entries, absl::string_view output_path,
                      const ZipProgressCallback& progress,
                      ExistingOutput existing = ExistingOutput::kReplace,
                      CompressedFiles* started = nullptr);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ZIP_WRITER_H_
