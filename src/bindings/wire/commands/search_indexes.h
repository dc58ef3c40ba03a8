// Search indexes as clients see them: the vector-search indexes of a collection, created from
// search index definitions and listed in the shape of search-index listings (the
// listSearchIndexes command and the $listSearchIndexes stage of aggregate).
#pragma once

#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// The listing of the search indexes of `coll`: {cursor: {firstBatch, id: Int64(0), ns}, ok: 1.0}
// with every entry in the first batch: one entry {id, name, type, status, queryable[,
// latestDefinition]} per index whose options hold index_type "vectorSearch", in list_indexes
// order. A description that is not a dict is a TypeError.
Fallible<PyRef> search_index_listing(PyObject* coll, std::string_view ns);

}  // namespace nimbat::py
