// Test helpers of the bundle commands: the events of a status as plain
// values, so that a test compares them whole,
//
//   EXPECT_THAT(EventsOf(status),
//               ElementsAre(Ev{EventCode::GAME_FILE_NOT_FOUND,
//                              {{"GAME_FILE_PATH", path}}}));
//
// and scratch folders that go away with the test.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/event_recorder.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {

struct Ev {
  torv::kestrane::packaging::tools::events::protos::EventCode code;
  std::map<std::string, std::string> arguments;

  friend bool operator==(const Ev& a, const Ev& b) {
    return a.code == b.code && a.arguments == b.arguments;
  }
  friend void PrintTo(const Ev& event, std::ostream* out) {
    *out << torv::kestrane::packaging::tools::events::protos::EventCode_Name(
                event.code)
         << " {";
    for (const auto& [name, value] : event.arguments) {
      *out << " " << name << "=\"" << value << "\"";
    }
    *out << " }";
  }
};

// The events of `status` in recording order; none for an OK status or one
// without events.
inline std::vector<Ev> EventsOf(const absl::Status& status) {
  std::vector<Ev> events;
  const auto collected = GetCollectedEventsOrEmpty(status);
  for (const auto& event : collected.events()) {
    events.push_back({event.event_code(),
                      {event.arguments().begin(), event.arguments().end()}});
  }
  return events;
}

// A new empty folder under the test's temporary directory, removed with
// everything in it when the object goes.
class ScopedTempFolder {
 public:
  ScopedTempFolder() : path_(testing::TempDir() + "bundle_XXXXXX") {
    CHECK(mkdtemp(path_.data()) != nullptr);
  }
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
  ~ScopedTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }

  // The path of `relative` inside the folder.
  std::string Path(absl::string_view relative) const {
    return file_util::JoinPath(path_, relative);
  }

  // Writes `contents` to `relative`, creating the folders above it.
  std::string WriteFile(absl::string_view relative,
                        absl::string_view contents = "") const {
    const std::string path = Path(relative);
    CHECK(file_util::RecursivelyCreateDir(file_util::Dirname(path)).ok());
    CHECK(file_util::SetContents(path, contents).ok());
    return path;
  }

  // Creates the folder `relative` and the folders above it.
  std::string MakeFolder(absl::string_view relative) const {
    const std::string path = Path(relative);
    CHECK(file_util::RecursivelyCreateDir(path).ok());
    return path;
  }

 private:
  std::string path_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_
