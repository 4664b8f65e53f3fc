// The object behind LOG and CHECK: collects streamed text and, when it is
// destroyed, hands the finished line to the sinks and to standard error.
#ifndef BASE_INTERNAL_LOG_MESSAGE_H_
#define BASE_INTERNAL_LOG_MESSAGE_H_

#include <sstream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/log_severity.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace log_internal {

inline constexpr absl::LogSeverity kINFO = absl::LogSeverity::kInfo;
inline constexpr absl::LogSeverity kWARNING = absl::LogSeverity::kWarning;
inline constexpr absl::LogSeverity kERROR = absl::LogSeverity::kError;
inline constexpr absl::LogSeverity kFATAL = absl::LogSeverity::kFatal;
#ifdef NDEBUG
inline constexpr absl::LogSeverity kDFATAL = absl::LogSeverity::kError;
#else
inline constexpr absl::LogSeverity kDFATAL = absl::LogSeverity::kFatal;
#endif

class LogMessage {
 public:
  LogMessage(const char* file, int line, absl::LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Writes the line; aborts the process when the severity is fatal.
  ~LogMessage();

  // Reports the line at `file`:`line` instead of the LOG statement's own.
  LogMessage& AtLocation(absl::string_view file, int line);
  // Marks the line as a VLOG line of the given level.
  LogMessage& WithVerbosity(int verbosity);

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  // Accepts manipulators such as std::endl and std::hex.
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    stream_ << manipulator;
    return *this;
  }

  std::ostream& stream() { return stream_; }

 private:
  void Flush();

  std::string file_;
  int line_;
  absl::LogSeverity severity_;
  int verbosity_ = -1;
  std::ostringstream stream_;
};

// Lets a LOG expression sit in the false branch of a conditional whose other
// branch is void.
struct Voidify {
  // Binds more loosely than << and more tightly than ?:.
  void operator&(const LogMessage&) {}
};

// Builds the "Check failed" text of CHECK_EQ and kin.
template <typename A, typename B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* text) {
  std::ostringstream out;
  out << text << " (" << a << " vs. " << b << ")";
  return new std::string(out.str());
}

#define TORV_DEFINE_CHECK_OP(name, op)                                    \
  template <typename A, typename B>                                       \
  std::string* name(const A& a, const B& b, const char* text) {           \
    if (ABSL_PREDICT_TRUE(a op b)) return nullptr;                        \
    return MakeCheckOpString(a, b, text);                                 \
  }
TORV_DEFINE_CHECK_OP(CheckEqImpl, ==)
TORV_DEFINE_CHECK_OP(CheckNeImpl, !=)
TORV_DEFINE_CHECK_OP(CheckLeImpl, <=)
TORV_DEFINE_CHECK_OP(CheckLtImpl, <)
TORV_DEFINE_CHECK_OP(CheckGeImpl, >=)
TORV_DEFINE_CHECK_OP(CheckGtImpl, >)
#undef TORV_DEFINE_CHECK_OP

// Owns the failure text of a CHECK_op while the fatal message is built.
class CheckOpResult {
 public:
  explicit CheckOpResult(std::string* failure) : failure_(failure) {}
  ~CheckOpResult() { delete failure_; }
  explicit operator bool() const { return failure_ != nullptr; }
  const std::string& text() const { return *failure_; }

 private:
  std::string* failure_;
};

}  // namespace log_internal
}  // namespace torv_kestrane_packaging

#endif  // BASE_INTERNAL_LOG_MESSAGE_H_
