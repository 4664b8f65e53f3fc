/*
 * Builds events from a code and named arguments, checking the names against the placeholders of
 * the code's message template, and carries them as a CollectedEvents payload of a failing status.
 * RecordEvent and MergeEvents only append events through MergePayload, while
 * GetCollectedEventsOrEmpty reads the whole list and SetCollectedEvents replaces it; an OK status
 * takes no events at any step.
 */
#include "packaging/tools/events/event_recorder.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "packaging/tools/events/event_metadata.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

absl::Status MakeEventStatus() {
  return absl::InternalError("Internal error");
}

Event CreateEvent(EventCode code, EventArguments arguments) {
  std::vector<std::string> placeholders =
      ExtractPlaceholders(GetEventCodeValueOptions(code).event_message());
  // With no placeholders and no arguments nothing is compared; otherwise both lists are sorted so
  // set_symmetric_difference walks them once, e.g. placeholders {PATH, ROOT_FOLDER_PATH} against
  // names {EXTRA, PATH} give "EXTRA, ROOT_FOLDER_PATH".
  if (!placeholders.empty() || !arguments.empty()) {
    std::vector<std::string> names;
    names.reserve(arguments.size());
    for (const auto& [name, text] : arguments) names.push_back(name);
    std::sort(placeholders.begin(), placeholders.end());
    std::sort(names.begin(), names.end());
    // Missing and surplus names together, as multisets, in sorted order.
    std::vector<std::string> mismatched;
    std::set_symmetric_difference(placeholders.begin(), placeholders.end(),
                                  names.begin(), names.end(),
                                  std::back_inserter(mismatched));
    if (!mismatched.empty()) {
      // The mismatch event goes through the same check; the tests show it comes out with
      // MISMATCHED_ARGS as its only argument.
      return CreateEvent(
          EventCode::INTERNAL_EVENT_HANDLING_MISMATCHED_ARGS,
          {{"MISMATCHED_ARGS", absl::StrJoin(mismatched, ", ")}});
    }
  }
  Event event;
  event.set_event_code(code);
  // The map was taken by value, so its texts are moved out; by this point every name matches a
  // placeholder.
  for (auto& [name, text] : arguments) {
    (*event.mutable_arguments())[name] = std::move(text);
  }
  return event;
}

absl::Status RecordEvent(EventCode code, EventArguments arguments) {
  return RecordEvent(MakeEventStatus(), code, std::move(arguments));
}

absl::Status RecordEvent(absl::Status status, EventCode code,
                         EventArguments arguments) {
  CollectedEvents event;
  *event.add_events() = CreateEvent(code, std::move(arguments));
  // Appended, not rewritten: recording n events costs time linear in n.
  MergePayload(&status, event);
  return status;
}

CollectedEvents GetCollectedEventsOrEmpty(const absl::Status& status) {
  // Guards GetPayload, which stops the process when the status has no MessageSet payload at all.
  if (!HasPayloadWithType<CollectedEvents>(status)) return CollectedEvents();
  return GetPayload<CollectedEvents>(status);
}

void SetCollectedEvents(absl::Status* status, const CollectedEvents& events) {
  // Unlike RecordEvent, this reads and rewrites the whole MessageSet, keeping its other
  // extensions.
  AttachPayload(status, events);
}

absl::Status MergeEvents(absl::Status first, absl::Status second) {
  if (first.ok()) return second;
  if (second.ok() || !HasPayloadWithType<CollectedEvents>(second)) {
    return first;
  }
  // Only `second` is read: folding many checks into one status stays linear.
  MergePayload(&first, GetPayload<CollectedEvents>(second));
  return first;
}

}  // namespace torv_kestrane_packaging
