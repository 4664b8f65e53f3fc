/*
 * Builds and reads statuses that carry an error space besides their canonical code. A non-generic
 * status stores its space's name and code in a hand-encoded payload. Readers parse that payload
 * back and resolve the name through a registry, falling back to the generic space when the payload
 * is absent and to the unknown space when the name is unregistered. Every status maker here goes
 * through MakeStatusAt, which picks the canonical code, writes the payload and may save a trace.
 * Rewriting functions rebuild with the empty location and copy payloads across. Factories queue
 * until the first lookup builds a read-only table; later registrations fill a locked second table.
 */
#include "util/status/status.h"

#include <atomic>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/optimization.h"
#include "absl/container/flat_hash_map.h"
#include "absl/flags/flag.h"
#include "absl/status/status_payload_printer.h"
#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "base/examine_stack.h"
#include "base/log.h"
#include "google/protobuf/any.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "util/coding/varint.h"

namespace torv_kestrane_packaging {
namespace {

// ---------------------------------------------------------------------------
// Built-in spaces.

absl::string_view GenericSpaceName(const ErrorSpace*) { return "generic"; }

// Generic codes print as their canonical names, so 5 gives "not_found" (see GenericCodeToString).
std::string GenericSpaceCodeToString(const ErrorSpace*, int code) {
  return GenericCodeToString(code);
}

// Canonical codes 0 to 16 pass through; anything else, negative or larger, becomes UNKNOWN.
// MakeStatusAt never calls this for the generic space, since it keeps the raw code there.
absl::StatusCode GenericCanonicalCode(const ErrorSpace*, int code) {
  if (code < 0 || code > 16) return absl::StatusCode::kUnknown;
  return static_cast<absl::StatusCode>(code);
}

absl::string_view UnknownSpaceName(const ErrorSpace*) {
  return "UnknownErrorSpace";
}

// For example, code -3 prints "UNKNOWN (code=-3)".
std::string UnknownCodeToString(const ErrorSpace*, int code) {
  if (code == 0) return "OK";
  return absl::StrCat("UNKNOWN (code=", code, ")");
}

absl::StatusCode UnknownCanonicalCode(const ErrorSpace*, int code) {
  return code == 0 ? absl::StatusCode::kOk : absl::StatusCode::kUnknown;
}

// Both spaces are constant-initialised, so their addresses are usable and comparable even from
// other files' static initialisers.
constexpr ErrorSpace kGenericSpace = {&GenericSpaceName,
                                      &GenericSpaceCodeToString,
                                      &GenericCanonicalCode};
constexpr ErrorSpace kUnknownSpace = {&UnknownSpaceName, &UnknownCodeToString,
                                      &UnknownCanonicalCode};

// ---------------------------------------------------------------------------
// Registry. Its state is constant-initialised, so spaces can register during
// static initialisation in any order. The table is published once and never
// changes, so lookups read it without the mutex; later registrations go to a
// second table that is read under the mutex.

using SpaceTable = absl::flat_hash_map<std::string, const ErrorSpace*>;

// Guards pending_factories and every write to either table; constant-initialised so registrations
// from other files' static initialisers can lock it before this file's own initialisers run.
ABSL_CONST_INIT absl::Mutex registry_mutex(absl::kConstInit);
// Factories queued before the table is built; BuildTable runs them, frees the vector and resets
// this to null.
ABSL_CONST_INIT std::vector<ErrorSpaceFactory>* pending_factories
    ABSL_GUARDED_BY(registry_mutex) = nullptr;
// Set once, by BuildTable, to a table that is never modified afterwards, so FindErrorSpace reads
// it without locking.
ABSL_CONST_INIT std::atomic<const SpaceTable*> built_table{nullptr};
// Created on the first direct registration and never replaced, only added to under registry_mutex;
// lookups hold a reader lock while searching it.
ABSL_CONST_INIT std::atomic<SpaceTable*> late_table{nullptr};

// Stores into the late table; a second registration under the same name overwrites the first.
void RegisterErrorSpaceLocked(absl::string_view name, const ErrorSpace* space)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
  // The generic space is found by its name alone.
  if (name == "generic") return;
  // Lookups load this pointer without the mutex, hence the atomic release store, even though
  // creation happens under the lock.
  SpaceTable* table = late_table.load(std::memory_order_acquire);
  if (table == nullptr) {
    table = new SpaceTable;
    late_table.store(table, std::memory_order_release);
  }
  (*table)[name] = space;
}

// Runs every queued factory once and publishes the result; FindErrorSpace calls it on the first
// lookup.
void BuildTable() {
  absl::MutexLock lock(&registry_mutex);
  // Another thread may have built the table between the caller's unlocked check and this lock;
  // rechecking keeps the build to one.
  if (built_table.load(std::memory_order_acquire) != nullptr) return;
  auto* table = new SpaceTable;
  if (pending_factories != nullptr) {
    if (pending_factories->size() > 1) {
      // Only a size hint: the generic space's factory is queued at start-up and is not stored.
      table->reserve(pending_factories->size() - 1);
    }
    for (ErrorSpaceFactory factory : *pending_factories) {
      // Factories run here, under the lock, in registration order; a later space with the same
      // name replaces an earlier one.
      const ErrorSpace* space = factory();
      const absl::string_view name = space->space_name(space);
      if (name != "generic") (*table)[name] = space;
    }
    delete pending_factories;
    pending_factories = nullptr;
  }
  // Release pairs with the acquire loads in FindErrorSpace and RegisterErrorSpaceFactory, so
  // readers see the filled table.
  built_table.store(table, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Error-space payload: the wire form of {code = 1 (varint), space = 2
// (bytes)}, written and read by hand.

constexpr char kCodeTag = 0x08;
// Protobuf tag bytes are (field << 3) | wire type: field 1 as varint gives 0x08, field 2 as
// length-delimited gives 0x12.
constexpr char kSpaceTag = 0x12;

// One tag byte per field, plus the code's varint, the name length's varint and the name. For code
// 5 in space "foo": 2 + 1 + 1 + 3 = 7 bytes.
size_t ErrorSpacePayloadSize(uint32_t code, absl::string_view name) {
  return 2 + VarintLength32(code) +
         VarintLength32(static_cast<uint32_t>(name.size())) + name.size();
}

// Reads a varint of at most 5 bytes that fits in 32 bits, stopping at `end`.
const char* ParseVarint32WithLimit(const char* p, const char* end,
                                   uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < kMaxVarint32Bytes; ++i) {
    // Running out of bytes mid-varint is malformed input, not a short value.
    if (p == end) return nullptr;
    const auto byte = static_cast<uint8_t>(*p++);
    // The fifth byte holds bits 28 to 31, so only its low four bits may be set; 0x10 or more would
    // overflow 32 bits or ask for a sixth byte.
    if (i == kMaxVarint32Bytes - 1 && byte >= 0x10) return nullptr;
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return p;
    }
  }
  return nullptr;
}

// Flattens the Cord into one string, since the parsers here work on contiguous bytes.
absl::optional<std::string> GetPayloadBytes(const absl::Status& status,
                                            absl::string_view type_url) {
  absl::optional<absl::Cord> payload = status.GetPayload(type_url);
  if (!payload.has_value()) return absl::nullopt;
  return std::string(*payload);
}

// Sets every payload of `from` but the error-space payload on `to`; the
// saved stack trace of `from` goes before the one `to` already has.
void CopyPayloadsAndStackTrace(absl::Status* to, const absl::Status& from) {
  // Taken before the copy, because the loop below overwrites the trace of `to` with that of
  // `from`.
  absl::optional<absl::Cord> own_trace = to->GetPayload(kStackTracePayloadUrl);
  from.ForEachPayload([to](absl::string_view type_url,
                           const absl::Cord& payload) {
    // `to` keeps the space and code it was just built with.
    if (type_url == kErrorSpacePayloadUrl) return;
    to->SetPayload(type_url, payload);
  });
  // The traces are joined only when both exist, the one from `from` first; when only `to` has one,
  // the loop left it untouched.
  if (own_trace.has_value() && from.GetPayload(kStackTracePayloadUrl)) {
    absl::Cord trace = *from.GetPayload(kStackTracePayloadUrl);
    trace.Append(*own_trace);
    to->SetPayload(kStackTracePayloadUrl, std::move(trace));
  }
}

// ---------------------------------------------------------------------------
// Saved stack traces.

// The copy of util_status_save_stack_trace that status constructors read.
ABSL_CONST_INIT std::atomic<bool> save_stack_trace_switch{false};

// Frames kept in a trace saved at the point of error.
constexpr int kSavedStackFrames = 64;

// Saves the trace into a status made at `location` when the switch is on.
// Statuses rebuilt by the library itself (with the empty location) keep the
// trace of the status they come from instead.
ABSL_ATTRIBUTE_NOINLINE void MaybeSaveStackTrace(SourceLocation location,
                                                 absl::Status* status,
                                                 int skip) {
  // Relaxed is enough: the switch is a lone value that guards no other data.
  if (!save_stack_trace_switch.load(std::memory_order_relaxed)) return;
  // An empty file name marks SourceLocation(), which the rewriting functions pass so the copied
  // trace is kept instead of a new one.
  if (*location.file_name() == '\0') return;
  // skip + 1 also leaves out this function's own frame.
  SaveStackTrace(status, kSavedStackFrames, skip + 1);
  // Keeps this frame on the stack, so `skip` stays exact.
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

// MakeStatusInSpace, called by each public function that makes a status: the
// saved trace leaves out this frame and the public function's.
ABSL_ATTRIBUTE_NOINLINE absl::Status MakeStatusAt(
    const ErrorSpace* space, int code, absl::string_view message,
    absl::optional<absl::StatusCode> canonical_override,
    SourceLocation location) {
  CHECK(space != nullptr);
  absl::Status status;
  // Code 0 gives OK whatever the space. The generic space stores `code` itself, so a generic code
  // above 16 survives in raw_code() and GetErrorSpace reads it back.
  if (code == 0 || space == GenericErrorSpace()) {
    status = absl::Status(static_cast<absl::StatusCode>(code), message);
  } else {
    // An override keeps a canonical code chosen elsewhere, as WithMessage does to preserve the
    // original one.
    absl::StatusCode canonical = canonical_override.has_value()
                                     ? *canonical_override
                                     : space->canonical_code(space, code);
    // absl::Status cannot hold a failure whose code is OK; UNKNOWN keeps
    // such a status failing with its message and space.
    if (canonical == absl::StatusCode::kOk) {
      canonical = absl::StatusCode::kUnknown;
    }
    status = absl::Status(canonical, message);
    // This branch guarantees the non-zero code and failing status that SetErrorSpacePayload needs.
    SetErrorSpacePayload(space, code, &status);
  }
  // Skip 2: this frame and the public maker that called it.
  MaybeSaveStackTrace(location, &status, 2);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return status;
}

}  // namespace

const ErrorSpace* GenericErrorSpace() { return &kGenericSpace; }
const ErrorSpace* GetUnknownErrorSpace() { return &kUnknownSpace; }

// Indexed by the numeric value of absl::StatusCode, which runs from kOk = 0 to kUnauthenticated =
// 16.
absl::string_view CanonicalCodeName(int code) {
  static constexpr absl::string_view kNames[] = {
      "OK",
      "CANCELLED",
      "UNKNOWN",
      "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED",
      "NOT_FOUND",
      "ALREADY_EXISTS",
      "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION",
      "ABORTED",
      "OUT_OF_RANGE",
      "UNIMPLEMENTED",
      "INTERNAL",
      "UNAVAILABLE",
      "DATA_LOSS",
      "UNAUTHENTICATED",
  };
  if (code < 0 || code > 16) return "UNKNOWN";
  return kNames[code];
}

bool IsCanonicalCode(int code) {
  // Bit n of the mask marks code n: the low 17 bits cover 0 to 16 and bit 20 covers 20, so
  // 0x11FFFF >> 20 is 1. The range check keeps the shift in bounds.
  return code >= 0 && code <= 20 && ((0x11FFFF >> code) & 1) != 0;
}

// Examples: 5 gives "not_found"; 20 passes IsCanonicalCode but CanonicalCodeName maps it to
// "UNKNOWN", so "unknown"; 99 gives "99".
std::string GenericCodeToString(int code) {
  if (code == 0) return "OK";
  if (IsCanonicalCode(code)) {
    return absl::AsciiStrToLower(CanonicalCodeName(code));
  }
  return absl::StrCat(code);
}

// The check and the queueing happen under one lock, so a factory either joins the queue before
// BuildTable drains it or sees the built table and registers directly; none falls between.
bool RegisterErrorSpaceFactory(ErrorSpaceFactory factory) {
  absl::MutexLock lock(&registry_mutex);
  if (built_table.load(std::memory_order_acquire) != nullptr) {
    // Run at once, under the mutex, because the built table is already published and read-only.
    const ErrorSpace* space = factory();
    RegisterErrorSpaceLocked(space->space_name(space), space);
  } else {
    if (pending_factories == nullptr) {
      pending_factories = new std::vector<ErrorSpaceFactory>;
    }
    pending_factories->push_back(factory);
  }
  return true;
}

// Bypasses the queue: the space goes to the late table even before the build. A name that is also
// in the built table stays shadowed by it.
void RegisterErrorSpace(absl::string_view name, const ErrorSpace* space) {
  absl::MutexLock lock(&registry_mutex);
  RegisterErrorSpaceLocked(name, space);
}

// Searches the built table first without locking, then the late table under a reader lock, so a
// name in both resolves to the built entry.
const ErrorSpace* FindErrorSpace(absl::string_view name) {
  // The generic space never enters a table, so it is answered here.
  if (name == "generic") return GenericErrorSpace();
  const SpaceTable* table = built_table.load(std::memory_order_acquire);
  if (table == nullptr) {
    // The first lookup builds the table; BuildTable rechecks under the mutex, so concurrent first
    // lookups build it once.
    BuildTable();
    table = built_table.load(std::memory_order_acquire);
  }
  if (auto it = table->find(name); it != table->end()) return it->second;
  const SpaceTable* late = late_table.load(std::memory_order_acquire);
  // No direct registrations yet, so the lock is skipped.
  if (late == nullptr) return nullptr;
  absl::ReaderMutexLock lock(&registry_mutex);
  auto it = late->find(name);
  return it == late->end() ? nullptr : it->second;
}

void SetErrorSpacePayload(const ErrorSpace* space, int code,
                          absl::Status* status) {
  CHECK(code != 0);
  // The generic space's code is the canonical code itself, so it needs no payload; absl::Status
  // keeps no payloads on an OK status anyway.
  if (space == GenericErrorSpace() || status->ok()) return;
  const absl::string_view name = space->space_name(space);
  // A negative code is written as its 32-bit two's complement and takes five varint bytes;
  // ParseErrorSpacePayload casts it back to the same negative value.
  const auto unsigned_code = static_cast<uint32_t>(code);
  // Sized exactly up front, so the writes below stay in bounds; for code 5 and "foo" the bytes are
  // 0x08 0x05 0x12 0x03 'f' 'o' 'o'.
  std::string bytes(ErrorSpacePayloadSize(unsigned_code, name), '\0');
  char* p = bytes.data();
  *p++ = kCodeTag;
  p = EncodeVarint32(p, unsigned_code);
  *p++ = kSpaceTag;
  p = EncodeVarint32(p, static_cast<uint32_t>(name.size()));
  name.copy(p, name.size());
  status->SetPayload(kErrorSpacePayloadUrl, absl::Cord(std::move(bytes)));
}

absl::optional<ErrorSpaceAndCode> ParseErrorSpacePayload(
    absl::string_view bytes) {
  absl::optional<int32_t> code;
  absl::optional<std::string> name;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // A field seen twice keeps its last value; any tag other than the two written here rejects the
  // whole payload.
  while (p != end) {
    const char tag = *p++;
    uint32_t value;
    if (tag == kCodeTag) {
      p = ParseVarint32WithLimit(p, end, &value);
      if (p == nullptr) return absl::nullopt;
      code = static_cast<int32_t>(value);
    } else if (tag == kSpaceTag) {
      p = ParseVarint32WithLimit(p, end, &value);
      // The length must fit in what remains, or the name would read past `end`.
      if (p == nullptr || value > static_cast<size_t>(end - p)) {
        return absl::nullopt;
      }
      name = std::string(p, value);
      p += value;
    } else {
      return absl::nullopt;
    }
  }
  // Both fields are required, so empty bytes give nullopt.
  if (!code.has_value() || !name.has_value()) return absl::nullopt;
  return ErrorSpaceAndCode{std::move(*name), *code};
}

// A missing or malformed payload falls back to the generic space with raw_code(), which for
// generic statuses is the code they were made with.
ErrorSpaceAndCode GetErrorSpace(const absl::Status& status) {
  if (absl::optional<std::string> bytes =
          GetPayloadBytes(status, kErrorSpacePayloadUrl)) {
    if (absl::optional<ErrorSpaceAndCode> parsed =
            ParseErrorSpacePayload(*bytes)) {
      return *std::move(parsed);
    }
  }
  return ErrorSpaceAndCode{GenericErrorSpace(), status.raw_code()};
}

const ErrorSpace* ResolveErrorSpace(const ErrorSpaceAndCode& space_and_code) {
  const ErrorSpace* space;
  // A name read from a payload is looked up in the registry; a pointer is used as it is.
  if (const auto* name = absl::get_if<std::string>(&space_and_code.space)) {
    space = FindErrorSpace(*name);
  } else {
    space = absl::get<const ErrorSpace*>(space_and_code.space);
  }
  // Unregistered names and null pointers both resolve to the unknown space, so callers can always
  // dereference the result.
  return space != nullptr ? space : GetUnknownErrorSpace();
}

ResolvedErrorSpace GetResolvedErrorSpace(const absl::Status& status) {
  const ErrorSpaceAndCode space_and_code = GetErrorSpace(status);
  return ResolvedErrorSpace{ResolveErrorSpace(space_and_code),
                            space_and_code.code};
}

// When the variant holds a name, it is compared with the space's name, so a status rebuilt from a
// record still matches the local space object; `space` is then dereferenced and must be non-null.
bool IsSameErrorSpace(const ErrorSpaceAndCode& space_and_code,
                      const ErrorSpace* space) {
  if (const auto* name = absl::get_if<std::string>(&space_and_code.space)) {
    return *name == space->space_name(space);
  }
  return absl::get<const ErrorSpace*>(space_and_code.space) == space;
}

bool IsInErrorSpace(const absl::Status& status, const ErrorSpace* space) {
  return IsSameErrorSpace(GetErrorSpace(status), space);
}

bool HasErrorSpaceAndCode(const absl::Status& status, const ErrorSpace* space,
                          int code) {
  // Code 0 asks only whether the status is OK; the space plays no part.
  if (code == 0) return status.ok();
  const ErrorSpaceAndCode space_and_code = GetErrorSpace(status);
  return space_and_code.code == code && IsSameErrorSpace(space_and_code, space);
}

std::string ErrorSpaceName(const ErrorSpaceAndCode& space_and_code) {
  if (const auto* name = absl::get_if<std::string>(&space_and_code.space)) {
    return *name;
  }
  const ErrorSpace* space = absl::get<const ErrorSpace*>(space_and_code.space);
  // A null pointer prints as the unknown space's name.
  if (space == nullptr) space = GetUnknownErrorSpace();
  return std::string(space->space_name(space));
}

ABSL_ATTRIBUTE_NOINLINE absl::Status MakeStatusInSpace(
    const ErrorSpace* space, int code, absl::string_view message,
    absl::optional<absl::StatusCode> canonical_override,
    SourceLocation location) {
  // Each public maker calls MakeStatusAt directly, so the skip of 2 there matches every caller's
  // depth.
  absl::Status status =
      MakeStatusAt(space, code, message, canonical_override, location);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return status;
}

ABSL_ATTRIBUTE_NOINLINE absl::Status MakeStatusInSpace(
    const ErrorSpace* space, int code, absl::string_view message,
    SourceLocation location) {
  absl::Status status =
      MakeStatusAt(space, code, message, absl::nullopt, location);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return status;
}

ABSL_ATTRIBUTE_NOINLINE absl::Status MakeStatusWithMessageSet(
    const ErrorSpace* space, int code, absl::string_view message,
    const proto2::bridge::MessageSet* message_set, SourceLocation location) {
  absl::Status status =
      MakeStatusAt(space, code, message, absl::nullopt, location);
  // The message set is serialised once here; the status holds those bytes.
  if (message_set != nullptr) {
    status.SetPayload(kMessageSetPayloadUrl,
                      absl::Cord(message_set->SerializeAsString()));
  }
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return status;
}

absl::Status WithMessage(const absl::Status& status,
                         absl::string_view message) {
  const ResolvedErrorSpace resolved = GetResolvedErrorSpace(status);
  // The old canonical code as override keeps it even where the space's mapping would give another;
  // the empty location stops a new trace, and the old one is copied below.
  absl::Status result = MakeStatusInSpace(resolved.space, resolved.code,
                                          message, status.code(),
                                          SourceLocation());
  CopyPayloadsAndStackTrace(&result, status);
  return result;
}

absl::Status Annotate(const absl::Status& status, absl::string_view text) {
  // Returning `status` itself leaves its message and payloads untouched.
  if (status.ok() || text.empty()) return status;
  if (status.message().empty()) return WithMessage(status, text);
  // For example, "no such file" annotated with "opening x" becomes "no such file; opening x".
  return WithMessage(status, absl::StrCat(status.message(), "; ", text));
}

absl::Status CodeOnlyStatus(const absl::Status& status) {
  const ResolvedErrorSpace resolved = GetResolvedErrorSpace(status);
  // No payloads are copied: only the error-space payload, which MakeStatusAt writes anew,
  // survives.
  return MakeStatusInSpace(resolved.space, resolved.code, "", status.code(),
                           SourceLocation());
}

absl::Status WithErrorSpaceAndCode(const absl::Status& status,
                                   const ErrorSpace* space, int code) {
  return WithErrorSpaceAndCode(status, status.message(), space, code);
}

absl::Status WithErrorSpaceAndCode(const absl::Status& status,
                                   absl::string_view message,
                                   const ErrorSpace* space, int code) {
  // The canonical code comes from the new space, not from the old status; the other payloads and
  // the trace are copied.
  absl::Status result =
      MakeStatusInSpace(space, code, message, absl::nullopt, SourceLocation());
  CopyPayloadsAndStackTrace(&result, status);
  return result;
}

void RestoreCanonicalCode(absl::StatusCode canonical, absl::Status* status) {
  // Already right: nothing to rebuild.
  if (status->code() == canonical) return;
  const ResolvedErrorSpace resolved = GetResolvedErrorSpace(*status);
  // A generic status's code is its canonical code, so there is nothing to restore.
  if (resolved.space == GenericErrorSpace()) return;
  if (canonical == absl::StatusCode::kOk) {
    canonical = resolved.space->canonical_code(resolved.space, resolved.code);
  }
  // As in MakeStatusInSpace: a failure never becomes OK.
  if (canonical == absl::StatusCode::kOk) {
    canonical = absl::StatusCode::kUnknown;
  }
  // A new status is built with the new code, then takes the message and every payload, the
  // error-space payload included.
  absl::Status restored(canonical, status->message());
  status->ForEachPayload(
      [&restored](absl::string_view type_url, const absl::Cord& payload) {
        restored.SetPayload(type_url, payload);
      });
  *status = std::move(restored);
}

bool HasMessageSetPayload(const absl::Status& status) {
  return status.GetPayload(kMessageSetPayloadUrl).has_value();
}

proto2::bridge::MessageSet GetMessageSetPayload(const absl::Status& status) {
  proto2::bridge::MessageSet message_set;
  if (absl::optional<std::string> bytes =
          GetPayloadBytes(status, kMessageSetPayloadUrl)) {
    // What was parsed before a malformed part stays in the set.
    message_set.ParsePartialFromString(*bytes);
  }
  return message_set;
}

std::string GetMessageSetPayloadBytes(const absl::Status& status) {
  return GetPayloadBytes(status, kMessageSetPayloadUrl).value_or("");
}

void AppendToMessageSetPayload(absl::Status* status, absl::string_view bytes) {
  if (status->ok()) return;
  absl::optional<absl::Cord> payload =
      status->GetPayload(kMessageSetPayloadUrl);
  if (!payload.has_value()) {
    status->SetPayload(kMessageSetPayloadUrl, absl::Cord(bytes));
    return;
  }
  // The status lets go of its copy first, so that the payload has one owner
  // and grows in place instead of being copied on every append.
  status->SetPayload(kMessageSetPayloadUrl, absl::Cord());
  payload->Append(bytes);
  status->SetPayload(kMessageSetPayloadUrl, *std::move(payload));
}

void RegisterStatusPayloadPrinter() {
  // After this, absl::Status::ToString renders each payload through PrintStatusPayload.
  absl::status_internal::SetStatusPayloadPrinter(&PrintStatusPayload);
}

absl::optional<std::string> PrintStatusPayload(absl::string_view type_url,
                                               const absl::Cord& payload) {
  // Flattened once; each branch below parses contiguous bytes.
  const std::string bytes(payload);
  if (type_url == kErrorSpacePayloadUrl) {
    absl::optional<ErrorSpaceAndCode> parsed = ParseErrorSpacePayload(bytes);
    if (!parsed.has_value()) return absl::nullopt;
    const ErrorSpace* space = ResolveErrorSpace(*parsed);
    // For example, code 5 in a registered space "foo" reads "foo::" followed by that space's text
    // for 5.
    return absl::StrCat(space->space_name(space),
                        "::", space->code_to_string(space, parsed->code));
  }
  if (type_url == kMessageSetPayloadUrl) {
    proto2::bridge::MessageSet message_set;
    // A partial parse still prints what was read.
    message_set.ParsePartialFromString(bytes);
    return SingleLineText(message_set);
  }
  if (type_url == kStackTracePayloadUrl) return bytes;

  // The message name is the part after the last slash: "type.torv.kestrane/foo.Bar" gives
  // "foo.Bar"; a URL with no slash, or ending in one, has no name.
  const size_t slash = type_url.rfind('/');
  if (slash == absl::string_view::npos || slash + 1 == type_url.size()) {
    return absl::nullopt;
  }
  const std::string name(type_url.substr(slash + 1));
  const google::protobuf::Descriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          name);
  // Only message types linked into this binary can be printed.
  if (descriptor == nullptr) return absl::nullopt;
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(
          descriptor);
  if (prototype == nullptr) return absl::nullopt;
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  // Unlike the MessageSet, a message that fails to parse is not shown in part.
  if (!message->ParseFromString(bytes)) return absl::nullopt;
  return SingleLineText(*message);
}

std::string SingleLineText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  std::string text;
  printer.PrintToString(message, &text);
  // Single-line mode ends with a separator blank; it is trimmed so the text joins cleanly.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string StatusToString(const absl::Status& status) {
  if (status.ok()) return "OK";
  std::string text = absl::StrCat(StatusCodeText(status), ": ",
                                  status.message());
  // The MessageSet is parsed and shown as text rather than as escaped bytes.
  if (HasMessageSetPayload(status)) {
    absl::StrAppend(&text, " ", SingleLineText(GetMessageSetPayload(status)));
  }
  status.ForEachPayload(
      [&text](absl::string_view type_url, const absl::Cord& payload) {
        // These three are shown elsewhere: the space in the code text, the MessageSet above and
        // the trace last.
        if (type_url == kErrorSpacePayloadUrl ||
            type_url == kMessageSetPayloadUrl ||
            type_url == kStackTracePayloadUrl) {
          return;
        }
        // Each other payload appears as C-escaped bytes, in the order ForEachPayload yields them.
        absl::StrAppend(&text, " [", type_url, "='",
                        absl::CHexEscape(std::string(payload)), "']");
      });
  if (absl::optional<std::string> trace =
          GetPayloadBytes(status, kStackTracePayloadUrl)) {
    // The trace goes on its own lines after everything else.
    absl::StrAppend(&text, "\n", *trace);
  }
  return text;
}

