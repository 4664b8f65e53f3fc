// Starts threads that help with a run's work without ever taking the
// signals that stop a run: only the main thread may take SIGINT, SIGTERM and
// SIGHUP.
//
// The system hands a signal sent to the process to any of its threads that
// does not block it. The program catches these signals while it writes, and
// once its output is in place leaves them blocked on its main thread, where
// they can no longer end the run; a helper thread that took one then would
// end the process by the signal's default action, after the output replaced
// the old one but before the run could report it.
//
//   pthread_t thread;
//   if (StartWorkerThread(&thread, &Work::Run, &work) != 0) {
//     ... do the work on this thread ...
//   }
#ifndef PORTABLE_CORE_WORKER_THREAD_H_
#define PORTABLE_CORE_WORKER_THREAD_H_

#include <pthread.h>

namespace torv_kestrane_packaging {

// As pthread_create with default attributes, and returns its result, but
// the new thread starts with SIGINT, SIGTERM and SIGHUP blocked besides what
// the calling thread blocks. The calling thread's own signal mask is as it
// was when the call returns.
int StartWorkerThread(pthread_t* thread, void* (*run)(void*), void* argument);

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_WORKER_THREAD_H_
