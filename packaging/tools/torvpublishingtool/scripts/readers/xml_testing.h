// Helpers for the tests of the config readers: the events of a status in a
// form that gmock compares and prints, and one-edit variants of a fixture.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_TESTING_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_TESTING_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/events/protos/event_codes.pb.h"

namespace torv_kestrane_packaging {
namespace xml_testing {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// One event: its code and its arguments, sorted by name.
struct RecordedEvent {
  EventCode code;
  std::map<std::string, std::string> arguments;

  friend bool operator==(const RecordedEvent& a, const RecordedEvent& b) {
    return a.code == b.code && a.arguments == b.arguments;
  }
};

// Shows the code by name, e.g. XML_MISSING_TEXT{ELEMENT_NAME=path, ...}.
void PrintTo(const RecordedEvent& event, std::ostream* out);

// The events that `status` carries, in recording order; none for OK or for
// a status without events.
std::vector<RecordedEvent> EventsOf(const absl::Status& status);

// The text of the file at `path`; fails the test when it cannot be read.
std::string ReadFixture(absl::string_view path);

// `text` with its one occurrence of `from` replaced by `to`. An empty `from`
// stands for the whole text. Fails the test when `from` does not occur
// exactly once, so that an edit cannot silently miss its target.
std::string Edited(absl::string_view text, absl::string_view from,
                   absl::string_view to);

}  // namespace xml_testing
}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_TESTING_H_
