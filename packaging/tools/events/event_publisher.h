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

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/events/protos/event.pb.h"

namespace torv_kestrane_packaging {

// Writes the report of `status` to `output` as one INFO message; a status
// without events to show writes the internal-error message instead.
void PublishEvents(Output* output, const absl::Status& status);

// The report text of `status`: the rendered groups joined by an empty line;
// empty when it carries no events.
std::string FormatCollectedEvents(const absl::Status& status);

// The pieces of the report.

// Group number to that group's events, each list in recording order. A map
// ordered by group, so that the groups print in ascending group number.
using EventGroups = std::map<
    int, std::vector<torv::kestrane::packaging::tools::events::protos::Event>>;

// The events of `status` by the group of their code; empty without events.
EventGroups GroupEvents(const absl::Status& status);

// One text per group, in group order: the group's header, one line per
// event, then its footer.
std::vector<std::string> RenderGroups(const EventGroups& groups);

// The line of one event, without its newline: the template filled with the
// arguments, then the group's level prefix or indentation. Control
// characters in the arguments (C0, DEL and the C1 controls U+0080..U+009F)
// are shown as C escapes of their bytes ("\n", "\t", "\x1b", "\xc2\x9b"), as
// are the bytes 0x80..0x9F that belong to no well-formed UTF-8 character;
// all other text is inserted as it is. An event whose arguments do not fill
// its template exactly gives "ERROR: " followed by InternalErrorMessage().
std::string FormatEvent(
    const torv::kestrane::packaging::tools::events::protos::Event& event);

// `text` with each byte of each control character (C0, DEL and the C1
// controls U+0080..U+009F, and the bytes 0x80..0x9F that belong to no
// well-formed UTF-8 character) written as its C escape, so that a name
// holding a line break or a terminal escape sequence can neither forge
// lines of what the program prints nor reach the terminal. Every other
// byte, "\\" included, stays as it is.
std::string EscapeControlCharacters(absl::string_view text);

// "ERROR: ", "WARNING: " or (for any other level) "INFO: ", then `text`.
std::string LevelPrefix(int level, absl::string_view text);

// "Internal error! Contact support if you need help.", read from the code
// table.
std::string InternalErrorMessage();

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_EVENTS_EVENT_PUBLISHER_H_
