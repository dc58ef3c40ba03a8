// Python datetimes <-> BSON DateTime milliseconds, through the datetime C API and exact integer
// arithmetic.
//
// Writing truncates toward zero to whole milliseconds; an aware datetime is moved to UTC by its
// utcoffset(), a naive one is read as local time the way datetime.timestamp() reads it. Reading
// gives an aware datetime in UTC. No floating-point step is involved, so every millisecond count
// of Python's datetime range round-trips exactly.
#pragma once

#include <Python.h>

#include <cstdint>

namespace nimbat::py {

// The datetime C API, imported once; false with a Python error set when it cannot be imported.
bool ensure_datetime_api();

// `datetime.datetime`, or null before ensure_datetime_api() succeeded.
PyTypeObject* datetime_type();

// A new aware UTC datetime for the millisecond count; ValueError when the year is outside
// Python's range.
PyObject* datetime_from_millis(int64_t millis);

// Milliseconds since the epoch of an instance of datetime.datetime (or a subclass); false with
// a Python error set when the offset or local-time lookup fails.
bool datetime_to_millis(PyObject* dt, int64_t* out);

}  // namespace nimbat::py
