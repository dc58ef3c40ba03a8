// The Python-to-BSON ladder, written once over a sink so that the byte writer (the hot path) and
// the Value-tree builder classify values identically. See convert.h for the ladder itself.
//
// A sink receives, for every element, begin_key()/begin_index() and then exactly one value call
// (or begin_container ... end_container around the nested elements). Before the elements of a
// container it is told how many to expect (a hint: Python code run by a conversion may change
// the count). Internal to values/.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bindings/kit/convert.h"
#include "bindings/values/convert.h"
#include "bindings/values/hex.h"
#include "bindings/values/objectid.h"
#include "bindings/values/optional_classes.h"
#include "bindings/values/py_datetime.h"
#include "bson/raw.h"

namespace nimbat::py::encoding {

// ValueError "BSON encode error: {}"; returns false.
bool encode_error(const char* message);

// The UTF-8 bytes of a str without copying (ASCII strings are read in place); false with the
// encoding error set for texts that cannot be encoded (lone surrogates).
inline bool utf8_of(PyObject* s, const char** data, size_t* len) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    *data = static_cast<const char*>(PyUnicode_DATA(s));
    *len = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    return true;
  }
  Py_ssize_t n = 0;
  *data = PyUnicode_AsUTF8AndSize(s, &n);
  *len = static_cast<size_t>(n);
  return *data != nullptr;
}

// The regex options of an integer flags value of bson.Regex, as PyMongo writes them: IGNORECASE
// i, LOCALE l, MULTILINE m, DOTALL s, UNICODE u, VERBOSE x (alphabetical, as BSON keeps them).
inline std::string options_from_bson_regex_flags(uint64_t flags) {
  std::string options;
  if (flags & 2) options += 'i';
  if (flags & 4) options += 'l';
  if (flags & 8) options += 'm';
  if (flags & 16) options += 's';
  if (flags & 32) options += 'u';
  if (flags & 64) options += 'x';
  return options;
}

// The regex options of re's integer flags: IGNORECASE, MULTILINE, DOTALL, VERBOSE (a compiled
// str pattern always carries UNICODE, which is not written).
inline std::string options_from_re_flags(uint32_t flags) {
  return options_from_bson_regex_flags(flags & (2 | 8 | 16 | 64));
}

