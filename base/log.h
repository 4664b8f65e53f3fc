// LOG, VLOG and CHECK: the logging layer of this program.
//
//   LOG(INFO) << "read " << count << " files";
//   VLOG(1) << "ParseArgs: args = " << args;
//   CHECK(ptr != nullptr) << "no config";
//   CHECK_EQ(a, b);
//
// Severities are INFO, WARNING, ERROR, FATAL and DFATAL (FATAL in debug
// builds, ERROR otherwise). A line reaches the registered sinks when its
// severity is at least the minimum log level, and standard error when it is
// also at least the stderr threshold. A FATAL line always reaches standard
// error and then aborts the process.
#ifndef BASE_LOG_H_
#define BASE_LOG_H_

#include "absl/base/optimization.h"
#include "base/internal/log_message.h"
#include "base/log_globals.h"
#include "base/log_sink.h"
#include "base/vlog_is_on.h"

#define TORV_LOG_SEVERITY(severity) \
  ::torv_kestrane_packaging::log_internal::k##severity

#define LOG(severity)                                      \
  ::torv_kestrane_packaging::log_internal::LogMessage(     \
      __FILE__, __LINE__, TORV_LOG_SEVERITY(severity))

#define LOG_IF(severity, condition)                            \
  !(condition) ? (void)0                                       \
               : ::torv_kestrane_packaging::log_internal::Voidify() & \
                     LOG(severity)

#define VLOG(level)                                                        \
  !VLOG_IS_ON(level)                                                       \
      ? (void)0                                                            \
      : ::torv_kestrane_packaging::log_internal::Voidify() &               \
            LOG(INFO).WithVerbosity(level)

#define CHECK(condition)                                              \
  LOG_IF(FATAL, ABSL_PREDICT_FALSE(!(condition)))                     \
      << "Check failed: " #condition " "

// The loop body runs at most once: the fatal message aborts the process.
#define TORV_CHECK_OP(impl, op, a, b)                                   \
  while (::torv_kestrane_packaging::log_internal::CheckOpResult        \
             torv_check_result{                                        \
                 ::torv_kestrane_packaging::log_internal::impl(        \
                     a, b, #a " " #op " " #b)})                        \
  LOG(FATAL) << "Check failed: " << torv_check_result.text() << " "

#define CHECK_EQ(a, b) TORV_CHECK_OP(CheckEqImpl, ==, a, b)
#define CHECK_NE(a, b) TORV_CHECK_OP(CheckNeImpl, !=, a, b)
#define CHECK_LE(a, b) TORV_CHECK_OP(CheckLeImpl, <=, a, b)
#define CHECK_LT(a, b) TORV_CHECK_OP(CheckLtImpl, <, a, b)
#define CHECK_GE(a, b) TORV_CHECK_OP(CheckGeImpl, >=, a, b)
#define CHECK_GT(a, b) TORV_CHECK_OP(CheckGtImpl, >, a, b)

#ifdef NDEBUG
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) \
  while (false) CHECK_NE(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#define DCHECK_GT(a, b) \
  while (false) CHECK_GT(a, b)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#endif

#endif  // BASE_LOG_H_
