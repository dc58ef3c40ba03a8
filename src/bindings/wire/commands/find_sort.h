// The order of a find's (and findAndModify's) sort, and the bounded sort of a wire find.
//
// A sort is a dict of {path: direction} or a list of (path, direction) pairs. A direction is a
// non-zero number, descending when negative (Int32, Int64 and Double alike), or a {$meta: ...}
// document (ascending); any other direction is refused as BadValue (command_support.h). Values
// compare in the aggregation sort order; a missing value or None sorts before every present value
// (after them when descending); documents equal on every key keep their input order. A spec of
// any other type leaves the order unchanged.
//
// sort_find_results sorts what a find matched without keeping it as Python objects: each document
// is held as its BSON beside its sort values. With a limit only the best skip + limit documents
// are held (a bounded heap), so `sort + limit` works over any collection. What is held may take
// at most `memory_limit` bytes of BSON; past it the sort spills sorted runs to files (spill.h)
// when the find allows the disk, and is refused with QueryExceededMemoryLimitNoDiskUseAllowed
// otherwise. What is held is also taken from the server's pool for sorts and blocking stages
// (server_stage_pool): when it has no room the sort spills early, and is refused with
// ExceededMemoryLimit when it may not spill.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/kit/kit.h"
#include "bson/value.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/expr/doc_stream.h"
#include "engine/values/document_bytes.h"
#include "engine/values/value_order.h"

namespace nimbat::py {

// A new list of the same document objects sorted by `spec`. `documents` is a list or any
// iterable.
Fallible<PyRef> sort_documents_by_spec(PyObject* documents, PyObject* spec);
// The refusals of sort_documents_by_spec for `spec`, without sorting anything.
FallibleVoid check_sort_spec(PyObject* spec);
// `spec` as a document of {path: 1 or -1} for the engine's orders (a {$meta: ...} direction
// ascends), refused as sort_documents_by_spec refuses it; none for a spec of another type.
Fallible<std::optional<bson::Document>> sort_document(PyObject* spec);

// Below 0, 0 or above 0 as the sort values `a` sort before, with or after the values `b`, one per
// key of `keys` (each with a `descending` flag); a missing value (none) sorts first ascending.
template <class Key>
int compare_sort_values(const std::optional<bson::Value>* a, const std::optional<bson::Value>* b,
                        const std::vector<Key>& keys) {
  for (size_t k = 0; k < keys.size(); ++k) {
    int c = engine::cmp_bson_values(a[k] ? &*a[k] : nullptr, b[k] ? &*b[k] : nullptr);
    if (keys[k].descending) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

// What a sort counts for one value it holds beside its document, the value taking `encoded`
// bytes as BSON (none: 0).
inline uint64_t held_sort_value_bytes(size_t encoded) {
  return sizeof(std::optional<bson::Value>) + encoded;
}

// The most the sort values of one document may take: the sort's memory limit, and never less than
// a document may hold (so that a limit set low spills rather than refuses). Past it the sort is
// refused, on disk or not: many paths reaching one large value would hold a copy each.
inline uint64_t most_sort_value_bytes(uint64_t memory_limit) {
  return std::max<uint64_t>(memory_limit, engine::MAX_DOCUMENT_BYTES);
}

struct FindSortOptions {
  uint64_t skip = 0;
  uint64_t limit = 0;  // 0: no limit
  uint64_t memory_limit = 0;
  bool allow_disk_use = false;
};

struct SortedFindResult {
  // The documents in order, skip and limit applied; pulled without the GIL.
  engine::DocumentStreamPtr documents;
  // What `documents` keeps in memory until it ends (spilled runs keep next to nothing).
  size_t held_bytes = 0;
  // Their room in the server's pool, to keep until a reply or a cursor (whose own table bounds
  // them) has them; none when they were spilled.
  std::optional<engine::PoolShare> room;
};

// Reads every document of the iterator `documents` (dicts) and sorts them by `spec`.
Fallible<SortedFindResult> sort_find_results(PyObject* documents, PyObject* spec,
                                             const FindSortOptions& options);

}  // namespace nimbat::py
