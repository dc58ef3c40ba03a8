#include "bindings/wire/commands/helpers.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "bindings/cached.h"
#include "bindings/exceptions.h"
#include "bindings/values/convert.h"
#include "bindings/values/paths.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/context.h"
#include "bindings/wire/service_support.h"
#include "bindings/wire/service_types.h"
#include "engine/values/value_order.h"

namespace nimbat::py {
namespace {

struct SortPair {
  std::string path;
  bool descending = false;
};

// A direction counts by its sign: any non-zero number (Int32, Int64 or Double, as drivers send
// them) sorts descending when negative. A {$meta: ...} document sorts ascending. Anything else
// (zero, NaN, a bool, a string ...) is refused rather than read as some order the sender did not
// ask for.
Fallible<bool> is_descending(PyObject* field, PyObject* direction) {
  if (PyLong_Check(direction) && !PyBool_Check(direction)) {
    auto value = to_i64(direction);
    if (!value) PyErr_Clear();
    if (value && *value != 0) return *value < 0;
  } else if (PyFloat_Check(direction)) {
    const double value = PyFloat_AS_DOUBLE(direction);
    if (value < 0 || value > 0) return value < 0;
  } else if (PyDict_Check(direction) && PyDict_GET_SIZE(direction) == 1 &&
             PyDict_GetItemString(direction, "$meta") != nullptr) {
    return false;
  }
  PyRef name = NB_TRY(checked(PyObject_Str(field)));
  PyRef shown = NB_TRY(checked(PyObject_Repr(direction)));
  return refuse("BadValue", "sort direction of '" + std::string(NB_TRY(to_str(name.get()))) +
                                "' must be 1 (ascending) or -1 (descending), not " +
                                std::string(NB_TRY(to_str(shown.get()))));
}

Fallible<SortPair> sort_pair(PyObject* field, PyObject* direction) {
  const std::string_view path = NB_TRY(to_str(field));
  return SortPair{std::string(path), NB_TRY(is_descending(field, direction))};
}

// The (path, direction) pairs of a sort spec; nullopt for a spec that is neither dict nor list.
Fallible<std::optional<std::vector<SortPair>>> read_sort_spec(PyObject* spec) {
  std::vector<SortPair> pairs;
  if (PyDict_Check(spec)) {
    // A snapshot of the items: converting a direction may run Python code that changes the dict.
    PyRef items = NB_TRY(checked(PyDict_Items(spec)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      pairs.push_back(NB_TRY(sort_pair(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))));
    }
    return std::optional(std::move(pairs));
  }
  if (!PyList_Check(spec)) return std::optional<std::vector<SortPair>>();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spec); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(spec, i));
    if (!PySequence_Check(item.get()) || PyUnicode_Check(item.get()) ||
        PySequence_Size(item.get()) != 2) {
      PyErr_Clear();
      return refuse("BadValue", "a sort given as a list must hold (field, direction) pairs");
    }
    PyRef field = NB_TRY(checked(PySequence_GetItem(item.get(), 0)));
    PyRef direction = NB_TRY(checked(PySequence_GetItem(item.get(), 1)));
    pairs.push_back(NB_TRY(sort_pair(field.get(), direction.get())));
  }
  return std::optional(std::move(pairs));
}

// The value at `path` as BSON, or nullopt when it is missing or None (a failed lookup counts as
// missing).
Fallible<std::optional<bson::Value>> sort_value(PyObject* doc, const std::string& path) {
  PyRef value = PyRef::steal(get_path(doc, path));
  if (!value) {
    PyErr_Clear();
    return std::optional<bson::Value>();
  }
  if (value.get() == Py_None) return std::optional<bson::Value>();
  return std::optional(NB_TRY(py_to_bson(value.get())));
}

}  // namespace

Fallible<PyObject*> command_field(PyObject* dict, const char* key) {
  PyRef name = NB_TRY(checked(new_str(key)));
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr && PyErr_Occurred()) return error_set();
  return value;
}

Fallible<std::string> get_str_or_default(PyObject* command, const char* key,
                                         std::string_view dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr || !PyUnicode_Check(value)) return std::string(dflt);
  return std::string(NB_TRY(to_str(value)));
}

Fallible<int64_t> get_int_or_default(PyObject* command, const char* key, int64_t dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return dflt;
  auto converted = to_i64(value);
  if (!converted) {
    PyErr_Clear();
    return dflt;
  }
  return *converted;
}

