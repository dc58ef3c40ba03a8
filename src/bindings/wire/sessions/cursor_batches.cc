// Batch building for the cursor registry (cursor_batches.h).
#include "bindings/wire/sessions/cursor_batches.h"

#include <algorithm>
#include <string>

#include "bindings/values/convert.h"
#include "bindings/wire/base/refusals.h"
#include "bson/codec.h"
#include "common/interrupt.h"

namespace nimbat::py::cursors {
namespace {

// Soft limit on a batch, 16777216 bytes. The limit below, 16793600, applies to a single document,
// so one between the two sizes can still go out, but only as the first of its batch.
constexpr size_t MAX_BATCH_BYTES = size_t{16} << 20;
constexpr size_t MAX_RESULT_DOCUMENT_BYTES = (size_t{16} << 20) + (size_t{16} << 10);

}  // namespace

std::unexpected<PyErrorSet> refuse_document_too_large(size_t size) {
  return refuse("BSONObjectTooLarge", "BSONObj size: " + std::to_string(size) +
                                          " is invalid. Size must be between 0 and " +
                                          std::to_string(MAX_RESULT_DOCUMENT_BYTES) + "(16MB)");
}

// Returns true when the item is counted in, false when it must wait for a later batch, and an
// error when it is too large for any batch. A refused item leaves count_ and bytes_ unchanged. An
// item that is neither a raw document nor a dict counts as zero bytes.
Fallible<bool> BatchBudget::admit(PyObject* item) {
  size_t size = 0;
  if (const std::vector<uint8_t>* raw = raw_document_bytes(item)) {
    size = raw->size();
  } else if (PyDict_Check(item)) {
    scratch_.clear();
    // A document that cannot be encoded counts nothing here: encoding the reply reports it.
    if (encode_py_document(item, scratch_)) {
      size = scratch_.size();
    } else {
      PyErr_Clear();
    }
  }
  if (size > MAX_RESULT_DOCUMENT_BYTES) {
    too_large_ = true;
    return refuse_document_too_large(size);
  }
  // The first item passes whatever its size, so a batch always makes progress. It may push bytes_
  // above the limit, and the min then keeps the unsigned subtraction at 0 instead of wrapping
  // round to a huge allowance.
  if (count_ > 0 && size > MAX_BATCH_BYTES - std::min(bytes_, MAX_BATCH_BYTES)) return false;
  bytes_ += size;
  ++count_;
  return true;
}

Fallible<ListSlice> slice_list(PyObject* docs, size_t from, BatchBudget& budget) {
  ListSlice slice;
  for (size_t i = from; !budget.full() && i < static_cast<size_t>(PyList_GET_SIZE(docs)); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(docs, static_cast<Py_ssize_t>(i)));
    if (!NB_TRY(budget.admit(item.get()))) {
      slice.capped = true;
      break;
    }
  }
  // The budget's own count becomes the slice length, so the budget must be fresh: from 100 with 3
  // admitted gives items 100 to 102, while 2 admitted earlier would stretch the slice to 104.
  slice.count = budget.count();
  const Py_ssize_t lo = static_cast<Py_ssize_t>(from);
  slice.batch =
      NB_TRY(checked(PyList_GetSlice(docs, lo, lo + static_cast<Py_ssize_t>(slice.count))));
  return slice;
}

// Returns true once the iterator is exhausted and false when the budget stopped the pull. The item
// that did not fit stays in `held`, uncounted, and is taken first by the next call.
Fallible<bool> pull(PyObject* iter, PyRef& held, BatchBudget& budget, PyObject* batch) {
  while (!budget.full()) {
    PyRef item = held ? std::move(held) : PyRef::steal(PyIter_Next(iter));
    held = nullptr;
    if (!item) {
      // PyIter_Next returns null both at the end and on an exception; only the error indicator
      // tells them apart.
      if (PyErr_Occurred()) return error_set();
      return true;
    }
    if (!NB_TRY(budget.admit(item.get()))) {
      held = std::move(item);
      return false;
    }
    if (PyList_Append(batch, item.get()) < 0) return error_set();
  }
  return false;
}

namespace {

// A source whose result has ended holds no snapshot and nothing of the stages.
void end_source(NativeCursorSource& source) {
  // With cursor and stream both gone, a later pull_native finds nothing to read and reports the
  // end again.
  source.cursor.reset();
  source.stream.reset();
  source.keep.reset();
  source.park = nullptr;
}

// A source that goes on waits for its next pull without a storage snapshot.
void park_source(NativeCursorSource& source) {
  if (source.cursor) source.cursor->park();
  if (source.stream && source.park) source.park();
}

}  // namespace

