// A thread that works beside its owner, one task at a time, for as long as
// the owner lives: for a loop each of whose steps has two parts that can run
// at once, such as hashing a buffer two ways, where a thread started for
// each step would cost more than the part it takes.
//
//   HelperThread helper;
//   for (...each buffer read...) {
//     helper.RunBeside([&] { HashOneWay(buffer); },
//                      [&] { HashTheOtherWay(buffer); });
//   }
//
// The thread is started on first use, with StartWorkerThread, so it never
// takes the signals that stop a run; the destructor ends it and waits for it.
#ifndef PORTABLE_CORE_HELPER_THREAD_H_
#define PORTABLE_CORE_HELPER_THREAD_H_

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "absl/functional/function_ref.h"

namespace torv_kestrane_packaging {

class HelperThread {
 public:
  HelperThread() = default;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  ~HelperThread();

  // Calls `beside` on the helper thread while `here` runs on the calling
  // one, and returns once both have returned, so that whatever they share
  // may be changed again. Where the system would not start the thread,
  // calls both on the calling one, `beside` first. Not for two callers at
  // once.
  void RunBeside(absl::FunctionRef<void()> beside,
                 absl::FunctionRef<void()> here);

 private:
  enum class State { kNotStarted, kRunning, kRefused };

  static void* Run(void* helper);
  // Runs tasks until the owner stops it.
  void Serve();
  // Whether the thread runs, starting it on the first call.
  bool Started();

  State state_ = State::kNotStarted;
  pthread_t thread_{};

  std::mutex mu_;
  // Signalled when a task is handed over, or the thread is to end.
  std::condition_variable handed_;
  // Signalled when the task handed over has returned.
  std::condition_variable returned_;
  // The task handed over and not yet returned; the caller waits meanwhile,
  // which keeps it alive.
  const absl::FunctionRef<void()>* task_ = nullptr;
  bool stopping_ = false;
};

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_HELPER_THREAD_H_
