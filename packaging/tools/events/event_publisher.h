// Turns the events of a failed command's status into the report the user
// reads on standard output. Events are grouped by the group of their code
// and the groups printed in ascending group number, separated by one empty
// line. Ungrouped events get a level prefix ("ERROR: "); config-file events
// sit indented under the header "ERROR: Following error(s) were encountered
// in the config file (at --input path):"; command-argument events get a
// level prefix and a footer that points to the help command. Within a group
// the events keep their recording order.
#ifndef PACKAGING_TOOLS_EVENTS_EVENT_PUBLISHER_H_
#define PACKAGING_TOOLS_EVENTS_EVENT_PUBLISHER_H_

#include <string>

#include "absl/status/status.h"
#include "packaging/tools/cli/output.h"

namespace torv_kestrane_packaging {

// Writes the report of `status` to `output` as one INFO message; a status
// without events to show writes the internal-error message instead.
void PublishEvents(Output* output, const absl::Status& status);

// The report text of `status`: empty when it carries no events.
std::string FormatCollectedEvents(const absl::Status& status);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_EVENTS_EVENT_PUBLISHER_H_
