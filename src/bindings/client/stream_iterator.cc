#include "bindings/client/stream_iterator.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "bindings/client/client_objects.h"
#include "bindings/values/convert.h"
#include "bson/codec.h"

namespace nimbat::py {
namespace {

struct StreamIteratorData {
  StreamIteratorData(engine::DocumentStreamPtr stream, std::shared_ptr<void> keep,
                     std::function<void()> park)
      : keep(std::move(keep)), stream(std::move(stream)), park(std::move(park)) {}

  std::shared_ptr<void> keep;  // declared first: it outlives the stream that reads through it
  engine::DocumentStreamPtr stream;
  std::function<void()> park;  // empty when the source cannot park
  std::mutex mutex;            // serialises pulls should two threads share the iterator
  bool raw = false;            // hands out RawDocuments
  // A pull in a forked child is refused, as every call through the database it reads.
  const pid_t made_by = tarn::current_process_id();
};
using StreamIteratorObject = Instance<StreamIteratorData>;

PyObject* stream_iterator_iter(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_iterator_next(PyObject* self) {
  auto* inst = StreamIteratorObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(inst->data.made_by));
  StreamIteratorData& data = inst->data;
  engine::StreamItem item;
  {
    auto lock = lock_gil_safe(data.mutex);
    if (!data.stream) return nullptr;
    try {
      GilRelease released;
      item = data.stream->next();
    } catch (const std::bad_alloc&) {
      // Running out of memory fails this pull alone, as it fails an aggregate run at once.
      item = engine::StreamItem(
          fail(engine::QueryError::other("a cursor's source ran out of memory")));
    }
    // The first error ends the iterator, so that no later pull goes on past the failed document
    // as if it had not been there; what the stream holds goes at once.
    if (!item || !*item) {
      data.stream.reset();
      data.keep.reset();
    }
  }
  // The end: no value and no exception, which the interpreter turns into StopIteration.
  if (!item) return nullptr;
  if (!*item) {
    PyErr_SetString(PyExc_RuntimeError, item->error().to_string().c_str());
    return nullptr;
  }
  return reply_document(**item, data.raw);
}

NB_DOC(kStreamIteratorDoc, "StreamIterator",
       "Lazy iterator over an engine document stream, pulled as a cursor's batches ask.");

PyType_Slot g_stream_iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&stream_iterator_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&stream_iterator_next)},
    {0, nullptr},
};
LazyType g_stream_iterator_type({"nimbat._nimbat_core.StreamIterator", kStreamIteratorDoc.text,
                                 sizeof(StreamIteratorObject), g_stream_iterator_slots,
                                 instance_dealloc<StreamIteratorData>});

}  // namespace

bool stream_iterator_hands_out_raw(PyObject* iter) {
  PyTypeObject* type = g_stream_iterator_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (Py_TYPE(iter) != type) return false;
  StreamIteratorData& data = StreamIteratorObject::of(iter)->data;
  auto lock = lock_gil_safe(data.mutex);
  data.raw = true;
  return true;
}

PyObject* new_stream_iterator(engine::DocumentStreamPtr stream, std::shared_ptr<void> keep,
                              std::function<void()> park) {
  PyTypeObject* type = g_stream_iterator_type.get();
  if (type == nullptr) return nullptr;
  return new_instance<StreamIteratorData>(type, std::move(stream), std::move(keep),
                                          std::move(park));
}

void park_stream_iterator(PyObject* iter) {
  PyTypeObject* type = g_stream_iterator_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return;
  }
  if (Py_TYPE(iter) != type) return;
  StreamIteratorData& data = StreamIteratorObject::of(iter)->data;
  auto lock = lock_gil_safe(data.mutex);
  if (data.stream && data.park) data.park();
}

bool EncodedDocuments::append(const bson::Document& doc) {
  const size_t start = bytes_.size();
  if (bson::encode(doc, bytes_)) return true;
  bytes_.resize(start);
  return false;
}

void EncodedDocuments::append_encoded(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

engine::StreamItem EncodedDocuments::next() {
  if (empty()) {
    // Handed out whole: the buffer goes at once rather than with the cursor.
    std::vector<uint8_t>().swap(bytes_);
    position_ = 0;
    return std::nullopt;
  }
  // Each record is framed by its own length, written here by the encoder.
  uint32_t length = 0;
  std::memcpy(&length, bytes_.data() + position_, sizeof(length));
  auto doc = bson::decode({bytes_.data() + position_, length});
  position_ += length;
  if (!doc) {
    return engine::StreamItem(
        fail(engine::QueryError::other("held result: decode: " + doc.error().what())));
  }
  return engine::StreamItem(std::move(*doc));
}

}  // namespace nimbat::py