// Takes documents from `held` first, then from the stream or else the cursor. Returns true at the
// end of the result, false when more may follow. `batch` must come in empty, since its size is
// checked against max_count and a failure moves all of it into `held`.
Result<bool, NativePullFailure> pull_native(NativeCursorSource& source, uint64_t max_count,
                                            std::vector<engine::Bytes>& batch) {
  if (source.failure) {
    engine::EngineError failure = std::move(*source.failure);
    source.failure.reset();
    return std::unexpected(NativePullFailure{std::move(failure), 0});
  }
  size_t bytes = 0;
  auto give_back = [&] {
    // Walking backwards keeps the order: batch A, B with C held becomes A, B, C.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) source.held.push_front(std::move(*it));
    batch.clear();
  };
  auto fail_with = [&](engine::EngineError error) {
    give_back();
    park_source(source);
    return std::unexpected(NativePullFailure{std::move(error), 0});
  };
  bool ended = false;
  while (batch.size() < max_count) {
    engine::Bytes doc;
    // Held documents were already projected or encoded and deducted from `remaining`, so they skip
    // those steps.
    if (!source.held.empty()) {
      doc = std::move(source.held.front());
      source.held.pop_front();
    } else if (source.stream) {
      engine::StreamItem item = source.stream->next();
      if (!item) {
        ended = true;
        break;
      }
      // A stage that failed has used up its document, so the stream cannot go on past it: the
      // cursor's result ends with the failure, and nothing read before it in the batch is handed
      // out after it (an iterator's cursor ends so too).
      auto end_with = [&](std::string text) {
        batch.clear();
        source.held.clear();
        end_source(source);
        return std::unexpected(NativePullFailure{engine::EngineError::other(std::move(text)), 0});
      };
      if (!*item) {
        // A stop (killOp, a client gone) used up nothing: the stream goes on at the next pull.
        if (interrupted()) return fail_with(engine::EngineError::other(item->error().to_string()));
        return end_with(item->error().to_string());
      }
      auto encoded = bson::encode(**item);
      if (!encoded) return end_with("aggregate: a result cannot be encoded as BSON");
      doc = std::move(*encoded);
    } else if (!source.cursor || source.remaining == 0) {
      ended = true;
      break;
    } else {
      auto row = source.cursor->next_bytes();
      if (!row) return fail_with(std::move(row).error());
      if (!*row) {
        ended = true;
        break;
      }
      --source.remaining;
      if (source.projection) {
        std::optional<engine::Bytes> projected = source.projection->apply(**row);
        if (!projected) {
          return fail_with(engine::EngineError::deserialization("a stored document is unreadable"));
        }
        doc = std::move(*projected);
      } else {
        doc = std::move(**row);
      }
    }
    // The oversized document is held first and the batch is put back ahead of it, so no document
    // is lost or reordered. The failure carries only the size, with no engine error.
    if (doc.size() > MAX_RESULT_DOCUMENT_BYTES) {
      const size_t size = doc.size();
      source.held.push_front(std::move(doc));
      give_back();
      park_source(source);
      return std::unexpected(NativePullFailure{std::nullopt, size});
    }
    // With 10 MiB gathered, a 7 MiB document exceeds the 6 MiB left and opens the next batch
    // instead.
    if (!batch.empty() && doc.size() > MAX_BATCH_BYTES - std::min(bytes, MAX_BATCH_BYTES)) {
      source.held.push_front(std::move(doc));
      break;
    }
    bytes += doc.size();
    batch.push_back(std::move(doc));
  }
  if (ended) {
    end_source(source);
  } else {
    park_source(source);
  }
  return ended;
}

// Swaps raw documents for dicts in place, unless raw replies are active. On an error the entries
// before the failing one are already converted.
FallibleVoid documents_for_python(PyObject* batch) {
  if (raw_replies_active()) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
    PyObject* item = PyList_GET_ITEM(batch, i);
    if (raw_document_bytes(item) == nullptr) continue;
    PyObject* dict = raw_document_as_dict(item);
    if (dict == nullptr) return error_set();
    PyList_SetItem(batch, i, dict);  // steals dict, releases item
  }
  return {};
}

}  // namespace nimbat::py::cursors
