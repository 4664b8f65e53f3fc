/*
 * Hands one task at a time to a single thread started on first use: RunBeside sets task_ under mu_
 * and signals handed_, runs its own part, then waits on returned_ until Serve has run the task and
 * cleared task_. The destructor sets stopping_ and joins the thread.
 */
#include "portable/core/helper_thread.h"

#include <pthread.h>

#include <mutex>

#include "portable/core/worker_thread.h"

namespace torv_kestrane_packaging {

HelperThread::~HelperThread() {
  // A helper never started, or one the system refused, has no thread to signal or join.
  if (state_ != State::kRunning) return;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  handed_.notify_one();
  pthread_join(thread_, nullptr);
}

void HelperThread::RunBeside(absl::FunctionRef<void()> beside,
                             absl::FunctionRef<void()> here) {
  if (!Started()) {
    beside();
    here();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mu_);
    task_ = &beside;
  }
  handed_.notify_one();
  here();
  std::unique_lock<std::mutex> lock(mu_);
  returned_.wait(lock, [this] { return task_ == nullptr; });
}

void* HelperThread::Run(void* helper) {
  static_cast<HelperThread*>(helper)->Serve();
  return nullptr;
}

void HelperThread::Serve() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    handed_.wait(lock, [this] { return task_ != nullptr || stopping_; });
    // Woken with no task, only stopping_ can have been set, so the thread returns and is joined.
    if (task_ == nullptr) return;
    const absl::FunctionRef<void()>& task = *task_;
    lock.unlock();
    task();
    lock.lock();
    task_ = nullptr;
    returned_.notify_one();
  }
}

bool HelperThread::Started() {
  // A thread the system refused once is not asked for again: each step
  // would pay for the refusal.
  if (state_ == State::kNotStarted) {
    state_ = StartWorkerThread(&thread_, &HelperThread::Run, this) == 0
                 ? State::kRunning
                 : State::kRefused;
  }
  return state_ == State::kRunning;
}

}  // namespace torv_kestrane_packaging
