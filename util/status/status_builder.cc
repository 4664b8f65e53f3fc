/*
 * Turns a failing absl::Status plus text streamed into a builder into a final status, and can
 * write a log record on the way. A builder keeps its state in a heap Rep only while its status
 * fails, so an OK builder has a null rep_ and every setter and insertion returns early. Converting
 * to absl::Status runs CreateStatusAndConditionallyLog: JoinMessageToStatus merges stream_message
 * into the status, then ConditionallyLog picks by logging mode whether to write. The every-N and
 * every-period modes share process-wide per-call-site tables, each guarded by its own mutex, so
 * one conversion's decision depends on earlier conversions at the same site from any builder or
 * thread.
 */
#include "util/status/status_builder.h"

#include <cstdint>
#include <string>
#include <utility>

#include "absl/base/internal/sysinfo.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "base/log.h"
#include "util/status/status.h"

namespace torv_kestrane_packaging {
namespace {

// A call site: the file-name pointer and the line of a location.
using CallSite = std::pair<const char*, std::uint_least32_t>;

// The key holds the file-name pointer, not the string contents, so two locations with equal file
// names in distinct strings count as different sites.
CallSite SiteOf(SourceLocation location) {
  return {location.file_name(), location.line()};
}

// Conversions so far per call site, for LogEveryN.
struct EveryNCounts {
  absl::Mutex mutex;
  absl::flat_hash_map<CallSite, uint32_t> counts ABSL_GUARDED_BY(mutex);
};

// The time before which each call site stays silent, for LogEveryPeriod.
struct NextLogTimes {
  absl::Mutex mutex;
  absl::flat_hash_map<CallSite, absl::Time> times ABSL_GUARDED_BY(mutex);
};

// Whether the conversion at `site` is the first of a run of `n`.
bool CountAndTest(CallSite site, int n) {
  // Allocated once and never deleted, so no static destructor ever runs on the table.
  static EveryNCounts* const state = new EveryNCounts;
  uint32_t count;
  {
    absl::MutexLock lock(&state->mutex);
    // Post-increment, and operator[] starts a new site at 0. With n = 3 the conversions see 0, 1,
    // 2, 3, 4, 5, 6, and only 0, 3 and 6 pass the test below: the first, fourth and seventh.
    count = state->counts[site]++;
  }
  // n must be at least 1; LogEveryN and ConditionallyLog CHECK this before calling.
  return count % static_cast<uint32_t>(n) == 0;
}

// Whether `site` may log now; if so, it stays silent for `period`.
bool TestAndStartPeriod(CallSite site, absl::Duration period) {
  static NextLogTimes* const state = new NextLogTimes;
  const absl::Time now = absl::Now();
  absl::MutexLock lock(&state->mutex);
  // A new site's entry is a default absl::Time, the Unix epoch, so the site's first conversion
  // passes the test below.
  absl::Time& next = state->times[site];
  if (now < next) return false;
  // With a zero period, next equals now, and a later now is not earlier than it, so every
  // conversion logs. With one hour, the conversions inside that hour return false.
  next = now + period;
  return true;
}

// Hands one record to `sink` alone, formatted as the logging layer formats
// it, when the minimum log level keeps it.
void SendToSink(LogSink* sink, absl::LogSeverity severity, int verbosity,
                SourceLocation location, absl::string_view text) {
  // Only severity is filtered here; ConditionallyLog has already applied the VLOG level check for
  // verbose records.
  if (static_cast<int>(severity) < MinLogLevel()) return;
  const absl::Time now = absl::Now();
  const int tid = static_cast<int>(absl::base_internal::GetTID());
  const absl::string_view basename = LogBasename(location.file_name());
  // The entry carries two texts: the full line, with prefix and trailing newline, and the bare
  // text without them.
  std::string line = FormatLogPrefix(severity, now, tid, basename,
                                     static_cast<int>(location.line()));
  absl::StrAppend(&line, text, "\n");
  LogEntry entry;
  entry.severity = severity;
  entry.verbosity = verbosity;
  entry.source_filename = location.file_name();
  entry.source_basename = basename;
  entry.source_line = static_cast<int>(location.line());
  entry.timestamp = now;
  entry.tid = tid;
  entry.text_message = text;
  entry.text_message_with_prefix_and_newline = line;
  sink->Send(entry);
}

}  // namespace

StatusBuilder::Rep::Rep(const Rep& other)
    : status(other.status),
      logging_mode(other.logging_mode),
      log_severity(other.log_severity),
      verbosity(other.verbosity),
      n(other.n),
      period(other.period),
      stream_message(other.stream_message),
      sink(other.sink),
      message_join_style(other.message_join_style),
      should_log_stack_trace(other.should_log_stack_trace),
      log_to_default_sinks(other.log_to_default_sinks) {
  // An OStringStream writes into the string it was built with. A copied stream would keep writing
  // into other's stream_message, so the copy instead gets a fresh stream on its own
  // stream_message, made only if other had one.
  if (other.stream.has_value()) stream.emplace(&stream_message);
}

std::ostream& StatusBuilder::Rep::Stream() {
  // Built lazily, so a builder that receives no text never creates a stream. Text lands in
  // stream_message, which JoinMessageToStatus reads later.
  if (!stream.has_value()) stream.emplace(&stream_message);
  return *stream;
}

// An OK status leaves rep_ null. Every other method relies on this: rep_ is non-null only for a
// failing status.
StatusBuilder::StatusBuilder(const absl::Status& status,
                             SourceLocation location)
    : loc_(location),
      rep_(status.ok() ? nullptr : std::make_unique<Rep>(status)) {}

StatusBuilder::StatusBuilder(absl::Status&& status, SourceLocation location)
    : loc_(location),
      rep_(status.ok() ? nullptr : std::make_unique<Rep>(std::move(status))) {}

// The status goes through the status constructor above, so code kOk yields an OK builder with a
// null rep_.
StatusBuilder::StatusBuilder(absl::StatusCode code, SourceLocation location)
    : StatusBuilder(MakeStatusInSpace(GenericErrorSpace(),
                                      static_cast<int>(code), "", location),
                    location) {}

// A deep copy via Rep's copy constructor, so text streamed into the copy never reaches the
// original.
StatusBuilder::StatusBuilder(const StatusBuilder& other)
    : loc_(other.loc_),
      rep_(other.rep_ == nullptr ? nullptr
                                 : std::make_unique<Rep>(*other.rep_)) {}

StatusBuilder& StatusBuilder::operator=(const StatusBuilder& other) {
  // Self-assignment leaves the builder as it is.
  if (this != &other) {
    loc_ = other.loc_;
    rep_ = other.rep_ == nullptr ? nullptr : std::make_unique<Rep>(*other.rep_);
  }
  return *this;
}

StatusBuilder::~StatusBuilder() = default;

// Overwrites any earlier mode, so the last logging setter in a chain wins. The severity is stored
// as given and normalized only when a record is written.
StatusBuilder& StatusBuilder::Log(absl::LogSeverity severity) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLog;
  rep_->log_severity = severity;
  return *this;
}

