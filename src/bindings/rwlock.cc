// ReadWriteLock keeps its state behind a shared pointer: an acquire that waits holds its own
// reference, so the state outlives the Python object if that is dropped meanwhile. Acquiring
// gives the GIL up before it takes the mutex and takes it back after unlocking, so the mutex is
// never held while waiting for the GIL; releasing keeps the GIL and holds the mutex only for the
// update. No owner is recorded: any thread may release a hold. Releasing a hold that does not
// exist raises RuntimeError instead of corrupting the counts.
#include "bindings/rwlock.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace nimbat::py {
namespace {

struct LockState {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t readers = 0;  // guarded by mutex
  bool writer = false;   // guarded by mutex
};

struct LockData {
  std::shared_ptr<LockState> state;
};
using LockObject = Instance<LockData>;

std::shared_ptr<LockState> state_of(PyObject* self) {
  auto* inst = LockObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  return inst->data.state;
}

NB_DOC(kLockDoc, "ReadWriteLock",
       "ReadWriteLock()\n--\n\n"
       "Python-visible read-write lock.\n"
       "\n"
       "Shares the same underlying state as the lock used by the native collection type,\n"
       "so Python callers (such as the legacy `StreamingCursor`) and native callers\n"
       "coordinate correctly.");
NB_DOC(kAcquireReadDoc, "acquire_read", "acquire_read($self)\n--\n\n");
NB_DOC(kReleaseReadDoc, "release_read", "release_read($self)\n--\n\n");
NB_DOC(kAcquireWriteDoc, "acquire_write", "acquire_write($self)\n--\n\n");
NB_DOC(kReleaseWriteDoc, "release_write", "release_write($self)\n--\n\n");

PyObject* new_lock(PyTypeObject* type, Args&) {
  return new_instance<LockData>(type, std::make_shared<LockState>());
}

PyObject* acquire_read(PyObject* self, Args&) {
  std::shared_ptr<LockState> state = state_of(self);
  if (!state) return nullptr;
  {
    GilRelease released;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return !state->writer; });
    ++state->readers;
  }
  Py_RETURN_NONE;
}

PyObject* acquire_write(PyObject* self, Args&) {
  std::shared_ptr<LockState> state = state_of(self);
  if (!state) return nullptr;
  {
    GilRelease released;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return !state->writer && state->readers == 0; });
    state->writer = true;
  }
  Py_RETURN_NONE;
}

PyObject* release_read(PyObject* self, Args&) {
  std::shared_ptr<LockState> state = state_of(self);
  if (!state) return nullptr;
  bool wake = false;
  {
    // Holders of this mutex never wait for the GIL, so taking it with the GIL held is safe.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->readers == 0) {
      PyErr_SetString(PyExc_RuntimeError, "release_read: the lock has no read hold");
      return nullptr;
    }
    wake = --state->readers == 0;
  }
  if (wake) state->changed.notify_all();
  Py_RETURN_NONE;
}

PyObject* release_write(PyObject* self, Args&) {
  std::shared_ptr<LockState> state = state_of(self);
  if (!state) return nullptr;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->writer) {
      PyErr_SetString(PyExc_RuntimeError, "release_write: the lock has no write hold");
      return nullptr;
    }
    state->writer = false;
  }
  state->changed.notify_all();
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    NB_NOARGS(kAcquireReadDoc, acquire_read),
    NB_NOARGS(kReleaseReadDoc, release_read),
    NB_NOARGS(kAcquireWriteDoc, acquire_write),
    NB_NOARGS(kReleaseWriteDoc, release_write),
    NB_METHODS_END,
};
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kLockDoc, new_lock>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};
LazyType g_type({"nimbat._nimbat_core.ReadWriteLock", kLockDoc.text, sizeof(LockObject), g_slots,
                 instance_dealloc<LockData>});

}  // namespace

PyTypeObject* read_write_lock_type() { return g_type.get(); }

}  // namespace nimbat::py
