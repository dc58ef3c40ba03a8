/*
 * Reads the shared fields of a command dict into one GenericArgs and checks them on the way. A
 * value that may not stand becomes a ready error reply stored in the result, while a Python
 * exception travels as the error of the Fallible; callers must look at both. Handlers then ask
 * through the command_db_or, command_lsid and generic_txn_number accessors, which use the parse
 * held by the current operation when it belongs to the same dict and otherwise look the field up
 * again. Most lookups give borrowed references, so a value is held wherever a later step could run
 * Python code.
 */
#include "bindings/wire/base/generic_args.h"

#include <cmath>
#include <string_view>

#include "bindings/values/optional_classes.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/refusals.h"

namespace nimbat::py {
namespace {

// The values index both arrays in field_name, so a new field goes before COUNT and at the same
// position in each array.
enum Field { DB, LSID, TXN_NUMBER, AUTOCOMMIT, START_TRANSACTION, MAX_TIME_MS, READ, WRITE, COUNT };

// The fields' names, interned once per process: each command looks every one of them up.
PyObject* field_name(Field field) {
  static constexpr const char* kNames[COUNT] = {
      "$db",       "lsid",        "txnNumber",   "autocommit", "startTransaction",
      "maxTimeMS", "readConcern", "writeConcern"};
  static OnceCell cells[COUNT] = {OnceCell("$db"),
                                  OnceCell("lsid"),
                                  OnceCell("txnNumber"),
                                  OnceCell("autocommit"),
                                  OnceCell("startTransaction"),
                                  OnceCell("maxTimeMS"),
                                  OnceCell("readConcern"),
                                  OnceCell("writeConcern")};
  const char* name = kNames[field];
  return cells[field].get([name] { return PyUnicode_InternFromString(name); });
}

// The entry of `field` (borrowed), nullptr when absent; a failing lookup is the error.
Fallible<PyObject*> field_of(PyObject* command, Field field) {
  PyObject* key = field_name(field);
  if (key == nullptr) return error_set();
  PyObject* value = PyDict_GetItemWithError(command, key);
  // PyDict_GetItemWithError gives null both for a missing key and for a failed lookup; only the
  // pending exception tells them apart.
  if (value == nullptr && PyErr_Occurred()) return error_set();
  return value;
}

Fallible<std::string> str_of(PyObject* value) {
  return take_py_string(NB_TRY(checked(PyObject_Str(value))).release());
}

Fallible<PyRef> refusal(std::string_view code_name, const std::string& message) {
  return checked(error_reply_for_code_name(code_name, message));
}

// The refusal of an `id` that is BSON Binary but not a UUID, or an empty PyRef for a UUID.
Fallible<PyRef> binary_id_refusal(PyObject* id) {
  // PyBytes_GET_SIZE does not check its argument, so the caller must have made sure that `id` is a
  // bytes object.
  const Py_ssize_t size = PyBytes_GET_SIZE(id);
  long subtype = 0;
  PyObject* binary_class = optional_classes().bson_binary;
  if (binary_class == nullptr) {
    subtype = 4;  // the decoder kept no subtype to check
  } else if (PyObject_TypeCheck(id, reinterpret_cast<PyTypeObject*>(binary_class))) {
    PyRef kind = NB_TRY(checked(PyObject_GetAttrString(id, "subtype")));
    subtype = PyLong_AsLong(kind.get());
    // -1 is also what PyLong_AsLong returns on failure, so the pending exception decides.
    if (subtype == -1 && PyErr_Occurred()) return error_set();
  }
  if (subtype == 4 && size == 16) return PyRef();
  return refusal("BadValue",
                 "lsid.id must be a UUID (binData of subtype 4 and 16 bytes), not binData of "
                 "subtype " +
                     std::to_string(subtype) + " and " + std::to_string(size) + " bytes");
}

// A truth value as the transaction fields are read: Python's truth of whatever was sent.
Fallible<bool> truth_of(PyObject* value) {
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return error_set();
  return truth == 1;
}

// maxTimeMS: its milliseconds, or nullopt for a value that is not a non-negative integer of at
// most 2^31-1 (a whole double counts).
Fallible<std::optional<int64_t>> max_time_of(PyObject* value) {
  // The start value lies outside the accepted range, so a string, a bool or a fraction that sets
  // nothing below is refused by the range check.
  double millis = -1;
  // Python's bool is a subclass of int, so without the second test `true` would pass as 1
  // millisecond.
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (n == -1 && PyErr_Occurred()) return error_set();
    // An integer too large for long long, such as 2^70, becomes 2147483648, one past the limit.
    // One too far below zero comes back as -1 with no exception set. The range check refuses both.
    millis = overflow > 0 ? static_cast<double>(INT32_MAX) + 1 : static_cast<double>(n);
  } else if (PyFloat_Check(value) &&
             std::trunc(PyFloat_AS_DOUBLE(value)) == PyFloat_AS_DOUBLE(value)) {
    millis = PyFloat_AS_DOUBLE(value);
  }
  if (!(millis >= 0 && millis <= INT32_MAX)) return std::optional<int64_t>();
  return std::optional(static_cast<int64_t>(millis));
}

}  // namespace

