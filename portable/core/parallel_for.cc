#include "portable/core/parallel_for.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "portable/core/worker_thread.h"

namespace torv_kestrane_packaging {
namespace {

// Calls handed out at a time: enough that threads seldom meet on the
// counter, few enough that they finish together.
constexpr size_t kMaxBatch = 64;
constexpr size_t kBatchesPerThread = 8;

class Calls {
 public:
  Calls(size_t count, size_t batch, absl::FunctionRef<void(size_t)> call)
      : count_(count), batch_(batch), call_(call) {}

  // Makes calls until none is left.
  void Run() {
    for (;;) {
      const size_t begin = next_.fetch_add(batch_, std::memory_order_relaxed);
      if (begin >= count_) return;
      const size_t end = std::min(count_, begin + batch_);
      for (size_t i = begin; i < end; ++i) call_(i);
    }
  }

  static void* RunOnThread(void* calls) {
    static_cast<Calls*>(calls)->Run();
    return nullptr;
  }

 private:
  const size_t count_;
  const size_t batch_;
  const absl::FunctionRef<void(size_t)> call_;
  std::atomic<size_t> next_{0};
};

}  // namespace

int UsableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0) {
    return std::max(1, CPU_COUNT(&cores));
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void ParallelFor(size_t count, int threads,
                 absl::FunctionRef<void(size_t)> call) {
  const size_t workers =
      std::min(count, static_cast<size_t>(std::max(threads, 1)));
  const size_t batch = std::clamp<size_t>(
      count / std::max<size_t>(workers * kBatchesPerThread, 1), 1, kMaxBatch);
  Calls calls(count, batch, call);
  // pthreads rather than std::thread: a thread that cannot start is an
  // error code here, not an exception.
  std::vector<pthread_t> started;
  for (size_t i = 1; i < workers; ++i) {
    pthread_t thread;
    if (StartWorkerThread(&thread, &Calls::RunOnThread, &calls) != 0) {
      break;
    }
    started.push_back(thread);
  }
  calls.Run();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
}

void ParallelFor(size_t count, absl::FunctionRef<void(size_t)> call) {
  ParallelFor(count, UsableCores(), call);
}

}  // namespace torv_kestrane_packaging
