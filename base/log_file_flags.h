// Where log lines go: the log-file flags and their environment defaults.
//
// There are no log files on this platform; `logtostderr` and
// `alsologtostderr` decide the stderr threshold, and the other flags are kept
// for programs that pass them.
#ifndef BASE_LOG_FILE_FLAGS_H_
#define BASE_LOG_FILE_FLAGS_H_

#include <string>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

ABSL_DECLARE_FLAG(std::string, log_dir);
ABSL_DECLARE_FLAG(std::string, log_link);
ABSL_DECLARE_FLAG(bool, logtostderr);
ABSL_DECLARE_FLAG(bool, alsologtostderr);
ABSL_DECLARE_FLAG(int, logbuflevel);
ABSL_DECLARE_FLAG(bool, threaded_logging);

namespace torv_kestrane_packaging {

// $HOLLIN_LOG_DIR when set and not empty, else $TEST_TMPDIR when set and not
// empty, else "". Read once per process.
const std::string& DefaultLogDir();

// The boolean value of the environment variable `name`, or `default_value`
// when it is unset. A text that is not a boolean is reported on standard
// error and the default is kept.
bool ReadEnvBool(const char* name, bool default_value);

// The change rule of `logtostderr` and `alsologtostderr`: turning either on
// copies every line to standard error; turning the last one off raises the
// threshold back to at least ERROR.
void UpdateStderrThreshold(bool on);

// The log-buffer level that `logbuflevel` sets.
int LogBufferLevel();

}  // namespace torv_kestrane_packaging

#endif  // BASE_LOG_FILE_FLAGS_H_
