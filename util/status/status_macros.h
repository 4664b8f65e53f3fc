// The two steps through which a function passes on the failure of a call.
//
// RETURN_IF_ERROR(expr): evaluates `expr` (an absl::Status, or anything that
// converts to one) once; when it fails, returns it from the enclosing function
// (which returns absl::Status or absl::StatusOr<T>) through a StatusBuilder
// that carries the step's location. Text streamed after the step is joined to
// the status's message ("message; text"), and the builder can be asked to
// log:
//
//   RETURN_IF_ERROR(ReadConfig(path)) << "while reading " << path;
//   RETURN_IF_ERROR(Parse(args)).LogWarning() << "while parsing args";
//
// ASSIGN_OR_RETURN(lhs, rexpr): evaluates `rexpr` (an absl::StatusOr<T>; it
// may hold commas) once; when it fails, returns its status unchanged; otherwise moves the value
// into `lhs`, which may declare a variable:
//
//   ASSIGN_OR_RETURN(std::string text, ReadFile(path));
//   ASSIGN_OR_RETURN(config.version, ReadVersion(node));
//
// A declaration whose type holds a comma goes in parentheses:
//
//   ASSIGN_OR_RETURN((std::pair<int, int> range), ReadRange(text));
#ifndef UTIL_STATUS_STATUS_MACROS_H_
#define UTIL_STATUS_STATUS_MACROS_H_

#include <utility>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "util/status/source_location.h"
#include "util/status/status_builder.h"

#define RETURN_IF_ERROR(expr)                                               \
  TORV_STATUS_MACROS_ELSE_BLOCKER_                                          \
  if (::torv_kestrane_packaging::status_macro_internal::StatusMacroAdaptor \
          torv_status_macro_adaptor{(expr), TORV_LOC};                      \
      ABSL_PREDICT_TRUE(torv_status_macro_adaptor.ok())) {                  \
  } else /* NOLINT */                                                       \
    return torv_status_macro_adaptor.Consume()

#define ASSIGN_OR_RETURN(lhs, ...)                                      \
  TORV_ASSIGN_OR_RETURN_IMPL_(                                          \
      TORV_STATUS_MACROS_CONCAT_(torv_status_or_value_, __LINE__), lhs, \
      (__VA_ARGS__))

// Implementation details.

// Keeps a caller's `else` from binding to the step's own `if`.
#define TORV_STATUS_MACROS_ELSE_BLOCKER_ \
  switch (0)                             \
  case 0:                                \
  default:  // NOLINT

#define TORV_STATUS_MACROS_CONCAT_INNER_(a, b) a##b
#define TORV_STATUS_MACROS_CONCAT_(a, b) TORV_STATUS_MACROS_CONCAT_INNER_(a, b)

// Drops one pair of parentheses around `lhs`, if present: the first macro
// is invoked only when `lhs` starts with "(", and its name then vanishes by
// pasting.
#define TORV_STATUS_MACROS_STRIP_(lhs) \
  TORV_STATUS_MACROS_ESCAPE_(TORV_STATUS_MACROS_ISH_ lhs)
#define TORV_STATUS_MACROS_ISH_(...) TORV_STATUS_MACROS_ISH_ __VA_ARGS__
#define TORV_STATUS_MACROS_ESCAPE_(...) \
  TORV_STATUS_MACROS_ESCAPE_INNER_(__VA_ARGS__)
#define TORV_STATUS_MACROS_ESCAPE_INNER_(...) \
  TORV_STATUS_MACROS_VAN##__VA_ARGS__
#define TORV_STATUS_MACROS_VANTORV_STATUS_MACROS_ISH_

#define TORV_ASSIGN_OR_RETURN_IMPL_(status_or, lhs, rexpr) \
  auto status_or = (rexpr);                                \
  if (ABSL_PREDICT_FALSE(!status_or.ok())) {               \
    return std::move(status_or).status();                  \
  }                                                        \
  TORV_STATUS_MACROS_STRIP_(lhs) = *std::move(status_or)

namespace torv_kestrane_packaging {
namespace status_macro_internal {

// Holds the status of one RETURN_IF_ERROR step while it is tested.
class StatusMacroAdaptor {
 public:
  StatusMacroAdaptor(absl::Status status, SourceLocation location)
      : status_(std::move(status)), location_(location) {}
  StatusMacroAdaptor(const StatusMacroAdaptor&) = delete;
  StatusMacroAdaptor& operator=(const StatusMacroAdaptor&) = delete;

  bool ok() const { return status_.ok(); }
  // The failing status, moved into a builder at the step's location.
  StatusBuilder Consume() { return StatusBuilder(std::move(status_), location_); }

 private:
  absl::Status status_;
  SourceLocation location_;
};

}  // namespace status_macro_internal
}  // namespace torv_kestrane_packaging

#endif  // UTIL_STATUS_STATUS_MACROS_H_
