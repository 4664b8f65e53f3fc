// How SIGINT, SIGTERM and SIGHUP end a write: they do not kill the process
// in the middle of it, but ask the write to stop, so that it can leave the
// output folder as it was. The handler only sets a flag; the write checks
// it (libzip's cancel callback) and fails with a status that names the
// signal, from which the program takes its exit status (128 + the signal).
//
//   ScopedWriteCancellation cancellation;
//   ... write, checking IsWriteCancelled() often ...
//   if (IsWriteCancelled()) return cancellation.Cancel();  // the last check
//   ... put the archive in place; a failure: ...
//   if (IsWriteCancelled()) return cancellation.Cancel();
//   cancellation.Committed();
//
// After the last check a signal is held, not acted upon: the write either
// fails, and then reports the signal, or is put in place, and then the
// signal came too late to stop the run. So a run never both replaces the
// output and ends as interrupted.
#ifndef PACKAGING_TOOLS_IO_ZIP_WRITE_CANCELLATION_H_
#define PACKAGING_TOOLS_IO_ZIP_WRITE_CANCELLATION_H_

#include <signal.h>

#include "absl/status/status.h"
#include "absl/types/optional.h"

namespace torv_kestrane_packaging {

// While it lives, the three signals set the cancellation flag instead of
// ending the process (a signal that the process ignores stays ignored).
// Not nestable; construct it on the thread that writes. Whoever owns it
// reports a failed write with Cancel() whenever IsWriteCancelled().
class ScopedWriteCancellation {
 public:
  ScopedWriteCancellation();
  ScopedWriteCancellation(const ScopedWriteCancellation&) = delete;
  ScopedWriteCancellation& operator=(const ScopedWriteCancellation&) = delete;
  // Restores the signals' earlier handling; after Committed(), in a program
  // that asked for it, with the signals blocked (KeepSignalsHeldAfterCommit).
  ~ScopedWriteCancellation();

  // The status that reports the cancellation by the first signal that came.
  absl::Status Cancel();
  // The write is in place: a signal that came since the last check was too
  // late to stop it, and is dropped.
  void Committed();

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[3];
  bool installed_[3] = {};
  bool committed_ = false;
};

// For a program that ends once its write is in place: from then on, every
// committed write leaves SIGINT, SIGTERM and SIGHUP blocked on its thread,
// so that a signal that comes after the commit can neither end the process
// before it reports its success nor change its exit status. Its other
// threads, which may still be ending, start with the three blocked (see
// portable/core/worker_thread.h), so none takes them instead. Call it early
// in main, before any thread starts.
void KeepSignalsHeldAfterCommit();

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
