#include "packaging/tools/io/zip/write_cancellation.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace torv_kestrane_packaging {
namespace {

constexpr char kSignalPayloadUrl[] = "type.torv/write-cancelled-by-signal";

// The signal that asked the write to stop; 0 for none.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Set once by a program that ends when its write is in place.
std::atomic<bool> keep_held_after_commit{false};

void RecordSignal(int signal) {
  int none = 0;
  caught_signal.compare_exchange_strong(none, signal);
}

sigset_t SignalSet(const int (&signals)[3]) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

}  // namespace

constexpr int ScopedWriteCancellation::kSignals[];

ScopedWriteCancellation::ScopedWriteCancellation() {
  caught_signal = 0;
  struct sigaction action = {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  // Reads and writes go on; the write stops at its next check.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) {
    if (sigaction(kSignals[i], nullptr, &previous_[i]) != 0) continue;
    // nohup and the like ask for a signal to be ignored: so it stays.
    if (previous_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

ScopedWriteCancellation::~ScopedWriteCancellation() {
  if (committed_ && keep_held_after_commit) {
    const sigset_t set = SignalSet(kSignals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  caught_signal = 0;
}

absl::Status ScopedWriteCancellation::Cancel() {
  return WriteCancelledStatus(caught_signal.load());
}

void ScopedWriteCancellation::Committed() {
  committed_ = true;
  caught_signal = 0;
}

void KeepSignalsHeldAfterCommit() { keep_held_after_commit = true; }

bool IsWriteCancelled() {
  return caught_signal.load(std::memory_order_relaxed) != 0;
}

absl::Status WriteCancelledStatus(int signal) {
  absl::Status status = absl::CancelledError(
      absl::StrCat("The write was cancelled by signal ", signal));
  status.SetPayload(kSignalPayloadUrl, absl::Cord(absl::StrCat(signal)));
  return status;
}

absl::optional<int> CancellingSignal(const absl::Status& status) {
  const absl::optional<absl::Cord> payload =
      status.GetPayload(kSignalPayloadUrl);
  int signal = 0;
  if (!payload.has_value() ||
      !absl::SimpleAtoi(std::string(*payload), &signal)) {
    return absl::nullopt;
  }
  return signal;
}

}  // namespace torv_kestrane_packaging
