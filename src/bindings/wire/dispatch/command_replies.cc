#include "bindings/wire/dispatch/command_replies.h"

#include <cstring>
#include <string>

#include "bindings/cached.h"
#include "bindings/client/collection_access.h"
#include "bindings/exceptions.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/refusals.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/dispatch/python_calls.h"
#include "bindings/wire/services/logical_clock.h"

namespace nimbat::py {
namespace {

// ---- exception mapping ------------------------------------------------------------------------

// logger.exception("<what> in command '<name>'", exc_info=exc) on "nimbat.wire.commands".
FallibleVoid log_exception(const char* what, std::string_view name, PyObject* exc) {
  PyObject* logging = cached_logging_module();
  if (logging == nullptr) return error_set();
  PyRef logger =
      NB_TRY(checked(PyObject_CallMethod(logging, "getLogger", "s", "nimbat.wire.commands")));
  const std::string message = std::string(what) + " in command '" + std::string(name) + "'";
  PyRef text = NB_TRY(checked(new_str(message)));
  PyObject* kwnames = NB_INTERNED_NAMES("exc_info");
  if (kwnames == nullptr) return error_set();
  NB_TRY(call_method(logger.get(), NB_INTERNED("exception"), {text.get(), exc}, kwnames));
  return {};
}

// The text of the client's refusal to commit or abort when its transaction slot is empty.
constexpr const char* kSlotEmpty = "no transaction in progress";

}  // namespace

Fallible<PyRef> map_command_exception(PyRef exc, std::string_view name,
                                      const DispatchSetup& setup) {
  // A handler's refusal of its arguments carries its own code.
  if (PyRef refused = NB_TRY(refusal_reply(exc.get()))) return refused;
  PyRef message_obj = NB_TRY(checked(PyObject_Str(exc.get())));
  PyObject* message = message_obj.get();
  static constexpr const char* kTableKeys[] = {"NamespaceError",   "TooManySessions",
                                               "TransactionError", "DuplicateKeyError",
                                               "ValidationError",  "StorageError"};
  PyObject* classes[6] = {};
  for (int i = 0; i < 6; ++i) {
    PyRef key = NB_TRY(checked(new_str(kTableKeys[i])));
    classes[i] = PyDict_GetItemWithError(setup.exception_types, key.get());
    if (classes[i] == nullptr && PyErr_Occurred()) return error_set();
  }
  auto is = [&](PyObject* cls) -> Fallible<bool> {
    if (cls == nullptr) return false;
    const int match = PyObject_IsInstance(exc.get(), cls);
    if (match < 0) return error_set();
    return match == 1;
  };
  auto reply = [&](wire::CodeName code) -> Fallible<PyRef> {
    return checked(error_reply(code, NB_TRY(to_str(message))));
  };
  if (NB_TRY(is(classes[0]))) return reply(wire::code::INVALID_NAMESPACE);
  if (NB_TRY(is(classes[1]))) return reply(wire::code::TOO_MANY_LOGICAL_SESSIONS);
  if (NB_TRY(is(classes[2]))) {
    // A write kept out of the application's own transaction for as long as the gate would have
    // kept the command out (collection_access.h) is refused as the gate refuses it.
    if (PyUnicode_CompareWithASCIIString(message, OTHER_SESSION_TRANSACTION_TEXT) == 0) {
      return reply(wire::code::WRITE_CONFLICT);
    }
    return reply(wire::code::NO_SUCH_TRANSACTION);
  }
  if (NB_TRY(is(classes[3]))) {
    PyRef refused = NB_TRY(reply(wire::code::DUPLICATE_KEY));
    NB_TRY(copy_duplicate_key_details(exc.get(), refused.get()));
    return refused;
  }
  if (NB_TRY(is(classes[4]))) return reply(wire::code::DOCUMENT_VALIDATION_FAILURE);
  if (NB_TRY(is(PyExc_NotImplementedError))) return reply(wire::code::COMMAND_NOT_SUPPORTED);
  // The client's transaction slot was already empty when a commit or abort reached it (ended
  // behind the session's record, by Python code using the client): for the session that is no
  // transaction in progress, which its driver acts on, not a failure of the server.
  if (Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) &&
      PyUnicode_CompareWithASCIIString(message, kSlotEmpty) == 0) {
    return checked(error_reply(wire::code::NO_SUCH_TRANSACTION, "No transaction in progress"));
  }
  if (NB_TRY(is(classes[5]))) {
    NB_CHECK(log_exception("Storage engine error", name, exc.get()));
    return reply(wire::code::INTERNAL_ERROR);
  }
  for (PyObject* builtin : {PyExc_KeyError, PyExc_TypeError, PyExc_ValueError, PyExc_IndexError,
                            PyExc_RuntimeError, PyExc_OSError, PyExc_AttributeError}) {
    if (NB_TRY(is(builtin))) {
      NB_CHECK(log_exception("Unhandled error", name, exc.get()));
      return reply(wire::code::INTERNAL_ERROR);
    }
  }
  return restore_exception(std::move(exc));
}

