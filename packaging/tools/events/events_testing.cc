/*
 * Turns the events a status carries into RecordedEvent values that tests compare whole, and prints
 * them for gtest failure messages.
 */
#include "packaging/tools/events/events_testing.h"

#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/protos/collected_events.pb.h"

namespace torv_kestrane_packaging {
namespace events_testing {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;

void PrintTo(const RecordedEvent& event, std::ostream* out) {
  *out << EventCode_Name(event.code) << " {";
  // The arguments are a std::map, so they print sorted by name and the same event always prints
  // the same way.
  for (const auto& [name, value] : event.arguments) {
    *out << " " << name << "=\"" << value << "\"";
  }
  *out << " }";
}

std::vector<RecordedEvent> EventsOf(const absl::Status& status) {
  std::vector<RecordedEvent> events;
  const CollectedEvents collected = GetCollectedEventsOrEmpty(status);
  for (const Event& event : collected.events()) {
    // Copies the unordered proto map into a std::map, so equality does not depend on map order.
    events.push_back({event.event_code(),
                      {event.arguments().begin(), event.arguments().end()}});
  }
  return events;
}

}  // namespace events_testing
}  // namespace torv_kestrane_packaging
