// Conflict rules between two versions of a document (last-write-wins, local or remote wins), field
// diffs, the field-level merge and the CRDT merges (grow-only sets and counters).
//
// Versions are ordered by their "_lastModified" number (seconds); a missing or unconvertible value
// counts as 0.0. Ties go to the remote version; a NaN timestamp makes the local version win.
// Only str keys take part in diffs and merges. Every walk below goes over snapshots of keys and
// list items, because comparisons, repr() and json.dumps may run Python code that changes the
// documents being walked.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "bindings/sync/json_text.h"
#include "bindings/sync/sync_methods.h"

namespace nimbat::py {
namespace {

Fallible<PyObject*> dict_argument(Args& args, size_t i) { return args.dict(i); }

double last_modified_of(PyObject* doc) {
  PyObject* value = PyDict_GetItemString(doc, "_lastModified");
  if (value == nullptr) return 0.0;
  double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0.0;
  }
  return seconds;
}

// Whether the remote version is at least as new as the local one (false when either is NaN).
bool remote_is_newer_or_equal(double t_local, double t_remote) { return t_remote >= t_local; }

// The str keys of `a`, then those of `b` that `a` lacks (a new list).
Fallible<PyRef> union_of_str_keys(PyObject* a, PyObject* b) {
  PyRef keys = PyRef::steal(PyList_New(0));
  if (!keys) return error_set();
  for (PyObject* doc : {a, b}) {
    PyRef own = PyRef::steal(PyDict_Keys(doc));
    if (!own) return error_set();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(own.get()); ++i) {
      PyObject* key = PyList_GET_ITEM(own.get(), i);
      if (!PyUnicode_Check(key)) continue;
      if (doc == b) {
        int in_a = PyDict_Contains(a, key);
        if (in_a < 0) return error_set();
        if (in_a) continue;
      }
      if (PyList_Append(keys.get(), key) != 0) return error_set();
    }
  }
  return keys;
}

bool is_key(PyObject* key, const char* text) {
  return PyUnicode_CompareWithASCIIString(key, text) == 0;
}

// The value of `key` in `doc` (borrowed, kept alive by `holder`), or nullptr when absent.
Fallible<PyObject*> lookup(PyObject* doc, PyObject* key, PyRef& holder) {
  PyObject* value = PyDict_GetItemWithError(doc, key);
  if (value == nullptr && PyErr_Occurred()) return error_set();
  holder = PyRef::borrow(value);
  return value;
}

// The names of the fields whose values differ (missing on one side, or unequal), "_id" excepted.
Fallible<PyRef> changed_field_names(PyObject* local, PyObject* remote) {
  PyRef keys = NB_TRY(union_of_str_keys(local, remote));
  PyRef changed = PyRef::steal(PySet_New(nullptr));
  if (!changed) return error_set();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (is_key(key, "_id")) continue;
    PyRef hold_local, hold_remote;
    PyObject* l = NB_TRY(lookup(local, key, hold_local));
    PyObject* r = NB_TRY(lookup(remote, key, hold_remote));
    bool differs = l == nullptr || r == nullptr;
    if (!differs) {
      int equal = PyObject_RichCompareBool(l, r, Py_EQ);
      if (equal < 0) return error_set();
      differs = equal == 0;
    }
    if (differs && PySet_Add(changed.get(), key) != 0) return error_set();
  }
  return changed;
}

// A set of the str items of an iterable, or an empty set for None.
Fallible<PyRef> name_set(PyObject* iterable) {
  PyRef names = PyRef::steal(PySet_New(nullptr));
  if (!names) return error_set();
  if (iterable == nullptr || iterable == Py_None) return names;
  PyRef iterator = PyRef::steal(PyObject_GetIter(iterable));
  if (!iterator) return error_set();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    NB_TRY(to_str(item.get()));
    if (PySet_Add(names.get(), item.get()) != 0) return error_set();
  }
  if (PyErr_Occurred()) return error_set();
  return names;
}

Fallible<bool> contains(PyObject* set, PyObject* key) {
  int found = PySet_Contains(set, key);
  if (found < 0) return error_set();
  return found == 1;
}

