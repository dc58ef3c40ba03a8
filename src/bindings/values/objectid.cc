/*
 * Implements the Python type `ObjectId`: creation, text and hash forms, comparison, copying and
 * pickling. The two ways to call the class, `tp_new` and the vectorcall, both end in `construct`,
 * which sorts the argument by type and hands 12 bytes to `make`, where the instance is put
 * together. Type checks all over the conversions rest on `g_type`, which stays null until the lazy
 * type has been built; the C++ entry points therefore build the type themselves when it is still
 * null.
 */
#include "bindings/values/objectid.h"

#include <cstring>

#include "bindings/kit/entry.h"
#include "bindings/values/hex.h"
#include "bindings/values/py_datetime.h"
#include "bindings/values/siphash13.h"
#include "bson/value.h"

namespace nimbat::py {

PyTypeObject* objectid_detail::g_type = nullptr;

namespace {

using objectid_detail::g_type;

// `oid` must point to 12 readable bytes. `bytes_obj` is borrowed and, when given, must hold those
// same 12 bytes, since nothing here compares the two; with null a new bytes object is made.
// Returns null with the error set when that allocation fails.
PyObject* make(PyTypeObject* type, const uint8_t* oid, PyObject* bytes_obj) {
  PyRef bytes =
      bytes_obj != nullptr
          ? PyRef::borrow(bytes_obj)
          : PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(oid), 12));
  if (!bytes) return nullptr;
  std::array<uint8_t, 12> raw;
  std::memcpy(raw.data(), oid, 12);
  return new_instance<ObjectIdData>(type, raw, std::move(bytes));
}

PyObject* construct(PyTypeObject* type, PyObject* oid) {
  if (oid == nullptr || oid == Py_None) {
    const bson::ObjectId fresh = bson::ObjectId::generate();
    return make(type, fresh.bytes.data(), nullptr);
  }
  // The new instance shares the source's bytes object, so `ObjectId(x)._bytes is x._bytes` holds.
  if (is_object_id(oid)) {
    const auto& src = ObjectIdObject::of(oid)->data;
    return make(type, src.oid.data(), src.bytes.get());
  }
  if (PyUnicode_Check(oid)) {
    // `len` counts UTF-8 bytes, not characters. A text with lone surrogates has no UTF-8 form and
    // leaves here with the encoding error, not with the ValueError below.
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(oid, &len);
    if (text == nullptr) return nullptr;
    uint8_t raw[12];
    if (!hex24_to_object_id_bytes(text, static_cast<size_t>(len), raw)) {
      PyErr_Format(PyExc_ValueError, "Invalid ObjectId: '%U'", oid);
      return nullptr;
    }
    return make(type, raw, nullptr);
  }
  // The caller's own bytes object is kept rather than copied, which its immutability allows. Bytes
  // of another length, even 24 hex digits, fall through to the ValueError.
  if (PyBytes_Check(oid) && PyBytes_GET_SIZE(oid) == 12) {
    return make(type, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(oid)), oid);
  }
  PyErr_Format(PyExc_ValueError, "Invalid ObjectId: %R", oid);
  return nullptr;
}

NB_DOC(kObjectIdDoc, "ObjectId",
       "ObjectId(oid=None)\n--\n\n"
       "MongoDB-compatible ObjectId exposed to Python.\n"
       "\n"
       "Stores both the raw 12 bytes (for fast native access) and a Python ``bytes``\n"
       "object, so that ``obj._bytes`` returns the same Python object each time,\n"
       "preserving the identity semantics of the earlier pure-Python implementation.");

PyObject* new_object_id(PyTypeObject* type, Args& args) { return construct(type, args[0]); }

// Construction through the vector calling convention: ids are made in hot loops.
PyObject* object_id_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
  // Binds against the same signature that `tp_new` uses, so both ways of calling take the same
  // arguments.
  Args bound(signature_of<kObjectIdDoc>());
  if (!bound.bind(args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames)) return nullptr;
  return construct(reinterpret_cast<PyTypeObject*>(type), bound[0]);
}

