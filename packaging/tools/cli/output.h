// Everything the tool prints for its user goes through an `Output`: a caller
// asks it for a message at a source location, streams text into the message,
// and the text is written when the message is destroyed.
//
//   output->Info(location) << "Successfully built the bundle at " << path;
//
// A newline is appended to non-empty text that does not end in one, unless
// switched off for that message; an empty message writes nothing.
// `ConsoleOutput` is the process console: INFO text goes to standard output,
// WARNING text to standard error, each flushed as it is written.
#ifndef PACKAGING_TOOLS_CLI_OUTPUT_H_
#define PACKAGING_TOOLS_CLI_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "strings/ostringstream.h"
#include "util/status/source_location.h"

namespace torv_kestrane_packaging {

// Something that shows progress on the console (a bar, a spinner) and must
// be taken off the screen while other text is printed. The console calls
// these with its lock held; they must not print through the same console.
class Indicator {
 public:
  virtual ~Indicator() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set(int64_t count, int64_t max_count) = 0;
};

// A progress handle: the latest numbers, passed on to an indicator when one
// is attached.
struct Progress {
  // Stores the numbers and forwards them to `indicator`, if any.
  void Set(int64_t count, int64_t max_count);

  absl::Mutex mutex;
  int64_t count = 0;
  int64_t max_count = 0;
  std::unique_ptr<Indicator> indicator;
};

namespace output_internal {

// The body of a message: the stream its text goes into, and what happens to
// the text when the body is destroyed.
class MessageImpl {
 public:
  MessageImpl() = default;
  MessageImpl(const MessageImpl&) = delete;
  MessageImpl& operator=(const MessageImpl&) = delete;
  virtual ~MessageImpl() = default;

  virtual std::ostream& stream() = 0;

  // Whether a newline is appended to non-empty text that lacks one (the
  // default). A line that redraws itself with "\r" switches it off.
  void set_append_newline(bool append_newline) {
    append_newline_ = append_newline;
  }
  bool append_newline() const { return append_newline_; }

 private:
  bool append_newline_ = true;
};

// A body that appends its text to a caller-owned string, which must outlive
// it. On destruction the newline rule is applied to that whole string.
class CapturedMessage : public MessageImpl {
 public:
  explicit CapturedMessage(std::string* target);
  ~CapturedMessage() override;

  std::ostream& stream() override { return stream_; }

 private:
  std::string* target_;
  strings::OStringStream stream_;
};

}  // namespace output_internal

// The abstract console. Implementations are destroyed through `Output*` and
// must outlive every message they made.
class Output {
 public:
  // A message of one severity made at one source location; its text is
  // written when it is destroyed. Handed out by value, never copied.
  class Message {
   public:
    explicit Message(std::unique_ptr<output_internal::MessageImpl> impl);
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    std::ostream& stream() { return impl_->stream(); }

    // Writes `value` into the message and returns the underlying stream, so
    // the rest of a chain of insertions acts on that stream.
    template <typename T>
    std::ostream& operator<<(const T& value) {
      return stream() << value;
    }

    // The body, still owned by the message; used to switch the trailing
    // newline off.
    output_internal::MessageImpl* impl() { return impl_.get(); }

   private:
    std::unique_ptr<output_internal::MessageImpl> impl_;
  };

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  virtual ~Output() = default;

  // Whether standard output is an interactive terminal.
  virtual bool IsTerminal() = 0;
  // A new progress handle. What the two arguments mean is up to the
  // implementation; the console ignores them.
  virtual Progress NewProgress(const std::string& description,
                               int64_t max_count) = 0;
  virtual Message NewInfoMessage(SourceLocation location) = 0;
  virtual Message NewWarningMessage(SourceLocation location) = 0;

  // What callers use: an INFO or WARNING message made at `location`.
  Message Info(SourceLocation location) { return NewInfoMessage(location); }
  Message Warning(SourceLocation location) {
    return NewWarningMessage(location);
  }
};

// An `Output` that collects text in memory: INFO text in `info_text`,
// WARNING text in `warning_text`. Never a terminal.
class CapturedOutput : public Output {
 public:
  bool IsTerminal() override { return false; }
  Progress NewProgress(const std::string& description,
                       int64_t max_count) override;
  Message NewInfoMessage(SourceLocation location) override;
  Message NewWarningMessage(SourceLocation location) override;

