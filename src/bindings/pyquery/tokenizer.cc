// The host package's text and hashed indexes: word tokens of a text, the hash of a value, and
// the leaves of a document under their dotted paths.
//
// Tokens use the engine's Unicode facilities (ICU): NFKD normalisation, the word-character runs of
// the text-index tokenizer, and full lower-casing of each run on its own (so a final sigma is
// judged within its word).
#include <openssl/evp.h>

#include <string>

#include "bindings/cached.h"
#include "bindings/pyquery/functions.h"
#include "bindings/pyquery/py_values.h"
#include "engine/query/text_tokenizer.h"

namespace nimbat::py {

namespace {

// json.dumps(value, sort_keys=True, default=str).
PyObject* hash_json_text(PyObject* value) {
  PyObject* json = cached_json_module();
  if (json == nullptr) return nullptr;
  PyRef dumps = PyRef::steal(PyObject_GetAttrString(json, "dumps"));
  if (!dumps) return nullptr;
  PyRef args = PyRef::steal(PyTuple_Pack(1, value));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O,s:O}", "sort_keys", Py_True, "default",
                                            reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  if (!args || !kwargs) return nullptr;
  return PyObject_Call(dumps.get(), args.get(), kwargs.get());
}

// Appends (path, value) pairs for the leaves under a dict; nesting is bounded (RecursionError).
bool flatten_into(PyObject* out, PyObject* dict, const std::string& prefix) {
  NestingGuard guard(" while flattening a document");
  if (!guard.ok()) return false;
  std::vector<std::pair<PyRef, PyRef>> entries;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  }
  for (auto& [k, v] : entries) {
    std::string path = prefix;
    if (!prefix.empty()) path += '.';
    if (PyUnicode_Check(k.get())) {
      auto segment = to_str(k.get());
      if (!segment) return false;
      path += *segment;
    }
    PyObject* item = v.get();
    if (PyDict_Check(item)) {
      if (!flatten_into(out, item, path)) return false;
      continue;
    }
    PyRef path_text;
    auto emit = [&](PyObject* leaf) {
      if (!path_text) path_text = PyRef::steal(new_str(path));
      if (!path_text) return false;
      PyRef pair = PyRef::steal(PyTuple_Pack(2, path_text.get(), leaf));
      return pair && PyList_Append(out, pair.get()) == 0;
    };
    if (!PyList_Check(item)) {
      if (!emit(item)) return false;
      continue;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item); ++i) {
      PyRef element = PyRef::borrow(PyList_GET_ITEM(item, i));
      if (PyDict_Check(element.get())) {
        if (!flatten_into(out, element.get(), path + "." + std::to_string(i))) return false;
      } else if (!emit(element.get())) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

PyObject* rs_tokenize_body(PyObject*, Args& args) {
  auto text = args.str(0);
  if (!text) return nullptr;
  const std::string normalised = engine::unicode_nfkd(*text);
  PyRef tokens = PyRef::steal(PyList_New(0));
  if (!tokens) return nullptr;
  for (std::string_view run : engine::word_runs(normalised)) {
    PyRef token = PyRef::steal(new_str(engine::unicode_lower(run)));
    if (!token || PyList_Append(tokens.get(), token.get()) < 0) return nullptr;
  }
  return tokens.release();
}

PyObject* rs_hash_value_body(PyObject*, Args& args) {
  PyRef text = PyRef::steal(hash_json_text(args[0]));
  if (!text) return nullptr;
  auto utf8 = to_str(text.get());
  if (!utf8) return nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(utf8->data(), utf8->size(), digest, &length, EVP_md5(), nullptr) != 1) {
    PyErr_SetString(PyExc_RuntimeError, "MD5 digest failed");
    return nullptr;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 0xF];
  }
  return new_str(hex);
}

PyObject* rs_flatten_doc_body(PyObject*, Args& args) {
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  if (PyDict_Check(args[0]) && !flatten_into(out.get(), args[0], "")) return nullptr;
  return out.release();
}

}  // namespace nimbat::py
