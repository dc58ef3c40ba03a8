// PyMongo's `bson` classes and `uuid.UUID` as the value conversions see them: optional, and
// looked up once per process. A class that cannot be had (PyMongo not installed, ...) stays
// null for the rest of the process and its rung of the conversion ladder never matches, so a
// missing package costs one failed import, not one per value.
#pragma once

#include <Python.h>

namespace nimbat::py {

struct OptionalClasses {
  PyObject* bson_int64 = nullptr;
  PyObject* bson_decimal128 = nullptr;
  PyObject* bson_regex = nullptr;
  PyObject* uuid_class = nullptr;
  PyObject* bson_binary = nullptr;
  PyObject* bson_timestamp = nullptr;
  PyObject* bson_objectid = nullptr;
  // Met only by the wire values mode (convert.h).
  PyObject* bson_code = nullptr;
  PyObject* bson_min_key = nullptr;
  PyObject* bson_max_key = nullptr;
  PyObject* bson_datetime_ms = nullptr;
};

// Borrowed objects from the module's cache cells; a pending exception is kept as it was.
const OptionalClasses& optional_classes();

// The `bson` module when it can be imported (looked up once per process), else null.
PyObject* optional_bson_module();

}  // namespace nimbat::py
