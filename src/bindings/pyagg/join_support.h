// How the join stages reach another collection (internal to pyagg/).
//
// The caller hands a collection getter: a callable that maps a collection name to a collection
// object. Of that object the joins use only get_all(), find(filter) and list_indexes(), whose
// index descriptions are dicts with a "keys" list of (field, direction) tuples.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bindings/kit/ref.h"

namespace nimbat::py::agg {

// The collection named `name`: an empty reference when there is no getter (nullptr or None) or
// the getter raised (its exception is dropped); otherwise whatever it returned, None included.
PyRef call_collection_getter(PyObject* getter, PyObject* name);

// Every document of the collection: get_all() when the object has it (a list result is used as it
// is), else find({}); a new empty list for no collection.
Fallible<PyRef> fetch_foreign_docs(const PyRef& collection);

// Documents filed under the join key (encode_join_key) of one of their fields.
using JoinMap = std::unordered_map<std::string, std::vector<PyRef>>;

// Every document of the collection (fetch_foreign_docs), filed under the join key of its value
// at `path`.
Fallible<JoinMap> foreign_docs_by_key(const PyRef& collection, PyObject* path);

// Whether list_indexes() names an index whose first key is exactly `field`. A list_indexes() that
// raises or returns something not iterable answers false.
Fallible<bool> has_foreign_index(PyObject* collection, std::string_view field);

// collection.find({field: value}) iterated into a new list.
Fallible<PyRef> find_equal(PyObject* collection, PyObject* field, PyObject* value);

}  // namespace nimbat::py::agg
