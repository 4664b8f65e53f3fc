// Routes the protobuf library's own messages into our logging, so that they
// obey the minimum log level and never reach the user as stray lines.
#include <string>

#include "base/internal/log_sinks.h"
#include "base/log.h"
#include "google/protobuf/stubs/logging.h"

namespace torv_kestrane_packaging {
namespace log_internal {
namespace {

absl::LogSeverity ToSeverity(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return absl::LogSeverity::kInfo;
    case google::protobuf::LOGLEVEL_WARNING:
      return absl::LogSeverity::kWarning;
    case google::protobuf::LOGLEVEL_ERROR:
      return absl::LogSeverity::kError;
    case google::protobuf::LOGLEVEL_FATAL:
      return absl::LogSeverity::kFatal;
  }
  return absl::LogSeverity::kError;
}

void ForwardProtobufMessage(google::protobuf::LogLevel level,
                            const char* filename, int line,
                            const std::string& message) {
  LogMessage(filename, line, ToSeverity(level)) << message;
}

}  // namespace

void InstallProtobufLogHandler() {
  google::protobuf::SetLogHandler(&ForwardProtobufMessage);
}

}  // namespace log_internal
}  // namespace torv_kestrane_packaging