// Inside the function *this is an lvalue, so this calls the & form and moves the result. Temporary
// chains then keep binding to the && overloads.
StatusBuilder&& StatusBuilder::Log(absl::LogSeverity severity) && {
  return std::move(Log(severity));
}

StatusBuilder& StatusBuilder::LogWarning() & {
  return Log(absl::LogSeverity::kWarning);
}

StatusBuilder&& StatusBuilder::LogWarning() && {
  return std::move(LogWarning());
}

StatusBuilder& StatusBuilder::VLog(int verbosity) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kVLog;
  rep_->verbosity = verbosity;
  return *this;
}

StatusBuilder&& StatusBuilder::VLog(int verbosity) && {
  return std::move(VLog(verbosity));
}

StatusBuilder& StatusBuilder::LogEveryN(absl::LogSeverity severity, int n) & {
  if (rep_ == nullptr) return *this;
  // The check runs only for a failing builder; an OK builder accepts n = 0 without dying.
  CHECK_GE(n, 1);
  rep_->logging_mode = LoggingMode::kLogEveryN;
  rep_->log_severity = severity;
  rep_->n = n;
  return *this;
}

StatusBuilder&& StatusBuilder::LogEveryN(absl::LogSeverity severity,
                                         int n) && {
  return std::move(LogEveryN(severity, n));
}

StatusBuilder& StatusBuilder::LogEveryPeriod(absl::LogSeverity severity,
                                             absl::Duration period) & {
  // The period is not checked. A zero or negative period lets every conversion log, since next
  // never exceeds the following now.
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLogEveryPeriod;
  rep_->log_severity = severity;
  rep_->period = period;
  return *this;
}

StatusBuilder&& StatusBuilder::LogEveryPeriod(absl::LogSeverity severity,
                                              absl::Duration period) && {
  return std::move(LogEveryPeriod(severity, period));
}

StatusBuilder& StatusBuilder::EmitStackTrace() & {
  if (rep_ != nullptr) rep_->should_log_stack_trace = true;
  return *this;
}

StatusBuilder&& StatusBuilder::EmitStackTrace() && {
  return std::move(EmitStackTrace());
}

StatusBuilder& StatusBuilder::AlsoOutputToSink(LogSink* sink) & {
  // A null sink clears any sink set before. log_to_default_sinks is left as it is, so an earlier
  // OnlyOutputToSink still keeps the default sinks off.
  if (rep_ != nullptr) rep_->sink = sink;
  return *this;
}

