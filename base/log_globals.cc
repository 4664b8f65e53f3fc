#include "base/log_globals.h"

#include <atomic>
#include <string>

#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "base/internal/log_sinks.h"

namespace torv_kestrane_packaging {
namespace {

// The levels in force. The flags below mirror them: a change of a flag
// changes the level, and the setters write the flag back.
std::atomic<int> min_log_level{0};
std::atomic<int> stderr_threshold{2};
std::atomic<bool> log_initialized{false};
std::atomic<bool> suppress_sigabort_trace{false};
std::atomic<FatalHook> fatal_hook{nullptr};

char SeverityLetter(absl::LogSeverity severity) {
  switch (severity) {
    case absl::LogSeverity::kInfo:
      return 'I';
    case absl::LogSeverity::kWarning:
      return 'W';
    case absl::LogSeverity::kError:
      return 'E';
    case absl::LogSeverity::kFatal:
      return 'F';
  }
  return 'U';
}

}  // namespace
}  // namespace torv_kestrane_packaging

ABSL_FLAG(int, minloglevel, 0,
          "Messages logged at a lower level than this don't actually get "
          "logged anywhere")
    .OnUpdate([] {
      torv_kestrane_packaging::min_log_level.store(
          absl::GetFlag(FLAGS_minloglevel));
    });
ABSL_FLAG(int, stderrthreshold, 2,
          "log messages at or above this level are copied to stderr in "
          "addition to logfiles.  This flag obsoletes --alsologtostderr.")
    .OnUpdate([] {
      // abseil also runs this once when it registers the flag, during static
      // initialisation. The threshold starts at the default anyway, and the
      // change rule of `logtostderr` may already have moved it, which must
      // stand whatever the order of registration.
      static bool registered = false;
      if (!registered) {
        registered = true;
        return;
      }
      torv_kestrane_packaging::stderr_threshold.store(
          absl::GetFlag(FLAGS_stderrthreshold));
    });

namespace torv_kestrane_packaging {

int MinLogLevel() { return min_log_level.load(std::memory_order_relaxed); }
void SetMinLogLevel(int level) {
  min_log_level.store(level);
  absl::SetFlag(&FLAGS_minloglevel, level);
}

int StderrThreshold() {
  return stderr_threshold.load(std::memory_order_relaxed);
}
void SetStderrThreshold(int level) {
  stderr_threshold.store(level);
  absl::SetFlag(&FLAGS_stderrthreshold, level);
}

namespace log_internal {
void RawSetStderrThreshold(int level) { stderr_threshold.store(level); }
}  // namespace log_internal

void InitializeLog() { log_initialized.store(true, std::memory_order_release); }
bool IsLogInitialized() {
  return log_initialized.load(std::memory_order_acquire);
}

void SetSuppressSigabortTrace(bool suppress) {
  suppress_sigabort_trace.store(suppress);
}
bool SuppressSigabortTrace() { return suppress_sigabort_trace.load(); }

void SetFatalHook(FatalHook hook) { fatal_hook.store(hook); }
FatalHook GetFatalHook() { return fatal_hook.load(); }

std::string FormatLogPrefix(absl::LogSeverity severity, absl::Time timestamp,
                            int tid, absl::string_view basename, int line) {
  const absl::TimeZone local = absl::LocalTimeZone();
  const absl::TimeZone::CivilInfo civil = local.At(timestamp);
  const int64_t micros = absl::ToInt64Microseconds(civil.subsecond);
  return absl::StrFormat("%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] ",
                         SeverityLetter(severity), civil.cs.month(),
                         civil.cs.day(), civil.cs.hour(), civil.cs.minute(),
                         civil.cs.second(), micros, tid, basename, line);
}

absl::string_view LogBasename(absl::string_view path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == absl::string_view::npos ? path
                                              : path.substr(separator + 1);
}

}  // namespace torv_kestrane_packaging