// Union of two lists by element identity (json text of dicts and lists, repr of anything else),
// local elements first; the remote value itself when either is not a list.
PyObject* crdt_set_union(PyObject* local, PyObject* remote) {
  if (!PyList_Check(local) || !PyList_Check(remote)) return Py_NewRef(remote);
  PyRef items[2] = {PyRef::steal(PySequence_Tuple(local)), PyRef::steal(PySequence_Tuple(remote))};
  if (!items[0] || !items[1]) return nullptr;
  PyRef result = PyRef::steal(PyList_New(0));
  PyRef seen = PyRef::steal(PySet_New(nullptr));
  if (!result || !seen) return nullptr;
  for (const PyRef& side : items) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(side.get()); ++i) {
      PyObject* element = PyTuple_GET_ITEM(side.get(), i);
      PyRef identity = PyDict_Check(element) || PyList_Check(element)
                           ? NB_TRY_PY(sorted_json_text(element))
                           : PyRef::steal(PyObject_Repr(element));
      if (!identity) return nullptr;
      int known = PySet_Contains(seen.get(), identity.get());
      if (known < 0) return nullptr;
      if (known) continue;
      if (PySet_Add(seen.get(), identity.get()) != 0 || PyList_Append(result.get(), element) != 0) {
        return nullptr;
      }
    }
  }
  return result.release();
}

// The larger of two numbers (a NaN losing), as a float when either is a float, else as an int
// truncated toward zero and held to the signed 64-bit range; the remote value itself when either
// has no float conversion.
PyObject* crdt_counter_max(PyObject* local, PyObject* remote) {
  const double a = PyFloat_AsDouble(local);
  if (a == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return Py_NewRef(remote);
  }
  const double b = PyFloat_AsDouble(remote);
  if (b == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return Py_NewRef(remote);
  }
  double m = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
  if (PyFloat_Check(local) || PyFloat_Check(remote)) return new_float(m);
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  if (std::isnan(m)) return new_int(0);
  if (m >= LIMIT) return new_int(std::numeric_limits<int64_t>::max());
  if (m < -LIMIT) return new_int(std::numeric_limits<int64_t>::min());
  return new_int(static_cast<int64_t>(m));
}

// crdt_fields: None, or a dict of str to str.
Fallible<PyObject*> annotations(PyObject* fields) {
  if (fields == nullptr || fields == Py_None) return nullptr;
  NB_TRY(expect_dict(fields));
  PyRef items = PyRef::steal(PyDict_Items(fields));
  if (!items) return error_set();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    NB_TRY(to_str(PyTuple_GET_ITEM(item, 0)));
    NB_TRY(to_str(PyTuple_GET_ITEM(item, 1)));
  }
  return fields;
}

}  // namespace

// ---- whole-document rules and diffs -------------------------------------------------------------

PyObject* lww_body(PyObject*, Args& args) {
  PyObject* local = NB_TRY_PY(dict_argument(args, 0));
  PyObject* remote = NB_TRY_PY(dict_argument(args, 1));
  bool remote_wins = remote_is_newer_or_equal(last_modified_of(local), last_modified_of(remote));
  return Py_NewRef(remote_wins ? remote : local);
}

PyObject* local_wins_body(PyObject*, Args& args) {
  PyObject* local = NB_TRY_PY(dict_argument(args, 0));
  NB_TRY_PY(dict_argument(args, 1));
  return Py_NewRef(local);
}

PyObject* remote_wins_body(PyObject*, Args& args) {
  NB_TRY_PY(dict_argument(args, 0));
  PyObject* remote = NB_TRY_PY(dict_argument(args, 1));
  return Py_NewRef(remote);
}

PyObject* diff_fields_body(PyObject*, Args& args) {
  PyObject* local = NB_TRY_PY(dict_argument(args, 0));
  PyObject* remote = NB_TRY_PY(dict_argument(args, 1));
  return NB_TRY_PY(changed_field_names(local, remote)).release();
}

