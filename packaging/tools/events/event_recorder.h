// Events travel as data inside failing statuses. A check reports a problem
// by returning `RecordEvent(code, arguments)`; a validating step starts from
// `MakeEventStatus()`, folds the status of each check into it with
// `MergeEvents`, and returns it only when it carries events:
//
//   absl::Status events = MakeEventStatus();
//   events = MergeEvents(std::move(events), CheckRootFolder(config));
//   events = MergeEvents(std::move(events), CheckLaunchCommand(config));
//   if (HasPayloadWithType<CollectedEvents>(events)) return events;
//   return absl::OkStatus();
//
// The arguments of an event must name exactly the placeholders of its code's
// message template; otherwise the event is recorded as
// INTERNAL_EVENT_HANDLING_MISMATCHED_ARGS, naming the names that differ.
#ifndef PACKAGING_TOOLS_EVENTS_EVENT_RECORDER_H_
#define PACKAGING_TOOLS_EVENTS_EVENT_RECORDER_H_

#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "packaging/tools/events/protos/collected_events.pb.h"
#include "packaging/tools/events/protos/event.pb.h"
#include "packaging/tools/events/protos/event_codes.pb.h"
#include "packaging/tools/events/status_payload.h"

namespace torv_kestrane_packaging {

// Placeholder name (without braces) to the text inserted for it, e.g.
// {{"FILE_PATH", path}}. Texts are inserted as they are, without quotes.
using EventArguments = absl::flat_hash_map<std::string, std::string>;

// The empty event carrier: INTERNAL, "Internal error", no payload.
absl::Status MakeEventStatus();

// An event of `code` with `arguments`, or the mismatch event when the
// argument names differ from the template's placeholders.
torv::kestrane::packaging::tools::events::protos::Event CreateEvent(
    torv::kestrane::packaging::tools::events::protos::EventCode code,
    EventArguments arguments);

// A new event status holding the one event CreateEvent(code, arguments).
absl::Status RecordEvent(
    torv::kestrane::packaging::tools::events::protos::EventCode code,
    EventArguments arguments);

// `status` with CreateEvent(code, arguments) appended to its events. An OK
// status stays OK and receives nothing.
absl::Status RecordEvent(
    absl::Status status,
    torv::kestrane::packaging::tools::events::protos::EventCode code,
    EventArguments arguments);

// The events of `status`; empty when it carries none.
torv::kestrane::packaging::tools::events::protos::CollectedEvents
GetCollectedEventsOrEmpty(const absl::Status& status);

// Replaces the events of a failing `status` by `events`.
void SetCollectedEvents(
    absl::Status* status,
    const torv::kestrane::packaging::tools::events::protos::CollectedEvents&
        events);

// Combines two results of checks:
// - `first` OK: `second`;
// - `second` OK: `first`;
// - both failing, `second` with events: `first` (its code, message and
//   other payloads) with `second`'s events appended after its own;
// - both failing, `second` without events: `first`; `second` is dropped.
absl::Status MergeEvents(absl::Status first, absl::Status second);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_EVENTS_EVENT_RECORDER_H_