template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}

  // Writes the fields of a dict (or subclass) into the current document; `depth` is the level of
  // that document (the outermost is 1).
  bool dict_fields(PyObject* dict, int depth) {
    const Py_ssize_t size0 = PyDict_GET_SIZE(dict);
    sink_.expect(static_cast<size_t>(size0));
    Py_ssize_t pos = 0, seen = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (++seen > size0) return keys_changed();
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "documents must have only str keys, key was of type '%s'",
                     Py_TYPE(key)->tp_name);
        return false;
      }
      const char* k;
      size_t klen;
      if (!utf8_of(key, &k, &klen)) return false;
      if (!sink_.begin_key(k, klen)) return false;
      // Python code run by a conversion may drop the dict's reference to the value.
      Py_INCREF(value);
      const bool ok = (klen == 3 && std::memcmp(k, "_id", 3) == 0 && PyUnicode_Check(value) &&
                       !wire_values_active())
                          ? id_text(value)
                          : this->value(value, depth);
      Py_DECREF(value);
      if (!ok) return false;
      if (PyDict_GET_SIZE(dict) != size0) return size_changed();
    }
    return true;
  }

  // One value of the ladder, after its key; `depth` is the level of the document holding it.
  bool value(PyObject* v, int depth) {
    PyTypeObject* t = Py_TYPE(v);
    // Exact builtin types first: none of them can match an earlier rung of the ladder.
    if (t == &PyUnicode_Type) return text(v);
    if (t == &PyLong_Type) return integer(v);
    if (t == &PyFloat_Type) return sink_.dbl(PyFloat_AS_DOUBLE(v));
    if (v == Py_None) return sink_.null();
    if (t == &PyBool_Type) return sink_.boolean(v == Py_True);
    if (is_object_id(v)) return sink_.object_id(object_id_bytes(v));
    if (t == &PyDict_Type) return container(v, depth, bson::Kind::Document);
    if (t == &PyList_Type) return container(v, depth, bson::Kind::Array);
    if (t == datetime_type()) return datetime(v);
    if (t == &PyBytes_Type) return sink_.binary(0, PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
    if (t == &PyTuple_Type) return container(v, depth, bson::Kind::Array);
    if (const std::vector<uint8_t>* raw = raw_document_bytes(v)) return sink_.document_bytes(*raw);
    return ladder(v, depth);
  }

 private:
  // The full ladder for everything the exact-type tests above did not take, in its order.
  bool ladder(PyObject* v, int depth) {
    const OptionalClasses& classes = optional_classes();
    int r;
    if (v == Py_None) return sink_.null();
    if (PyBool_Check(v)) return sink_.boolean(v == Py_True);
    if ((r = instance_of(v, classes.bson_int64)) != 0) {
      if (r < 0) return false;
      return int64(v);
    }
    if (PyLong_Check(v)) return integer(v);
    if (PyFloat_Check(v)) {
      const double d = PyFloat_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) return false;
      return sink_.dbl(d);
    }
    if (PyUnicode_Check(v)) {
      // bson.Code is a str; only the wire values mode writes it as code.
      if (wire_values_active() && (r = instance_of(v, classes.bson_code)) != 0) {
        if (r < 0) return false;
        return code(v, depth);
      }
      return text(v);
    }
    if (is_object_id(v)) return sink_.object_id(object_id_bytes(v));
    if ((r = instance_of(v, classes.bson_decimal128)) != 0) {
      if (r < 0) return false;
      PyRef bid = PyRef::steal(PyObject_GetAttrString(v, "bid"));
      if (!bid) return false;
      if (!PyBytes_Check(bid.get())) return wrong_type(bid.get(), "bytes");
      if (PyBytes_GET_SIZE(bid.get()) == 16) {
        return sink_.decimal128(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bid.get())));
      }
      // Any other length is not a Decimal128: the later rungs decide.
    }
    if ((r = instance_of(v, classes.bson_regex)) != 0) {
      if (r < 0) return false;
      return bson_regex(v);
    }
    if ((r = instance_of(v, classes.uuid_class)) != 0) {
      if (r < 0) return false;
      PyRef bytes = PyRef::steal(PyObject_GetAttrString(v, "bytes"));
      if (!bytes) return false;
      if (!PyBytes_Check(bytes.get())) return wrong_type(bytes.get(), "bytes");
      return sink_.binary(4, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
    }
    if ((r = instance_of(v, classes.bson_binary)) != 0) {
      if (r < 0) return false;
      return bson_binary(v);
    }
    if (PyBytes_Check(v)) return sink_.binary(0, PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
    if ((r = qualname_is(v, "Pattern")) != 0) {
      if (r < 0) return false;
      return compiled_pattern(v);
    }
    if (PyDict_Check(v)) return container(v, depth, bson::Kind::Document);
    if (PyList_Check(v) || PyTuple_Check(v)) return container(v, depth, bson::Kind::Array);
    if ((r = instance_of(v, classes.bson_timestamp)) != 0) {
      if (r < 0) return false;
      return timestamp(v);
    }
    if (!ensure_datetime_api()) return false;
    if (PyObject_TypeCheck(v, datetime_type())) return datetime(v);
    if ((r = qualname_is(v, "ObjectId")) != 0) {
      if (r < 0) return false;
      PyRef text = PyRef::steal(PyObject_Str(v));
      if (!text) return false;
      const char* s;
      size_t n;
      if (!utf8_of(text.get(), &s, &n)) return false;
      uint8_t oid[12];
      if (hex24_to_object_id_bytes(s, n, oid)) return sink_.object_id(oid);
    }
    if (wire_values_active()) {
      if ((r = wire_kind(v)) != 0) return r > 0;
    }
    return unknown(v);
  }

  // The classes the wire values mode writes as their own kinds, where the ladder above would
  // store their text: 1 when `v` is one of them and was written, 0 when it is none, -1 with an
  // error set.
  int wire_kind(PyObject* v) {
    if (const bson::Value* held = bson_value_of(v)) return held_value(*held) ? 1 : -1;
    const OptionalClasses& classes = optional_classes();
    int r;
    if ((r = instance_of(v, classes.bson_min_key)) != 0) {
      return r < 0 ? -1 : (sink_.min_key() ? 1 : -1);
    }
    if ((r = instance_of(v, classes.bson_max_key)) != 0) {
      return r < 0 ? -1 : (sink_.max_key() ? 1 : -1);
    }
    if ((r = instance_of(v, classes.bson_datetime_ms)) != 0) {
      if (r < 0) return -1;
      PyRef millis = PyRef::steal(PyNumber_Long(v));
      if (!millis) return -1;
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(millis.get(), &overflow);
      if (overflow != 0) {
        (void)too_big();
        return -1;
      }
      if (x == -1 && PyErr_Occurred()) return -1;
      return sink_.datetime(x) ? 1 : -1;
    }
    return 0;
  }

  // A Symbol, Undefined or DbPointer held by a BsonValue.
  bool held_value(const bson::Value& held) {
    if (const auto* symbol = held.get_if<bson::Symbol>()) {
      return sink_.symbol(symbol->value.data(), symbol->value.size());
    }
    if (const auto* pointer = held.get_if<bson::DbPointer>()) {
      return sink_.db_pointer(pointer->ns.data(), pointer->ns.size(), pointer->id.bytes.data());
    }
    return sink_.undefined();
  }

  // bson.Code: JavaScript code, with its scope when the scope is not None.
  bool code(PyObject* v, int depth) {
    const char* s;
    size_t n;
    if (!utf8_of(v, &s, &n)) return false;
    PyRef scope = PyRef::steal(PyObject_GetAttrString(v, "scope"));
    if (!scope) return false;
    if (scope.get() == Py_None) return sink_.code(s, n);
    if (!PyDict_Check(scope.get())) return wrong_type(scope.get(), "dict");
    if (depth >= bson::MAX_NESTING_DEPTH) {
      return encode_error("document nesting deeper than 200 levels");
    }
    RecursionGuard guard(" while converting a document to BSON");
    if (!guard.ok()) return false;
    auto mark = sink_.begin_code_scope(s, n);
    if (!mark) return false;
    return dict_fields(scope.get(), depth + 1) && sink_.end_code_scope(*mark);
  }

  // 1 when v is an instance of cls, 0 when not (or cls is absent), -1 with an error set.
  static int instance_of(PyObject* v, PyObject* cls) {
    if (cls == nullptr) return 0;
    return PyObject_IsInstance(v, cls);
  }

  static bool wrong_type(PyObject* obj, const char* expected) {
    (void)not_instance_error(obj, expected);
    return false;
  }

  static int qualname_is(PyObject* v, const char* name) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(v)));
    if (!qualname) return -1;
    return PyUnicode_CompareWithASCIIString(qualname.get(), name) == 0 ? 1 : 0;
  }

  bool text(PyObject* v) {
    const char* s;
    size_t n;
    if (!utf8_of(v, &s, &n)) return false;
    if (n == 7 && s[0] == '$' && !wire_values_active()) {
      if (std::memcmp(s, "$MinKey", 7) == 0) return sink_.min_key();
      if (std::memcmp(s, "$MaxKey", 7) == 0) return sink_.max_key();
    }
    return sink_.string(s, n);
  }

  // The value under "_id" when it is a str: 24 hex digits are an ObjectId, anything else text.
  bool id_text(PyObject* v) {
    const char* s;
    size_t n;
    if (!utf8_of(v, &s, &n)) return false;
    uint8_t oid[12];
    if (hex24_to_object_id_bytes(s, n, oid)) return sink_.object_id(oid);
    return sink_.string(s, n);
  }

  bool integer(PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) return too_big();
    if (x == -1 && PyErr_Occurred()) return false;
    if (x >= INT32_MIN && x <= INT32_MAX) return sink_.int32(static_cast<int32_t>(x));
    return sink_.int64(x);
  }

  bool int64(PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) return too_big();
    if (x == -1 && PyErr_Occurred()) return false;
    return sink_.int64(x);
  }

  static bool too_big() {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 64-bit BSON integer");
    return false;
  }

  bool datetime(PyObject* v) {
    int64_t millis = 0;
    if (!datetime_to_millis(v, &millis)) return false;
    return sink_.datetime(millis);
  }

  bool bson_regex(PyObject* v) {
    PyRef pattern = PyRef::steal(PyObject_GetAttrString(v, "pattern"));
    if (!pattern) return false;
    if (!PyUnicode_Check(pattern.get())) return wrong_type(pattern.get(), "str");
    PyRef flags = PyRef::steal(PyObject_GetAttrString(v, "flags"));
    if (!flags) return false;
    const char* p;
    size_t pn;
    if (!utf8_of(pattern.get(), &p, &pn)) return false;
    std::string options;
    if (PyUnicode_Check(flags.get())) {
      const char* o;
      size_t on;
      if (!utf8_of(flags.get(), &o, &on)) return false;
      options.assign(o, on);
      // Options are stored in alphabetical order, as readers of BSON expect.
      std::sort(options.begin(), options.end());
    } else if (PyLong_Check(flags.get())) {
      // PyMongo keeps a Regex's flags as re's integer flags ("i" becomes re.IGNORECASE).
      auto bits = to_u32(flags.get());
      if (!bits) return false;
      options = options_from_bson_regex_flags(*bits);
    }
    return sink_.regex(p, pn, options.data(), options.size());
  }

  bool compiled_pattern(PyObject* v) {
    PyRef pattern = PyRef::steal(PyObject_GetAttrString(v, "pattern"));
    if (!pattern) return false;
    if (!PyUnicode_Check(pattern.get())) return wrong_type(pattern.get(), "str");
    PyRef flags = PyRef::steal(PyObject_GetAttrString(v, "flags"));
    if (!flags) return false;
    auto bits = to_u32(flags.get());
    if (!bits) return false;
    const char* p;
    size_t pn;
    if (!utf8_of(pattern.get(), &p, &pn)) return false;
    const std::string options = options_from_re_flags(*bits);
    return sink_.regex(p, pn, options.data(), options.size());
  }

  bool bson_binary(PyObject* v) {
    PyRef subtype_obj = PyRef::steal(PyObject_GetAttrString(v, "subtype"));
    if (!subtype_obj) return false;
    auto subtype = to_u32(subtype_obj.get());
    if (!subtype) return false;
    if (*subtype > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    PyRef data = PyBytes_Check(v) ? PyRef::borrow(v) : PyRef::steal(PyObject_Bytes(v));
    if (!data) return false;
    return sink_.binary(static_cast<uint8_t>(*subtype), PyBytes_AS_STRING(data.get()),
                        PyBytes_GET_SIZE(data.get()));
  }

  bool timestamp(PyObject* v) {
    PyRef time_obj = PyRef::steal(PyObject_GetAttrString(v, "time"));
    if (!time_obj) return false;
    auto time = to_u32(time_obj.get());
    if (!time) return false;
    PyRef inc_obj = PyRef::steal(PyObject_GetAttrString(v, "inc"));
    if (!inc_obj) return false;
    auto inc = to_u32(inc_obj.get());
    if (!inc) return false;
    return sink_.timestamp(*time, *inc);
  }

  bool unknown(PyObject* v) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(v)));
    if (!qualname) return false;
    if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                         "nimbat BSON encoder (storage): unknown type '%U', encoding as string",
                         qualname.get()) < 0) {
      return false;
    }
    PyRef text = PyRef::steal(PyObject_Str(v));
    if (!text) return false;
    const char* s;
    size_t n;
    if (!utf8_of(text.get(), &s, &n)) return false;
    return sink_.string(s, n);
  }

  bool container(PyObject* v, int depth, bson::Kind kind) {
    if (depth >= bson::MAX_NESTING_DEPTH) {
      return encode_error("document nesting deeper than 200 levels");
    }
    RecursionGuard guard(" while converting a document to BSON");
    if (!guard.ok()) return false;
    auto mark = sink_.begin_container(kind);
    bool ok;
    if (kind == bson::Kind::Document) {
      ok = dict_fields(v, depth + 1);
    } else if (PyList_Check(v)) {
      ok = list_items(v, depth + 1);
    } else {
      ok = tuple_items(v, depth + 1);
    }
    return ok && sink_.end_container(mark);
  }

  bool list_items(PyObject* list, int depth) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    sink_.expect(static_cast<size_t>(n));
    // A list shortened by Python code during the walk is never read past its current end.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      if (!sink_.begin_index(static_cast<size_t>(i))) return false;
      Py_INCREF(item);
      const bool ok = value(item, depth);
      Py_DECREF(item);
      if (!ok) return false;
    }
    return true;
  }

  bool tuple_items(PyObject* tuple, int depth) {
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    sink_.expect(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!sink_.begin_index(static_cast<size_t>(i))) return false;
      if (!value(PyTuple_GET_ITEM(tuple, i), depth)) return false;
    }
    return true;
  }

  static bool size_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
  }
  static bool keys_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
    return false;
  }

  Sink& sink_;
};

}  // namespace nimbat::py::encoding
