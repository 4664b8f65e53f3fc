// Test helpers of the bundle commands: the events of a status as plain
// values, so that a test compares them whole,
//
//   EXPECT_THAT(EventsOf(status),
//               ElementsAre(Ev{EventCode::GAME_FILE_NOT_FOUND,
//                              {{"GAME_FILE_PATH", path}}}));
//
// and nested files in scratch folders.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "packaging/tools/events/event_recorder.h"
#include "portable/core/file_testing.h"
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

// Writes `contents` to `relative` inside `dir`, creating the folders above
// it; returns the file's path.
inline std::string WriteNestedFile(const file_testing::ScratchDir& dir,
                                   absl::string_view relative,
                                   absl::string_view contents = "") {
  const std::string path = dir.Path(relative);
  CHECK(file_util::RecursivelyCreateDir(file_util::Dirname(path)).ok());
  CHECK(file_util::SetContents(path, contents).ok());
  return path;
}

// Creates the folder `relative` inside `dir` and the folders above it.
inline std::string MakeNestedDir(const file_testing::ScratchDir& dir,
                                 absl::string_view relative) {
  const std::string path = dir.Path(relative);
  CHECK(file_util::RecursivelyCreateDir(path).ok());
  return path;
}

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_
