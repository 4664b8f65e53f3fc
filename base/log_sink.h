// Log entries and the sinks that receive them.
//
// Every log line that passes the minimum log level is handed, fully
// formatted, to each registered sink; a sink decides for itself what to keep.
#ifndef BASE_LOG_SINK_H_
#define BASE_LOG_SINK_H_

#include <string>

#include "absl/base/log_severity.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace torv_kestrane_packaging {

// One log line as the logging layer produced it.
struct LogEntry {
  absl::LogSeverity severity = absl::LogSeverity::kInfo;
  // The VLOG level of the line, or -1 for a LOG line.
  int verbosity = -1;
  absl::string_view source_filename;  // as the compiler spelled it
  absl::string_view source_basename;  // the text after its last '/' or '\\'
  int source_line = 0;
  absl::Time timestamp;
  int tid = 0;
  absl::string_view text_message;  // the streamed text alone
  // The prefix, the streamed text and a final newline.
  absl::string_view text_message_with_prefix_and_newline;
};

// Receives log entries. Implementations must be thread-safe; `Send` must not
// log through the layer that calls it.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const LogEntry& entry) = 0;
  virtual void Flush() {}
};

// Registers `sink`, which must outlive its registration. Registering the same
// sink twice is a fatal error.
void AddLogSink(LogSink* sink);
// Unregisters `sink`; unknown sinks are a fatal error.
void RemoveLogSink(LogSink* sink);
// Calls `Flush` on every registered sink.
void FlushLogSinks();

}  // namespace torv_kestrane_packaging

#endif  // BASE_LOG_SINK_H_
