// Module start-up of nimbat._nimbat_core.
//
// PyInit__nimbat_core only hands the interpreter the module definition (multi-phase
// initialisation); the interpreter creates the module object and runs `exec_module`, which
// registers every function, class, exception type and constant in one fixed order. Each
// registration appends the name to `__all__`, so `__all__` lists the 124 names in that order.
// Type objects and exception types live in process-wide cells, so a second module object
// (another interpreter, a reload) registers the very same objects again.
#include <cstdint>
#include <cstring>
#include <span>

#include "bindings/exceptions.h"
#include "bindings/registry/registry.h"
#include "bindings/wire/protocol/limits.h"

namespace nimbat::py {
namespace {

enum class Kind { FUNCTION, CLASS, EXCEPTION, CONSTANT };

// One row of the registration table; `kind` decides which other fields count. `exception` is read
// for EXCEPTION rows and `value` for CONSTANT rows, so their defaults mean nothing elsewhere.
struct Registration {
  Kind kind;
  const char* name;
  ExceptionKind exception = ExceptionKind::VALIDATION_ERROR;
  int64_t value = 0;
};

constexpr Registration fn(const char* name) { return {Kind::FUNCTION, name}; }
constexpr Registration cls(const char* name) { return {Kind::CLASS, name}; }
// The name stays null because register_one asks exception_name for it; code that walks the table
// must not read `name` on such a row.
constexpr Registration exc(ExceptionKind kind) { return {Kind::EXCEPTION, nullptr, kind}; }
constexpr Registration constant(const char* name, int64_t value) {
  // The fields are filled by position, so an exception kind has to be given to reach `value`; it
  // is ignored for constants.
  return {Kind::CONSTANT, name, ExceptionKind::VALIDATION_ERROR, value};
}

// The registration sequence; a name's position in __all__ is its position here.
constexpr Registration kSequence[] = {
    cls("ObjectId"),
    fn("get_value"),
    fn("field_exists"),
    fn("set_value"),
    fn("unset_value"),
    fn("to_bson"),
    fn("from_bson"),
    cls("CompiledQuery"),
    fn("compile_query"),
    fn("resolve_expr"),
    fn("apply_projection"),
    fn("apply_update"),
    fn("sortable_encode"),
    fn("invert_encoded"),
    fn("encode_index_key"),
    fn("encode_index_key_prefix"),
    exc(ExceptionKind::VALIDATION_ERROR),
    fn("validate_document"),
    cls("ReadWriteLock"),
    cls("InsertResult"),
    cls("UpdateResult"),
    cls("DeleteResult"),
    fn("scan_and_filter"),
    fn("scan_and_filter_batch"),
    fn("batch_insert"),
    fn("batch_update"),
    fn("cursor_get_doc"),
    fn("doc_to_bson"),
    fn("match_doc"),
    cls("TarnLocalClient"),
    cls("TarnLocalDB"),
    cls("TarnLocalCollection"),
    cls("FindIterator"),
    exc(ExceptionKind::DUPLICATE_KEY_ERROR),
    fn("rs_tokenize"),
    fn("rs_hash_value"),
    fn("rs_flatten_doc"),
    fn("group_stage"),
    fn("sort_stage"),
    fn("unwind_stage"),
    fn("project_stage"),
    fn("add_fields_stage"),
    fn("match_stage"),
    fn("limit_stage"),
    fn("skip_stage"),
    fn("count_stage"),
    fn("sample_stage"),
    fn("replace_root_stage"),
    fn("unset_stage"),
    fn("redact_stage"),
    fn("sort_by_count_stage"),
    fn("bucket_stage"),
    fn("bucket_auto_stage"),
    fn("set_window_fields_stage"),
    fn("aggregate_pipeline"),
    fn("lookup_stage"),
    fn("graph_lookup_stage"),
    fn("facet_stage"),
    fn("pipeline_lookup_stage"),
    cls("OplogHub"),
    cls("ChangeStream"),
    cls("VectorClock"),
    cls("TombstoneRegistry"),
    fn("doc_checksum"),
    fn("diff_fields"),
    fn("lww"),
    fn("local_wins"),
    fn("remote_wins"),
    fn("field_merge"),
    fn("crdt_counter_merge"),
    fn("crdt_set_merge"),
    fn("crdt_merge_doc"),
    fn("ejson_default"),
    fn("ejson_object_hook"),
    fn("to_pymongo"),
    fn("from_pymongo"),
    fn("sync_diff"),
    exc(ExceptionKind::PROTOCOL_ERROR),
    exc(ExceptionKind::CHECKSUM_MISMATCH),
    cls("MsgHeader"),
    fn("decode_header"),
    fn("decode_msg"),
    fn("encode_msg"),
    fn("decode_query"),
    fn("encode_reply"),
    fn("decode_compressed"),
    fn("encode_compressed"),
    fn("available_compressors"),
    fn("normalize_inbound"),
    fn("normalize_outbound"),
    fn("normalize_outbound_docs"),
    fn("error_response"),
    fn("make_error"),
    cls("CursorRegistry"),
    constant("MAX_BSON_OBJECT_SIZE", wire::MAX_BSON_OBJECT_SIZE),
    constant("MAX_MESSAGE_SIZE", 50331648),
    constant("MAX_WRITE_BATCH_SIZE", wire::MAX_WRITE_BATCH_SIZE),
    cls("SessionRegistry"),
    exc(ExceptionKind::TOO_MANY_SESSIONS),
    constant("MAX_SESSIONS", 10000),
    cls("OpEntry"),
    cls("OperationTracker"),
    cls("TopStats"),
    cls("Profiler"),
    exc(ExceptionKind::TRANSACTION_ERROR),
    cls("TransactionState"),
    cls("SessionTransaction"),
    fn("commit_active_transaction"),
    fn("abort_active_transaction"),
    exc(ExceptionKind::NAMESPACE_ERROR),
    fn("validate_namespace"),
    cls("LastWriteResult"),
    cls("ParameterStore"),
    cls("ConnectionCounter"),
    cls("FreeMonitoringState"),
    cls("ConnectionContext"),
    fn("inc_counter"),
    fn("get_opcounters"),
    fn("next_timestamp"),
    fn("rs_dispatch"),
    fn("native_handler_names"),
    cls("NativeWireServer"),
    fn("get_active_txn_session"),
    fn("__build_version__"),
};

// Adding or removing a row stops the build until this number is changed too. A changed order
// passes unnoticed, although it changes `__all__`.
static_assert(std::size(kSequence) == 124);

using AreaFn = AreaTable (*)();
// The order of the areas does not affect `__all__` or which definition wins: the lookups go
// through all of them and refuse a name found twice.
constexpr AreaFn kAreas[] = {core_area,        values_area, query_area,  storage_layer_area,
                             aggregation_area, sync_area,   client_area, wire_area};

// The one definition of a name across the areas; nullptr with SystemError when there is none or
// more than one (a placeholder left behind next to its implementation).
PyMethodDef* find_function(const char* name) {
  // The scan continues after a match, since stopping there would hide a second definition in the
  // same area or a later one.
  PyMethodDef* found = nullptr;
  for (AreaFn area : kAreas) {
    for (PyMethodDef& def : area().functions) {
      if (std::strcmp(def.ml_name, name) != 0) continue;
      if (found != nullptr) {
        PyErr_Format(PyExc_SystemError, "function %s is defined twice", name);
        return nullptr;
      }
      // This is the address of the table's own entry, not of a copy. PyCFunction_NewEx keeps the
      // pointer, so the entry must live as long as the function object made from it.
      found = &def;
    }
  }
  if (found == nullptr)
    PyErr_Format(PyExc_SystemError, "no definition registered for function %s", name);
  return found;
}

// Works as find_function does, on the class entries: exactly one match across the areas, or
// nullptr with SystemError. Finding an entry builds nothing; the type is asked for later, by
// register_one.
const ClassEntry* find_class(const char* name) {
  const ClassEntry* found = nullptr;
  for (AreaFn area : kAreas) {
    for (const ClassEntry& entry : area().classes) {
      if (std::strcmp(entry.name, name) != 0) continue;
      if (found != nullptr) {
        PyErr_Format(PyExc_SystemError, "class %s is defined twice", name);
        return nullptr;
      }
      found = &entry;
    }
  }
  if (found == nullptr)
    PyErr_Format(PyExc_SystemError, "no definition registered for class %s", name);
  return found;
}

// Appends `name` to the module's __all__ (creating it when missing) and sets the attribute.
// Consumes `value`.
bool add(PyObject* module, const char* name, PyObject* value) {
  // Taking ownership first means that every early return below drops the reference. A null value
  // means that the call which made it failed and left its exception set, so callers can pass a
  // result such as PyLong_FromLongLong's straight in without testing it.
  PyRef owned = PyRef::steal(value);
  if (!owned) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` leads to a new list. Another error from the lookup is passed on,
    // and the AttributeError must be cleared before more Python calls are made.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    not_instance_error(all.get(), "list");
    return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return false;
  if (PyList_Append(all.get(), text.get()) < 0) {
    // Replaces the exception that PyList_Append left, so the caller sees this SystemError instead.
    PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
    return false;
  }
  // The module takes its own reference here, and `owned` gives up the one passed in when the
  // function returns.
  return PyObject_SetAttr(module, text.get(), owned.get()) == 0;
}

// Resolves one row to a new reference and hands it to add, which consumes it. False means that an
// exception is set, and exec_module then stops.
bool register_one(PyObject* module, PyObject* module_name, const Registration& r) {
  switch (r.kind) {
    case Kind::FUNCTION: {
      PyMethodDef* def = find_function(r.name);
      if (def == nullptr) return false;
      // `module` becomes the function's self, which is what a body receives as its first argument,
      // and `module_name` becomes its `__module__`.
      return add(module, r.name, PyCFunction_NewEx(def, module, module_name));
    }
    case Kind::CLASS: {
      const ClassEntry* entry = find_class(r.name);
      if (entry == nullptr) return false;
      // Importing the module therefore needs the type object of each listed class, and one that
      // cannot be built fails the import.
      PyTypeObject* type = entry->type();
      if (type == nullptr) return false;
      // The type pointer is borrowed from its process-wide cell. add consumes a reference, so
      // without Py_NewRef it would use up the cell's own and the type could be freed while the
      // cell still points to it. The exception case below does the same.
      return add(module, r.name, Py_NewRef(reinterpret_cast<PyObject*>(type)));
    }
    case Kind::EXCEPTION: {
      PyObject* type = exception_type(r.exception);
      if (type == nullptr) return false;
      return add(module, exception_name(r.exception), Py_NewRef(type));
    }
    case Kind::CONSTANT:
      return add(module, r.name, PyLong_FromLongLong(r.value));
  }
  // Reached only with a value outside the four kinds, as each case above returns.
  return false;
}

// Follows the contract of an exec slot: 0 for success, -1 with an exception set. It stops at the
// first row that fails, so later names are not registered.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    not_instance_error(module, "module");
    return -1;
  }
  // Fetched once and shared by all the functions; each function object takes its own reference, so
  // this one can go when the loop ends.
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (const Registration& r : kSequence) {
    if (!register_one(module, module_name.get(), r)) return -1;
  }
  return 0;
}

// The interpreter reads the array up to the zero entry each time it sets up a module object, so it
// has to be static.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// Not const, because PyModuleDef_Init writes to it. The state size must not be negative, as
// multi-phase initialisation rejects -1.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_nimbat_core",
    "",       // the module's docstring is the empty text
    0,        // no per-module state
    nullptr,  // no function table: functions are added by exec_module
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace nimbat::py

// The import system looks this symbol up by name: `PyInit_` followed by the last part of the
// module's name, hence the double underscore before `nimbat_core`. Renaming the module means
// renaming this function as well.
PyMODINIT_FUNC PyInit__nimbat_core() { return PyModuleDef_Init(&nimbat::py::g_module_def); }
