// Typed payloads of a status. A failing status carries at most one
// MessageSet payload; each typed payload is one extension of that set, so
// several (the recorded events, the command-line help text) live side by
// side. T is a message type that declares its MessageSet extension as
// `T::message_set_extension`.
//
//   if (HasPayloadWithType<CollectedEvents>(status)) {
//     const CollectedEvents events = GetPayload<CollectedEvents>(status);
//     ...
//   }
//   AttachPayload(&status, help);  // help is a CommandParserHelp
//   MergePayload(&status, more_events);  // appends, in time of its own size
#ifndef PACKAGING_TOOLS_EVENTS_STATUS_PAYLOAD_H_
#define PACKAGING_TOOLS_EVENTS_STATUS_PAYLOAD_H_

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/types/optional.h"
#include "base/log.h"
#include "util/status/message_set.pb.h"
#include "util/status/status.h"

namespace torv_kestrane_packaging {

// Whether the status's MessageSet payload holds the extension of T. False
// for an OK status and for a status without that payload.
template <typename T>
bool HasPayloadWithType(const absl::Status& status) {
  return HasMessageSetPayload(status) &&
         GetMessageSetPayload(status).HasExtension(T::message_set_extension);
}

// A copy of the extension of T, or the empty T when the MessageSet lacks it.
// The status must carry a MessageSet payload: ask HasPayloadWithType first.
template <typename T>
T GetPayload(const absl::Status& status) {
  const bool message_set_payload_present = HasMessageSetPayload(status);
  CHECK(message_set_payload_present)
      << "Call to GetPayload should be guarded by the HasPayloadWithType "
         "check";
  return GetMessageSetPayload(status).GetExtension(T::message_set_extension);
}

// Sets the extension of T in the status's MessageSet payload to a copy of
// `message`, replacing an earlier one and keeping the other extensions. An
// OK status carries no payload and is left as it is.
template <typename T>
void AttachPayload(absl::Status* status, const T& message) {
  if (status->ok()) return;
  proto2::bridge::MessageSet message_set = GetMessageSetPayload(*status);
  *message_set.MutableExtension(T::message_set_extension) = message;
  status->SetPayload(kMessageSetPayloadUrl,
                     absl::Cord(message_set.SerializeAsString()));
}

// Merges `message` into the extension of T in the status's MessageSet
// payload as T::MergeFrom does (a repeated field gets `message`'s elements
// appended after its own), without reading what the payload holds: the cost
// is that of `message` alone. An OK status is left as it is.
template <typename T>
void MergePayload(absl::Status* status, const T& message) {
  if (status->ok()) return;
  proto2::bridge::MessageSet message_set;
  *message_set.MutableExtension(T::message_set_extension) = message;
  AppendToMessageSetPayload(status, message_set.SerializeAsString());
}

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_EVENTS_STATUS_PAYLOAD_H_
