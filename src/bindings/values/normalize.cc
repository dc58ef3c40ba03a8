/*
 * Rebuilds trees of dicts and lists with ObjectIds, and on the way in also Decimal128 and Regex
 * values, swapped for another representation. The walks share map_dict and map_list, which build
 * new containers, while values with no conversion are shared with the input by reference. Inbound
 * and outbound walks carry a depth count and a struct of classes that must be filled before they
 * start. The PyMongo swaps look their classes up as they go and rely on RecursionGuard instead of
 * a count.
 */
#include "bindings/values/normalize.h"

#include <cstring>

#include "bindings/cached.h"
#include "bindings/kit/convert.h"
#include "bindings/values/convert.h"
#include "bindings/values/encoder.h"
#include "bindings/values/hex.h"
#include "bindings/values/objectid.h"
#include "bindings/values/optional_classes.h"
#include "bson/raw.h"

namespace nimbat::py {

namespace {

// Returns null so that a walk can raise the error and leave in one statement.
PyObject* too_deep(int limit = MAX_NORMALIZE_DEPTH) {
  PyErr_Format(PyExc_ValueError, "document exceeds maximum nesting depth of %d", limit);
  return nullptr;
}

// Copies a dict (or subclass) into a new dict, each value through `convert(key, value)`. Python
// code run by a conversion may change the dict under the walk: that fails the call.
template <class Convert>
PyObject* map_dict(PyObject* dict, Convert&& convert) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  const Py_ssize_t size0 = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0, seen = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Catches changes that keep the size equal, which the check at the end of the loop misses.
    // With 2 entries at the start, a conversion that deletes one key and adds another can make the
    // walk yield a third entry.
    if (++seen > size0) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return nullptr;
    }
    // PyDict_Next lends its references. Holding both keeps key and value alive if the conversion
    // removes them from the dict, and the key is needed again for the insert.
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    PyRef converted = PyRef::steal(convert(k.get(), v.get()));
    if (!converted || PyDict_SetItem(out.get(), k.get(), converted.get()) < 0) return nullptr;
    if (PyDict_GET_SIZE(dict) != size0) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return nullptr;
    }
  }
  return out.release();
}

// Copies a list (or subclass) into a new list, each element through `convert(element)`.
template <class Convert>
PyObject* map_list(PyObject* list, Convert&& convert) {
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // The size is read again on each pass, so a list that shrinks during a conversion ends the walk
  // early and one that grows is followed to its new end. Unlike map_dict, neither is an error.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    PyRef converted = PyRef::steal(convert(item.get()));
    if (!converted || PyList_Append(out.get(), converted.get()) < 0) return nullptr;
  }
  return out.release();
}

// ---- inbound ----

struct InboundClasses {
  PyObject* bson_objectid;
  PyObject* bson_decimal128;
  PyObject* bson_regex;
};

// Returns a new reference, or null with an error set. Values of the outermost dict have depth 1
// and each dict or list adds one, so an empty container at the limit passes while an element
// inside it fails.
PyObject* inbound(const InboundClasses& c, PyObject* v, int depth) {
  if (depth > MAX_NORMALIZE_DEPTH) return too_deep();
  int r = PyObject_IsInstance(v, c.bson_objectid);
  if (r < 0) return nullptr;
  if (r) {
    // The two id classes are bridged through their text: str() of one is the constructor argument
    // of the other.
    PyRef text = PyRef::steal(PyObject_Str(v));
    if (!text) return nullptr;
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(object_id_type()), text.get());
  }
  if ((r = PyObject_IsInstance(v, c.bson_decimal128)) < 0) return nullptr;
  if (r) {
    PyObject* float_type = cached_float_type();
    if (float_type == nullptr) return nullptr;
    // Goes through to_decimal() because the float type is called on a Python decimal. The result
    // is a float, so digits beyond its precision are rounded away.
    PyRef decimal = PyRef::steal(PyObject_CallMethod(v, "to_decimal", nullptr));
    if (!decimal) return nullptr;
    return PyObject_CallOneArg(float_type, decimal.get());
  }
  if ((r = PyObject_IsInstance(v, c.bson_regex)) < 0) return nullptr;
  if (r) {
    PyRef pattern = PyRef::steal(PyObject_GetAttrString(v, "pattern"));
    if (!pattern) return nullptr;
    PyRef flags = PyRef::steal(PyObject_GetAttrString(v, "flags"));
    if (!flags) return nullptr;
    // Flags of 0 or an empty str are false and give empty options, so "$options" is present in the
    // result either way.
    const int truthy = PyObject_IsTrue(flags.get());
    if (truthy < 0) return nullptr;
    PyRef options;
    if (truthy && PyLong_Check(flags.get())) {
      // Integer flags (PyMongo keeps "i" as re.IGNORECASE) become the option letters they stand
      // for, as the BSON encoding writes them.
      auto bits = to_u32(flags.get());
      // A null result means the flags do not fit 32 bits unsigned or could not be read. As an
      // example of the mapping, flags 10 is 2 + 8 and gives "im".
      if (!bits) return nullptr;
      options = PyRef::steal(new_str(encoding::options_from_bson_regex_flags(*bits)));
    } else {
      // Flags that are not an int are taken as their str() text, with letters kept in the order
      // given.
      options = PyRef::steal(truthy ? PyObject_Str(flags.get()) : PyUnicode_New(0, 0));
    }
    if (!options) return nullptr;
    PyRef out = PyRef::steal(PyDict_New());
    if (!out || PyDict_SetItemString(out.get(), "$regex", pattern.get()) < 0 ||
        PyDict_SetItemString(out.get(), "$options", options.get()) < 0) {
      return nullptr;
    }
    return out.release();
  }
  if (PyDict_Check(v)) {
    return map_dict(v, [&](PyObject*, PyObject* x) { return inbound(c, x, depth + 1); });
  }
  if (PyList_Check(v)) return map_list(v, [&](PyObject* x) { return inbound(c, x, depth + 1); });
  // Everything else is shared, not copied. That includes tuples, whose elements are not visited.
  return Py_NewRef(v);
}