PyObject* sync_diff_body(PyObject*, Args& args) {
  PyObject* local = NB_TRY_PY(dict_argument(args, 0));
  PyObject* remote = NB_TRY_PY(dict_argument(args, 1));
  PyRef changed = NB_TRY_PY(changed_field_names(local, remote));
  PyRef meta = PyRef::steal(new_str("_lastModified"));
  if (!meta || PySet_Discard(changed.get(), meta.get()) < 0) return nullptr;
  const bool has_real_diff = PySet_GET_SIZE(changed.get()) > 0;
  return Py_BuildValue("(NO)", changed.release(), has_real_diff ? Py_True : Py_False);
}

PyObject* field_merge_body(PyObject*, Args& args) {
  PyObject* local = NB_TRY_PY(dict_argument(args, 0));
  PyObject* remote = NB_TRY_PY(dict_argument(args, 1));
  PyRef local_changed = NB_TRY_PY(args.convert(2, name_set));
  PyRef remote_changed = NB_TRY_PY(args.convert(3, name_set));

  PyRef result = PyRef::steal(PyDict_Copy(local));
  if (!result) return nullptr;
  const double t_local = last_modified_of(local);
  const double t_remote = last_modified_of(remote);
  PyRef keys = NB_TRY_PY(union_of_str_keys(local, remote));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    PyObject* source = remote;
    if (is_key(key, "_id")) {
      int in_local = PyDict_Contains(local, key);
      if (in_local < 0) return nullptr;
      source = in_local ? local : remote;
    } else {
      const bool by_local = NB_TRY_PY(contains(local_changed.get(), key));
      const bool by_remote = NB_TRY_PY(contains(remote_changed.get(), key));
      if (by_local && by_remote) {
        source = remote_is_newer_or_equal(t_local, t_remote) ? remote : local;
      } else if (by_local) {
        source = local;
      }
    }
    // A field missing on the chosen side is neither deleted nor taken from the other side.
    PyRef hold;
    PyObject* value = NB_TRY_PY(lookup(source, key, hold));
    if (value != nullptr && PyDict_SetItem(result.get(), key, value) != 0) return nullptr;
  }
  return result.release();
}

// ---- CRDT merges --------------------------------------------------------------------------------

PyObject* crdt_set_merge_body(PyObject*, Args& args) { return crdt_set_union(args[0], args[1]); }

PyObject* crdt_counter_merge_body(PyObject*, Args& args) {
  return crdt_counter_max(args[0], args[1]);
}

PyObject* crdt_merge_doc_body(PyObject*, Args& args) {
  PyObject* local = NB_TRY_PY(dict_argument(args, 0));
  PyObject* remote = NB_TRY_PY(dict_argument(args, 1));
  PyObject* fields = NB_TRY_PY(args.convert(2, annotations));

  PyRef result = PyRef::steal(PyDict_Copy(local));
  if (!result) return nullptr;
  const double t_local = last_modified_of(local);
  const double t_remote = last_modified_of(remote);
  const bool remote_newer = remote_is_newer_or_equal(t_local, t_remote);
  PyRef keys = NB_TRY_PY(union_of_str_keys(local, remote));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (is_key(key, "_id")) continue;  // the local `_id` (or none) stays
    PyRef hold_local, hold_remote, hold_annotation, merged;
    PyObject* l = NB_TRY_PY(lookup(local, key, hold_local));
    PyObject* r = NB_TRY_PY(lookup(remote, key, hold_remote));
    PyObject* annotation = nullptr;
    if (fields != nullptr) annotation = NB_TRY_PY(lookup(fields, key, hold_annotation));
    PyObject* value = nullptr;
    if (annotation != nullptr && l != nullptr && r != nullptr) {
      if (is_key(annotation, "set")) {
        merged = PyRef::steal(crdt_set_union(l, r));
        if (!merged) return nullptr;
        value = merged.get();
      } else if (is_key(annotation, "counter")) {
        merged = PyRef::steal(crdt_counter_max(l, r));
        if (!merged) return nullptr;
        value = merged.get();
      } else {
        value = remote_newer ? r : l;
      }
    } else if (annotation != nullptr) {
      value = l != nullptr ? l : r;
    } else if (r != nullptr) {
      value = !remote_newer && l != nullptr ? l : r;
    }
    if (value != nullptr && PyDict_SetItem(result.get(), key, value) != 0) return nullptr;
  }
  return result.release();
}

}  // namespace nimbat::py
