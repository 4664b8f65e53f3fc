// Internals shared by the pieces of the logging layer.
#ifndef BASE_INTERNAL_LOG_SINKS_H_
#define BASE_INTERNAL_LOG_SINKS_H_

#include "base/log_globals.h"
#include "base/log_sink.h"

namespace torv_kestrane_packaging {

// The hook set by SetFatalHook, or null.
FatalHook GetFatalHook();

namespace log_internal {

// Changes the stderr threshold in force but not the `stderrthreshold` flag,
// which keeps the value the user gave. The change rule of `logtostderr` and
// `alsologtostderr` uses it.
void RawSetStderrThreshold(int level);

// Hands `entry` to every registered sink.
void SendToSinks(const LogEntry& entry);

// Makes the protobuf library log through this layer. Runs during static
// initialisation of every program that logs.
void InstallProtobufLogHandler();

}  // namespace log_internal
}  // namespace torv_kestrane_packaging

#endif  // BASE_INTERNAL_LOG_SINKS_H_
