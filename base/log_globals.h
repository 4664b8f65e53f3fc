// Process-wide settings of the logging layer: which lines are kept at all
// (the minimum log level), which are copied to standard error (the stderr
// threshold), and the hooks that run before a fatal message ends the process.
//
// The values live in the flags `minloglevel` and `stderrthreshold`; these
// functions read and change them.
#ifndef BASE_LOG_GLOBALS_H_
#define BASE_LOG_GLOBALS_H_

#include <string>

#include "absl/base/log_severity.h"
#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

ABSL_DECLARE_FLAG(int, minloglevel);
ABSL_DECLARE_FLAG(int, stderrthreshold);

namespace torv_kestrane_packaging {

// Lines below this level are dropped, except fatal ones, which always reach
// standard error so that a crash is never silent.
int MinLogLevel();
void SetMinLogLevel(int level);

// Lines at or above this level are copied to standard error.
int StderrThreshold();
void SetStderrThreshold(int level);

// Marks logging as initialised (the start-up code calls it once).
void InitializeLog();
bool IsLogInitialized();

// When set, the fatal path does not dump the stack itself (someone else,
// such as an abort hook, has already done it).
void SetSuppressSigabortTrace(bool suppress);
bool SuppressSigabortTrace();

// Called with the text of a fatal message, after it was written and before
// the process aborts. Replaces any earlier hook; null removes it.
using FatalHook = void (*)(absl::string_view message);
void SetFatalHook(FatalHook hook);

// Formats the prefix of a log line:
// "<S><MMDD> <hh:mm:ss.uuuuuu> <tid, width 7> <basename>:<line>] ".
std::string FormatLogPrefix(absl::LogSeverity severity, absl::Time timestamp,
                            int tid, absl::string_view basename, int line);

// The text after the last '/' or '\\' of `path`.
absl::string_view LogBasename(absl::string_view path);

}  // namespace torv_kestrane_packaging

#endif  // BASE_LOG_GLOBALS_H_