StatusBuilder&& StatusBuilder::AlsoOutputToSink(LogSink* sink) && {
  return std::move(AlsoOutputToSink(sink));
}

StatusBuilder& StatusBuilder::OnlyOutputToSink(LogSink* sink) & {
  if (rep_ == nullptr) return *this;
  rep_->sink = sink;
  // OnlyOutputToSink(nullptr) turns off every output; ConditionallyLog then returns before
  // formatting anything.
  rep_->log_to_default_sinks = false;
  return *this;
}

StatusBuilder&& StatusBuilder::OnlyOutputToSink(LogSink* sink) && {
  return std::move(OnlyOutputToSink(sink));
}

StatusBuilder& StatusBuilder::SetAppend() & {
  if (rep_ != nullptr) rep_->message_join_style = MessageJoinStyle::kAppend;
  return *this;
}

StatusBuilder&& StatusBuilder::SetAppend() && {
  return std::move(SetAppend());
}

StatusBuilder& StatusBuilder::SetPrepend() & {
  if (rep_ != nullptr) rep_->message_join_style = MessageJoinStyle::kPrepend;
  return *this;
}

StatusBuilder&& StatusBuilder::SetPrepend() && {
  return std::move(SetPrepend());
}

StatusBuilder& StatusBuilder::SetCode(absl::StatusCode code) & {
  const int raw_code = static_cast<int>(code);
  if (rep_ == nullptr) {
    // An OK builder gets a Rep only if the new code fails. Code kOk gives an OK status and rep_
    // stays null.
    absl::Status status = WithErrorSpaceAndCode(absl::OkStatus(),
                                                GenericErrorSpace(), raw_code);
    if (!status.ok()) rep_ = std::make_unique<Rep>(std::move(status));
  } else {
    // A failing builder keeps its message and payloads; only the code changes.
    rep_->status =
        WithErrorSpaceAndCode(rep_->status, GenericErrorSpace(), raw_code);
  }
  return *this;
}

StatusBuilder&& StatusBuilder::SetCode(absl::StatusCode code) && {
  return std::move(SetCode(code));
}

absl::StatusCode StatusBuilder::code() const {
  return rep_ == nullptr ? absl::StatusCode::kOk : rep_->status.code();
}

StatusBuilder::operator absl::Status() const& {
  if (rep_ == nullptr) return absl::OkStatus();
  // Converts a copy of the Rep, so the builder is left intact. Each const conversion joins and
  // logs again.
  return CreateStatusAndConditionallyLog(loc_, std::make_unique<Rep>(*rep_));
}

StatusBuilder::operator absl::Status() && {
  // Moves rep_ out, so afterwards the builder is OK and a second conversion yields OK without
  // logging.
  absl::Status status = CreateStatusAndConditionallyLog(loc_, std::move(rep_));
  DCHECK(rep_ == nullptr);
  return status;
}

absl::Status StatusBuilder::CreateStatusAndConditionallyLog(
    SourceLocation location, std::unique_ptr<Rep> rep) {
  // Reached for OK builders and for builders whose Rep was already moved out.
  if (rep == nullptr) return absl::OkStatus();
  // The record is written from the joined result, so the logged text includes the streamed text.
  absl::Status result = JoinMessageToStatus(
      std::move(rep->status), rep->stream_message, rep->message_join_style);
  ConditionallyLog(result, location, *rep);
  // absl::Status keeps no trace of source locations, so the step's location
  // ends here: it served the log record above.
  return result;
}

void StatusBuilder::ConditionallyLog(const absl::Status& status,
                                     SourceLocation location, const Rep& rep) {
  absl::LogSeverity severity = rep.log_severity;
  // Stays -1 for every mode except kVLog, so those records carry no verbosity.
  int verbosity_for_record = -1;
  switch (rep.logging_mode) {
    case LoggingMode::kDisabled:
      return;
    case LoggingMode::kVLog:
      // With the file's VLOG level at 1, VLog(2) returns here and VLog(1) writes an INFO record
      // with verbosity 1.
      if (VLogLevel(location.file_name()) < rep.verbosity) return;
      severity = absl::LogSeverity::kInfo;
      verbosity_for_record = rep.verbosity;
      break;
    case LoggingMode::kLogEveryN:
      CHECK_GE(rep.n, 1);
      if (!CountAndTest(SiteOf(location), rep.n)) return;
      break;
    case LoggingMode::kLogEveryPeriod:
      if (!TestAndStartPeriod(SiteOf(location), rep.period)) return;
      break;
    // kLog and any other value log on every conversion.
    default:
      break;
  }
  // This comes after the mode checks, so an every-N or every-period conversion with nowhere to
  // write still advances its site's count or period.
  if (rep.sink == nullptr && !rep.log_to_default_sinks) return;

  std::string text =
      status.ToString(absl::StatusToStringMode::kWithEverything);
  if (rep.should_log_stack_trace) {
    absl::StrAppend(&text, "\n", CurrentStackTrace());
  }
  // Clamps a severity outside INFO..FATAL into that range before either output uses it.
  severity = absl::NormalizeLogSeverity(severity);
  // The extra sink first: a FATAL record on the default sinks ends the
  // process.
  if (rep.sink != nullptr) {
    SendToSink(rep.sink, severity, verbosity_for_record, location, text);
  }
  if (rep.log_to_default_sinks) {
    // The temporary LogMessage writes its record when it is destroyed at the end of this
    // statement.
    log_internal::LogMessage(location.file_name(),
                             static_cast<int>(location.line()), severity)
            .WithVerbosity(verbosity_for_record)
        << text;
  }
}

