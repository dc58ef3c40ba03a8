/*
 * Builds failure replies, as Python dicts or as BSON bytes, and turns broken namespace rules into
 * a Python exception. The dict forms meet in the overload that takes a bare code, name and
 * message; the others first pick those values from a table entry or a code name. The BSON form
 * writes the same four fields in the same order without touching Python. Functions that return an
 * object pointer give null with the exception set when a step fails.
 */
#include "bindings/wire/base/error_reply.h"

#include "bindings/exceptions.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/protocol/error_codes.h"
#include "bindings/wire/protocol/namespace_rules.h"
#include "bson/codec.h"

namespace nimbat::py {

PyObject* error_reply(int32_t code, std::string_view code_name, std::string_view message) {
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply) return nullptr;
  // A dict keeps insertion order, so the order of these calls is the order of the keys. The chain
  // stops at the first failure, and `reply` then frees the half-filled dict.
  if (!put(reply.get(), "ok", PyLong_FromLong(0)) ||
      !put(reply.get(), "errmsg", new_str(message)) ||
      !put(reply.get(), "code", PyLong_FromLong(code)) ||
      !put(reply.get(), "codeName", new_str(code_name))) {
    return nullptr;
  }
  return reply.release();
}

PyObject* error_reply(wire::CodeName code, std::string_view message) {
  return error_reply(code.code, code.name, message);
}

std::vector<uint8_t> error_reply_bson(wire::CodeName code, std::string_view message) {
  auto build = [&](std::string_view text) {
    bson::Document doc;
    doc.append("ok", bson::Value(int32_t{0}));
    doc.append("errmsg", bson::Value(text));
    doc.append("code", bson::Value(code.code));
    doc.append("codeName", bson::Value(code.name));
    return bson::encode(doc);
  };
  auto bytes = build(message);
  // The fixed text is plain ASCII, so a message that cannot be encoded does not spoil the second
  // attempt. An empty vector is left only when that attempt fails too.
  if (!bytes) bytes = build("internal error");
  return bytes ? std::move(*bytes) : std::vector<uint8_t>();
}

Fallible<bool> copy_duplicate_key_details(PyObject* exc, PyObject* target) {
  // An exception carrying just one of the two counts as carrying none. PyObject_HasAttrString also
  // swallows an error raised by the lookup itself.
  if (!PyObject_HasAttrString(exc, "key_pattern") || !PyObject_HasAttrString(exc, "key_value")) {
    return false;
  }
  // Both values are fetched before `target` is touched, so a failed lookup leaves it as it was.
  PyRef held_pattern = NB_TRY(checked(PyObject_GetAttrString(exc, "key_pattern")));
  PyRef held_value = NB_TRY(checked(PyObject_GetAttrString(exc, "key_value")));
  if (PyDict_SetItemString(target, "keyPattern", held_pattern.get()) < 0 ||
      PyDict_SetItemString(target, "keyValue", held_value.get()) < 0) {
    return error_set();
  }
  return true;
}

PyObject* error_reply_for_code_name(std::string_view code_name, std::string_view message) {
  return error_reply(wire::code_for_code_name(code_name), message);
}

PyObject* make_error_body(PyObject*, Args& args) {
  const std::string_view name = NB_TRY_PY(args.str(0));
  const std::string_view message = NB_TRY_PY(args.str(1));
  return error_reply_for_code_name(name, message);
}

PyObject* error_response_body(PyObject*, Args& args) {
  const int32_t code = NB_TRY_PY(args.i32(0));
  const std::string_view name = NB_TRY_PY(args.str(1));
  const std::string_view message = NB_TRY_PY(args.str(2));
  return error_reply(code, name, message);
}

bool check_namespace_or_raise(std::string_view db_name, std::string_view coll_name) {
  auto ok = wire::check_namespace(db_name, coll_name);
  if (ok) return true;
  raise_exception(ExceptionKind::NAMESPACE_ERROR, ok.error());
  return false;
}

PyObject* validate_namespace_body(PyObject*, Args& args) {
  const std::string_view db_name = NB_TRY_PY(args.str(0));
  const std::string_view coll_name = NB_TRY_PY(args.str(1));
  if (!check_namespace_or_raise(db_name, coll_name)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace nimbat::py
