// FindIterator: the lazy iterator of TarnLocalCollection.find_iter. Each __next__ reads and
// converts one document; the engine cursor it owns keeps its collection (and so the storage file)
// alive until the iterator is exhausted or freed.
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/stream_iterator.h"
#include "bindings/values/convert.h"

namespace nimbat::py {

namespace {

// One step of the iterator's cursor, taken without the GIL into `out`: false with the error
// raised. An iterator kept after its end must not keep the cursor's snapshot: every page later
// commits free would wait for it, and the file would grow for as long as it is referenced.
template <typename Out, typename Step>
bool pull(FindIteratorData& data, Out& out, Step step) {
  auto got = without_gil(step);
  if (!got) {
    raise(PyExc_RuntimeError, got.error().to_string());
    return false;
  }
  out = std::move(*got);
  if (!out) data.cursor.reset();
  return true;
}

}  // namespace

PyObject* find_iterator_iter(PyObject* self) {
  SharedBorrow borrow(FindIteratorObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(FindIteratorObject::of(self)->data.made_by));
  return Py_NewRef(self);
}

PyObject* find_iterator_next(PyObject* self) {
  auto* inst = FindIteratorObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(inst->data.made_by));
  FindIteratorData& data = inst->data;
  std::optional<bson::Document> doc;
  std::optional<std::vector<uint8_t>> bytes;
  {
    auto lock = lock_gil_safe(data.mutex);
    // A pull may read far (a filter few documents match): others run meanwhile, and a command
    // told to stop (killOp) can be told.
    if (data.cursor && data.raw) {
      // A wire reply's document goes on as the row holds it, without a decode and an encode.
      if (!pull(data, bytes, [&] { return data.cursor->next_bytes(); })) return nullptr;
    } else if (data.cursor) {
      if (!pull(data, doc, [&] { return data.cursor->next(); })) return nullptr;
    } else if (data.position < data.ready.size()) {
      doc = std::move(data.ready[data.position++]);
      if (data.position == data.ready.size()) {
        data.ready = {};
        data.position = 0;
      }
    }
  }
  if (bytes) return new_raw_document(std::move(*bytes));
  // The end: no value and no exception, which the interpreter turns into StopIteration.
  if (!doc) return nullptr;
  return reply_document(*doc, data.raw);
}

bool hand_out_raw_documents(PyObject* iter) {
  PyTypeObject* find_type = find_iterator_type();
  if (find_type == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (Py_TYPE(iter) == find_type) {
    FindIteratorData& data = FindIteratorObject::of(iter)->data;
    auto lock = lock_gil_safe(data.mutex);
    data.raw = true;
    return true;
  }
  return stream_iterator_hands_out_raw(iter);
}

void park_cursor_source(PyObject* iter) {
  PyTypeObject* type = find_iterator_type();
  if (type == nullptr) {
    PyErr_Clear();
    return;
  }
  if (Py_TYPE(iter) != type) {
    park_stream_iterator(iter);
    return;
  }
  FindIteratorData& data = FindIteratorObject::of(iter)->data;
  auto lock = lock_gil_safe(data.mutex);
  if (data.cursor) data.cursor->park();
}

size_t find_iterator_held_bytes(PyObject* iter) {
  PyTypeObject* type = find_iterator_type();
  if (type == nullptr) {
    PyErr_Clear();
    return 0;
  }
  if (Py_TYPE(iter) != type) return 0;
  FindIteratorData& data = FindIteratorObject::of(iter)->data;
  auto lock = lock_gil_safe(data.mutex);
  return data.cursor ? data.cursor->held_bytes() : 0;
}

}  // namespace nimbat::py