  std::string info_text;
  std::string warning_text;
};

class IndicatorState;

namespace output_internal {

// Logs `text` at `severity` and `location`, then prints it on the console
// stream that the severity selects, with any indicator hidden meanwhile.
void FlushConsoleMessage(IndicatorState* state, const std::string& text,
                         absl::LogSeverity severity,
                         const SourceLocation& location);

}  // namespace output_internal

// One registered indicator and whether it asks to be on screen.
struct IndicatorEntry {
  Indicator* indicator = nullptr;  // not owned
  bool visible = false;
};

class IndicatorStateTestPeer;

// The console's indicators, of which at most one (`shown_`) is on screen,
// and the lock that keeps printed text and indicators from interleaving.
// The indicator on screen is always the last registered one of those asked
// to be visible; the one it replaces is hidden before it is shown.
// Indicators are not owned and each is registered at most once; passing one
// that is not registered is a programming error.
class IndicatorState {
 public:
  IndicatorState() = default;
  IndicatorState(const IndicatorState&) = delete;
  IndicatorState& operator=(const IndicatorState&) = delete;

  // Registers `indicator` (not null), not visible: the screen does not
  // change.
  void AddIndicator(Indicator* indicator);
  // Takes `indicator` off the screen if it is on it (the previous visible
  // one takes its place), then forgets it.
  void RemoveIndicator(Indicator* indicator);
  // Marks `indicator` visible or not, and updates the screen.
  void ShowIndicator(Indicator* indicator);
  void HideIndicator(Indicator* indicator);
  // Passes the numbers to `indicator`; its first report makes it visible.
  void SetIndicator(int64_t count, int64_t max_count, Indicator* indicator);

 private:
  friend void output_internal::FlushConsoleMessage(
      IndicatorState* state, const std::string& text,
      absl::LogSeverity severity, const SourceLocation& location);
  friend class IndicatorStateTestPeer;

  // The indicator on screen, or null.
  Indicator* ShownIndicator() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Index of the entry of `indicator`, or -1.
  int FindIndicator(Indicator* indicator) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Puts the last visible indicator on screen, hiding the one there before;
  // calls nothing when that does not change.
  void Update() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  std::vector<IndicatorEntry> indicators_ ABSL_GUARDED_BY(mu_);
  // Index in `indicators_` of the indicator on screen, or -1.
  int shown_ ABSL_GUARDED_BY(mu_) = -1;
};

namespace output_internal {

// The body of a console message: collects the text and flushes it to the
// console when destroyed.
class ConsoleMessage : public MessageImpl {
 public:
  ConsoleMessage(absl::LogSeverity severity, SourceLocation location,
                 IndicatorState* state);
  ~ConsoleMessage() override;

  std::ostream& stream() override { return captured_.stream(); }

 private:
  absl::LogSeverity severity_;
  SourceLocation location_;
  IndicatorState* state_;  // not owned
  std::string text_;
  CapturedMessage captured_;
};

}  // namespace output_internal

// The `Output` of the process console. INFO messages go to standard output
// and WARNING messages to standard error, each flushed; a message is also
// logged at its own source location and severity. Messages must be
// destroyed before the console that made them.
class ConsoleOutput : public Output {
 public:
  ConsoleOutput() = default;

  // isatty on the C runtime's standard output, asked afresh on each call.
  bool IsTerminal() override;
  Progress NewProgress(const std::string& description,
                       int64_t max_count) override;
  Message NewInfoMessage(SourceLocation location) override;
  Message NewWarningMessage(SourceLocation location) override;

 private:
  IndicatorState state_;
};

// Flushes standard output and standard error and tells whether everything
// written to them so far got there: an error whose message names the first
// stream on which a write or flush failed and why ("Failed to write to
// standard output: No space left on device"), OK when none failed.
absl::Status CheckConsoleStreams();

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_CLI_OUTPUT_H_
