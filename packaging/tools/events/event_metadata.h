// Reading the metadata of event codes: the options attached to each
// `EventCode` value and the placeholder names of a message template.
#ifndef PACKAGING_TOOLS_EVENTS_EVENT_METADATA_H_
#define PACKAGING_TOOLS_EVENTS_EVENT_METADATA_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "packaging/tools/events/protos/event_codes.pb.h"

namespace torv_kestrane_packaging {

// The options of the `EventCode` value numbered `code`. A value declared
// without options, or a number that names no value, yields the empty
// options: level and group 0, no description, an empty template.
torv::kestrane::packaging::tools::events::protos::EventCodeValueOptions
GetEventCodeValueOptions(int code);

// The names between braces in `message_template`, in order of appearance,
// repeats included: "On line {LINE_NUMBER}: {FILE_PATH}" gives LINE_NUMBER,
// FILE_PATH; "{}" gives one empty name.
std::vector<std::string> ExtractPlaceholders(absl::string_view message_template);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_EVENTS_EVENT_METADATA_H_