PyObject* object_id_str(PyObject* self) { return object_id_hex_str(object_id_bytes(self)); }

PyObject* object_id_repr(PyObject* self) {
  // The prefix takes 10 characters, the digits fill 10 to 33 and the closing two land at 34 and
  // 35, which makes the length 36; the terminator at 36 still fits in the buffer.
  char text[38] = "ObjectId('";
  object_id_bytes_to_hex(object_id_bytes(self), text + 10);
  std::memcpy(text + 34, "')", 3);  // with its terminator, though the length is given
  return PyUnicode_FromStringAndSize(text, 36);
}

Py_hash_t object_id_tp_hash(PyObject* self) { return object_id_hash(object_id_bytes(self)); }

PyObject* object_id_richcompare(PyObject* self, PyObject* other, int op) {
  if (!is_object_id(self)) Py_RETURN_NOTIMPLEMENTED;
  const uint8_t* left = object_id_bytes(self);
  if (is_object_id(other)) {
    // `memcmp` compares unsigned bytes from the left, so ids sort by their leading big-endian
    // timestamp first.
    const int c = std::memcmp(left, object_id_bytes(other), 12);
    Py_RETURN_RICHCOMPARE(c, 0, op);
  }
  // Only equality is defined against a text; `<` and the other orderings fall through to
  // NotImplemented.
  if (PyUnicode_Check(other) && (op == Py_EQ || op == Py_NE)) {
    // Exact equality with the lowercase digits: only a 24-character ASCII text can match.
    bool equal = false;
    // An ASCII str stores one byte per character, which is what lets its data be compared directly
    // with the digits.
    if (PyUnicode_IS_ASCII(other) && PyUnicode_GET_LENGTH(other) == 24) {
      char hex[24];
      object_id_bytes_to_hex(left, hex);
      equal = std::memcmp(hex, PyUnicode_DATA(other), 24) == 0;
    }
    // Serves both operators: for `!=` with unequal values, `false == false` gives True.
    return PyBool_FromLong(equal == (op == Py_EQ));
  }
  Py_RETURN_NOTIMPLEMENTED;
}

NB_DOC(kReduceDoc, "__reduce__", "__reduce__($self)\n--\n\n");
// Pickles as the class plus the hex text, so loading goes back through the text branch of
// `construct`. The "O" format takes its own references, and `hex` can drop its one on return.
PyObject* object_id_reduce(PyObject* self, Args& /*args*/) {
  PyRef hex = PyRef::steal(object_id_hex_str(object_id_bytes(self)));
  if (!hex) return nullptr;
  return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(g_type), hex.get());
}

NB_DOC(kDeepCopyDoc, "__deepcopy__", "__deepcopy__($self, _memo)\n--\n\n");
// Passing null gives the copy its own bytes object, unlike `ObjectId(x)`, which shares it. The
// memo is not consulted.
PyObject* object_id_deepcopy(PyObject* self, Args& /*args*/) {
  return make(g_type, object_id_bytes(self), nullptr);
}

NB_DOC(kCopyDoc, "__copy__", "__copy__($self)\n--\n\n");
PyObject* object_id_copy(PyObject* self, Args& /*args*/) {
  return make(g_type, object_id_bytes(self), nullptr);
}

NB_DOC(kIsValidDoc, "is_valid", "is_valid(oid)\n--\n\n");
// Accepts an instance or a text of hex digits. None and raw bytes give False, although `construct`
// takes None and 12 bytes.
PyObject* object_id_is_valid(PyObject* /*cls*/, Args& args) {
  PyObject* oid = args[0];
  if (is_object_id(oid)) Py_RETURN_TRUE;
  if (PyUnicode_Check(oid)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(oid, &len);
    if (text == nullptr) {
      PyErr_Clear();  // a text that cannot be encoded is simply not an id
      Py_RETURN_FALSE;
    }
    return PyBool_FromLong(is_object_id_hex(text, static_cast<size_t>(len)));
  }
  Py_RETURN_FALSE;
}

