#include "time/clock_interface.h"

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

class RealTimeClock final : public Clock {
 public:
  // The one instance lives until the process ends; anything that destroys it
  // would leave callers holding a dangling clock.
  ~RealTimeClock() override {
    LOG(FATAL) << "RealTimeClock should never be destroyed";
  }

  absl::Time TimeNow() override { return absl::Now(); }

  void Sleep(absl::Duration duration) override { absl::SleepFor(duration); }

  void SleepUntil(absl::Time wakeup_time) override {
    const absl::Duration remaining = wakeup_time - RealTimeClock::TimeNow();
    if (remaining > absl::ZeroDuration()) RealTimeClock::Sleep(remaining);
  }

  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& condition,
                         absl::Time deadline) override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return mu->AwaitWithDeadline(condition, deadline);
  }
};

}  // namespace

Clock* Clock::RealClock() {
  static Clock* const clock = new RealTimeClock;
  return clock;
}

}  // namespace torv_kestrane_packaging
