/*
 * Keeps the process-wide list of log sinks and fans entries and flushes out to them. Adding and
 * removing take the registry mutex exclusively, while SendToSinks and FlushLogSinks hold it
 * shared, so a sink cannot leave the list while it is being called.
 */
#include "base/log_sink.h"

#include <algorithm>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/internal/log_sinks.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

struct SinkRegistry {
  absl::Mutex mutex;
  std::vector<LogSink*> sinks ABSL_GUARDED_BY(mutex);
};

SinkRegistry& Registry() {
  // Never destroyed, so logging during static destruction still finds the registry.
  static SinkRegistry* const registry = new SinkRegistry;
  return *registry;
}

}  // namespace

void AddLogSink(LogSink* sink) {
  SinkRegistry& registry = Registry();
  bool duplicate;
  {
    absl::MutexLock lock(&registry.mutex);
    duplicate = std::find(registry.sinks.begin(), registry.sinks.end(),
                          sink) != registry.sinks.end();
    if (!duplicate) registry.sinks.push_back(sink);
  }
  // Checked after the lock is released, because the fatal message calls SendToSinks and
  // FlushLogSinks, which take the same mutex.
  CHECK(!duplicate) << "Duplicate log sinks are not supported";
}

void RemoveLogSink(LogSink* sink) {
  SinkRegistry& registry = Registry();
  bool found;
  {
    absl::MutexLock lock(&registry.mutex);
    auto it = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
    found = it != registry.sinks.end();
    if (found) registry.sinks.erase(it);
  }
  CHECK(found) << "Mismatched log sink removal";
}

void FlushLogSinks() {
  SinkRegistry& registry = Registry();
  absl::ReaderMutexLock lock(&registry.mutex);
  for (LogSink* sink : registry.sinks) sink->Flush();
}

namespace log_internal {

void SendToSinks(const LogEntry& entry) {
  SinkRegistry& registry = Registry();
  absl::ReaderMutexLock lock(&registry.mutex);
  for (LogSink* sink : registry.sinks) sink->Send(entry);
}

}  // namespace log_internal
}  // namespace torv_kestrane_packaging
