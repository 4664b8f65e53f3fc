#include "packaging/tools/cli/output.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "base/log_globals.h"

namespace torv_kestrane_packaging {
namespace {

// The errno of the first failed write to standard output and to standard
// error; 0 while none failed. A failed stream stays failed and ignores later
// writes, so the first reason is the one to tell.
std::atomic<int> stdout_error{0};
std::atomic<int> stderr_error{0};

void NoteStreamFailure(std::atomic<int>& error, int errno_value) {
  int none = 0;
  error.compare_exchange_strong(none, errno_value != 0 ? errno_value : EIO);
}

// Flushes `stream` and the C runtime's `file` under it and notes a failure
// of either, now or earlier.
void CheckStream(std::ostream& stream, FILE* file, std::atomic<int>& error) {
  errno = 0;
  stream.flush();
  const bool failed = stream.fail() || fflush(file) != 0 || ferror(file);
  if (failed) NoteStreamFailure(error, errno);
}

// OK, or the error that names the stream and says why it failed.
absl::Status StreamStatus(const std::atomic<int>& error,
                          absl::string_view name) {
  if (error == 0) return absl::OkStatus();
  return absl::DataLossError(
      absl::StrCat("Failed to write to ", name, ": ", strerror(error)));
}

// Appends "\n" to non-empty text that does not already end in one.
void EnsureTrailingNewline(std::string* text) {
  if (!text->empty() && text->back() != '\n') text->push_back('\n');
}

}  // namespace

void Progress::Set(int64_t new_count, int64_t new_max_count) {
  count = new_count;
  max_count = new_max_count;
  if (indicator != nullptr) indicator->set(new_count, new_max_count);
}

Output::Message::Message(std::unique_ptr<output_internal::MessageImpl> impl)
    : impl_(std::move(impl)) {}

Progress CapturedOutput::NewProgress(const std::string& /*description*/,
                                     int64_t /*max_count*/) {
  return Progress();
}

Output::Message CapturedOutput::NewInfoMessage(SourceLocation /*location*/) {
  return Message(std::make_unique<output_internal::CapturedMessage>(&info_text));
}

Output::Message CapturedOutput::NewWarningMessage(
    SourceLocation /*location*/) {
  return Message(
      std::make_unique<output_internal::CapturedMessage>(&warning_text));
}

namespace output_internal {

CapturedMessage::CapturedMessage(std::string* target)
    : target_(target), stream_(target) {}

CapturedMessage::~CapturedMessage() {
  if (append_newline()) EnsureTrailingNewline(target_);
}

Indicator* IndicatorState::ShownIndicator() {
  if (shown_ < 0) return nullptr;
  CHECK(static_cast<size_t>(shown_) < indicators_.size());
  return indicators_[shown_].indicator;
}

void FlushConsoleMessage(IndicatorState* state, const std::string& text,
                         absl::LogSeverity severity,
                         const SourceLocation& location) {
  if (text.empty() && severity != absl::LogSeverity::kFatal) return;
  absl::MutexLock lock(&state->mu_);
  Indicator* const shown = state->ShownIndicator();
  if (shown != nullptr) shown->hide();
  // The log copy carries the text exactly as it is printed, attributed to
  // the place that made the message.
  log_internal::LogMessage(location.file_name(), location.line(), severity)
      << text;
  if (text.empty()) return;
  const absl::LogSeverity normalized = absl::NormalizeLogSeverity(severity);
  // At or above the threshold the logging layer has already copied the line
  // to standard error; printing it again would show it twice.
  if (normalized == absl::LogSeverity::kInfo ||
      static_cast<int>(normalized) < StderrThreshold()) {
    std::ostream& stream =
        normalized == absl::LogSeverity::kInfo ? std::cout : std::cerr;
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
    if (stream.fail()) {
      NoteStreamFailure(&stream == &std::cout ? stdout_error : stderr_error,
                        errno);
    }
  }
  if (shown != nullptr) shown->show();
}

ConsoleMessage::ConsoleMessage(absl::LogSeverity severity,
                               SourceLocation location, IndicatorState* state)
    : severity_(severity),
      location_(location),
      state_(state),
      captured_(&text_) {}

ConsoleMessage::~ConsoleMessage() {
  if (append_newline()) EnsureTrailingNewline(&text_);
  FlushConsoleMessage(state_, text_, severity_, location_);
}

}  // namespace output_internal

bool ConsoleOutput::IsTerminal() { return isatty(fileno(stdout)) != 0; }

Progress ConsoleOutput::NewProgress(const std::string& /*description*/,
                                    int64_t /*max_count*/) {
  return Progress();
}

Output::Message ConsoleOutput::NewInfoMessage(SourceLocation location) {
  return Message(std::make_unique<output_internal::ConsoleMessage>(
      absl::LogSeverity::kInfo, location, &state_));
}

Output::Message ConsoleOutput::NewWarningMessage(SourceLocation location) {
  return Message(std::make_unique<output_internal::ConsoleMessage>(
      absl::LogSeverity::kWarning, location, &state_));
}

absl::Status CheckConsoleStreams() {
  CheckStream(std::cout, stdout, stdout_error);
  CheckStream(std::cerr, stderr, stderr_error);
  absl::Status status = StreamStatus(stdout_error, "standard output");
  status.Update(StreamStatus(stderr_error, "standard error"));
  return status;
}

}  // namespace torv_kestrane_packaging