PyObject* get_bytes(PyObject* self, void* /*closure*/) {
  return ObjectIdObject::of(self)->data.bytes.new_ref();
}

// The first four bytes are big-endian seconds since the Unix epoch: 65 00 00 00 reads as
// 1694498816 and is passed on as 1694498816000 ms. The widening to 64 bits comes before the
// multiplication, which would overflow 32 bits.
PyObject* get_generation_time(PyObject* self, void* /*closure*/) {
  const uint8_t* b = object_id_bytes(self);
  const uint32_t seconds =
      (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return datetime_from_millis(int64_t{seconds} * 1000);
}

PyMethodDef object_id_methods[] = {
    NB_NOARGS(kReduceDoc, object_id_reduce),
    NB_FASTCALL(kDeepCopyDoc, object_id_deepcopy),
    NB_NOARGS(kCopyDoc, object_id_copy),
    NB_STATIC_FASTCALL(kIsValidDoc, object_id_is_valid),
    NB_METHODS_END,
};

PyGetSetDef object_id_getset[] = {
    NB_GETTER("_bytes", get_bytes, nullptr),
    NB_GETTER("generation_time", get_generation_time, nullptr),
    NB_GETTER("binary", get_bytes, nullptr),
    NB_GETSET_END,
};

PyType_Slot object_id_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kObjectIdDoc, new_object_id>)},
    {Py_tp_str, reinterpret_cast<void*>(&object_id_str)},
    {Py_tp_repr, reinterpret_cast<void*>(&object_id_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&object_id_tp_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&object_id_richcompare)},
    {Py_tp_methods, object_id_methods},
    {Py_tp_getset, object_id_getset},
    {0, nullptr},
};

// Runs when the type is built. Setting `tp_vectorcall` sends ordinary calls of the class past
// `tp_new`, and setting `g_type` is what makes `is_object_id` start to match.
bool finish_object_id_type(PyTypeObject* type) {
  type->tp_vectorcall = &object_id_vectorcall;
  g_type = type;
  return true;
}

LazyType object_id_lazy_type{{"nimbat._nimbat_core.ObjectId", kObjectIdDoc.text,
                              sizeof(ObjectIdObject), object_id_slots,
                              instance_dealloc<ObjectIdData>, &finish_object_id_type}};

}  // namespace

PyTypeObject* object_id_type() { return object_id_lazy_type.get(); }

PyObject* object_id_new(const uint8_t oid[12]) {
  PyTypeObject* type = g_type != nullptr ? g_type : object_id_type();
  if (type == nullptr) return nullptr;
  return make(type, oid, nullptr);
}

PyObject* object_id_from_hex(PyObject* text) {
  PyTypeObject* type = g_type != nullptr ? g_type : object_id_type();
  if (type == nullptr) return nullptr;
  // This check must come before `construct`, which would turn None into a freshly generated id and
  // would also accept an ObjectId or 12 raw bytes.
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_ValueError, "Invalid ObjectId: %R", text);
    return nullptr;
  }
  return construct(type, text);
}

PyObject* object_id_hex_str(const uint8_t oid[12]) {
  // A maximum character of 127 yields a compact ASCII str with one byte per character, so the
  // digits can be written straight into it while nobody else holds it.
  PyObject* s = PyUnicode_New(24, 127);
  if (s == nullptr) return nullptr;
  object_id_bytes_to_hex(oid, static_cast<char*>(PyUnicode_DATA(s)));
  return s;
}

Py_hash_t object_id_hash(const uint8_t oid[12]) {
  uint8_t message[20] = {12, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(message + 8, oid, 12);
  const auto h = static_cast<Py_hash_t>(siphash13(0, 0, message, sizeof message));
  // Python reserves -1 from a hash function for "an error is set", so that value may not be
  // returned.
  return h == -1 ? -2 : h;
}

}  // namespace nimbat::py
