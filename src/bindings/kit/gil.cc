#include "bindings/kit/gil.h"

#include <pthread.h>

namespace nimbat::py {
namespace {

// A pthread mutex rather than std::mutex: fork() copies it locked when another thread of the
// parent was queued, and only a pthread mutex can be made anew in the child.
pthread_mutex_t g_queue = PTHREAD_MUTEX_INITIALIZER;

void renew_queue_in_child() { pthread_mutex_init(&g_queue, nullptr); }

bool register_fork_handler() { return pthread_atfork(nullptr, nullptr, renew_queue_in_child) == 0; }

}  // namespace

void take_gil_in_turn(PyThreadState* state) {
  // Registered by the first thread that retakes the GIL, before any fork can copy the queue.
  static const bool registered = register_fork_handler();
  (void)registered;
  pthread_mutex_lock(&g_queue);
  PyEval_RestoreThread(state);
  pthread_mutex_unlock(&g_queue);
}

}  // namespace nimbat::py
