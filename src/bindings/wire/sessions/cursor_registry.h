// What the CursorRegistry type (cursor_registry.cc) shares with its change-stream methods
// (change_stream_cursors.cc): the table behind a registry object, the batch sizes a call names,
// and the making and registering of entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/sessions/cursor_table.h"

namespace nimbat::py::cursors {

CursorTable& table_of(PyObject* self);

// batch_size of a create: when given and above 0, else the registry's default.
Fallible<uint64_t> create_batch_size(Args& args, size_t i, const CursorTable& table);

// batch_size of a getMore: when given (0 included), else the cursor's own.
Fallible<std::optional<uint64_t>> get_more_batch_size(Args& args, size_t i);

// The tuple (first, second), taking both references; nullptr when either is.
PyObject* pair(PyObject* first, PyObject* second);

// A new entry for `ns` holding `batch_size`, last used now, of the transaction whose statement
// makes it (if any); its source is set by the caller.
EntryRef make_entry(std::string_view ns, uint64_t batch_size);

// Inserts `entry` under a new id; what makes room for it is released after the mutex.
uint64_t register_cursor(CursorTable& table, EntryRef entry);

// CursorRegistry.create_change_stream and get_more_change_stream (change_stream_cursors.cc).
PyObject* create_change_stream(PyObject* self, Args& args);
PyObject* get_more_change_stream(PyObject* self, Args& args);

}  // namespace nimbat::py::cursors