absl::Status JoinMessageToStatus(absl::Status status, absl::string_view text,
                                 StatusBuilder::MessageJoinStyle style) {
  // With no text, the status comes back untouched, message and payloads included.
  if (text.empty()) return status;
  std::string joined;
  switch (style) {
    case StatusBuilder::MessageJoinStyle::kAnnotate:
      return Annotate(status, text);
    case StatusBuilder::MessageJoinStyle::kPrepend:
      joined = absl::StrCat(text, status.message());
      break;
    // kAppend and any value outside the enum concatenate the message first and the text after it.
    default:
      joined = absl::StrCat(status.message(), text);
      break;
  }
  absl::Status result = WithMessage(status, joined);
  // Sets the input's canonical code on the result again after WithMessage. A status in another
  // error space then still reports the same code, for example kAborted.
  RestoreCanonicalCode(status.code(), &result);
  return result;
}

std::string StatusBuilderToString(const StatusBuilder& builder) {
  // Reads the Rep directly instead of converting, so nothing is logged and no Rep is copied.
  if (builder.rep_ == nullptr) return StatusToString(absl::OkStatus());
  const StatusBuilder::Rep& rep = *builder.rep_;
  return StatusToString(JoinMessageToStatus(rep.status, rep.stream_message,
                                            rep.message_join_style));
}

std::ostream& operator<<(std::ostream& out, const StatusBuilder& builder) {
  // Goes through the const conversion, so the builder is kept and a record is written if it asks
  // for one.
  return out << StatusToString(absl::Status(builder));
}

std::ostream& operator<<(std::ostream& out, StatusBuilder&& builder) {
  return out << StatusToString(absl::Status(std::move(builder)));
}

// Each factory builds through the code constructor, giving a generic-space status with an empty
// message.
#define TORV_DEFINE_CODE_BUILDER(name, code)                \
  StatusBuilder name(SourceLocation location) {             \
    return StatusBuilder(absl::StatusCode::code, location); \
  }
TORV_DEFINE_CODE_BUILDER(CancelledErrorBuilder, kCancelled)
TORV_DEFINE_CODE_BUILDER(UnknownErrorBuilder, kUnknown)
TORV_DEFINE_CODE_BUILDER(InvalidArgumentErrorBuilder, kInvalidArgument)
TORV_DEFINE_CODE_BUILDER(DeadlineExceededErrorBuilder, kDeadlineExceeded)
TORV_DEFINE_CODE_BUILDER(NotFoundErrorBuilder, kNotFound)
TORV_DEFINE_CODE_BUILDER(AlreadyExistsErrorBuilder, kAlreadyExists)
TORV_DEFINE_CODE_BUILDER(PermissionDeniedErrorBuilder, kPermissionDenied)
TORV_DEFINE_CODE_BUILDER(ResourceExhaustedErrorBuilder, kResourceExhausted)
TORV_DEFINE_CODE_BUILDER(FailedPreconditionErrorBuilder, kFailedPrecondition)
TORV_DEFINE_CODE_BUILDER(AbortedErrorBuilder, kAborted)
TORV_DEFINE_CODE_BUILDER(OutOfRangeErrorBuilder, kOutOfRange)
TORV_DEFINE_CODE_BUILDER(UnimplementedErrorBuilder, kUnimplemented)
TORV_DEFINE_CODE_BUILDER(InternalErrorBuilder, kInternal)
TORV_DEFINE_CODE_BUILDER(UnavailableErrorBuilder, kUnavailable)
TORV_DEFINE_CODE_BUILDER(DataLossErrorBuilder, kDataLoss)
TORV_DEFINE_CODE_BUILDER(UnauthenticatedErrorBuilder, kUnauthenticated)
#undef TORV_DEFINE_CODE_BUILDER

}  // namespace torv_kestrane_packaging
