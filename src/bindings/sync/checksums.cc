// Document checksums and the Extended JSON hooks for Python's json module.
//
// A checksum is the first 8 bytes (16 lowercase hex digits) of the SHA-256 of the document's JSON
// text with sorted keys, values JSON has no form for written as their str(). The digest is taken
// with the interpreter's hashlib, which the text is already built with anyway.
#include "bindings/cached.h"
#include "bindings/sync/json_text.h"
#include "bindings/sync/sync_methods.h"
#include "bindings/values/objectid.h"

namespace nimbat::py {
namespace {

PyObject* json_dumps() {
  static OnceCell cell("json.dumps");
  return cell.get([]() -> PyObject* {
    PyObject* json = cached_json_module();
    return json == nullptr ? nullptr : PyObject_GetAttrString(json, "dumps");
  });
}

PyObject* hashlib_sha256() {
  static OnceCell cell("hashlib.sha256");
  return cell.get([]() -> PyObject* {
    PyRef hashlib = PyRef::steal(import_module("hashlib"));
    return !hashlib ? nullptr : PyObject_GetAttrString(hashlib.get(), "sha256");
  });
}

constexpr size_t CHECKSUM_HEX_DIGITS = 16;

}  // namespace

Fallible<PyRef> sorted_json_text(PyObject* value) {
  PyObject* dumps = json_dumps();
  if (dumps == nullptr) return error_set();
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "sort_keys", Py_True) != 0 ||
      PyDict_SetItemString(kwargs.get(), "default", reinterpret_cast<PyObject*>(&PyUnicode_Type)) !=
          0) {
    return error_set();
  }
  PyRef args = PyRef::steal(PyTuple_Pack(1, value));
  if (!args) return error_set();
  return checked(PyObject_Call(dumps, args.get(), kwargs.get()));
}

PyObject* doc_checksum_body(PyObject*, Args& args) {
  PyObject* doc = args[0];
  if (doc == Py_None) return none();
  if (!PyDict_Check(doc)) {
    raise(PyExc_ValueError, "doc_checksum expects a dict or None");
    return nullptr;
  }
  PyRef text = NB_TRY_PY(sorted_json_text(doc));
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text.get()));
  if (!bytes) return nullptr;
  PyObject* sha256 = hashlib_sha256();
  if (sha256 == nullptr) return nullptr;
  PyRef digest = PyRef::steal(PyObject_CallOneArg(sha256, bytes.get()));
  if (!digest) return nullptr;
  PyRef hex = PyRef::steal(PyObject_CallMethod(digest.get(), "hexdigest", nullptr));
  if (!hex) return nullptr;
  return PyUnicode_Substring(hex.get(), 0, CHECKSUM_HEX_DIGITS);
}

PyObject* ejson_default_body(PyObject*, Args& args) {
  PyObject* obj = args[0];
  if (is_object_id(obj)) {
    PyRef hex = PyRef::steal(object_id_hex_str(object_id_bytes(obj)));
    if (!hex) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || PyDict_SetItemString(dict.get(), "$oid", hex.get()) != 0) return nullptr;
    return dict.release();
  }
  return PyObject_Str(obj);
}

PyObject* ejson_object_hook_body(PyObject*, Args& args) {
  PyObject* d = NB_TRY_PY(args.dict(0));
  if (PyDict_GET_SIZE(d) == 1) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyDict_Next(d, &pos, &key, &value);
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "$oid") == 0 &&
        PyUnicode_Check(value)) {
      if (PyObject* oid = object_id_from_hex(value)) return oid;
      PyErr_Clear();  // not 24 hex digits: the dict stays as it is
    }
  }
  return Py_NewRef(d);
}

}  // namespace nimbat::py
