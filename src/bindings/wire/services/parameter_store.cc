// ParameterStore: server parameters by name. Values are the stored Python objects themselves,
// never copies, so a mutable value (the featureCompatibilityVersion dict) is shared by every
// reader. The transaction gate reads its two limits from here, and the TTL monitor and the wire
// server's connections, without the GIL, their sleep, memory budget and deadlines (from the whole
// numbers the store keeps aside); the server's log reads `quiet` and `logLevel` the same way (from
// the flags it keeps aside). getParameter and setParameter report and change the values. The
// store itself takes any name and value from Python code; setParameter accepts only the names of
// the default table, with values of their kind and range.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/service_types.h"

namespace nimbat::py {
namespace {

struct ParameterStoreData {
  std::mutex mutex;
  std::map<std::string, PyRef, std::less<>> values;  // guarded by mutex
  std::shared_ptr<ParameterNumbers> numbers = std::make_shared<ParameterNumbers>();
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
  values["ttlMonitorSleepSecs"] = NB_TRY(checked(new_int(60)));
  values[std::string(wire::WIRE_MEMORY_BUDGET_PARAMETER)] =
      NB_TRY(checked(new_int(wire::DEFAULT_WIRE_MEMORY_BUDGET_MB)));
  values[std::string(wire::AUTHENTICATION_TIMEOUT_PARAMETER)] =
      NB_TRY(checked(new_int(wire::DEFAULT_AUTHENTICATION_TIMEOUT_SECS)));
  values[std::string(wire::MESSAGE_RECEIVE_TIMEOUT_PARAMETER)] =
      NB_TRY(checked(new_int(wire::DEFAULT_MESSAGE_RECEIVE_TIMEOUT_SECS)));
  return values;
}

// The value as a whole number, if it is an int (not a bool) that fits. Needs the GIL.
std::optional<int64_t> whole_number(PyObject* value) {
  if (!PyLong_Check(value) || PyBool_Check(value)) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(number);
}

// The value as a flag, if it is a bool.
std::optional<bool> flag(PyObject* value) {
  if (!PyBool_Check(value)) return std::nullopt;
  return value == Py_True;
}

PyObject* new_parameter_store(PyTypeObject* type, Args&) {
  auto values = default_parameters();
  if (!values) return nullptr;
  PyObject* self = new_instance<ParameterStoreData>(type);
  if (self == nullptr) return nullptr;
  ParameterStoreData& store = ParameterStoreObject::of(self)->data;
  for (const auto& [name, value] : *values) {
    store.numbers->set(name, whole_number(value.get()));
    store.numbers->set_flag(name, flag(value.get()));
  }
  store.values = std::move(*values);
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
  const std::optional<int64_t> number = whole_number(value.get());
  const std::optional<bool> as_flag = flag(value.get());
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    store.numbers->set(name, number);
    store.numbers->set_flag(name, as_flag);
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

std::optional<int64_t> ParameterNumbers::get(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> ParameterNumbers::flag(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  return it->second;
}

void ParameterNumbers::set_flag(std::string_view name, std::optional<bool> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!value) {
    if (auto it = flags_.find(name); it != flags_.end()) flags_.erase(it);
    return;
  }
  flags_.insert_or_assign(std::string(name), *value);
}

void ParameterNumbers::set(std::string_view name, std::optional<int64_t> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!value) {
    if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
    return;
  }
  values_.insert_or_assign(std::string(name), *value);
}

std::shared_ptr<const ParameterNumbers> parameter_numbers(PyObject* store) {
  PyTypeObject* type = g_parameter_store_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!Py_IS_TYPE(store, type)) return nullptr;
  return ParameterStoreObject::of(store)->data.numbers;
}

}  // namespace nimbat::py
