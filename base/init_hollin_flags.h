// The flags that start-up reads: how quiet it is and where it changes the
// root directory.
#ifndef BASE_INIT_HOLLIN_FLAGS_H_
#define BASE_INIT_HOLLIN_FLAGS_H_

#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, chroot);
// While set, start-up logs nothing; InitHollin clears it when it returns.
ABSL_DECLARE_FLAG(bool, silent_init);

#endif  // BASE_INIT_HOLLIN_FLAGS_H_
