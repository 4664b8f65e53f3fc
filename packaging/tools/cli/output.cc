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
#include "util/tuple/components/streamable.h"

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

}  // namespace output_internal

int IndicatorState::FindIndicator(Indicator* indicator) {
  for (size_t i = 0; i < indicators_.size(); ++i) {
    if (indicators_[i].indicator == indicator) return static_cast<int>(i);
  }
  return -1;
}

// The checks below compare an index that is known to be non-negative with
// the entry count as they read, so that a failure names the plain condition.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

Indicator* IndicatorState::ShownIndicator() {
  if (shown_ < 0) return nullptr;
  CHECK(shown_ < indicators_.size());
  return indicators_[shown_].indicator;
}

void IndicatorState::Update() {
  int show = -1;
  for (int i = static_cast<int>(indicators_.size()) - 1; i >= 0; --i) {
    if (indicators_[i].visible) {
      show = i;
      break;
    }
  }
  VLOG(1) << "Update: " << TORV_NAMED_VALUES(show, shown_);
  if (show == shown_) {
    VLOG(1) << "Update: ...already shown, nothing to do.";
    return;
  }
  if (shown_ >= 0) {
    CHECK(shown_ < indicators_.size());
    indicators_[shown_].indicator->hide();
    VLOG(1) << "Update: just hid index = " << shown_;
  }
  if (show >= 0) {
    CHECK(show < indicators_.size());
    indicators_[show].indicator->show();
    VLOG(1) << "Update: just showed index " << show;
  }
  shown_ = show;
}

void IndicatorState::AddIndicator(Indicator* indicator) {
  // A null entry would be called as soon as it is shown or set.
  CHECK(indicator != nullptr);
  absl::MutexLock lock(&mu_);
  indicators_.push_back({indicator, false});
  VLOG(1) << "AddIndicator: appended indicator="
          << static_cast<const void*>(indicator)
          << " size is now = " << indicators_.size();
}

void IndicatorState::RemoveIndicator(Indicator* indicator) {
  absl::MutexLock lock(&mu_);
  const int remove = FindIndicator(indicator);
  VLOG(1) << "RemoveIndicator: indicator="
          << static_cast<const void*>(indicator) << " pos=" << remove;
  CHECK(remove >= 0);
  if (remove == shown_) {
    VLOG(1) << "RemoveIndicator: indicator is shown, unshowing it";
    CHECK(remove < indicators_.size());
    indicators_[remove].visible = false;
    Update();
  }
  CHECK(remove != shown_);
  // The entry on screen moves down when an earlier one is erased.
  if (remove < shown_) --shown_;
  VLOG(1) << "RemoveIndicator: erasing pos=" << remove
          << " shown is now = " << shown_
          << " size will be = " << indicators_.size() - 1;
  indicators_.erase(indicators_.begin() + remove);
  CHECK(shown_ < static_cast<int64_t>(indicators_.size()));
}

#pragma GCC diagnostic pop

void IndicatorState::ShowIndicator(Indicator* indicator) {
  absl::MutexLock lock(&mu_);
  const int i = FindIndicator(indicator);
  CHECK(i >= 0);
  VLOG(1) << "ShowIndicator: " << TORV_NAMED_VALUES(indicator, i);
  indicators_[i].visible = true;
  Update();
}

void IndicatorState::HideIndicator(Indicator* indicator) {
  absl::MutexLock lock(&mu_);
  const int i = FindIndicator(indicator);
  CHECK(i >= 0);
  VLOG(1) << "HideIndicator: " << TORV_NAMED_VALUES(indicator, i);
  indicators_[i].visible = false;
  Update();
}

void IndicatorState::SetIndicator(int64_t count, int64_t max_count,
                                  Indicator* indicator) {
  absl::MutexLock lock(&mu_);
  const int i = FindIndicator(indicator);
  CHECK(i >= 0);
  VLOG(1) << "SetIndicator: "
          << TORV_NAMED_VALUES(count, max_count, indicator, i);
  indicator->set(count, max_count);
  if (!indicators_[i].visible) {
    VLOG(1) << "SetIndicator: " << TORV_NAMED_VALUES(indicator)
            << " may now be shown";
    indicators_[i].visible = true;
    Update();
  }
}

namespace output_internal {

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