// The reply of a command whose work its operation context stopped.
namespace {

struct StopText {
  wire::CodeName code;
  const char* text;
};

StopText stop_text(OperationContext::Reason reason) {
  switch (reason) {
    case OperationContext::Reason::TIME_LIMIT:
      return {wire::code::MAX_TIME_MS_EXPIRED, "operation exceeded time limit"};
    case OperationContext::Reason::CLIENT_GONE:
      // Nobody reads it; it says what happened should anybody look.
      return {wire::code::INTERRUPTED,
              "operation was interrupted: its client disconnected or the server is stopping"};
    case OperationContext::Reason::KILLED:
    case OperationContext::Reason::NONE:
      break;
  }
  return {wire::code::INTERRUPTED, "operation was interrupted"};
}

}  // namespace

Fallible<PyRef> stopped_reply(OperationContext::Reason reason) {
  const StopText stop = stop_text(reason);
  return checked(error_reply(stop.code, stop.text));
}

std::vector<uint8_t> stopped_reply_bson(OperationContext::Reason reason) {
  const StopText stop = stop_text(reason);
  return error_reply_bson(stop.code, stop.text);
}

// Whether a reply reads as a success: a dict whose `ok` is a number of at least 1.0.
bool reply_succeeded(PyObject* reply) {
  if (!PyDict_Check(reply)) return false;
  PyObject* ok = PyDict_GetItemString(reply, "ok");
  if (ok == nullptr || PyUnicode_Check(ok) || PyBytes_Check(ok)) return false;
  const double value = PyFloat_AsDouble(ok);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return value >= 1.0;
}

// A WriteConflict (112) or NoSuchTransaction (251) answered to a statement of a transaction means
// that the whole transaction may well succeed when run again from its start (the other session's
// transaction ends, the one that is gone is started anew): the reply says so with the
// TransientTransactionError label, which drivers' retry loops act on. A command outside a
// transaction gets no label: nothing it belongs to could be run again.
FallibleVoid label_transient_error(const GenericArgs& args, PyObject* reply) {
  if (!PyDict_Check(reply) || reply_succeeded(reply)) return {};
  PyObject* code = PyDict_GetItemString(reply, "code");
  if (code == nullptr || !PyLong_Check(code) || PyDict_GetItemString(reply, "errorLabels")) {
    return {};
  }
  const long value = PyLong_AsLong(code);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return {};
  }
  if (value != wire::code::WRITE_CONFLICT.code && value != wire::code::NO_SUCH_TRANSACTION.code) {
    return {};
  }
  // Drivers send each statement of a transaction, the first, commit and abort included, with the
  // transaction's txnNumber and `autocommit: false`.
  if (!args.txn_number || !args.marks_statement()) return {};
  PyRef labels = NB_TRY(checked(Py_BuildValue("[s]", "TransientTransactionError")));
  if (PyDict_SetItemString(reply, "errorLabels", labels.get()) < 0) return error_set();
  return {};
}

namespace {

Fallible<PyRef> cluster_time_signature() {
  static OnceCell hash_cell("$clusterTime signature hash");
  static OnceCell key_id_cell("$clusterTime signature keyId");
  // Both values are immutable, so one of each serves every reply.
  PyObject* hash = hash_cell.get([]() -> PyObject* {
    PyObject* binary = cached_bson_binary();
    if (binary == nullptr) return nullptr;
    PyRef zeros = PyRef::steal(PyBytes_FromStringAndSize(nullptr, 20));
    if (!zeros) return nullptr;
    std::memset(PyBytes_AS_STRING(zeros.get()), 0, 20);
    return PyObject_CallOneArg(binary, zeros.get());
  });
  PyObject* key_id = key_id_cell.get([]() -> PyObject* {
    PyObject* int64 = cached_bson_int64();
    if (int64 == nullptr) return nullptr;
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    return zero ? PyObject_CallOneArg(int64, zero.get()) : nullptr;
  });
  if (hash == nullptr || key_id == nullptr) return error_set();
  PyRef signature = NB_TRY(checked(PyDict_New()));
  if (PyObject_SetItem(signature.get(), NB_INTERNED("hash"), hash) < 0 ||
      PyObject_SetItem(signature.get(), NB_INTERNED("keyId"), key_id) < 0) {
    return error_set();
  }
  return signature;
}

}  // namespace

FallibleVoid stamp_reply(PyObject* reply) {
  PyRef timestamp = NB_TRY(next_timestamp());
  if (PyObject_SetItem(reply, NB_INTERNED("operationTime"), timestamp.get()) < 0) {
    return error_set();
  }
  PyRef cluster_time = NB_TRY(checked(PyDict_New()));
  PyRef signature = NB_TRY(cluster_time_signature());
  if (PyObject_SetItem(cluster_time.get(), NB_INTERNED("clusterTime"), timestamp.get()) < 0 ||
      PyObject_SetItem(cluster_time.get(), NB_INTERNED("signature"), signature.get()) < 0 ||
      PyObject_SetItem(reply, NB_INTERNED("$clusterTime"), cluster_time.get()) < 0) {
    return error_set();
  }
  return {};
}

}  // namespace nimbat::py
