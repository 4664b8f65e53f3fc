/*
 * Registers the log-file flags with their environment defaults and change rules. Boolean defaults
 * come from environment variables read once per process. Both `logtostderr` and `alsologtostderr`
 * route updates through UpdateStderrThreshold, which moves the stderr threshold in force without
 * touching the `stderrthreshold` flag. `logbuflevel` is mirrored into an atomic that
 * LogBufferLevel reads.
 */
#include "base/log_file_flags.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "base/internal/log_sinks.h"
#include "base/log_globals.h"

namespace torv_kestrane_packaging {
namespace {

// The integer value of absl::LogSeverity::kError, the floor the stderr threshold returns to when
// both stderr flags are off.
constexpr int kErrorLevel = 2;

// Mirror of `logbuflevel`, kept in step by its update callback.
std::atomic<int> log_buffer_level{0};

// Cached per variable: each is read once per process.
bool EnvLogToStderr() {
  static const bool value = ReadEnvBool("HOLLIN_LOGTOSTDERR", true);
  return value;
}
bool EnvAlsoLogToStderr() {
  static const bool value = ReadEnvBool("HOLLIN_ALSOLOGTOSTDERR", true);
  return value;
}

// Flushes after writing so the text shows at once even when stderr is buffered.
void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace
}  // namespace torv_kestrane_packaging

ABSL_FLAG(std::string, log_dir, torv_kestrane_packaging::DefaultLogDir(),
          "If specified, logfiles are written into this directory instead of "
          "the default logging directory.");
ABSL_FLAG(std::string, log_link, "",
          "Put additional links to the log files in this directory. Has "
          "limited applicability on non-prod platforms.");
ABSL_FLAG(bool, logtostderr, torv_kestrane_packaging::EnvLogToStderr(),
          "log messages go to stderr instead of logfiles")
    .OnUpdate([] {
      // The platform hook that would follow (with the negated value) has
      // nothing to do here.
      torv_kestrane_packaging::UpdateStderrThreshold(
          absl::GetFlag(FLAGS_logtostderr));
    });
ABSL_FLAG(bool, alsologtostderr,
          torv_kestrane_packaging::EnvAlsoLogToStderr(),
          "log messages go to stderr in addition to logfiles")
    .OnUpdate([] {
      torv_kestrane_packaging::UpdateStderrThreshold(
          absl::GetFlag(FLAGS_alsologtostderr));
    });
ABSL_FLAG(int, logbuflevel, 0,
          "Buffer log messages logged at this level or lower (-1 means don't "
          "buffer; 0 means buffer INFO only; ...). Has limited applicability "
          "on non-prod platforms.")
    .OnUpdate([] {
      torv_kestrane_packaging::log_buffer_level.store(
          absl::GetFlag(FLAGS_logbuflevel));
    });
ABSL_FLAG(bool, threaded_logging, true,
          "Move logging into separate thread so that application threads do "
          "not get stuck on slow or busy disks. By default this does not "
          "enable threaded logging for severities above WARNING level. The "
          "flag -logbuflevel can be used to enable it for those levels as "
          "well. Has no effect unless //thread has been linked into binary. "
          "Has limited applicability on non-prod platforms.");

namespace torv_kestrane_packaging {

const std::string& DefaultLogDir() {
  // Built once and never destroyed, so the returned reference stays valid through static
  // destruction.
  static const std::string* const dir = [] {
    // The first non-empty variable wins: with HOLLIN_LOG_DIR empty and TEST_TMPDIR=/tmp/t the
    // result is "/tmp/t".
    for (const char* name : {"HOLLIN_LOG_DIR", "TEST_TMPDIR"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && value[0] != '\0') return new std::string(value);
    }
    return new std::string;
  }();
  return *dir;
}

bool ReadEnvBool(const char* name, bool default_value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return default_value;
  bool value;
  std::string error;
  // Uses abseil's boolean flag syntax, so "yes" or "1" gives true.
  if (absl::ParseFlag(text, &value, &error)) return value;
  // Logging may not be usable yet (this runs during static initialisation),
  // so the complaint goes straight to standard error.
  WriteStderr(std::string("Ignoring ") + name + "=\"" + text +
              "\": not a boolean\n");
  return default_value;
}

void UpdateStderrThreshold(bool on) {
  // Either flag turning on copies every line to standard error.
  if (on) {
    log_internal::RawSetStderrThreshold(0);
    return;
  }
  // The flag that just turned off already reads false here, so this asks whether the other one is
  // still on; if it is, the threshold stays at 0.
  if (absl::GetFlag(FLAGS_logtostderr) ||
      absl::GetFlag(FLAGS_alsologtostderr)) {
    return;
  }
  // Raises but never lowers: a threshold of 0 becomes 2, and one of 3 stays 3.
  log_internal::RawSetStderrThreshold(
      std::max(kErrorLevel, StderrThreshold()));
}

int LogBufferLevel() { return log_buffer_level.load(); }

}  // namespace torv_kestrane_packaging