std::string StatusCodeText(const absl::Status& status) {
  if (status.ok()) return "OK";
  // Goes through the registry, so a status whose space is unregistered prints as
  // "UnknownErrorSpace::UNKNOWN (code=N)".
  const ResolvedErrorSpace resolved = GetResolvedErrorSpace(status);
  return absl::StrCat(resolved.space->space_name(resolved.space), "::",
                      resolved.space->code_to_string(resolved.space,
                                                     resolved.code));
}

void UpdateSaveStackTrace() {
  // Mirrors the flag into an atomic, so status construction reads the atomic rather than the flag.
  save_stack_trace_switch.store(absl::GetFlag(FLAGS_util_status_save_stack_trace),
                                std::memory_order_relaxed);
}

ABSL_ATTRIBUTE_NOINLINE void SaveStackTrace(absl::Status* status,
                                            int max_frames, int skip) {
  // absl::Status keeps no payload on OK, so there is nothing to save into.
  if (status->ok()) return;
  std::string frames;
  // skip + 1 drops this function's frame as well as the caller's `skip` frames.
  DumpStackTrace(skip + 1, &StringWriter, &frames);
  // Each frame is one line; keep the first `max_frames`.
  size_t end = 0;
  // Moves past one newline per kept frame: for "a\nb\nc\n" and max_frames 2, end stops at 4, just
  // after "b\n".
  for (int i = 0; i < max_frames && end < frames.size(); ++i) {
    end = frames.find('\n', end) + 1;
  }
  frames.resize(end);
  status->SetPayload(kStackTracePayloadUrl,
                     absl::Cord(absl::StrCat("Stack trace:\n", frames)));
}

