// Find-style projection of Python documents: inclusion, exclusion and computed fields.
//
// Field names are whole top-level keys ('a.b' names the key "a.b", not a path). The projection
// is in inclusion mode as soon as one entry is included or computed; exclusions are then ignored.
// The "_id" entry only decides whether `_id` is suppressed.
#include <vector>

#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/functions.h"

namespace nimbat::py {

namespace {

enum class Kind { INCLUDED, EXCLUDED, COMPUTED };

bool starts_with_dollar(PyObject* s, Py_ssize_t count) {
  if (PyUnicode_GET_LENGTH(s) < count) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyUnicode_READ_CHAR(s, i) != '$') return false;
  }
  return true;
}

// A str of at least two characters beginning "$$", or a dict with a str key beginning "$".
bool is_computed(PyObject* value) {
  if (PyUnicode_Check(value)) return starts_with_dollar(value, 2);
  if (!PyDict_Check(value)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *unused;
  while (PyDict_Next(value, &pos, &key, &unused)) {
    if (PyUnicode_Check(key) && starts_with_dollar(key, 1)) return true;
  }
  return false;
}

Fallible<Kind> classify(PyObject* value) {
  if (is_computed(value)) return Kind::COMPUTED;
  return NB_TRY(py_truthy(value)) ? Kind::INCLUDED : Kind::EXCLUDED;
}

bool is_id(PyObject* key) { return PyUnicode_CompareWithASCIIString(key, "_id") == 0; }

// `_id` is suppressed by an "_id" entry whose value is false; a failing truth test keeps it.
Fallible<bool> id_suppressed(PyObject* projection, PyObject* id_key) {
  PyObject* value = PyDict_GetItemWithError(projection, id_key);
  if (value == nullptr) {
    if (PyErr_Occurred()) return error_set();
    return false;
  }
  PyRef held = PyRef::borrow(value);
  const int truth = PyObject_IsTrue(held.get());
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth == 0;
}

// Copies doc[key] into out when the document has the key.
bool copy_entry(PyObject* doc, PyObject* key, PyObject* out) {
  PyObject* value = PyDict_GetItemWithError(doc, key);
  if (value == nullptr) return !PyErr_Occurred();
  PyRef held = PyRef::borrow(value);
  return PyDict_SetItem(out, key, held.get()) == 0;
}

}  // namespace

PyObject* project_document(PyObject* doc, PyObject* projection) {
  if (!PyDict_Check(projection) || PyDict_GET_SIZE(projection) == 0) return Py_NewRef(doc);
  if (!PyDict_Check(doc)) return expr::value_error("apply_projection: doc must be a dict");
  static expr::Key k_id("_id");
  PyObject* id_key = k_id.get();
  if (id_key == nullptr) return nullptr;
  auto suppressed = id_suppressed(projection, id_key);
  if (!suppressed) return nullptr;

  std::vector<std::pair<PyRef, PyRef>> entries;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(projection, &pos, &key, &value)) {
    entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  }
  std::vector<PyObject*> included;
  std::vector<std::pair<PyObject*, PyObject*>> computed;
  PyRef excluded = expr::own(PySet_New(nullptr));
  if (!excluded) return nullptr;
  for (auto& [k, v] : entries) {
    if (!PyUnicode_Check(k.get())) {
      not_instance_error(k.get(), "str");
      return nullptr;
    }
    if (is_id(k.get())) continue;
    auto kind = classify(v.get());
    if (!kind) return nullptr;
    switch (*kind) {
      case Kind::INCLUDED:
        included.push_back(k.get());
        break;
      case Kind::COMPUTED:
        computed.emplace_back(k.get(), v.get());
        break;
      case Kind::EXCLUDED:
        if (PySet_Add(excluded.get(), k.get()) < 0) return nullptr;
        break;
    }
  }

  PyRef out = expr::own(PyDict_New());
  if (!out) return nullptr;
  if (!included.empty() || !computed.empty()) {
    if (!*suppressed && !copy_entry(doc, id_key, out.get())) return nullptr;
    for (PyObject* name : included) {
      if (!copy_entry(doc, name, out.get())) return nullptr;
    }
    // Computed fields are built values held together, each one bounded on its own.
    expr::SizeTally tally("a projection", expr::SizeTally::Holds::Elements);
    for (auto& [name, e] : computed) {
      PyRef v = expr::own(eval_py_expression(e, doc));
      if (!v || !tally.add_field(name, v.get()) || PyDict_SetItem(out.get(), name, v.get()) < 0) {
        return nullptr;
      }
    }
    return out.release();
  }

  // Exclusion mode: the document's own order, without `_id` when suppressed and without the
  // excluded names.
  std::vector<std::pair<PyRef, PyRef>> fields;
  pos = 0;
  while (PyDict_Next(doc, &pos, &key, &value)) {
    fields.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  }
  for (auto& [k, v] : fields) {
    if (!PyUnicode_Check(k.get())) {
      not_instance_error(k.get(), "str");
      return nullptr;
    }
    if (*suppressed && is_id(k.get())) continue;
    const int dropped = PySet_Contains(excluded.get(), k.get());
    if (dropped < 0) return nullptr;
    if (!dropped && PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* apply_projection_body(PyObject*, Args& args) {
  return project_document(args[0], args[1]);
}

}  // namespace nimbat::py
