// StatusBuilder: a failing status on its way out of a function, with the
// source location of the step that passes it on. Text streamed into it is
// joined to the status's message when it converts back to a status, and it
// can log the status on the way:
//
//   RETURN_IF_ERROR(ParseArgs(args)).LogWarning()
//       << "while parsing args for command " << name;
//
// The code factories start a new failing status of their code:
//
//   return InternalErrorBuilder() << "read " << got << " of " << want;
//
// A builder of an OK status costs nothing: insertions and settings are
// no-ops and it converts to OK.
#ifndef UTIL_STATUS_STATUS_BUILDER_H_
#define UTIL_STATUS_STATUS_BUILDER_H_

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/strings/internal/ostringstream.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "base/log_sink.h"
#include "util/status/source_location.h"

namespace torv_kestrane_packaging {

class StatusBuilder {
 public:
  // When the conversion writes a log record.
  enum class LoggingMode {
    kDisabled = 0,        // never
    kLog = 1,             // every conversion
    kVLog = 2,            // when VLOG at the set level is on for the file
    kLogEveryN = 3,       // the first of every n conversions at a call site
    kLogEveryPeriod = 4,  // at most once per period at a call site
  };

  // How streamed text joins the status's message.
  enum class MessageJoinStyle {
    kAnnotate = 0,  // "message; text" (Annotate)
    kAppend = 1,    // "messagetext"
    kPrepend = 2,   // "textmessage"
  };

  // An OK builder with the empty location.
  StatusBuilder() = default;
  StatusBuilder(const absl::Status& status,
                SourceLocation location = SourceLocation::current());
  StatusBuilder(absl::Status&& status,
                SourceLocation location = SourceLocation::current());
  // A new status of `code` with an empty message (which saves the stack
  // trace when util_status_save_stack_trace asks).
  StatusBuilder(absl::StatusCode code,
                SourceLocation location = SourceLocation::current());

  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other);
  StatusBuilder(StatusBuilder&&) = default;
  StatusBuilder& operator=(StatusBuilder&&) = default;
  // Drops an unconverted status silently.
  ~StatusBuilder();

  // Appends the text of `value` (anything an std::ostream accepts).
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ != nullptr) rep_->Stream() << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  // Logging settings: log at `severity` on every conversion, VLOG at
  // `verbosity`, log the first of every `n` conversions (n >= 1) or at most
  // once per `period` at this call site.
  StatusBuilder& Log(absl::LogSeverity severity) &;
  StatusBuilder&& Log(absl::LogSeverity severity) &&;
  StatusBuilder& LogWarning() &;
  StatusBuilder&& LogWarning() &&;
  StatusBuilder& VLog(int verbosity) &;
  StatusBuilder&& VLog(int verbosity) &&;
  StatusBuilder& LogEveryN(absl::LogSeverity severity, int n) &;
  StatusBuilder&& LogEveryN(absl::LogSeverity severity, int n) &&;
  StatusBuilder& LogEveryPeriod(absl::LogSeverity severity,
                                absl::Duration period) &;
  StatusBuilder&& LogEveryPeriod(absl::LogSeverity severity,
                                 absl::Duration period) &&;
  // Adds the current stack trace to the log record.
  StatusBuilder& EmitStackTrace() &;
  StatusBuilder&& EmitStackTrace() &&;
  // Also sends the log record to `sink` (not owned; null is ignored), or
  // sends it to `sink` alone instead of the registered sinks.
  StatusBuilder& AlsoOutputToSink(LogSink* sink) &;
  StatusBuilder&& AlsoOutputToSink(LogSink* sink) &&;
  StatusBuilder& OnlyOutputToSink(LogSink* sink) &;
  StatusBuilder&& OnlyOutputToSink(LogSink* sink) &&;

  // Message join styles other than the default "message; text".
  StatusBuilder& SetAppend() &;
  StatusBuilder&& SetAppend() &&;
  StatusBuilder& SetPrepend() &;
  StatusBuilder&& SetPrepend() &&;

  // Gives the status another code in the generic space, keeping its message
  // and payloads; an OK builder becomes a failing one with an empty message.
  StatusBuilder& SetCode(absl::StatusCode code) &;
  StatusBuilder&& SetCode(absl::StatusCode code) &&;

  bool ok() const { return rep_ == nullptr; }
  absl::StatusCode code() const;

  // The status with the streamed text joined; logs when asked to. The const
  // form leaves the builder as it is (and logs again when converted again).
  operator absl::Status() const&;  // NOLINT: a step returns it as a status
  operator absl::Status() &&;      // NOLINT

 private:
  struct Rep {
    explicit Rep(absl::Status s) : status(std::move(s)) {}
    // The copy streams into its own text.
    Rep(const Rep& other);

    // The stream, created on the first insertion.
    std::ostream& Stream();

    absl::Status status;  // never OK
    LoggingMode logging_mode = LoggingMode::kDisabled;
    absl::LogSeverity log_severity = absl::LogSeverity::kInfo;
    int verbosity = 0;
    int n = 0;
    absl::Duration period;
    std::string stream_message;
    absl::optional<absl::strings_internal::OStringStream> stream;
    LogSink* sink = nullptr;
    MessageJoinStyle message_join_style = MessageJoinStyle::kAnnotate;
    bool should_log_stack_trace = false;
    bool log_to_default_sinks = true;
  };

  friend std::string StatusBuilderToString(const StatusBuilder& builder);

  // Joins the text, logs when `rep` asks to and returns the status; OK for a
  // null `rep`.
  static absl::Status CreateStatusAndConditionallyLog(
      SourceLocation location, std::unique_ptr<Rep> rep);
  // Writes the log record of `status` when the mode of `rep` says so.
  static void ConditionallyLog(const absl::Status& status,
                               SourceLocation location, const Rep& rep);

  SourceLocation loc_;
  std::unique_ptr<Rep> rep_;
};

// Joins `text` to the message of `status` in `style`; an empty text leaves
// the status unchanged.
absl::Status JoinMessageToStatus(absl::Status status, absl::string_view text,
                                 StatusBuilder::MessageJoinStyle style);

// StatusToString of what the builder would convert to, without logging.
std::string StatusBuilderToString(const StatusBuilder& builder);
// Write StatusToString of the converted builder; the conversion logs when
// the builder asks to.
std::ostream& operator<<(std::ostream& out, const StatusBuilder& builder);
std::ostream& operator<<(std::ostream& out, StatusBuilder&& builder);

// Builders of a new failing status of each canonical code.
StatusBuilder CancelledErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder UnknownErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder InvalidArgumentErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder DeadlineExceededErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder NotFoundErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder AlreadyExistsErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder PermissionDeniedErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder ResourceExhaustedErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder FailedPreconditionErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder AbortedErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder OutOfRangeErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder UnimplementedErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder InternalErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder UnavailableErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder DataLossErrorBuilder(
    SourceLocation location = SourceLocation::current());
StatusBuilder UnauthenticatedErrorBuilder(
    SourceLocation location = SourceLocation::current());

}  // namespace torv_kestrane_packaging

#endif  // UTIL_STATUS_STATUS_BUILDER_H_
