// The $sort, $skip, $count and $group stages over lists of Python documents.
//
// $group files each document under the group key of its "_id" value, in one pass with a hash
// map; groups come out in the order of their first document, each with the "_id" value computed
// for that first document and one field per accumulator entry of the stage document.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/pyagg/functions.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/pyquery/py_values.h"

namespace nimbat::py {

namespace {

using agg::DocumentWalk;
using agg::Key;
using agg::own;

Key k_id("_id");

struct Group {
  PyRef id;
  PyRef documents;  // a list, in input order
};

// The groups of the documents by the group key of their "_id" value, in order of first appearance.
Fallible<std::vector<Group>> group_documents(PyObject* docs, PyObject* id_expression) {
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef id = NB_TRY(checked(eval_py_expression(id_expression, doc.get())));
    std::string key = NB_TRY(encode_group_key(id.get()));
    auto [slot, added] = index.try_emplace(std::move(key), groups.size());
    if (added) groups.push_back({std::move(id), NB_TRY(agg::new_list())});
    NB_TRY(agg::append(groups[slot->second].documents.get(), doc.get()));
  }
  return groups;
}

// The entries of a dict, in order, as owned references (taken before any Python code runs).
Fallible<std::vector<std::pair<PyRef, PyRef>>> entries_of(PyObject* dict) {
  std::vector<std::pair<PyRef, PyRef>> entries;
  DictWalk walk(dict);
  PyRef key, value;
  while (NB_TRY(walk.next(&key, &value))) entries.emplace_back(key, value);
  return entries;
}

bool is_id_key(PyObject* key) { return PyUnicode_CompareWithASCIIString(key, "_id") == 0; }

Fallible<PyRef> group_result(const Group& group,
                             const std::vector<std::pair<PyRef, PyRef>>& fields) {
  PyRef out = NB_TRY(agg::new_dict());
  // The output document as a whole is bounded like any value an expression builds.
  expr::SizeTally size("$group", expr::SizeTally::Holds::Elements);
  if (!size.add_field(k_id.get(), group.id.get())) return error_set();
  NB_TRY(agg::store(out.get(), k_id, group.id.get()));
  for (const auto& [key, accumulator] : fields) {
    if (!PyUnicode_Check(key.get())) return not_instance_error(key.get(), "str");
    if (is_id_key(key.get()) || !PyDict_Check(accumulator.get())) continue;
    PyRef value = NB_TRY(checked(
        apply_accumulators(accumulator.get(), group.documents.get(), UnknownAccumulator::REFUSED)));
    if (!size.add_field(key.get(), value.get())) return error_set();
    if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return error_set();
  }
  return out;
}

PyObject* group(PyObject* docs, PyObject* spec) {
  PyRef id_expression = NB_TRY_PY(agg::lookup(spec, k_id));
  if (!id_expression) return expr::value_error("$group requires '_id'");
  const std::vector<Group> groups = NB_TRY_PY(group_documents(docs, id_expression.get()));
  const auto fields = NB_TRY_PY(entries_of(spec));
  PyRef out = own(PyList_New(static_cast<Py_ssize_t>(groups.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < groups.size(); ++i) {
    PyRef result = NB_TRY_PY(group_result(groups[i], fields));
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), result.release());
  }
  return out.release();
}

Fallible<PyObject*> expect_str(PyObject* value) {
  if (!PyUnicode_Check(value)) return not_instance_error(value, "str");
  return value;
}

}  // namespace

PyObject* group_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  const bool allow_disk_use = NB_TRY_PY(args.boolean(2, false));
  if (allow_disk_use) return agg::call_disk_stage("_py_group_stage", docs, spec);
  return group(docs, spec);
}

PyObject* sort_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  const bool allow_disk_use = NB_TRY_PY(args.boolean(2, false));
  return sort_py_documents(docs, spec, allow_disk_use);
}

PyObject* skip_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  const uint64_t skip = NB_TRY_PY(args.u64(1));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    if (static_cast<uint64_t>(walk.position()) < skip) continue;
    if (!agg::append(out.get(), doc.get())) return nullptr;
  }
  return out.release();
}

PyObject* count_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* field = NB_TRY_PY(args.convert(1, expect_str));
  PyRef count = own(PyLong_FromSsize_t(PyList_GET_SIZE(docs)));
  if (!count) return nullptr;
  PyRef result = NB_TRY_PY(agg::new_dict());
  if (PyDict_SetItem(result.get(), field, count.get()) < 0) return nullptr;
  return agg::list_of(std::move(result));
}

}  // namespace nimbat::py