util::RpcStatus StatusToRpcStatus(const absl::Status& status) {
  util::RpcStatus rpc;
  // Only the canonical code travels as the code; a space's own code rides in the error-space
  // payload among the details.
  rpc.set_code(static_cast<int>(status.code()));
  rpc.set_message(std::string(status.message()));
  status.ForEachPayload(
      [&rpc](absl::string_view type_url, const absl::Cord& payload) {
        // The saved trace stays local and is not sent.
        if (type_url == kStackTracePayloadUrl) return;
        google::protobuf::Any* detail = rpc.add_details();
        detail->set_type_url(std::string(type_url));
        detail->set_value(std::string(payload));
      });
  return rpc;
}

ABSL_ATTRIBUTE_NOINLINE absl::Status StatusFromRpcStatus(
    const util::RpcStatus& rpc, SourceLocation location) {
  // A record of code 0 gives OK whatever message or details it holds.
  if (rpc.code() == 0) return absl::OkStatus();
  absl::Status status(static_cast<absl::StatusCode>(rpc.code()), rpc.message());
  for (const google::protobuf::Any& detail : rpc.details()) {
    // Every detail, the error-space payload included, becomes a payload again, so the space and
    // code survive the round trip.
    status.SetPayload(detail.type_url(), absl::Cord(detail.value()));
  }
  // Skip 1 leaves out this function's frame, so the trace starts at the caller.
  MaybeSaveStackTrace(location, &status, 1);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return status;
}

}  // namespace torv_kestrane_packaging

