/*
 * Wires abseil's raw logging and internal messages into the logging layer and keeps per-severity
 * message and byte counts. A static initialiser installs the raw-log prefix and abort hooks and
 * the internal-message forwarder before main runs; LoggingInit later settles the stderr threshold,
 * marks logging initialised and registers a counter sink whose totals GetMessageCount and
 * GetMessageBytes read under one shared mutex.
 */
#include "base/logging.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/internal/log_message.h"
#include "base/log_globals.h"
#include "base/log_sink.h"

namespace torv_kestrane_packaging {
namespace {

std::atomic<bool> flags_parsed{false};
ABSL_CONST_INIT absl::once_flag raw_log_hooks_once;

// Per normalised severity (INFO, WARNING, ERROR, FATAL): messages and bytes
// the counter sink has seen.
constexpr int kSeverities = 4;
ABSL_CONST_INIT absl::Mutex counter_mutex(absl::kConstInit);
ABSL_CONST_INIT int64_t message_counts[kSeverities] ABSL_GUARDED_BY(
    counter_mutex) = {};
ABSL_CONST_INIT int64_t message_bytes[kSeverities] ABSL_GUARDED_BY(
    counter_mutex) = {};

int SeverityIndex(absl::LogSeverity severity) {
  // NormalizeLogSeverity maps values below INFO to INFO and above FATAL to ERROR, so the index is
  // always 0 to 3: for example -1 gives 0 and 9 gives 2.
  return static_cast<int>(absl::NormalizeLogSeverity(severity));
}

// Raw messages follow the logging settings from the start, and abseil's own
// internal messages go through LOG.
[[maybe_unused]] const bool hooks_installed = [] {
  // Runs during dynamic initialisation of this file's statics; call_once makes any later
  // InstallRawLogHooks call do nothing.
  InstallRawLogHooks();
  absl::raw_logging_internal::RegisterInternalLogFunction(
      &InternalLogForwarder);
  return true;
}();

}  // namespace

// Release here pairs with acquire in FlagsParsed: a thread that reads true also sees the writes
// made before the mark.
void MarkFlagsParsed() { flags_parsed.store(true, std::memory_order_release); }

bool FlagsParsed() { return flags_parsed.load(std::memory_order_acquire); }

void InstallRawLogHooks() {
  absl::call_once(raw_log_hooks_once, [] {
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(
        &RawLogPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(&AbortHook);
  });
}

bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buffer, int* buffer_size) {
  const int level = static_cast<int>(severity);
  // This rule drops only below-ERROR messages under the stderr threshold, and only once logging is
  // initialised; before that such messages are written.
  if (level < StderrThreshold() && IsLogInitialized() &&
      severity < absl::LogSeverity::kError) {
    return false;
  }
  // A fatal message is written whatever the minimum level says, so that a
  // crash is never silent.
  if (level < MinLogLevel() && severity != absl::LogSeverity::kFatal) {
    return false;
  }
  const std::string prefix =
      FormatLogPrefix(severity, absl::Now(),
                      static_cast<int>(absl::base_internal::GetTID()),
                      LogBasename(file == nullptr ? "" : file), line) +
      "RAW: ";
  // snprintf returns the full prefix length even when it truncates; clamping to buffer_size - 1
  // keeps the advance within what was written. Example: with 10 bytes left and a 60-byte prefix,
  // the buffer moves on by 9 and 1 byte remains.
  int written = std::snprintf(*buffer, static_cast<size_t>(*buffer_size), "%s",
                              prefix.c_str());
  written = std::clamp(written, 0, std::max(*buffer_size - 1, 0));
  *buffer += written;
  *buffer_size -= written;
  return true;
}

void AbortHook(const char*, int, const char*, const char*, const char*) {
  DumpStackTrace(1, &StderrWriter, nullptr);
  SetSuppressSigabortTrace(true);
  std::abort();
}

void InternalLogForwarder(absl::LogSeverity severity, const char* file,
                          int line, const std::string& message) {
  log_internal::LogMessage(file, line, absl::NormalizeLogSeverity(severity))
      << message;
}

PostInitFunction LoggingInit() {
  if ((FlagWasGivenOnCommandLine("logtostderr") ||
       FlagWasGivenOnCommandLine("alsologtostderr")) &&
      FlagWasGivenOnCommandLine("stderrthreshold")) {
    // The change rule of the two flags has moved the threshold to INFO; an
    // explicit threshold wins.
    SetStderrThreshold(absl::GetFlag(FLAGS_stderrthreshold));
  }
  InitializeLog();
  // Created once and never freed; a second LoggingInit registers this same sink again, which
  // AddLogSink treats as fatal.
  static logging_internal::MessageCounterSink* const counter =
      new logging_internal::MessageCounterSink;
  AddLogSink(counter);
  return nullptr;
}

int64_t GetMessageCount(absl::LogSeverity severity) {
  absl::MutexLock lock(&counter_mutex);
  return message_counts[SeverityIndex(severity)];
}

int64_t GetMessageBytes(absl::LogSeverity severity) {
  absl::MutexLock lock(&counter_mutex);
  return message_bytes[SeverityIndex(severity)];
}

namespace logging_internal {

void MessageCounterSink::Send(const LogEntry& entry) {
  // The index is computed before the lock so the critical section only touches the arrays; bytes
  // count the whole line with prefix and newline.
  const int index = SeverityIndex(entry.severity);
  absl::MutexLock lock(&counter_mutex);
  ++message_counts[index];
  message_bytes[index] +=
      static_cast<int64_t>(entry.text_message_with_prefix_and_newline.size());
}

}  // namespace logging_internal
}  // namespace torv_kestrane_packaging
