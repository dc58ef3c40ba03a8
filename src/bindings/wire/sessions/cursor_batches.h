// The batches a cursor hands out (cursor_batches.cc), from a list, an iterator or a change stream.
//
// Batches stop at the batch size, and also before a document that would take the batch past
// 16 MiB of BSON (a batch always holds at least one document when its size allows one): a reply
// must fit a wire message. An item pulled from an iterator or stream that does not fit waits in
// the entry for the next getMore. A result document larger than a document may be (16 MiB, and
// the 16 KiB our own results, such as a change event around a stored document, may add) fails
// the batch that reaches it with BSONObjectTooLarge: a client could neither read it nor store
// it, and a pipeline builds such documents easily. A getMore that fails so ends its cursor,
// which could not go on past that document (it is gone from an iterator, and first in a list).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/sessions/cursor_table.h"
#include "common/result.h"
#include "engine/error/error.h"

namespace nimbat::py::cursors {

// Counts a batch's documents and bytes.
class BatchBudget {
 public:
  explicit BatchBudget(uint64_t max_count) : max_count_(max_count) {}

  bool full() const { return count_ >= max_count_; }
  // Whether `item` joins the batch: not when the batch holds something already and the item's
  // BSON would take it past the byte cap. Items that are neither dicts nor RawDocuments count no
  // bytes. A document larger than MAX_RESULT_DOCUMENT_BYTES is refused.
  Fallible<bool> admit(PyObject* item);
  uint64_t count() const { return count_; }
  // Whether admit refused a document as too large.
  bool too_large() const { return too_large_; }

 private:
  uint64_t max_count_;
  bool too_large_ = false;
  uint64_t count_ = 0;
  size_t bytes_ = 0;
  std::vector<uint8_t> scratch_;
};

// A slice of a list source: docs[from : from + n] where n is the number of items (at most the
// budget's count, stopping at the list's current end) that fit the budget; `capped` when the byte
// cap stopped it.
struct ListSlice {
  PyRef batch;
  size_t count = 0;
  bool capped = false;
};

Fallible<ListSlice> slice_list(PyObject* docs, size_t from, BatchBudget& budget);

// Pulls the items the budget takes from an iterator into `batch`, starting with `held`; true
// when the iterator is exhausted. An item that does not fit the byte cap is left in `held`.
Fallible<bool> pull(PyObject* iter, PyRef& held, BatchBudget& budget, PyObject* batch);

// Why a native source gave no batch.
struct NativePullFailure {
  // A failure of the engine or of an aggregate's stages; none when the next document is larger
  // than a result document may be (`too_large`, its size), which stays first in the source.
  std::optional<engine::EngineError> error;
  size_t too_large = 0;
};

// Pulls the next batch of a native source into `batch` (empty on entry) as `pull` fills one from
// an iterator: at most `max_count` documents, a document that does not fit the byte cap left in
// `held`; true when the source has ended. The source's storage snapshot is dropped when it ends
// and parked when it goes on. A failure kept in the source is reported first, with nothing read.
// On a failure of the engine the documents already pulled go back to the front of `held`, so
// nothing is lost: the next getMore hands them out first. A stage that fails ends an aggregate's
// stream, which cannot go on past the document it failed on, and the documents pulled before it
// go with it; a stop (killOp, a client gone) ends nothing. No GIL needed.
Result<bool, NativePullFailure> pull_native(NativeCursorSource& source, uint64_t max_count,
                                            std::vector<engine::Bytes>& batch);

// The refusal of a result document of `size` bytes, larger than a result document may be.
std::unexpected<PyErrorSet> refuse_document_too_large(size_t size);

// `filled` as it is; when the budget refused a document as too large, the claimed cursor is
// removed first (the failure stays pending for the caller).
template <class T>
Fallible<T> end_cursor_too_large(Claim& claim, const BatchBudget& budget, Fallible<T> filled) {
  if (filled || !budget.too_large()) return filled;
  PyRef failure = take_pending_exception();
  claim.give_back(true);
  if (failure) return restore_exception(std::move(failure));
  return error_set();
}

// A batch for a caller in Python, which reads its documents: any RawDocument of a cursor a wire
// command made becomes the dict that command would have held.
FallibleVoid documents_for_python(PyObject* batch);

}  // namespace nimbat::py::cursors
