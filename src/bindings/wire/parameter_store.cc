// ParameterStore: server parameters by name. Values are the stored Python objects themselves,
// never copies, so a mutable value (the featureCompatibilityVersion dict) is shared by every
// reader. The transaction gate reads its two limits from here; getParameter and setParameter
// report and change the values. The store itself takes any name and value from Python code;
// setParameter accepts only the names of the default table, with values of their kind and range.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/wire/service_support.h"
#include "bindings/wire/service_types.h"

namespace nimbat::py {
namespace {

struct ParameterStoreData {
  std::mutex mutex;
  std::map<std::string, PyRef, std::less<>> values;  // guarded by mutex
};
using ParameterStoreObject = Instance<ParameterStoreData>;

NB_DOC(kParameterStoreDoc, "ParameterStore",
       "ParameterStore()\n--\n\n"
       "Mutable server parameter map (FCV, thresholds, limits) shared across connections.");
NB_DOC(kGetDoc, "get", "get($self, name)\n--\n\n");
NB_DOC(kGetAllDoc, "get_all", "get_all($self)\n--\n\n");
NB_DOC(kSetDoc, "set", "set($self, name, value)\n--\n\n");

// The table a new store starts with.
Fallible<std::map<std::string, PyRef, std::less<>>> default_parameters() {
  std::map<std::string, PyRef, std::less<>> values;
  PyRef fcv = NB_TRY(checked(PyDict_New()));
  if (!put(fcv.get(), "version", new_str("7.0"))) return error_set();
  values["featureCompatibilityVersion"] = std::move(fcv);
  values["logLevel"] = NB_TRY(checked(new_int(0)));
  values["authenticationMechanisms"] = NB_TRY(checked(PyList_New(0)));
  values["quiet"] = NB_TRY(checked(new_bool(false)));
  values["notablescan"] = NB_TRY(checked(new_bool(false)));
  values["maxTransactionLockRequestTimeoutMillis"] = NB_TRY(checked(new_int(5000)));
  values["transactionLifetimeLimitSeconds"] = NB_TRY(checked(new_int(60)));
  values["cursorTimeoutMillis"] = NB_TRY(checked(new_int(600000)));
  values["internalQueryExecMaxBlockingSortBytes"] = NB_TRY(checked(new_int(104857600)));
  values["failIndexKeyTooLong"] = NB_TRY(checked(new_bool(true)));
  values["slowOpThresholdMs"] = NB_TRY(checked(new_int(100)));
  values["slowOpSampleRate"] = NB_TRY(checked(new_float(1.0)));
  return values;
}

PyObject* new_parameter_store(PyTypeObject* type, Args&) {
  auto values = default_parameters();
  if (!values) return nullptr;
  PyObject* self = new_instance<ParameterStoreData>(type);
  if (self != nullptr) ParameterStoreObject::of(self)->data.values = std::move(*values);
  return self;
}

PyObject* get(PyObject* self, Args& args) {
  const std::string_view name = NB_TRY_PY(args.str(0));
  ParameterStoreData& store = ParameterStoreObject::of(self)->data;
  PyRef value;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.values.find(name);
    if (it != store.values.end()) value = it->second;
  }
  return value ? value.release() : none();
}

PyObject* set(PyObject* self, Args& args) {
  const std::string_view name = NB_TRY_PY(args.str(0));
  PyRef value = PyRef::borrow(args[1]);
  ParameterStoreData& store = ParameterStoreObject::of(self)->data;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    // The replaced value leaves in `value` and is released after the mutex.
    std::swap(store.values[std::string(name)], value);
  }
  Py_RETURN_NONE;
}

PyObject* get_all(PyObject* self, Args&) {
  ParameterStoreData& store = ParameterStoreObject::of(self)->data;
  std::vector<std::pair<std::string, PyRef>> copies;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    copies.assign(store.values.begin(), store.values.end());
  }
  PyRef result = NB_TRY_PY(checked(PyDict_New()));
  for (const auto& [name, value] : copies) {
    PyRef key = NB_TRY_PY(checked(new_str(name)));
    if (PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return result.release();
}

PyMethodDef g_parameter_store_methods[] = {
    NB_FASTCALL(kGetDoc, get),
    NB_NOARGS(kGetAllDoc, get_all),
    NB_FASTCALL(kSetDoc, set),
    NB_METHODS_END,
};
PyType_Slot g_parameter_store_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kParameterStoreDoc, new_parameter_store>)},
    {Py_tp_methods, g_parameter_store_methods},
    {0, nullptr},
};
LazyType g_parameter_store_type({"nimbat._nimbat_core.ParameterStore", kParameterStoreDoc.text,
                                 sizeof(ParameterStoreObject), g_parameter_store_slots,
                                 instance_dealloc<ParameterStoreData>});

}  // namespace

PyTypeObject* parameter_store_type() { return g_parameter_store_type.get(); }

}  // namespace nimbat::py
