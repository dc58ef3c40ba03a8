/*
 * Builds a Python class whose four instances are made while the type itself is being built and are
 * kept both in process-wide cells and as class attributes. A member is looked up by its number,
 * and the lookup first makes sure the type exists, because building it is what fills the cells.
 * The instance methods read the number through a shared borrow and pass a borrow conflict on as a
 * Python exception.
 */
#include "bindings/transaction_state.h"

#include <string>

namespace nimbat::py {
namespace {

struct StateData {
  uint8_t value;
};
using StateObject = Instance<StateData>;

constexpr const char* kMemberNames[] = {"NONE", "ACTIVE", "COMMITTED", "ABORTED"};

// One cell per member, indexed by the state number; filled while the class is built.
OnceCell g_members[] = {OnceCell("TransactionState.NONE"), OnceCell("TransactionState.ACTIVE"),
                        OnceCell("TransactionState.COMMITTED"),
                        OnceCell("TransactionState.ABORTED")};

// The member's number under shared access, or -1 with an exception set on a borrow conflict.
int number_of(PyObject* self) {
  auto* inst = StateObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return -1;
  return inst->data.value;
}

PyObject* state_repr(PyObject* self) {
  int n = number_of(self);
  if (n < 0) return nullptr;
  return PyUnicode_FromFormat("TransactionState.%s", kMemberNames[n]);
}

PyObject* state_int(PyObject* self) {
  int n = number_of(self);
  if (n < 0) return nullptr;
  return PyLong_FromLong(n);
}

// Ordering operators are declined. With the number 1, ACTIVE == 1 takes the to_i64 path and gives
// True, while a value to_i64 rejects has its error cleared and gives NotImplemented, so Python
// tries the other operand instead of raising.
PyObject* state_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  int mine = number_of(self);
  if (mine < 0) return nullptr;
  int64_t theirs = 0;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    int n = number_of(other);
    if (n < 0) return nullptr;
    theirs = n;
  } else {
    // Anything that converts to an int compares by that int; anything else is not comparable.
    auto value = to_i64(other);
    if (!value) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    theirs = *value;
  }
  bool equal = mine == theirs;
  return new_bool(op == Py_EQ ? equal : !equal);
}

bool add_members(PyTypeObject* type) {
  for (uint8_t i = 0; i < 4; ++i) {
    PyObject* member =
        g_members[i].get([type, i] { return new_instance<StateData>(type, StateData{i}); });
    if (member == nullptr || PyDict_SetItemString(type->tp_dict, kMemberNames[i], member) < 0) {
      // Raises a RuntimeError that keeps the pending exception as its cause.
      _PyErr_FormatFromCause(PyExc_RuntimeError,
                             "failed to initialise class attribute TransactionState.%s",
                             kMemberNames[i]);
      return false;
    }
  }
  // The members were written straight into tp_dict, which bypasses the type's attribute cache, so
  // the cache has to be invalidated by hand.
  PyType_Modified(type);
  return true;
}

PyType_Slot g_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&state_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&state_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&state_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {0, nullptr},
};

LazyType g_type({"nimbat._nimbat_core.TransactionState",
                 "Wire-session transaction lifecycle state (none, active, committed, aborted).",
                 sizeof(StateObject), g_slots, instance_dealloc<StateData>, add_members});

}  // namespace

PyTypeObject* transaction_state_type() { return g_type.get(); }

PyObject* transaction_state_member(TxnState state) {
  if (transaction_state_type() == nullptr) return nullptr;
  // The cell was filled when the type was built, so peeking is enough and the reference is
  // borrowed.
  return g_members[static_cast<size_t>(state)].peek();
}

}  // namespace nimbat::py
