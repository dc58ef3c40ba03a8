#include "bindings/wire/commands/change_stream.h"

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "bindings/client/client_methods.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/helpers.h"

namespace nimbat::py {
namespace {

struct WireStreamData {
  WireStreamData(PyRef inner, PyRef stages, PyRef lookup)
      : inner(std::move(inner)),
        stages(std::move(stages)),
        lookup(std::move(lookup)),
        listener(change_stream_listener(this->inner.get())) {}
  PyRef inner;
  PyRef stages;               // a list of stage dicts, or empty for none
  PyRef lookup;               // the collection update events look their document up in, or empty
  bool invalidated = false;   // it handed out its invalidate event: nothing more comes
  std::deque<PyRef> pending;  // events the stages made from one event, not yet handed out
  uint64_t sequence = 0;      // events received so far
  PyRef last_token;           // the token of the event the last one handed out was made from
  // The engine listener behind `inner` when it is a TarnChangeStream: events are taken from it
  // directly, so that each token can name the event's oplog row.
  std::shared_ptr<engine::ChangeListener> listener;
};
using WireStreamObject = Instance<WireStreamData>;

// {_data: text}.
Fallible<PyRef> token_of(const char* data) {
  PyRef token = NB_TRY(checked(PyDict_New()));
  if (!put(token.get(), "_data", new_str(data))) return error_set();
  return token;
}

// The resume token of an event of a stream without oplog keys, the `sequence`th, whose `_ts` is
// `ts`: the event time in microseconds and the sequence number, both as 16 hex digits, so tokens
// sort in stream order. Such a token cannot be resumed from.
Fallible<PyRef> resume_token(PyObject* event, uint64_t sequence) {
  uint64_t micros = 0;
  PyObject* ts = NB_TRY(command_field(event, "_ts"));
  if (ts != nullptr && PyFloat_Check(ts) && PyFloat_AS_DOUBLE(ts) > 0) {
    micros = static_cast<uint64_t>(PyFloat_AS_DOUBLE(ts) * 1e6);
  }
  char data[33];
  std::snprintf(data, sizeof(data), "%016" PRIx64 "%016" PRIx64, micros, sequence);
  return token_of(data);
}

// An update event's fullDocument as the document stands now (None once it is gone), in place of
// the update's operators.
FallibleVoid look_up_full_document(PyObject* collection, PyObject* event) {
  PyObject* key = NB_TRY(command_field(event, "documentKey"));
  if (key == nullptr || !PyDict_Check(key)) return {};
  PyRef found = NB_TRY(call_method(collection, "find_one", key));
  if (PyDict_SetItemString(event, "fullDocument", found.get()) < 0) return error_set();
  return {};
}

// The event with its resume token first.
Fallible<PyRef> with_token(PyObject* event, PyRef token) {
  PyRef out = NB_TRY(checked(PyDict_New()));
  if (!put(out.get(), "_id", token.release()) || PyDict_Update(out.get(), event) < 0) {
    return error_set();
  }
  return out;
}

// The next event with its token, or None when none is waiting. An event of the engine's listener
// is named by its oplog key, which a resume finds again.
Fallible<PyRef> next_tokened(WireStreamData& data) {
  if (!data.listener) {
    PyRef try_next = NB_TRY(checked(new_str("try_next")));
    PyRef event = NB_TRY(checked(PyObject_CallMethodNoArgs(data.inner.get(), try_next.get())));
    const int truth = PyObject_IsTrue(event.get());
    if (truth < 0) return error_set();
    if (truth == 0) return PyRef::borrow(Py_None);
    NB_TRY(expect_dict(event.get()));
    PyRef token = NB_TRY(resume_token(event.get(), data.sequence++));
    return with_token(event.get(), std::move(token));
  }
  auto next = data.listener->next();
  if (!next) {
    const engine::ChangeStreamEnded& ended = next.error();
    if (ended.kind == engine::ChangeStreamEnded::Kind::Invalidated) {
      data.invalidated = true;
      return PyRef::borrow(Py_None);
    }
    if (ended.kind == engine::ChangeStreamEnded::Kind::HistoryLost) {
      // A stream ended for holding too many unread events (one large write can do it) still
      // finds every event in the oplog from its last token: its driver may reopen it there.
      if (ended.message == engine::CHANGE_STREAM_FELL_BEHIND) {
        return refuse_resumable_stream("ChangeStreamHistoryLost", ended.message);
      }
      return refuse("ChangeStreamHistoryLost", ended.message);
    }
    return raise(PyExc_RuntimeError, ended.message);
  }
  if (!*next) return PyRef::borrow(Py_None);
  PyRef event = NB_TRY(checked(change_event_to_dict(**next)));
  if (data.lookup && (*next)->operation_type == "update") {
    NB_CHECK(look_up_full_document(data.lookup.get(), event.get()));
  }
  ++data.sequence;
  PyRef token = (*next)->oplog_key.empty() ? NB_TRY(resume_token(event.get(), data.sequence - 1))
                                           : NB_TRY(token_of((*next)->oplog_key.c_str()));
  return with_token(event.get(), std::move(token));
}

PyObject* stream_try_next(PyObject* self, Args&) {
  SharedBorrow borrow(WireStreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  WireStreamData& data = WireStreamObject::of(self)->data;
  while (data.pending.empty()) {
    // The token belongs to the event as the collection published it, ahead of the stages.
    PyRef tokened = NB_TRY_PY(next_tokened(data));
    if (tokened.get() == Py_None) return none();
    PyObject* token = PyDict_GetItemString(tokened.get(), "_id");
    if (token == nullptr) {
      raise(PyExc_RuntimeError, "a change event lost its token");
      return nullptr;
    }
    data.last_token = PyRef::borrow(token);
    if (!data.stages) {
      data.pending.push_back(std::move(tokened));
      break;
    }
    PyRef input = NB_TRY_PY(checked(PyList_New(0)));
    if (PyList_Append(input.get(), tokened.get()) < 0) return nullptr;
    PyRef output =
        NB_TRY_PY(checked(run_aggregate_pipeline(input.get(), data.stages.get(), nullptr)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(output.get()); ++i) {
      data.pending.push_back(PyRef::borrow(PyList_GET_ITEM(output.get(), i)));
    }
  }
  PyRef event = std::move(data.pending.front());
  data.pending.pop_front();
  return event.release();
}

// The token of the stream's position: resuming after it hands out exactly the events this stream
// has not handed out yet. Past the last event handed out, that is where the listener has read to
// (its events the stages dropped included); a stream without the engine's listener has only the
// token of its last event, or, before any, one for its start that no resume accepts.
PyObject* stream_resume_token(PyObject* self, Args&) {
  SharedBorrow borrow(WireStreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  const WireStreamData& data = WireStreamObject::of(self)->data;
  if (data.pending.empty() && data.listener) {
    const std::string position = data.listener->resume_position();
    if (!position.empty()) return NB_TRY_PY(token_of(position.c_str())).release();
  }
  if (data.last_token) return data.last_token.new_ref();
  char start[33];
  std::snprintf(start, sizeof(start), "%016" PRIx64 "%016" PRIx64, uint64_t{0}, data.sequence);
  return NB_TRY_PY(token_of(start)).release();
}

PyObject* stream_is_invalidated(PyObject* self, Args&) {
  SharedBorrow borrow(WireStreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  const WireStreamData& data = WireStreamObject::of(self)->data;
  return new_bool(data.invalidated && data.pending.empty());
}

PyObject* stream_close(PyObject* self, Args&) {
  SharedBorrow borrow(WireStreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyObject* inner = WireStreamObject::of(self)->data.inner.get();
  PyRef close = PyRef::steal(PyObject_GetAttrString(inner, "close"));
  if (!close) {
    PyErr_Clear();
    return none();
  }
  return PyObject_CallNoArgs(close.get());
}

NB_DOC(kTryNextDoc, "try_next", "try_next($self)\n--\n\n");
NB_DOC(kCloseDoc, "close", "close($self)\n--\n\n");
NB_DOC(kResumeTokenDoc, "resume_token", "resume_token($self)\n--\n\n");
NB_DOC(kIsInvalidatedDoc, "is_invalidated", "is_invalidated($self)\n--\n\n");
PyMethodDef g_methods[] = {
    NB_NOARGS(kTryNextDoc, stream_try_next),
    NB_NOARGS(kResumeTokenDoc, stream_resume_token),
    NB_NOARGS(kIsInvalidatedDoc, stream_is_invalidated),
    NB_NOARGS(kCloseDoc, stream_close),
    NB_METHODS_END,
};
PyType_Slot g_slots[] = {
    {Py_tp_methods, g_methods},
    {0, nullptr},
};
LazyType g_type({"builtins.WireChangeStream", nullptr, sizeof(WireStreamObject), g_slots,
                 instance_dealloc<WireStreamData>});

}  // namespace

Fallible<PyRef> new_wire_change_stream(PyObject* inner, PyObject* stages, PyObject* lookup) {
  PyTypeObject* type = g_type.get();
  if (type == nullptr) return error_set();
  return checked(new_instance<WireStreamData>(type, PyRef::borrow(inner), PyRef::borrow(stages),
                                              PyRef::borrow(lookup)));
}

Fallible<bool> read_full_document_options(PyObject* options) {
  PyObject* full = NB_TRY(command_field(options, "fullDocument"));
  bool lookup = false;
  if (full != nullptr) {
    if (!PyUnicode_Check(full)) {
      return refuse("TypeMismatch",
                    "$changeStream.fullDocument must be a string, not " + wire_type_name(full));
    }
    const std::string_view mode = NB_TRY(to_str(full));
    if (mode == "updateLookup") {
      lookup = true;
    } else if (mode != "default") {
      return refuse("InvalidOptions", "$changeStream.fullDocument '" + std::string(mode) +
                                          "' is not supported: use 'default' or 'updateLookup'");
    }
  }
  PyObject* before = NB_TRY(command_field(options, "fullDocumentBeforeChange"));
  if (before != nullptr) {
    if (!PyUnicode_Check(before)) {
      return refuse(
          "TypeMismatch",
          "$changeStream.fullDocumentBeforeChange must be a string, not " + wire_type_name(before));
    }
    const std::string_view mode = NB_TRY(to_str(before));
    if (mode != "off") {
      return refuse("InvalidOptions", "$changeStream.fullDocumentBeforeChange '" +
                                          std::string(mode) +
                                          "' is not supported: the oplog keeps no document "
                                          "images; use 'off'");
    }
  }
  return lookup;
}

}  // namespace nimbat::py
