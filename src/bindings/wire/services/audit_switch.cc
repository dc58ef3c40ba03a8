/*
 * Mirrors the truth of a Python module's `enabled` attribute in an atomic flag, so that it can be
 * read without the GIL. Watching a module swaps its class for one with a getter and setter for
 * that name; the value still lives in the module's dict, and the setter updates the flag after the
 * dict.
 */
#include "bindings/wire/services/audit_switch.h"

#include <atomic>

namespace nimbat::py {
namespace {

std::atomic<bool> g_audit_on{true};

void store_switch(PyObject* value) {
  // A missing value counts as off. A value whose truth test raises gives -1, which is stored as
  // on, and the exception is dropped.
  const int truth = value != nullptr ? PyObject_IsTrue(value) : 0;
  if (truth < 0) PyErr_Clear();
  g_audit_on.store(truth != 0, std::memory_order_release);
}

PyObject* get_enabled(PyObject* self, void*) {
  PyObject* dict = PyModule_GetDict(self);
  PyObject* value = dict != nullptr ? PyDict_GetItemString(dict, "enabled") : nullptr;
  if (value == nullptr) return PyErr_Format(PyExc_AttributeError, "enabled");
  // The dict lends its reference, while a getter must return one of its own.
  return Py_NewRef(value);
}

int set_enabled(PyObject* self, PyObject* value, void*) {
  PyObject* dict = PyModule_GetDict(self);
  if (dict == nullptr) return -1;
  if (value == nullptr) {
    if (PyDict_DelItemString(dict, "enabled") < 0) return -1;
    store_switch(nullptr);
    return 0;
  }
  if (PyDict_SetItemString(dict, "enabled", value) < 0) return -1;
  store_switch(value);
  return 0;
}

PyGetSetDef g_switch_getset[] = {
    {"enabled", get_enabled, set_enabled, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_switch_slots[] = {
    {Py_tp_getset, g_switch_getset},
    {0, nullptr},
};
// A basic size of 0 inherits the module type's size, which keeps the layouts compatible for the
// `__class__` assignment.
PyType_Spec g_switch_spec = {"nimbat.audit.AuditModule", 0, 0, Py_TPFLAGS_DEFAULT, g_switch_slots};

}  // namespace

bool audit_switched_on() { return g_audit_on.load(std::memory_order_acquire); }

FallibleVoid watch_audit_switch(PyObject* audit_mod) {
  static PyObject* switch_type = nullptr;  // made once, with the GIL; kept for the process
  if (!PyModule_Check(audit_mod)) return {};
  if (switch_type == nullptr) {
    PyRef bases = NB_TRY(checked(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyModule_Type))));
    switch_type = NB_TRY(checked(PyType_FromSpecWithBases(&g_switch_spec, bases.get()))).release();
  }
  // A module watched before already has the class, so only its flag is read afresh.
  if (Py_TYPE(audit_mod) != reinterpret_cast<PyTypeObject*>(switch_type) &&
      PyObject_SetAttrString(audit_mod, "__class__", switch_type) < 0) {
    return error_set();
  }
  PyObject* dict = PyModule_GetDict(audit_mod);
  store_switch(dict != nullptr ? PyDict_GetItemString(dict, "enabled") : nullptr);
  return {};
}

}  // namespace nimbat::py