// ---- outbound ----

struct OutboundClasses {
  PyObject* bson_objectid;
  int max_depth = MAX_NORMALIZE_DEPTH;
};

// Reads the str layout directly, so a non-null key must already be known to be a str;
// outbound_dict checks that first. List elements have no key and pass null.
bool is_id_key(PyObject* key) {
  return key != nullptr && PyUnicode_IS_COMPACT_ASCII(key) && PyUnicode_GET_LENGTH(key) == 3 &&
         std::memcmp(PyUnicode_DATA(key), "_id", 3) == 0;
}

PyObject* outbound_dict(const OutboundClasses& c, PyObject* dict, int depth);

// The key matters only for the "_id" rule: a str of 24 hex digits directly under "_id" becomes an
// ObjectId, but the same text inside a list under "_id" stays text because elements arrive with a
// null key.
PyObject* outbound(const OutboundClasses& c, PyObject* key, PyObject* v, int depth) {
  if (depth > c.max_depth) return too_deep(c.max_depth);
  if (is_object_id(v)) {
    PyRef text = PyRef::steal(object_id_hex_str(object_id_bytes(v)));
    if (!text) return nullptr;
    return PyObject_CallOneArg(c.bson_objectid, text.get());
  }
  // Under the wire values mode a text is a String the driver sent: it stays one.
  if (is_id_key(key) && PyUnicode_Check(v) && !wire_values_active()) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (s == nullptr) return nullptr;
    if (is_object_id_hex(s, static_cast<size_t>(n))) return PyObject_CallOneArg(c.bson_objectid, v);
  }
  if (PyDict_Check(v)) return outbound_dict(c, v, depth + 1);
  if (PyList_Check(v)) {
    return map_list(v, [&](PyObject* x) { return outbound(c, nullptr, x, depth + 1); });
  }
  return Py_NewRef(v);
}

// Here `depth` is that of the dict's values, not of the dict itself, so outbound adds one before
// calling and the top-level callers pass 1.
PyObject* outbound_dict(const OutboundClasses& c, PyObject* dict, int depth) {
  return map_dict(dict, [&](PyObject* k, PyObject* x) -> PyObject* {
    if (!PyUnicode_Check(k)) {
      PyErr_Format(PyExc_TypeError, "document keys must be str, not '%s'", Py_TYPE(k)->tp_name);
      return nullptr;
    }
    return outbound(c, k, x, depth);
  });
}

// Must succeed before a walk starts, since outbound calls bson_objectid without testing it for
// null.
bool outbound_classes(OutboundClasses* c) {
  if (object_id_type() == nullptr) return false;
  c->bson_objectid = cached_bson_objectid();
  return c->bson_objectid != nullptr;
}

// ---- swapping ----

// nimbat.objectid._PyObjectId, looked up once per process; null when the package lacks it.
PyObject* package_objectid_class() {
  static PyObject* cls = nullptr;
  static bool resolved = false;
  if (!resolved) {
    PyObject* module = cached_objectid_module();
    PyObject* found = module != nullptr ? PyObject_GetAttrString(module, "_PyObjectId") : nullptr;
    // A failed lookup is remembered too: the error is dropped and later calls return null without
    // trying again.
    if (found == nullptr) PyErr_Clear();
    // The import or attribute lookup can run Python code, which may let another call finish this
    // block first. The flag is therefore tested again, and the later result is released instead of
    // replacing the stored one.
    if (!resolved) {
      cls = found;  // kept for the life of the process
      resolved = true;
    } else {
      Py_XDECREF(found);
    }
  }
  return cls;
}

