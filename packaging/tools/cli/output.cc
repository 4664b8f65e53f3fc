#include "packaging/tools/cli/output.h"

#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "base/log.h"
#include "base/log_globals.h"

namespace torv_kestrane_packaging {
namespace {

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

}  // namespace torv_kestrane_packaging
