#include "base/internal/log_message.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "absl/base/internal/sysinfo.h"
#include "absl/time/clock.h"
#include "base/internal/log_sinks.h"
#include "base/log_file_flags.h"
#include "base/log_globals.h"
#include "base/log_sink.h"
#include "base/logging.h"

namespace torv_kestrane_packaging {
namespace log_internal {
namespace {

// Writes all of `text` to standard error, unbuffered, so that a line written
// just before an abort is not lost.
void WriteToStderr(absl::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

[[maybe_unused]] const bool protobuf_log_handler_installed =
    (InstallProtobufLogHandler(), true);

}  // namespace

// Files that every program that logs must contain, although it may reference
// nothing in them: their static initialisation registers the log-file flags
// with their change rule, installs the raw-log hooks and routes abseil's
// internal messages into this layer. The linker takes a file out of the
// static library only when something references it; this table does.
extern const void* const kLoggingLinkedFiles[];
const void* const kLoggingLinkedFiles[] = {
    &FLAGS_logtostderr,                                   // base/log_file_flags
    reinterpret_cast<const void*>(&InstallRawLogHooks),  // base/logging
};

LogMessage::LogMessage(const char* file, int line, absl::LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage& LogMessage::AtLocation(absl::string_view file, int line) {
  file_ = std::string(file);
  line_ = line;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbosity) {
  verbosity_ = verbosity;
  return *this;
}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Flush() {
  const bool fatal = severity_ == absl::LogSeverity::kFatal;
  const bool kept = static_cast<int>(severity_) >= MinLogLevel();
  if (!kept && !fatal) return;

  const std::string text = stream_.str();
  const absl::Time now = absl::Now();
  const int tid = static_cast<int>(absl::base_internal::GetTID());
  const absl::string_view basename = LogBasename(file_);
  std::string line = FormatLogPrefix(severity_, now, tid, basename, line_);
  line.append(text);
  line.push_back('\n');

  if (kept) {
    LogEntry entry;
    entry.severity = severity_;
    entry.verbosity = verbosity_;
    entry.source_filename = file_;
    entry.source_basename = basename;
    entry.source_line = line_;
    entry.timestamp = now;
    entry.tid = tid;
    entry.text_message = text;
    entry.text_message_with_prefix_and_newline = line;
    SendToSinks(entry);
  }
  if (fatal || (kept && static_cast<int>(severity_) >= StderrThreshold())) {
    WriteToStderr(line);
  }
  if (!fatal) return;

  FlushLogSinks();
  if (FatalHook hook = GetFatalHook(); hook != nullptr) hook(text);
  std::abort();
}

}  // namespace log_internal
}  // namespace torv_kestrane_packaging