Fallible<GenericArgs> parse_generic_args(PyObject* command) {
  GenericArgs args;
  if (PyObject* db = NB_TRY(field_of(command, DB))) {
    args.db = PyRef::borrow(db);
    if (PyUnicode_Check(db)) args.db_name = std::string(NB_TRY(to_str(db)));
  }
  // txnNumber is read before lsid, and the lsid check is skipped once a refusal stands, so a
  // command with both fields wrong is answered for its txnNumber.
  if (PyObject* number = NB_TRY(field_of(command, TXN_NUMBER))) {
    PyRef held = PyRef::borrow(number);
    args.session_refusal = NB_TRY(txn_number_refusal(held.get()));
    // The conversion runs only after the check has accepted the number as an integer from 0 to
    // 2^63-1, so its range cannot make it fail.
    if (!args.session_refusal) args.txn_number = NB_TRY(to_i64(held.get()));
  }
  if (PyObject* lsid = NB_TRY(field_of(command, LSID)); lsid != nullptr && lsid != Py_None) {
    // The lsid is kept even when it is refused; session_refusal has to be looked at before it is
    // used.
    args.lsid = PyRef::borrow(lsid);
    if (!args.session_refusal) args.session_refusal = NB_TRY(lsid_refusal(args.lsid.get()));
  }
  // A null sent here is present and false in Python's eyes, so marks_statement() is true for it,
  // unlike a missing field.
  if (PyObject* autocommit = NB_TRY(field_of(command, AUTOCOMMIT))) {
    args.autocommit = NB_TRY(truth_of(autocommit));
  }
  if (PyObject* start = NB_TRY(field_of(command, START_TRANSACTION))) {
    args.start_transaction = NB_TRY(truth_of(start));
  }
  if (PyObject* max_time = NB_TRY(field_of(command, MAX_TIME_MS))) {
    args.max_time_ms = NB_TRY(max_time_of(max_time));
    // The field is known to be present in this branch, so an empty value can only mean that
    // max_time_of turned it down.
    if (!args.max_time_ms) {
      args.max_time_refusal = NB_TRY(
          checked(error_reply(wire::code::BAD_VALUE,
                              "maxTimeMS must be a non-negative integer of at most 2147483647")));
    }
  }
  if (PyObject* read = NB_TRY(field_of(command, READ))) args.read_concern = PyRef::borrow(read);
  if (PyObject* write = NB_TRY(field_of(command, WRITE))) args.write_concern = PyRef::borrow(write);
  return args;
}

namespace {

// Null when no operation runs on this thread or when its parse belongs to another dict; callers
// then read `command` themselves.
const GenericArgs* parsed_args_of(PyObject* command) {
  const OperationContext* operation = current_operation();
  return operation != nullptr ? operation->generic_args_of(command) : nullptr;
}

}  // namespace

Fallible<std::string> command_db_or(PyObject* command, std::string_view dflt) {
  // A parse without `$db` falls through to the lookup, so the caller's `dflt` is returned and not
  // the "test" that db_name starts with.
  if (const GenericArgs* args = parsed_args_of(command); args != nullptr && args->db) {
    return PyUnicode_Check(args->db.get()) ? args->db_name : std::string(dflt);
  }
  PyObject* db = NB_TRY(field_of(command, DB));
  if (db == nullptr || !PyUnicode_Check(db)) return std::string(dflt);
  return std::string(NB_TRY(to_str(db)));
}

Fallible<PyObject*> command_lsid(PyObject* command) {
  // Both paths lend a reference: this one lives as long as the parse, the one below as long as the
  // dict keeps the entry.
  if (const GenericArgs* args = parsed_args_of(command)) return args->lsid.get();
  PyObject* lsid = NB_TRY(field_of(command, LSID));
  return lsid == Py_None ? nullptr : lsid;
}

Fallible<std::optional<int64_t>> generic_txn_number(PyObject* command) {
  // The dispatcher refused a txnNumber it could not read before any handler ran.
  if (const GenericArgs* args = parsed_args_of(command)) return args->txn_number;
  PyObject* number = NB_TRY(field_of(command, TXN_NUMBER));
  if (number == nullptr) return std::optional<int64_t>();
  PyRef held = PyRef::borrow(number);
  return std::optional(NB_TRY(to_i64(held.get())));
}

Fallible<PyRef> lsid_refusal(PyObject* lsid) {
  if (!PyDict_Check(lsid)) {
    return refusal("TypeMismatch", "lsid must be an object, not " + wire_type_name(lsid));
  }
  PyRef id_key = NB_TRY(checked(PyUnicode_FromString("id")));
  PyObject* id = PyDict_GetItemWithError(lsid, id_key.get());
  if (id == nullptr) {
    if (PyErr_Occurred()) return error_set();
    // The code drivers know for a required field left out.
    return checked(error_reply(wire::code::LSID_WITHOUT_ID, "missing required field 'lsid.id'"));
  }
  if (!PyBytes_Check(id)) {
    return refusal("TypeMismatch",
                   "lsid.id must be a UUID (binData of subtype 4), not " + wire_type_name(id));
  }
  // Reading the subtype attribute can run Python code that changes the document, so the id is held
  // across the check.
  PyRef held = PyRef::borrow(id);
  return binary_id_refusal(held.get());
}

Fallible<PyRef> txn_number_refusal(PyObject* txn_number) {
  if (!PyLong_Check(txn_number) || PyBool_Check(txn_number)) {
    return refusal("TypeMismatch",
                   "txnNumber must be an integer (int or long), not " + wire_type_name(txn_number));
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(txn_number, &overflow);
  // A txnNumber of -1 looks like the failure marker; with no exception pending it goes on and is
  // refused as negative. 2^63 sets `overflow` to 1 and is refused as well, while 2^63-1 passes.
  if (number == -1 && PyErr_Occurred()) return error_set();
  if (overflow == 0 && number >= 0) return PyRef();
  return refusal("BadValue",
                 "txnNumber must be between 0 and 2^63-1, not " + NB_TRY(str_of(txn_number)));
}

}  // namespace nimbat::py
