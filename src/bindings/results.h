// InsertResult, UpdateResult and DeleteResult: immutable outcomes of write operations.
#pragma once

#include <cstdint>

#include "bindings/kit/kit.h"

namespace nimbat::py {

PyTypeObject* insert_result_type();
PyTypeObject* update_result_type();
PyTypeObject* delete_result_type();

// For the module's own code (wire handlers): new instances, or nullptr with an exception set.
// `upserted_id` is borrowed; nullptr stands for None.
PyObject* make_update_result(int64_t matched_count, int64_t modified_count, PyObject* upserted_id);
PyObject* make_delete_result(int64_t deleted_count);

}  // namespace nimbat::py
