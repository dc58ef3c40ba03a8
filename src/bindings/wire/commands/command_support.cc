/*
 * Reads command dicts into checked C++ values and builds the reply dicts that the handlers return.
 * A handler typically opens its target first, reads its options, then finishes with one of the
 * reply builders here. A failure travels up through NB_TRY with the Python exception already set,
 * so a helper that chooses to tolerate one must clear it. Results held as PyRef own their
 * reference, while raw pointers taken from dicts, lists and tuples are borrowed and last only as
 * long as their container.
 */
#include "bindings/wire/commands/command_support.h"

#include <cmath>

#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"

namespace nimbat::py {

Fallible<std::string> command_db(PyObject* command) { return command_db_or(command, "test"); }

Fallible<CommandTarget> open_command_target(PyObject* ctx, PyObject* command, const char* key,
                                            std::string_view missing_message) {
  CommandTarget target;
  // The steps run in this order, so a bad name is reported before the context is asked for a
  // collection.
  target.db = NB_TRY(command_db(command));
  target.coll = NB_TRY(required_name(command, key, missing_message));
  target.handle = NB_TRY(context_get_collection(ctx, target.db, target.coll));
  return target;
}

Fallible<CommandTarget> open_command_target(PyObject* ctx, PyObject* command, const char* key) {
  // The joined message is a temporary that lives until this call returns, which is long enough for
  // the string_view made from it.
  return open_command_target(ctx, command, key,
                             std::string("missing required field '") + key + "'");
}

namespace {

// Walks only the places where a whole filter can stand: the dict itself and the list elements
// under a logical operator. For {"$or": [{"a": 1}, {"$where": "f"}]} the first element gives false
// and the second gives true at depth 1.
bool filter_asks_for_javascript(PyObject* filter, int depth) {
  // A clause that is no dict holds no operator to find. The depth bound keeps deeply nested
  // operators from exhausting the C stack.
  if (!PyDict_Check(filter) || depth > 200) return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(filter, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    if (PyUnicode_CompareWithASCIIString(key, "$where") == 0) return true;
    const bool logical = PyUnicode_CompareWithASCIIString(key, "$and") == 0 ||
                         PyUnicode_CompareWithASCIIString(key, "$or") == 0 ||
                         PyUnicode_CompareWithASCIIString(key, "$nor") == 0;
    if (!logical || !PyList_Check(value)) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (filter_asks_for_javascript(PyList_GET_ITEM(value, i), depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

FallibleVoid refuse_javascript_filter(PyObject* filter) {
  if (!filter_asks_for_javascript(filter, 0)) return {};
  return refuse("BadValue", "$where is not supported: the server does not run JavaScript");
}

Fallible<PyRef> context_cursor_registry(PyObject* ctx) {
  // Declared outside the block so that the reference outlives the borrow, which covers only the
  // read of the context's field.
  PyRef registry;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return error_set();
    registry = context_data(ctx).cursor_registry;
  }
  PyTypeObject* type = cursor_registry_type();
  if (type == nullptr) return error_set();
  // A missing registry is reported as None, since the error needs an object to name.
  if (!registry || !PyObject_TypeCheck(registry.get(), type)) {
    return not_instance_error(registry ? registry.get() : Py_None, "CursorRegistry");
  }
  return registry;
}

Fallible<PyRef> cursor_reply(int64_t cursor_id, std::string_view ns, PyObject* batch,
                             const char* batch_key, PyObject* post_batch_token) {
  PyRef cursor = NB_TRY(checked(PyDict_New()));
  // put takes over the reference it is given: owned values are released into it, and the caller's
  // batch gets a new reference first.
  PyRef id = NB_TRY(to_bson_int64(cursor_id));
  if (!put(cursor.get(), "id", id.release()) || !put(cursor.get(), "ns", new_str(ns)) ||
      !put(cursor.get(), batch_key, Py_NewRef(batch))) {
    return error_set();
  }
  if (post_batch_token != nullptr &&
      !put(cursor.get(), "postBatchResumeToken", Py_NewRef(post_batch_token))) {
    return error_set();
  }
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "cursor", cursor.release()) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

Fallible<PyRef> map_over(PyObject* callable, PyObject* iter) {
  // Nothing is pulled here, so an exception raised by the callable surfaces later, where the
  // iterator is advanced.
  return checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyMap_Type), callable,
                                              iter, nullptr));
}

Fallible<PyRef> list_cursor_reply(PyObject* ctx, std::string_view ns, PyObject* docs,
                                  int64_t batch_size) {
  PyRef registry = NB_TRY(context_cursor_registry(ctx));
  PyRef py_ns = NB_TRY(checked(new_str(ns)));
  // The cast wraps a negative size: -1 becomes 18446744073709551615.
  PyRef size = NB_TRY(checked(new_uint(static_cast<uint64_t>(batch_size))));
  PyRef created = NB_TRY(call_method(registry.get(), "create", py_ns.get(), docs, size.get()));
  // The GET_ITEM macros below check neither type nor length, so the shape must be verified first.
  if (!PyTuple_Check(created.get()) || PyTuple_GET_SIZE(created.get()) != 2) {
    return raise(PyExc_TypeError, "CursorRegistry.create must return (cursor id, first batch)");
  }
  const int64_t id = NB_TRY(to_i64(PyTuple_GET_ITEM(created.get(), 0)));
  // The batch is borrowed from the tuple, which stays alive in created until the reply holds its
  // own reference.
  return cursor_reply(id, ns, PyTuple_GET_ITEM(created.get(), 1));
}

Fallible<PyRef> call_method(PyObject* obj, const char* name) {
  PyRef method = NB_TRY(checked(new_str(name)));
  return checked(PyObject_CallMethodNoArgs(obj, method.get()));
}

Fallible<PyRef> call_method(PyObject* obj, const char* name, PyObject* arg) {
  PyRef method = NB_TRY(checked(new_str(name)));
  return checked(PyObject_CallMethodOneArg(obj, method.get(), arg));
}

Fallible<PyRef> call_method(PyObject* obj, const char* name, PyObject* a, PyObject* b,
                            PyObject* c) {
  PyRef method = NB_TRY(checked(new_str(name)));
  // The null marks the end of the arguments, so a null a, b or c would cut the call short.
  return checked(PyObject_CallMethodObjArgs(obj, method.get(), a, b, c, nullptr));
}

Fallible<PyRef> key_document(PyObject* keys) {
  if (PyDict_Check(keys)) return checked(PyDict_Copy(keys));
  PyRef doc = NB_TRY(checked(PyDict_New()));
  if (!PyList_Check(keys)) return doc;
  // A snapshot: reading a pair may run Python code that changes the list.
  PyRef pairs = NB_TRY(checked(PySequence_List(keys)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    // An entry that is no sequence or has fewer than two items fails here with Python's own
    // exception; items after the second are ignored.
    PyRef field = NB_TRY(checked(PySequence_GetItem(pair, 0)));
    PyRef value = NB_TRY(checked(PySequence_GetItem(pair, 1)));
    if (!PyUnicode_Check(field.get())) return not_instance_error(field.get(), "str");
    // A repeated field keeps its first position but takes the last value: [["a", 1], ["b", 1],
    // ["a", -1]] gives {"a": -1, "b": 1}.
    if (PyDict_SetItem(doc.get(), field.get(), value.get()) < 0) return error_set();
  }
  return doc;
}

Fallible<std::optional<int64_t>> stat_int(PyObject* stats, const char* key) {
  PyObject* value = NB_TRY(command_field(stats, key));
  if (value == nullptr) return std::optional<int64_t>(0);
  if (!PyLong_Check(value)) return std::optional<int64_t>();
  auto converted = to_i64(value);
  if (!converted) {
    // The result is a success without a value, so the exception of the failed conversion must not
    // stay pending.
    PyErr_Clear();
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(*converted);
}

namespace {

// The execution figures of a collection's explain() under the names drivers show, or an empty
// reference when it holds none (inside a transaction).
Fallible<PyRef> execution_stats(PyObject* explained) {
  PyObject* stats =
      PyDict_Check(explained) ? NB_TRY(command_field(explained, "execution_stats")) : nullptr;
  // An empty reference is a success here; explain_reply tests for it and leaves the entry out.
  if (stats == nullptr || !PyDict_Check(stats)) return PyRef();
  struct Figure {
    const char* from;
    const char* to;
  };
  PyRef out = NB_TRY(checked(PyDict_New()));
  for (const Figure figure : {Figure{"documents_returned", "nReturned"},
                              Figure{"index_entries_examined", "totalKeysExamined"},
                              Figure{"documents_examined", "totalDocsExamined"}}) {
    PyObject* value = NB_TRY(command_field(stats, figure.from));
    if (value != nullptr && PyDict_SetItemString(out.get(), figure.to, value) < 0) {
      return error_set();
    }
  }
  PyObject* micros = NB_TRY(command_field(stats, "execution_time_micros"));
  if (micros != nullptr && PyLong_Check(micros)) {
    // Whole milliseconds, truncated: 1999 microseconds give 1 and 999 give 0.
    if (!put(out.get(), "executionTimeMillis", new_int(NB_TRY(to_i64(micros)) / 1000))) {
      return error_set();
    }
  }
  return out;
}

}  // namespace

Fallible<PyRef> explain_reply(PyObject* explained, PyObject* stages) {
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (PyDict_SetItemString(reply.get(), "queryPlanner", explained) < 0) return error_set();
  if (stages != nullptr && PyDict_SetItemString(reply.get(), "stages", stages) < 0) {
    return error_set();
  }
  if (PyRef stats = NB_TRY(execution_stats(explained))) {
    if (PyDict_SetItemString(reply.get(), "executionStats", stats.get()) < 0) return error_set();
  }
  if (!put(reply.get(), "ok", PyFloat_FromDouble(1.0))) return error_set();
  return reply;
}

Fallible<int64_t> stats_scale(PyObject* holder) {
  PyObject* value = PyDict_Check(holder) ? NB_TRY(command_field(holder, "scale")) : nullptr;
  if (value == nullptr || value == Py_None) return int64_t{1};
  int64_t scale = 0;
  if (PyFloat_Check(value)) {
    const double number = PyFloat_AS_DOUBLE(value);
    // Written as a negation so that NaN, which fails every comparison, is refused too. 0.5 is
    // refused here before truncation could make it 0.
    if (!(number >= 1)) return refuse("BadValue", "scale has to be > 0");
    // Converting a double beyond the int64_t range is undefined, so large values and infinity are
    // capped first. Smaller ones truncate: 2.9 becomes 2.
    scale = number >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(number);
  } else if (PyLong_Check(value) && !PyBool_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && PyErr_Occurred()) return error_set();
    // An int too large for 64 bits is capped, and one too far below zero becomes 0 so that the
    // check below refuses it.
    scale = overflow > 0 ? INT64_MAX : overflow < 0 ? 0 : number;
  } else {
    // A bool lands here as well, although Python counts it as an int.
    return refuse("TypeMismatch", "scale has to be a number, not " + wire_type_name(value));
  }
  if (scale < 1) return refuse("BadValue", "scale has to be > 0");
  return scale;
}

// The scale must be at least 1, as stats_scale ensures; 2047 at scale 1024 gives 1.
PyObject* scaled(int64_t size, int64_t scale) { return new_int(size / scale); }

Fallible<PyRef> scaled_stat(PyObject* value, int64_t scale) {
  // Bools are excluded because dividing one would turn it into a plain int.
  if (scale == 1 || !PyLong_Check(value) || PyBool_Check(value)) return PyRef::borrow(value);
  return checked(scaled(NB_TRY(to_i64(value)), scale));
}

Fallible<PyRef> scaled_sizes(PyObject* sizes, int64_t scale) {
  if (!PyDict_Check(sizes)) return PyRef::borrow(sizes);
  PyRef out = NB_TRY(checked(PyDict_New()));
  PyObject* name = nullptr;
  PyObject* size = nullptr;
  Py_ssize_t pos = 0;
  // Results go into a new dict because PyDict_Next does not allow the dict it walks to be changed.
  // At scale 1024, {"a": 8192, "b": 5000} becomes {"a": 8, "b": 4}.
  while (PyDict_Next(sizes, &pos, &name, &size)) {
    PyRef value = NB_TRY(scaled_stat(size, scale));
    if (PyDict_SetItem(out.get(), name, value.get()) < 0) return error_set();
  }
  return out;
}

}  // namespace nimbat::py
