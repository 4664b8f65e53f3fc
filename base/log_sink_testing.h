// Test helper: a log sink that keeps a copy of every entry it receives while
// it is registered, so a test can check what was logged, where and how.
#ifndef BASE_LOG_SINK_TESTING_H_
#define BASE_LOG_SINK_TESTING_H_

#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/synchronization/mutex.h"
#include "base/log_sink.h"

namespace torv_kestrane_packaging {

struct RecordedLogEntry {
  absl::LogSeverity severity;
  int verbosity;
  std::string file;      // as the compiler spelled it
  std::string basename;  // the text after its last '/' or '\\'
  int line;
  std::string text;       // the streamed text alone
  std::string full_line;  // prefix, text and final newline
};

// Registers itself on construction and unregisters on destruction.
class RecordingLogSink : public LogSink {
 public:
  RecordingLogSink() { AddLogSink(this); }
  RecordingLogSink(const RecordingLogSink&) = delete;
  RecordingLogSink& operator=(const RecordingLogSink&) = delete;
  ~RecordingLogSink() override { RemoveLogSink(this); }

  void Send(const LogEntry& entry) override {
    absl::MutexLock lock(&mutex_);
    entries_.push_back({entry.severity, entry.verbosity,
                        std::string(entry.source_filename),
                        std::string(entry.source_basename), entry.source_line,
                        std::string(entry.text_message),
                        std::string(entry.text_message_with_prefix_and_newline)});
  }

  std::vector<RecordedLogEntry> Entries() const {
    absl::MutexLock lock(&mutex_);
    return entries_;
  }

  // The streamed texts alone, in the order they arrived.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const RecordedLogEntry& entry : Entries()) texts.push_back(entry.text);
    return texts;
  }

 private:
  mutable absl::Mutex mutex_;
  std::vector<RecordedLogEntry> entries_;
};

}  // namespace torv_kestrane_packaging

#endif  // BASE_LOG_SINK_TESTING_H_
