// How SIGINT, SIGTERM and SIGHUP end a write: they do not kill the process
// in the middle of it, but ask the write to stop, so that it can leave the
// output folder as it was. The handler only sets a flag; the write checks
// it (libzip's cancel callback) and fails with a status that names the
// signal, from which the program takes its exit status (128 + the signal).
//
//   ScopedWriteCancellation cancellation;
//   ... write, checking IsWriteCancelled() often ...
//   if (IsWriteCancelled()) return cancellation.Cancel();
#ifndef PACKAGING_TOOLS_IO_ZIP_WRITE_CANCELLATION_H_
#define PACKAGING_TOOLS_IO_ZIP_WRITE_CANCELLATION_H_

#include <signal.h>

#include "absl/status/status.h"
#include "absl/types/optional.h"

namespace torv_kestrane_packaging {

// While it lives, the three signals set the cancellation flag instead of
// ending the process (a signal that the process ignores stays ignored).
// Not nestable; construct it on the thread that writes.
class ScopedWriteCancellation {
 public:
  ScopedWriteCancellation();
  ScopedWriteCancellation(const ScopedWriteCancellation&) = delete;
  ScopedWriteCancellation& operator=(const ScopedWriteCancellation&) = delete;
  // Restores the signals' earlier handling. A signal that came after the
  // write could no longer be cancelled, and was not reported by Cancel(),
  // is raised again now, so it still ends the process as it would have.
  ~ScopedWriteCancellation();

  // The status that reports the cancellation by the signal that came.
  absl::Status Cancel();

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[3];
  bool installed_[3] = {};
  bool reported_ = false;
};

// A signal asked the write in progress to stop. Safe to call from any
// thread, often.
bool IsWriteCancelled();

// CANCELLED, naming `signal` so that CancellingSignal finds it.
absl::Status WriteCancelledStatus(int signal);
// The signal that cancelled the write that failed with `status`, if that
// is how it failed.
absl::optional<int> CancellingSignal(const absl::Status& status);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_WRITE_CANCELLATION_H_
