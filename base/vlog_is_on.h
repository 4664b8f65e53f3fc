// Verbose-logging levels: the flag `v` sets the level for every file, and
// `vmodule` ("pattern=level,...", with * and ? in the pattern matched against
// a file's base name without extension) overrides it per file.
#ifndef BASE_VLOG_IS_ON_H_
#define BASE_VLOG_IS_ON_H_

#include "absl/strings/string_view.h"

#define VLOG_IS_ON(level) \
  (::torv_kestrane_packaging::VLogLevel(__FILE__) >= (level))

namespace torv_kestrane_packaging {

// The verbose-logging level in force for the source file `file`.
int VLogLevel(absl::string_view file);

}  // namespace torv_kestrane_packaging

#endif  // BASE_VLOG_IS_ON_H_
