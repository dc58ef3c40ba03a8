// The Python class `ObjectId`: 12 immutable bytes plus one Python bytes object of them that
// `_bytes` and `binary` hand out (the same object on every read).
//
// It is a plain C type: not subclassable, no __dict__, no weak references, not tracked by the
// cyclic collector. Because it cannot be subclassed, "is an ObjectId" is one pointer comparison
// of the object's type, which the converters do for every value they meet.
#pragma once

#include <array>
#include <cstdint>

#include "bindings/kit/types.h"

namespace nimbat::py {

struct ObjectIdData {
  std::array<uint8_t, 12> oid;
  PyRef bytes;  // a bytes object (or subclass) holding the same 12 bytes; never empty
};
using ObjectIdObject = Instance<ObjectIdData>;

// The class object, built on first use; null with a Python error set when it cannot be built.
// Borrowed: the type lives for the whole process.
PyTypeObject* object_id_type();

namespace objectid_detail {
// Set once the type is built; instances cannot exist before that.
extern PyTypeObject* g_type;
}  // namespace objectid_detail

// Exact-type test without any Python call.
inline bool is_object_id(PyObject* obj) { return Py_IS_TYPE(obj, objectid_detail::g_type); }

inline const uint8_t* object_id_bytes(PyObject* obj) {
  return ObjectIdObject::of(obj)->data.oid.data();
}

// A new instance holding these 12 bytes and a new bytes object of them.
PyObject* object_id_new(const uint8_t oid[12]);

// A new instance from 24 hexadecimal digits (either case) in a str; ValueError
// "Invalid ObjectId: '{}'" for any other text.
PyObject* object_id_from_hex(PyObject* text);

// A new `str` of the 24 lowercase hexadecimal digits.
PyObject* object_id_hex_str(const uint8_t oid[12]);

// The process-independent hash of 12 id bytes (SipHash-1-3 with zero keys over the length 12 as
// a little-endian u64 followed by the bytes); -1 is mapped to -2.
Py_hash_t object_id_hash(const uint8_t oid[12]);

}  // namespace nimbat::py
