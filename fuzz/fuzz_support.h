// What fuzz targets share: a scratch folder of their own, files written into
// it, and snapshots of folder trees, so that a target can tell exactly what
// the code under test created, changed or removed on disk.
//
// A failure of these helpers is a broken fuzzing set-up, not a finding: they
// abort with a message naming the path.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <map>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace fuzz {

// The process's own scratch folder, made on first use under $TMPDIR (or
// /tmp) and removed with everything in it when the process exits normally.
const std::string& ScratchFolder();

// Writes `contents` to the file at `path`, replacing what was there.
void WriteFile(const std::string& path, absl::string_view contents);

// The contents of the file at `path`.
std::string ReadFile(const std::string& path);

// Copies the folder tree `from` to `to`, which must not exist yet.
void CopyTree(const std::string& from, const std::string& to);

// Every entry under `root` by its path relative to `root`, with what tells
// it apart from an earlier or later state: its type, size and modification
// time. Symbolic links are not followed.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot SnapshotTree(const std::string& root);

// Removes what `after` has and `before` lacks from the disk under `root`.
void RemoveAdded(const std::string& root, const TreeSnapshot& before,
                 const TreeSnapshot& after);

// Checks what a failed step hands its user: `status` fails and carries at
// least one event, none of which shows as an internal error, and a report.
void CheckFailureReport(const absl::Status& status);

}  // namespace fuzz
}  // namespace torv_kestrane_packaging

#endif  // FUZZ_FUZZ_SUPPORT_H_
