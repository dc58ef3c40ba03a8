/*
 * Thin adapters between Python calls and the conversion code: a body pulls checked arguments out
 * of Args, hands them to one path, BSON or normalizing function, and returns that result as its
 * own. A failed argument conversion or call ends the body with null. The path setters return only
 * success or failure, so their bodies supply the None.
 */
#include "bindings/values/functions.h"

#include "bindings/values/convert.h"
#include "bindings/values/normalize.h"
#include "bindings/values/paths.h"

namespace nimbat::py {

PyObject* get_value_body(PyObject*, Args& args) {
  auto key = args.str(1);
  if (!key) return nullptr;
  return get_path(args[0], *key);
}

PyObject* field_exists_body(PyObject*, Args& args) {
  auto key = args.str(1);
  if (!key) return nullptr;
  // Three-way result: negative is an error, while 0 and 1 become False and True.
  const int found = path_exists(args[0], *key);
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

PyObject* set_value_body(PyObject*, Args& args) {
  auto key = args.str(1);
  if (!key) return nullptr;
  if (!set_path(args[0], *key, args[2])) return nullptr;
  Py_RETURN_NONE;
}

PyObject* unset_value_body(PyObject*, Args& args) {
  auto key = args.str(1);
  if (!key) return nullptr;
  if (!unset_path(args[0], *key)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* to_bson_body(PyObject*, Args& args) {
  auto doc = args.dict(0);
  if (!doc) return nullptr;
  return encode_bson_document(*doc);
}

PyObject* from_bson_body(PyObject*, Args& args) {
  auto raw = args.convert(0, expect_bytes);
  if (!raw) return nullptr;
  // Passes a view of the bytes object's own buffer, so nothing is copied before decoding.
  return decode_bson_document({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(*raw)),
                               static_cast<size_t>(PyBytes_GET_SIZE(*raw))});
}

PyObject* normalize_inbound_body(PyObject*, Args& args) { return normalize_inbound_value(args[0]); }

PyObject* normalize_outbound_body(PyObject*, Args& args) { return normalize_outbound_doc(args[0]); }

PyObject* normalize_outbound_docs_body(PyObject*, Args& args) {
  auto docs = args.list(0);
  if (!docs) return nullptr;
  return normalize_outbound_doc_list(*docs);
}

PyObject* to_pymongo_body(PyObject*, Args& args) { return to_pymongo_value(args[0]); }

PyObject* from_pymongo_body(PyObject*, Args& args) { return from_pymongo_value(args[0]); }

}  // namespace nimbat::py
