// Search indexes as clients see them: the vector-search indexes of a collection, created from
// search index definitions and listed in the shape of search-index listings (the
// listSearchIndexes command and the $listSearchIndexes stage of aggregate).
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// One entry {id, name, type, status, queryable[, latestDefinition]} per description of
// `descriptions` (a list from list_indexes) whose options hold index_type "vectorSearch", in list
// order. A description that is not a dict is a TypeError.
Fallible<PyRef> search_index_entries(PyObject* descriptions);

}  // namespace nimbat::py