Fallible<bool> get_bool_or_default(PyObject* command, const char* key, bool dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return dflt;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    PyErr_Clear();
    return dflt;
  }
  return truth == 1;
}

Fallible<PyRef> require_key(PyObject* command, const char* key) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return raise(PyExc_KeyError, std::string("missing required key: ") + key);
  return PyRef::borrow(NB_TRY(expect_list(value)));
}

Fallible<WriteError> write_error_from_exception(PyObject* exc, PyObject* validation_type) {
  WriteError error;
  PyRef text = NB_TRY(checked(PyObject_Str(exc)));
  error.errmsg = std::string(NB_TRY(to_str(text.get())));
  PyObject* duplicate = exception_type(ExceptionKind::DUPLICATE_KEY_ERROR);
  if (duplicate == nullptr) return error_set();
  int match = PyObject_IsInstance(exc, duplicate);
  if (match < 0) return error_set();
  if (match == 1) {
    error.code = 11000;
    return error;
  }
  if (validation_type != nullptr) {
    match = PyObject_IsInstance(exc, validation_type);
    if (match < 0) return error_set();
    if (match == 1) error.code = 121;
  }
  return error;
}

Fallible<PyRef> write_error_entry(int64_t index, const WriteError& error) {
  PyRef entry = NB_TRY(checked(PyDict_New()));
  if (!put(entry.get(), "index", new_int(index)) ||
      !put(entry.get(), "code", new_int(error.code)) ||
      !put(entry.get(), "errmsg", new_str(error.errmsg))) {
    return error_set();
  }
  return entry;
}

FallibleVoid record_last_write(PyObject* ctx, std::string_view op, int64_t n, int64_t n_modified,
                               const std::optional<std::string>& err, PyObject* write_errors) {
  PyTypeObject* type = last_write_result_type();
  if (type == nullptr) return error_set();
  PyRef kwargs = NB_TRY(checked(PyDict_New()));
  if (!put(kwargs.get(), "op", new_str(op)) || !put(kwargs.get(), "n", new_int(n)) ||
      !put(kwargs.get(), "n_modified", new_int(n_modified)) ||
      !put(kwargs.get(), "err", err ? new_str(*err) : none()) ||
      !put(kwargs.get(), "write_errors", Py_NewRef(write_errors))) {
    return error_set();
  }
  PyRef empty = NB_TRY(checked(PyTuple_New(0)));
  PyRef result =
      NB_TRY(checked(PyObject_Call(reinterpret_cast<PyObject*>(type), empty.get(), kwargs.get())));
  return set_context_last_write(ctx, result.get());
}

Fallible<PyRef> sort_documents_by_spec(PyObject* documents, PyObject* spec) {
  // The sort document is read first, so a direction it refuses is refused whatever the documents.
  auto pairs = NB_TRY(read_sort_spec(spec));
  PyRef docs = NB_TRY(checked(PySequence_List(documents)));
  const Py_ssize_t n = PyList_GET_SIZE(docs.get());
  if (n == 0 || !pairs || pairs->empty()) return docs;

  // Each document's values for every key, read once; keys[doc * width + key].
  const size_t width = pairs->size();
  std::vector<std::optional<bson::Value>> keys;
  keys.reserve(static_cast<size_t>(n) * width);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* doc = PyList_GET_ITEM(docs.get(), i);
    for (const SortPair& pair : *pairs) keys.push_back(NB_TRY(sort_value(doc, pair.path)));
  }
  std::vector<size_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < width; ++k) {
      const auto& va = keys[a * width + k];
      const auto& vb = keys[b * width + k];
      int c = engine::cmp_bson_values(va ? &*va : nullptr, vb ? &*vb : nullptr);
      if ((*pairs)[k].descending) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  PyRef sorted = NB_TRY(checked(PyList_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* doc = PyList_GET_ITEM(docs.get(), static_cast<Py_ssize_t>(order[i]));
    PyList_SET_ITEM(sorted.get(), i, Py_NewRef(doc));
  }
  return sorted;
}

FallibleVoid check_sort_spec(PyObject* spec) {
  NB_TRY(read_sort_spec(spec));
  return {};
}

Fallible<PyRef> to_bson_int64(int64_t value) {
  PyObject* int64 = cached_bson_int64();
  if (int64 == nullptr) return error_set();
  PyRef number = NB_TRY(checked(new_int(value)));
  return checked(PyObject_CallOneArg(int64, number.get()));
}

PyObject* ok_reply() {
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply || !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) return nullptr;
  return reply.release();
}

}  // namespace nimbat::py
