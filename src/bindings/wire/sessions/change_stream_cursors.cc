// The cursor registry's change-stream cursors: a cursor over a stream's try_next(), and the
// getMore that waits for its events.
//
// A change-stream getMore waits at most a second for events whatever it asks (a driver sends the
// next one), and less when its client or the server goes away.
//
// A stream that has ended for good (its collection was dropped or renamed: is_invalidated) ends
// its batch there and its cursor with it.
//
// A change stream that names its position (resume_token) has it given with each batch, as the
// third item of the answer: the position after the last event of the batch, or, when the batch
// ends for want of events, the stream's position then. An event pulled but left for the next
// batch does not count until it is handed out.
#include <algorithm>
#include <chrono>
#include <thread>

#include "bindings/wire/base/running_command.h"
#include "bindings/wire/sessions/cursor_batches.h"
#include "bindings/wire/sessions/cursor_registry.h"
#include "common/interrupt.h"

namespace nimbat::py::cursors {
namespace {

// The longest one change-stream getMore waits for events, whatever it asks: a driver simply sends
// the next getMore after an empty batch.
constexpr uint64_t MAX_CHANGE_STREAM_AWAIT_MS = 1000;

Fallible<PyObject*> expect_stream(PyObject* obj) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, "try_next"));
  if (method) return obj;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "'%s' object has no method 'try_next'", _PyType_Name(Py_TYPE(obj)));
  return error_set();
}

// The stream's resume_token(), or null when it has no such method.
Fallible<PyRef> stream_position(PyObject* stream) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(stream, "resume_token"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    return PyRef();
  }
  return checked(PyObject_CallNoArgs(method.get()));
}

// Whether the stream has ended for good (is_invalidated(); a stream without it never does).
Fallible<bool> stream_ended(PyObject* stream) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(stream, "is_invalidated"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    return false;
  }
  PyRef ended = NB_TRY(checked(PyObject_CallNoArgs(method.get())));
  const int truth = PyObject_IsTrue(ended.get());
  if (truth < 0) return error_set();
  return truth == 1;
}

// The instant `ms` milliseconds from now, or the far future when that does not fit the clock.
SteadyClock::time_point deadline_after(uint64_t ms) {
  const auto now = SteadyClock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(room.count())) return SteadyClock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

}  // namespace

PyObject* create_change_stream(PyObject* self, Args& args) {
  const std::string_view ns = NB_TRY_PY(args.str(0));
  PyObject* stream = NB_TRY_PY(args.convert(1, expect_stream));
  CursorTable& table = table_of(self);
  const uint64_t b = NB_TRY_PY(create_batch_size(args, 2, table));
  EntryRef entry = make_entry(ns, b);
  entry->stream = PyRef::borrow(stream);
  entry->tailable = true;
  entry->resume_at = NB_TRY_PY(stream_position(stream));
  const uint64_t id = register_cursor(table, std::move(entry));
  return new_uint(id);
}

PyObject* get_more_change_stream(PyObject* self, Args& args) {
  const uint64_t id = static_cast<uint64_t>(NB_TRY_PY(args.i64(0)));
  const std::optional<uint64_t> requested = NB_TRY_PY(get_more_batch_size(args, 1));
  const uint64_t max_await_ms =
      std::min(NB_TRY_PY(args.u64(2, MAX_CHANGE_STREAM_AWAIT_MS)), MAX_CHANGE_STREAM_AWAIT_MS);
  Claim claim(table_of(self), id);
  if (!NB_TRY_PY(claim.take(true))) return pair(none(), none());
  CursorEntry& entry = claim.entry();
  const uint64_t b = requested.value_or(entry.batch_size);
  const SteadyClock::time_point deadline = deadline_after(max_await_ms);

  PyRef batch = NB_TRY_PY(checked(PyList_New(0)));
  BatchBudget budget(b);
  PyRef try_next = NB_TRY_PY(checked(PyUnicode_FromString("try_next")));
  const bool positioned = static_cast<bool>(entry.resume_at);
  bool ended = false;
  while (!budget.full()) {
    const bool was_held = static_cast<bool>(entry.held);
    PyRef event = was_held
                      ? std::move(entry.held)
                      : PyRef::steal(PyObject_CallMethodNoArgs(entry.stream.get(), try_next.get()));
    entry.held = nullptr;
    if (!event) return nullptr;
    PyRef after = was_held ? std::move(entry.held_resume_at) : PyRef();
    if (positioned && !was_held) after = NB_TRY_PY(stream_position(entry.stream.get()));
    const int truthy = PyObject_IsTrue(event.get());
    if (truthy < 0) return nullptr;
    if (truthy) {
      if (!NB_TRY_PY(end_cursor_too_large(claim, budget, budget.admit(event.get())))) {
        entry.held = std::move(event);
        entry.held_resume_at = std::move(after);
        break;
      }
      if (PyList_Append(batch.get(), event.get()) < 0) return nullptr;
      if (positioned) entry.resume_at = std::move(after);
      if ((ended = NB_TRY_PY(stream_ended(entry.stream.get())))) break;
      continue;
    }
    if (positioned) entry.resume_at = std::move(after);
    if ((ended = NB_TRY_PY(stream_ended(entry.stream.get())))) break;
    if (SteadyClock::now() >= deadline) break;
    if (interrupted() || command_abandoned()) break;
    {
      GilRelease released;
      std::this_thread::sleep_for(CHANGE_STREAM_POLL);
    }
    if (SteadyClock::now() >= deadline) break;
  }
  PyRef position = entry.resume_at;
  // A stream that ended (its collection was dropped or renamed) hands out its last batch with
  // cursor id 0, which drivers take as the stream's end.
  claim.give_back(ended);
  const uint64_t answered = ended ? 0 : id;
  if (!positioned) return pair(new_uint(answered), batch.release());
  PyRef answered_id = NB_TRY_PY(checked(new_uint(answered)));
  return PyTuple_Pack(3, answered_id.get(), batch.get(), position.get());
}

}  // namespace nimbat::py::cursors
