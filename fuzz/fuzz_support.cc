/*
 * Gives fuzz targets disk helpers that abort through CHECK on any set-up failure: a process-wide
 * scratch folder made lazily, whole-file writes and reads, tree copies and tree snapshots. A
 * target snapshots a tree before and after running code and compares the two maps to see what
 * changed. RemoveAdded then deletes only the entries that were added. CheckFailureReport checks
 * the events that a failed status carries.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "base/log.h"
#include "packaging/tools/events/event_publisher.h"
#include "packaging/tools/events/event_recorder.h"

namespace torv_kestrane_packaging {
namespace fuzz {
namespace {

namespace fs = std::filesystem;

// Owns the scratch folder; its destructor runs at normal exit.
class Scratch {
 public:
  Scratch() {
    const char* tmpdir = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = absl::StrCat(
        tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp",
        "/torv_fuzz_XXXXXX");
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern string's own buffer
    // is passed.
    CHECK(mkdtemp(pattern.data()) != nullptr) << "mkdtemp " << pattern;
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    // Errors are ignored, since nothing can act on them during exit.
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& ScratchFolder() {
  // Made on the first call and destroyed, with its tree, during static destruction at normal exit.
  static const Scratch scratch;
  return scratch.path();
}

void WriteFile(const std::string& path, absl::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  // Checked after close, so a failed final flush also aborts.
  CHECK(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only the open is checked; a read error partway through yields a shorter string.
  CHECK(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void CopyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive, error);
  CHECK(!error) << "cannot copy " << from << " to " << to << ": "
                << error.message();
}

TreeSnapshot SnapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end;
       !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    // symlink_status describes a link itself, so links are recorded but not followed.
    const fs::file_status status = fs::symlink_status(path);
    std::string state = absl::StrCat("type ", static_cast<int>(status.type()));
    if (status.type() == fs::file_type::regular) {
      std::error_code ignored;
      // Errors here are ignored, so a file that vanishes during the listing still gets an entry.
      const auto time = fs::last_write_time(path, ignored);
      absl::StrAppend(&state, " size ", fs::file_size(path, ignored), " time ",
                      time.time_since_epoch().count());
    }
    // The iterator's paths are `root` followed by "/" and the relative path.
    snapshot[path.string().substr(root.size() + 1)] = state;
  }
  // An iteration error ends the loop early, and this check then aborts instead of returning a
  // partial snapshot.
  CHECK(!error) << "cannot list " << root << ": " << error.message();
  return snapshot;
}

void RemoveAdded(const std::string& root, const TreeSnapshot& before,
                 const TreeSnapshot& after) {
  for (const auto& [name, state] : after) {
    // Entries present in both maps are left alone even if their state changed. A removed folder
    // takes its listed children with it, so their later removals find nothing.
    if (before.contains(name)) continue;
    std::error_code ignored;
    fs::remove_all(fs::path(root) / name, ignored);
  }
}

void CheckFailureReport(const absl::Status& status) {
  using ::torv::kestrane::packaging::tools::events::protos::
      INTERNAL_EVENT_HANDLING_MISMATCHED_ARGS;
  CHECK(!status.ok());
  const auto events = GetCollectedEventsOrEmpty(status);
  CHECK_GT(events.events_size(), 0) << status;
  // The texts of an event may hold anything, even the internal-error
  // message: only the event's own line tells.
  const std::string internal_error =
      absl::StrCat("ERROR: ", InternalErrorMessage());
  for (const auto& event : events.events()) {
    // Rejects any event that reports mismatched arguments and any event whose whole formatted line
    // is the internal-error message.
    CHECK_NE(event.event_code(), INTERNAL_EVENT_HANDLING_MISMATCHED_ARGS)
        << event.ShortDebugString();
    CHECK_NE(FormatEvent(event), internal_error) << event.ShortDebugString();
  }
  CHECK(!FormatCollectedEvents(status).empty()) << status;
}

}  // namespace fuzz
}  // namespace torv_kestrane_packaging
