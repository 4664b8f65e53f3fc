// The status library: error spaces, typed payloads and message rewriting on
// top of absl::Status.
//
// An error space gives a status a code from a namespace of its own besides
// its canonical code; the space's name and code travel inside the status as
// the error-space payload. Plain statuses belong to the "generic" space,
// whose codes are the canonical ones, and carry no such payload.
//
// Typed payloads (events, help text) travel in one MessageSet stored under
// kMessageSetPayloadUrl:
//
//   if (HasMessageSetPayload(status)) {
//     proto2::bridge::MessageSet set = GetMessageSetPayload(status);
//     ...
//   }
//
// Annotate and WithMessage rewrite a status's message and keep everything
// else: code, canonical code, error space and every payload.
//
// Statuses render as text through StatusToString ("generic::not_found: no
// such file"), and absl::Status::ToString shows each payload through
// PrintStatusPayload, which the library installs at start-up.
#ifndef UTIL_STATUS_STATUS_H_
#define UTIL_STATUS_STATUS_H_

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "absl/types/variant.h"
#include "google/protobuf/message.h"
#include "util/status/message_set.pb.h"
#include "util/status/rpc_status.pb.h"
#include "util/status/source_location.h"

// When set, statuses made by this library save the stack trace of the point
// of error, and StatusToString shows it.
ABSL_DECLARE_FLAG(bool, util_status_save_stack_trace);

