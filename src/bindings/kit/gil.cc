#include "bindings/kit/gil.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nimbat::py {
namespace {

// A pthread mutex rather than std::mutex: fork() copies it locked when another thread of the
// parent was queued, and only a pthread mutex can be made anew in the child.
pthread_mutex_t g_queue = PTHREAD_MUTEX_INITIALIZER;

void renew_queue_in_child() { pthread_mutex_init(&g_queue, nullptr); }

bool register_fork_handler() { return pthread_atfork(nullptr, nullptr, renew_queue_in_child) == 0; }

// Whether the interpreter is being finalized by another thread than this one: the one that
// started the process, which is the one that runs Python's exit.
bool finalized_elsewhere() { return _Py_IsFinalizing() && ::syscall(SYS_gettid) != ::getpid(); }

// A thread that comes back from native work while the interpreter is finalized must never run
// Python again. The interpreter would end it inside PyEval_RestoreThread by unwinding its stack,
// and the unwinding reaches the destructor of a GilRelease, which may not throw: the process
// aborts at exit. The thread sleeps instead until the process has exited, holding nothing.
[[noreturn]] void sleep_until_exit() {
  for (;;) ::pause();
}

}  // namespace

void take_gil_in_turn(PyThreadState* state) {
  // Registered by the first thread that retakes the GIL, before any fork can copy the queue.
  static const bool registered = register_fork_handler();
  (void)registered;
  if (finalized_elsewhere()) sleep_until_exit();
  pthread_mutex_lock(&g_queue);
  // Looked at again in turn: finalization may have begun while this thread waited in the queue.
  if (finalized_elsewhere()) {
    pthread_mutex_unlock(&g_queue);
    sleep_until_exit();
  }
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // Finalization began while the interpreter had this thread wait for the GIL: it ends the
    // thread there, by the unwinding described above. A forced unwind may not be stopped (the C
    // library aborts when its handler returns without passing it on), so the thread sleeps in the
    // handler, having let the queue go; it holds no GIL then.
    pthread_mutex_unlock(&g_queue);
    sleep_until_exit();
  }
  pthread_mutex_unlock(&g_queue);
}

}  // namespace nimbat::py
