// The logging set-up that start-up performs: the mark that the flags are
// parsed, abseil's raw-log hooks, the forwarding of abseil's internal
// messages, the one-time logging initialisation and a sink that counts
// messages by severity.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstdint>
#include <string>

#include "absl/base/log_severity.h"
#include "base/log_sink.h"

namespace torv_kestrane_packaging {

// Set once the command-line flags are parsed.
void MarkFlagsParsed();
bool FlagsParsed();

// Makes abseil's raw log messages (ABSL_RAW_LOG, its internal checks) obey
// the logging settings and dump the stack before a fatal one aborts. Runs
// during static initialisation; later calls do nothing.
void InstallRawLogHooks();

// abseil's raw-log filter and prefix hook: whether the message is written,
// after writing the log-line prefix (with "RAW: ") into the buffer. A fatal
// message always passes.
bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buffer, int* buffer_size);
// Runs before a fatal raw message aborts: dumps the stack to standard error
// and aborts.
void AbortHook(const char* file, int line, const char* buffer_start,
               const char* prefix_end, const char* buffer_end);

// Logs one of abseil's internal messages through LOG, at abseil's source
// location.
void InternalLogForwarder(absl::LogSeverity severity, const char* file,
                          int line, const std::string& message);

// The one-time logging initialisation of start-up: an explicit
// --stderrthreshold given with --logtostderr or --alsologtostderr wins over
// their change rule; logging is marked initialised and the message counter
// registered. Returns a function for the caller to run at the end of
// start-up, or null (always null here). Must run after the command-line
// parse, and only once.
using PostInitFunction = void (*)();
PostInitFunction LoggingInit();

// Number of messages and of bytes (whole lines) logged at `severity` since
// LoggingInit; a severity below INFO counts as INFO, above FATAL as ERROR.
int64_t GetMessageCount(absl::LogSeverity severity);
int64_t GetMessageBytes(absl::LogSeverity severity);

namespace logging_internal {

// The sink behind GetMessageCount and GetMessageBytes.
class MessageCounterSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override;
  void Flush() override {}
};

}  // namespace logging_internal
}  // namespace torv_kestrane_packaging

#endif  // BASE_LOGGING_H_