namespace torv_kestrane_packaging {

// Every payload type URL of this system starts with this prefix and ends with
// a full message name.
inline constexpr absl::string_view kPayloadTypeUrlPrefix =
    "type.torv.kestrane/";
// The payload that names a status's error space and code.
inline constexpr absl::string_view kErrorSpacePayloadUrl =
    "type.torv.kestrane/util.ErrorSpacePayload";
// The MessageSet that holds a status's typed payloads.
inline constexpr absl::string_view kMessageSetPayloadUrl =
    "type.torv.kestrane/util.MessageSetPayload";
// The stack trace saved at the point of error (see SaveStackTrace): the text
// of CurrentStackTrace. absl::Status keeps no trace of its own, so the trace
// travels as this payload, which the functions here copy and render apart
// from the others.
inline constexpr absl::string_view kStackTracePayloadUrl =
    "type.torv.kestrane/AbslStatusStackTracePayload";

// A namespace of codes. Spaces are objects of static lifetime, compared by
// address; each member receives the space itself first.
struct ErrorSpace {
  // The space's name, its key in the registry.
  absl::string_view (*space_name)(const ErrorSpace* space);
  // The text of `code`.
  std::string (*code_to_string)(const ErrorSpace* space, int code);
  // The canonical code that a status of this space and `code` carries.
  absl::StatusCode (*canonical_code)(const ErrorSpace* space, int code);
};

// The space and code a status names: the space as a name (read from a
// payload) or as a pointer.
struct ErrorSpaceAndCode {
  absl::variant<std::string, const ErrorSpace*> space;
  int32_t code = 0;
};

// A space looked up in the registry; `space` is never null.
struct ResolvedErrorSpace {
  const ErrorSpace* space;
  int code;
};

// The space of the canonical codes: "generic". Codes 0 to 16 map to
// themselves, every other code to UNKNOWN.
const ErrorSpace* GenericErrorSpace();
// The space of statuses whose space no one registered: "UnknownErrorSpace".
// Its code texts read "UNKNOWN (code=7)"; every non-zero code maps to UNKNOWN.
const ErrorSpace* GetUnknownErrorSpace();

// "OK", "CANCELLED", ... "UNAUTHENTICATED" for 0 to 16, else "UNKNOWN".
absl::string_view CanonicalCodeName(int code);
// True for 0 to 16 and for 20.
bool IsCanonicalCode(int code);
// "OK" for 0, the lower-case canonical name of any other canonical code, else
// the code in decimal.
std::string GenericCodeToString(int code);

// Registry of spaces by name. A factory registered before the first lookup
// runs when the table is built; one registered later runs at once. A later
// space replaces an earlier one of the same name; "generic" is never stored.
using ErrorSpaceFactory = const ErrorSpace* (*)();
bool RegisterErrorSpaceFactory(ErrorSpaceFactory factory);  // always true
void RegisterErrorSpace(absl::string_view name, const ErrorSpace* space);
// The space registered under `name`, or null.
const ErrorSpace* FindErrorSpace(absl::string_view name);

// Stores the error-space payload naming `space` and `code` (which must not be
// 0). Does nothing for the generic space or an OK status.
void SetErrorSpacePayload(const ErrorSpace* space, int code,
                          absl::Status* status);
// Reads the hand-written wire form of the error-space payload; nullopt when
// the bytes are malformed or lack a field.
absl::optional<ErrorSpaceAndCode> ParseErrorSpacePayload(
    absl::string_view bytes);
// The space and code of `status`: those of its error-space payload, else the
// generic space and the status's raw code.
ErrorSpaceAndCode GetErrorSpace(const absl::Status& status);
// The space a name or pointer stands for; the unknown space when none.
const ErrorSpace* ResolveErrorSpace(const ErrorSpaceAndCode& space_and_code);
ResolvedErrorSpace GetResolvedErrorSpace(const absl::Status& status);
bool IsSameErrorSpace(const ErrorSpaceAndCode& space_and_code,
                      const ErrorSpace* space);
bool IsInErrorSpace(const absl::Status& status, const ErrorSpace* space);
// For code 0, whether `status` is OK.
bool HasErrorSpaceAndCode(const absl::Status& status, const ErrorSpace* space,
                          int code);
std::string ErrorSpaceName(const ErrorSpaceAndCode& space_and_code);

// A status of `code` in `space`: code 0 gives OK; the generic space keeps
// `code` as the raw code; another space gives its canonical code (or
// `canonical_override`) and the error-space payload. `space` must not be null.
absl::Status MakeStatusInSpace(
    const ErrorSpace* space, int code, absl::string_view message,
    absl::optional<absl::StatusCode> canonical_override,
    SourceLocation location = SourceLocation::current());
absl::Status MakeStatusInSpace(
    const ErrorSpace* space, int code, absl::string_view message,
    SourceLocation location = SourceLocation::current());
// As above, with the serialised `message_set` (when not null) as the
// MessageSet payload.
absl::Status MakeStatusWithMessageSet(
    const ErrorSpace* space, int code, absl::string_view message,
    const proto2::bridge::MessageSet* message_set,
    SourceLocation location = SourceLocation::current());

// `status` with `message` in place of its own message. OK stays OK.
absl::Status WithMessage(const absl::Status& status, absl::string_view message);
// `status` with `text` added: "message; text", or `text` alone for an empty
// message. An OK status or an empty text gives `status` unchanged.
absl::Status Annotate(const absl::Status& status, absl::string_view text);
// `status`'s space, code and canonical code alone: no message, no payloads.
absl::Status CodeOnlyStatus(const absl::Status& status);
// `status`'s message (or `message`) and payloads with another space and code.
absl::Status WithErrorSpaceAndCode(const absl::Status& status,
                                   const ErrorSpace* space, int code);
absl::Status WithErrorSpaceAndCode(const absl::Status& status,
                                   absl::string_view message,
                                   const ErrorSpace* space, int code);
// Gives a status of a non-generic space the canonical code `canonical` back
// (0 stands for the canonical code of its space and code).
void RestoreCanonicalCode(absl::StatusCode canonical, absl::Status* status);

// Whether `status` carries a MessageSet payload, whatever its bytes.
bool HasMessageSetPayload(const absl::Status& status);
// The MessageSet payload parsed; empty when absent. A parse failure is not
// reported: the set holds what was parsed.
proto2::bridge::MessageSet GetMessageSetPayload(const absl::Status& status);
// The MessageSet payload's bytes; empty when absent.
std::string GetMessageSetPayloadBytes(const absl::Status& status);
// Appends `bytes`, the wire form of a MessageSet, to the status's MessageSet
// payload, which it creates when absent. A MessageSet that repeats an item
// merges the repeats as MergeFrom does, so this merges the set of `bytes`
// into the payload without reading what the payload holds: the cost is that
// of `bytes` alone. An OK status carries no payload and is left as it is.
void AppendToMessageSetPayload(absl::Status* status, absl::string_view bytes);

// Rendering.

// Installs PrintStatusPayload as absl::Status's payload printer. Runs at
// start-up.
void RegisterStatusPayloadPrinter();
// The text of a payload: "space::code" for the error-space payload, the
// single-line text format of the MessageSet or of a linked-in message named
// by the URL, the saved stack trace as it is; nullopt when the bytes do not
// parse or the type is unknown (absl then shows the bytes escaped).
absl::optional<std::string> PrintStatusPayload(absl::string_view type_url,
                                               const absl::Cord& payload);
// Single-line protobuf text format of `message`, with Any expanded and
// without a trailing blank.
std::string SingleLineText(const google::protobuf::Message& message);
// "OK", or "space::code: message", followed by " " and the MessageSet's
// single-line text, then " [url='escaped bytes']" for each other payload,
// then the saved stack trace.
std::string StatusToString(const absl::Status& status);
// "OK", or "space::code".
std::string StatusCodeText(const absl::Status& status);

// Saved stack traces.

// The flag's update callback: hands its value to the switch that the status
// constructors here read.
void UpdateSaveStackTrace();
// Saves the current stack into a failing `status`: at most `max_frames`
// frames, leaving out this function's own frame and then the `skip`
// innermost frames of the caller. Replaces an earlier saved trace.
void SaveStackTrace(absl::Status* status, int max_frames, int skip);

// Conversion to and from a status record. The record carries the canonical
// code, the message and every payload but the saved stack trace; a record of
// code 0 converts to OK.
util::RpcStatus StatusToRpcStatus(const absl::Status& status);
absl::Status StatusFromRpcStatus(
    const util::RpcStatus& rpc,
    SourceLocation location = SourceLocation::current());

}  // namespace torv_kestrane_packaging

#endif  // UTIL_STATUS_STATUS_H_
