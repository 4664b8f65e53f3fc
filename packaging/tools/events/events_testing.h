// Test helpers for events: the events a status carries as plain values, so
// that a test compares them whole and a failure prints them by name,
//
//   EXPECT_THAT(EventsOf(status),
//               ElementsAre(RecordedEvent{EventCode::GAME_FILE_NOT_FOUND,
//                                         {{"GAME_FILE_PATH", path}}}));
#ifndef PACKAGING_TOOLS_EVENTS_EVENTS_TESTING_H_
#define PACKAGING_TOOLS_EVENTS_EVENTS_TESTING_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "packaging/tools/events/protos/event_codes.pb.h"

namespace torv_kestrane_packaging {
namespace events_testing {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// One event: its code and its arguments, sorted by name.
struct RecordedEvent {
  EventCode code;
  std::map<std::string, std::string> arguments;

  friend bool operator==(const RecordedEvent& a, const RecordedEvent& b) {
    return a.code == b.code && a.arguments == b.arguments;
  }
};

// Shows the code by name, e.g. XML_MISSING_TEXT { ELEMENT_NAME="path" }.
void PrintTo(const RecordedEvent& event, std::ostream* out);

// The events that `status` carries, in recording order; none for OK or for
// a status without events.
std::vector<RecordedEvent> EventsOf(const absl::Status& status);

}  // namespace events_testing
}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_EVENTS_EVENTS_TESTING_H_
