#include "portable/core/worker_thread.h"

#include <pthread.h>
#include <signal.h>

namespace torv_kestrane_packaging {

int StartWorkerThread(pthread_t* thread, void* (*run)(void*), void* argument) {
  // A new thread inherits the mask of the thread that creates it, so the
  // signals are blocked here, around its creation: blocked by the new thread
  // itself, they could still reach it before it did.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGHUP);
  sigset_t caller;
  pthread_sigmask(SIG_BLOCK, &stopping, &caller);
  const int result = pthread_create(thread, nullptr, run, argument);
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  return result;
}

}  // namespace torv_kestrane_packaging
