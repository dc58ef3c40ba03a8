// The commands that answer from all of a read's matches at once, without a cursor: count,
// estimatedDocumentCount and distinct.
#include <algorithm>
#include <cmath>
#include <string>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/values/paths.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/queries.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/services/opcounters.h"

namespace nimbat::py {
namespace {

PyObject* count_reply(uint64_t n) {
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply || !put(reply.get(), "n", new_uint(n)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

// count's query: absent or None count every document.
Fallible<PyRef> count_query(PyObject* command, const char* command_name) {
  PyRef query = NB_TRY(read_filter(command, "query", command_name));
  if (query.get() == Py_None) return checked(PyDict_New());
  return query;
}

// The matches that are left after passing over `skip` of them, at most |limit| of them when limit
// is not 0 (a negative limit counts as its magnitude, as for find).
uint64_t counted(uint64_t matches, int64_t skip, int64_t limit) {
  const uint64_t left = matches > static_cast<uint64_t>(skip) ? matches - skip : 0;
  if (limit == 0) return left;
  return std::min(left, static_cast<uint64_t>(magnitude(limit)));
}

// The tag objects of distinct_key, each a plain object no stored value can equal.
OnceCell g_dict_tag("distinct dict tag");
OnceCell g_list_tag("distinct list tag");
OnceCell g_bool_tag("distinct bool tag");
OnceCell g_nan_tag("distinct NaN tag");

PyObject* tag(OnceCell& cell) {
  return cell.get([]() -> PyObject* {
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  });
}

// A hashable stand-in for a distinct value: two values are the same distinct value exactly when
// their stand-ins are equal, which makes the search for a value seen before one hash lookup. Dicts
// and lists stand in as tagged frozensets of their (key, stand-in) pairs and tuples of their
// elements' stand-ins, so they compare as == compares them. Beyond ==, a bool stays apart from the
// number it equals, and every NaN is one value. Any other hashable value stands for itself. An
// empty PyRef (no exception set) when some part cannot be hashed.
Fallible<PyRef> distinct_key(PyObject* value) {
  if (PyBool_Check(value)) {
    PyObject* bool_tag = tag(g_bool_tag);
    if (bool_tag == nullptr) return error_set();
    return checked(PyTuple_Pack(2, bool_tag, value));
  }
  if (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value))) {
    PyObject* nan_tag = tag(g_nan_tag);
    if (nan_tag == nullptr) return error_set();
    return PyRef::borrow(nan_tag);
  }
  const bool is_dict = PyDict_Check(value);
  if (!is_dict && !PyList_Check(value)) {
    if (PyObject_Hash(value) == -1) {
      PyErr_Clear();
      return PyRef();
    }
    return PyRef::borrow(value);
  }
  if (Py_EnterRecursiveCall(" while collecting distinct values") != 0) return error_set();
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  PyRef items = NB_TRY(checked(is_dict ? PyDict_Items(value) : PySequence_List(value)));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  PyRef parts = NB_TRY(checked(PyTuple_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyRef part = NB_TRY(distinct_key(is_dict ? PyTuple_GET_ITEM(item, 1) : item));
    if (!part) return PyRef();
    if (is_dict) part = NB_TRY(checked(PyTuple_Pack(2, PyTuple_GET_ITEM(item, 0), part.get())));
    PyTuple_SET_ITEM(parts.get(), i, part.release());
  }
  PyObject* kind_tag = tag(is_dict ? g_dict_tag : g_list_tag);
  if (kind_tag == nullptr) return error_set();
  // Field order does not tell two dicts apart, as for ==.
  if (is_dict) parts = NB_TRY(checked(PyFrozenSet_New(parts.get())));
  return checked(PyTuple_Pack(2, kind_tag, parts.get()));
}

// The distinct values in the order they are first met.
class DistinctValues {
 public:
  FallibleVoid init() {
    values_ = NB_TRY(checked(PyList_New(0)));
    seen_ = NB_TRY(checked(PySet_New(nullptr)));
    unhashed_ = NB_TRY(checked(PyList_New(0)));
    return {};
  }

  FallibleVoid add(PyObject* value) {
    PyRef key = NB_TRY(distinct_key(value));
    if (key) {
      const int contained = PySet_Contains(seen_.get(), key.get());
      if (contained < 0) return error_set();
      if (contained == 1) return {};
      if (PySet_Add(seen_.get(), key.get()) < 0) return error_set();
    } else {
      // Values with a part that cannot be hashed are rare; they are compared one by one.
      const int contained = PySequence_Contains(unhashed_.get(), value);
      if (contained < 0) return error_set();
      if (contained == 1) return {};
      if (PyList_Append(unhashed_.get(), value) < 0) return error_set();
    }
    if (PyList_Append(values_.get(), value) < 0) return error_set();
    return {};
  }

  PyRef take() { return std::move(values_); }

 private:
  PyRef values_;
  PyRef seen_;
  PyRef unhashed_;
};

}  // namespace

PyObject* handle_count(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  PyRef coll = NB_TRY_PY(open_command_target(ctx, command, "count")).handle;
  PyRef query = NB_TRY_PY(count_query(command, "count"));
  const int64_t skip = NB_TRY_PY(optional_non_negative(command, "skip", "count")).value_or(0);
  const int64_t limit = NB_TRY_PY(optional_count(command, "limit", "count")).value_or(0);
  NB_TRY_PY(check_hint(command, "count"));
  NB_TRY_PY(optional_non_negative(command, "maxTimeMS", "count"));
  NB_TRY_PY(check_read(coll.get(), command, query.get()));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;
  const uint64_t matches = NB_TRY_PY(count_with_filter(coll.get(), query.get()));
  return count_reply(counted(matches, skip, limit));
}

PyObject* handle_estimated_document_count(PyObject* ctx, PyObject* command,
                                          PyObject* /*sequences*/) {
  inc_opcounter("query");
  PyRef coll = NB_TRY_PY(open_command_target(ctx, command, "estimatedDocumentCount")).handle;
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;
  return count_reply(NB_TRY_PY(count_all_documents(coll.get())));
}

PyObject* handle_distinct(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  PyRef coll = NB_TRY_PY(open_command_target(ctx, command, "distinct")).handle;
  PyObject* key_obj = NB_TRY_PY(command_field(command, "key"));
  if (key_obj != nullptr && !PyUnicode_Check(key_obj)) {
    refuse("TypeMismatch", "distinct.key must be a string, not " + wire_type_name(key_obj));
    return nullptr;
  }
  const std::string key = NB_TRY_PY(get_str_or_default(command, "key", ""));
  PyRef query = NB_TRY_PY(count_query(command, "distinct"));
  NB_TRY_PY(check_hint(command, "distinct"));
  NB_TRY_PY(check_read(coll.get(), command, query.get()));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;

  PyRef iter = NB_TRY_PY(matching_documents(coll.get(), query.get()));
  DistinctValues values;
  NB_TRY_PY(values.init());
  while (PyRef doc = PyRef::steal(PyIter_Next(iter.get()))) {
    PyRef value = NB_TRY_PY(checked(get_path(doc.get(), key)));
    if (value.get() == Py_None) {
      // A document without the field has no value to report; a stored null is one.
      const int present = path_exists(doc.get(), key);
      if (present < 0) return nullptr;
      if (present == 0) continue;
    }
    NB_TRY_PY(values.add(value.get()));
  }
  if (PyErr_Occurred()) return nullptr;
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "values", values.take().release()) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace nimbat::py