PyObject* object_id_to_pymongo(PyObject* text_source) {
  PyRef text = PyRef::steal(PyObject_Str(text_source));
  if (!text) return nullptr;
  // Without the bson module there is no class to build, so the caller gets the id as a plain str.
  if (optional_bson_module() == nullptr) return text.release();
  PyObject* cls = cached_bson_objectid();
  if (cls == nullptr) return nullptr;
  return PyObject_CallOneArg(cls, text.get());
}

PyObject* to_pymongo(PyObject* v) {
  if (is_object_id(v)) return object_id_to_pymongo(v);
  if (PyObject* cls = package_objectid_class()) {
    const int r = PyObject_IsInstance(v, cls);
    if (r < 0) return nullptr;
    if (r) return object_id_to_pymongo(v);
  }
  // Leaves return before the guard, so only nested containers use up recursion depth.
  if (!PyDict_Check(v) && !PyList_Check(v)) return Py_NewRef(v);
  RecursionGuard guard(" while converting to PyMongo values");
  if (!guard.ok()) return nullptr;
  if (PyDict_Check(v)) return map_dict(v, [](PyObject*, PyObject* x) { return to_pymongo(x); });
  return map_list(v, [](PyObject* x) { return to_pymongo(x); });
}

PyObject* from_pymongo(PyObject* v) {
  // When bson is absent the class is null and no value can match; dicts and lists are still
  // copied.
  if (PyObject* cls = optional_classes().bson_objectid) {
    const int r = PyObject_IsInstance(v, cls);
    if (r < 0) return nullptr;
    if (r) {
      PyRef text = PyRef::steal(PyObject_Str(v));
      if (!text) return nullptr;
      return object_id_from_hex(text.get());
    }
  }
  if (!PyDict_Check(v) && !PyList_Check(v)) return Py_NewRef(v);
  RecursionGuard guard(" while converting from PyMongo values");
  if (!guard.ok()) return nullptr;
  if (PyDict_Check(v)) return map_dict(v, [](PyObject*, PyObject* x) { return from_pymongo(x); });
  return map_list(v, [](PyObject* x) { return from_pymongo(x); });
}

}  // namespace

PyObject* normalize_inbound_value(PyObject* doc) {
  // Anything but a dict comes back as the same object, so a list passed at the top level is not
  // walked.
  if (doc == Py_None || !PyDict_Check(doc)) return Py_NewRef(doc);
  InboundClasses c;
  // All the classes are resolved up front because inbound passes them to PyObject_IsInstance
  // unchecked. One failed lookup fails the call, even for a document that holds no such value.
  if ((c.bson_objectid = cached_bson_objectid()) == nullptr ||
      (c.bson_decimal128 = cached_bson_decimal128()) == nullptr ||
      (c.bson_regex = cached_bson_regex()) == nullptr || object_id_type() == nullptr) {
    return nullptr;
  }
  return map_dict(doc, [&](PyObject*, PyObject* v) { return inbound(c, v, 1); });
}

namespace {

PyObject* outbound_doc(PyObject* doc, int max_depth) {
  if (doc == Py_None || !PyDict_Check(doc)) return Py_NewRef(doc);
  OutboundClasses c;
  if (!outbound_classes(&c)) return nullptr;
  c.max_depth = max_depth;
  return outbound_dict(c, doc, 1);
}

// `docs` must be a list, as map_list reads it with unchecked macros. Elements that are not dicts
// go into the new list unchanged, and each document starts again at depth 1.
PyObject* outbound_doc_list(PyObject* docs, int max_depth) {
  OutboundClasses c;
  if (!outbound_classes(&c)) return nullptr;
  c.max_depth = max_depth;
  return map_list(docs, [&](PyObject* d) -> PyObject* {
    if (PyDict_Check(d)) return outbound_dict(c, d, 1);
    return Py_NewRef(d);
  });
}

// Every document the store holds: its top-level fields count as depth 1, and a document may nest
// as deep as its encoding allows.
constexpr int STORED_DOCUMENT_DEPTH = bson::MAX_NESTING_DEPTH + 1;

}  // namespace

PyObject* normalize_outbound_doc(PyObject* doc) { return outbound_doc(doc, MAX_NORMALIZE_DEPTH); }

PyObject* normalize_outbound_doc_list(PyObject* docs) {
  return outbound_doc_list(docs, MAX_NORMALIZE_DEPTH);
}

// Same conversion as normalize_outbound_doc, but its depth limit follows the BSON nesting limit
// instead of MAX_NORMALIZE_DEPTH.
PyObject* normalize_outbound_reply_doc(PyObject* doc) {
  return outbound_doc(doc, STORED_DOCUMENT_DEPTH);
}

PyObject* normalize_outbound_reply_docs(PyObject* docs) {
  return outbound_doc_list(docs, STORED_DOCUMENT_DEPTH);
}

PyObject* to_pymongo_value(PyObject* value) { return to_pymongo(value); }

PyObject* from_pymongo_value(PyObject* value) { return from_pymongo(value); }

}  // namespace nimbat::py