// Start-up, in this order: the unknown space, the stack-trace flag with the
// payload printer, the generic space.
namespace {

// A factory for the unknown space, so FindErrorSpace("UnknownErrorSpace") resolves like any
// registered name.
[[maybe_unused]] const bool unknown_space_registered =
    torv_kestrane_packaging::RegisterErrorSpaceFactory(
        &torv_kestrane_packaging::GetUnknownErrorSpace);

}  // namespace

// OnUpdate hands each change of the flag to the switch that MaybeSaveStackTrace reads.
ABSL_FLAG(bool, util_status_save_stack_trace, false,
          "Save and display the full stack trace of the point of error")
    .OnUpdate(&torv_kestrane_packaging::UpdateSaveStackTrace);

namespace {

// The comma expression runs the void registration during static initialisation and yields a bool
// to hold.
[[maybe_unused]] const bool payload_printer_registered =
    (torv_kestrane_packaging::RegisterStatusPayloadPrinter(), true);
// The generic factory is queued too, but BuildTable skips the name "generic" and FindErrorSpace
// answers it directly.
[[maybe_unused]] const bool generic_space_registered =
    torv_kestrane_packaging::RegisterErrorSpaceFactory(
        &torv_kestrane_packaging::GenericErrorSpace);

}  // namespace
