// Spreads independent calls over the cores this process may use.
//
//   std::vector<bool> readable(paths.size());
//   ParallelFor(paths.size(), [&](size_t i) {
//     readable[i] = file::IsReadable(paths[i]);
//   });
//
// The calls run in no fixed order and at the same time, so each must touch
// only what belongs to its index. The calling thread takes a share of them,
// and ParallelFor returns once every call has returned.
#ifndef PORTABLE_CORE_PARALLEL_FOR_H_
#define PORTABLE_CORE_PARALLEL_FOR_H_

#include <cstddef>

#include "absl/functional/function_ref.h"

namespace torv_kestrane_packaging {

// The cores this process may run on: fewer than the machine's under taskset
// or in a container with a CPU set, so that no thread waits for a core.
int UsableCores();

// Calls `call(i)` once for every i in [0, count), on up to `threads`
// threads in all. A thread that the system cannot start leaves its share to
// the others, so every call is made whatever happens. The threads it starts
// block the signals that stop a run (see worker_thread.h); the calling
// thread makes its share with its own signal mask.
void ParallelFor(size_t count, int threads,
                 absl::FunctionRef<void(size_t)> call);

// As above, on UsableCores() threads.
void ParallelFor(size_t count, absl::FunctionRef<void(size_t)> call);

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_PARALLEL_FOR_H_
