// Multi-key document sorting on Python values.
//
// Python's own sort does the work: one stable pass per key, from the least significant key to
// the most significant, with a native key function returning (value is not None, value). Because
// every pass is stable (reversed ones too), documents equal on all keys keep their input order.
#include <string>
#include <utility>
#include <vector>

#include "bindings/cached.h"
#include "bindings/closures.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/pyquery/py_values.h"

namespace nimbat::py {

namespace {

using agg::Key;
using agg::own;

Key k_sort("sort"), k_key("key"), k_reverse("reverse"), k_allow_disk_use("allow_disk_use");

struct SortKey {
  std::string path;
  bool descending;
};

// A direction counts by its sign, as the engine's sort reads it: a Double -1.0 (as JSON-based
// clients send it) sorts descending like an integer -1.
Fallible<bool> is_descending(PyObject* direction) {
  if (PyFloat_Check(direction)) return PyFloat_AS_DOUBLE(direction) < 0;
  return NB_TRY(as_i32(direction)) < 0;
}

Fallible<std::vector<SortKey>> read_sort_spec(PyObject* spec) {
  std::vector<SortKey> keys;
  DictWalk walk(spec);
  PyRef field, direction;
  while (NB_TRY(walk.next(&field, &direction))) {
    std::string_view path = NB_TRY(agg::path_text(field.get()));
    keys.push_back({std::string(path), NB_TRY(is_descending(direction.get()))});
  }
  return keys;
}

// Sorts `list` in place by one key with list.sort(key=..., reverse=...).
FallibleVoid sort_pass(PyObject* list, const SortKey& key) {
  PyObject* sort_name = k_sort.get();
  PyObject* key_name = k_key.get();
  PyObject* reverse_name = k_reverse.get();
  if (sort_name == nullptr || key_name == nullptr || reverse_name == nullptr) return error_set();
  PyRef method = NB_TRY(checked(PyObject_GetAttr(list, sort_name)));
  PyRef key_function = NB_TRY(checked(make_sort_key_callable(key.path)));
  PyObject* call_args[] = {key_function.get(), key.descending ? Py_True : Py_False};
  PyRef names = NB_TRY(checked(PyTuple_Pack(2, key_name, reverse_name)));
  NB_TRY(checked(PyObject_Vectorcall(method.get(), call_args, 0, names.get())));
  return {};
}

}  // namespace

PyObject* agg::call_disk_stage(const char* function_name, PyObject* docs, PyObject* spec) {
  PyObject* module = cached_aggregation_stages_module();
  if (module == nullptr) return nullptr;
  PyObject* keyword = k_allow_disk_use.get();
  if (keyword == nullptr) return nullptr;
  PyRef function = own(PyObject_GetAttrString(module, function_name));
  if (!function) return nullptr;
  PyRef names = own(PyTuple_Pack(1, keyword));
  if (!names) return nullptr;
  PyObject* call_args[] = {docs, spec, Py_True};
  PyRef result = own(PyObject_Vectorcall(function.get(), call_args, 2, names.get()));
  if (!result) return nullptr;
  if (!PyList_Check(result.get())) {
    not_instance_error(result.get(), "list");
    return nullptr;
  }
  return result.release();
}

PyObject* sort_py_documents(PyObject* docs, PyObject* spec, bool allow_disk_use) {
  if (allow_disk_use) return agg::call_disk_stage("_py_sort_stage", docs, spec);
  auto keys = read_sort_spec(spec);
  if (!keys) return nullptr;
  PyRef working = own(PyList_GetSlice(docs, 0, PyList_GET_SIZE(docs)));
  if (!working) return nullptr;
  for (auto key = keys->rbegin(); key != keys->rend(); ++key) {
    if (!sort_pass(working.get(), *key)) return nullptr;
  }
  return working.release();
}

}  // namespace nimbat::py
