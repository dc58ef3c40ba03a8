// The filtering and shaping stages: $limit, $match, $sample and $redact choose documents, $unset,
// $project, $addFields and $replaceRoot reshape them.
//
// The choosing stages and $replaceRoot put objects they did not make into their result (the
// input documents, or values computed from them); $unset, $addFields and the exclusion form of
// $project change deep copies; the inclusion form of $project builds new dicts holding the
// documents' own values.
#include <string>
#include <utility>
#include <vector>

#include "bindings/cached.h"
#include "bindings/pyagg/functions.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/pyquery/py_values.h"
#include "bindings/values/paths.h"

namespace nimbat::py {

namespace {

using agg::DocumentWalk;
using agg::Key;
using agg::own;

Key k_size("size"), k_sample("sample"), k_new_root("newRoot");

using Entries = std::vector<std::pair<PyRef, PyRef>>;

Fallible<Entries> entries_of(PyObject* dict) {
  Entries entries;
  DictWalk walk(dict);
  PyRef key, value;
  while (NB_TRY(walk.next(&key, &value))) entries.emplace_back(key, value);
  return entries;
}

bool is_text(PyObject* value, const char* text) {
  return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// ---- $redact ------------------------------------------------------------------------------------

// The decisions "$$PRUNE", "$$DESCEND" and "$$KEEP" are variables the evaluator does not know:
// read as expressions they would fail as unknown variables, and the usual
// {"$cond": [..., "$$PRUNE", "$$DESCEND"]} could never decide. So before the walk every such
// string in the expression (outside $literal operands) is replaced by a $literal of itself. An
// expression without them is used as it is.
bool is_decision(PyObject* value) {
  return is_text(value, "$$PRUNE") || is_text(value, "$$DESCEND") || is_text(value, "$$KEEP");
}

Fallible<PyRef> with_decisions(PyObject* expression) {
  NestingGuard guard(" in $redact");
  if (!guard.ok()) return error_set();
  if (is_decision(expression)) {
    PyRef literal = NB_TRY(agg::new_dict());
    if (PyDict_SetItemString(literal.get(), "$literal", expression) < 0) return error_set();
    return literal;
  }
  if (PyList_Check(expression)) {
    PyRef out = NB_TRY(agg::new_list());
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(expression); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(expression, i));
      PyRef replaced = NB_TRY(with_decisions(item.get()));
      changed |= replaced.get() != item.get();
      NB_TRY(agg::append(out.get(), replaced.get()));
    }
    return changed ? out : PyRef::borrow(expression);
  }
  if (!PyDict_Check(expression)) return PyRef::borrow(expression);
  if (PyDict_GET_SIZE(expression) == 1) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyDict_Next(expression, &pos, &key, &value);
    if (is_text(key, "$literal")) return PyRef::borrow(expression);
  }
  PyRef out = NB_TRY(agg::new_dict());
  bool changed = false;
  DictWalk walk(expression);
  PyRef key, value;
  while (NB_TRY(walk.next(&key, &value))) {
    PyRef replaced = NB_TRY(with_decisions(value.get()));
    changed |= replaced.get() != value.get();
    if (PyDict_SetItem(out.get(), key.get(), replaced.get()) < 0) return error_set();
  }
  return changed ? out : PyRef::borrow(expression);
}

Fallible<PyRef> redact_walk(PyObject* doc, PyObject* expression);

// A list's elements with its dicts judged one by one; other elements (lists too) stay as they are.
Fallible<PyRef> redact_list(PyObject* list, PyObject* expression) {
  PyRef out = NB_TRY(agg::new_list());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (PyDict_Check(element.get())) {
      PyRef kept = NB_TRY(redact_walk(element.get(), expression));
      if (kept) NB_TRY(agg::append(out.get(), kept.get()));
    } else {
      NB_TRY(agg::append(out.get(), element.get()));
    }
  }
  return out;
}

// What remains of `doc`: nothing (an empty reference) when the expression prunes it, the document
// itself when it keeps it, and a new dict of its judged sub-documents when it descends.
Fallible<PyRef> redact_walk(PyObject* doc, PyObject* expression) {
  NestingGuard guard(" in $redact");
  if (!guard.ok()) return error_set();
  PyRef decision = NB_TRY(checked(eval_py_expression(expression, doc)));
  if (is_text(decision.get(), "$$PRUNE")) return PyRef();
  if (!is_text(decision.get(), "$$DESCEND")) return PyRef::borrow(doc);
  if (!PyDict_Check(doc)) return not_instance_error(doc, "dict");
  PyRef out = NB_TRY(agg::new_dict());
  DictWalk walk(doc);
  PyRef key, value;
  while (NB_TRY(walk.next(&key, &value))) {
    PyRef kept = value;
    if (PyDict_Check(value.get())) {
      kept = NB_TRY(redact_walk(value.get(), expression));
      if (!kept) continue;
    } else if (PyList_Check(value.get())) {
      kept = NB_TRY(redact_list(value.get(), expression));
    }
    if (PyDict_SetItem(out.get(), key.get(), kept.get()) < 0) return error_set();
  }
  return out;
}

// ---- $project -----------------------------------------------------------------------------------

enum class Kind { INCLUDE, EXCLUDE, COMPUTE };

// An integer counts by its value (0 excludes), a boolean of another kind (NumPy's) by its truth;
// anything else is an expression.
Fallible<Kind> classify(PyObject* value) {
  auto integer = as_integer(value);
  if (integer) return *integer == 0 ? Kind::EXCLUDE : Kind::INCLUDE;
  PyErr_Clear();
  if (is_numpy_bool(value)) return NB_TRY(py_truthy(value)) ? Kind::INCLUDE : Kind::EXCLUDE;
  return Kind::COMPUTE;
}

struct ProjectionEntry {
  PyRef key;
  PyRef value;
  Kind kind;
};

bool is_id_key(PyObject* key) { return PyUnicode_CompareWithASCIIString(key, "_id") == 0; }

Fallible<PyRef> exclude(PyObject* doc, const std::vector<ProjectionEntry>& entries) {
  PyRef copy = NB_TRY(agg::deep_copy(doc));
  if (!PyDict_Check(copy.get())) return not_instance_error(copy.get(), "dict");
  for (const ProjectionEntry& entry : entries) {
    if (entry.kind != Kind::EXCLUDE) continue;
    const int present = PyDict_Contains(copy.get(), entry.key.get());
    if (present < 0) return error_set();
    if (present == 1 && PyDict_DelItem(copy.get(), entry.key.get()) < 0) return error_set();
  }
  return copy;
}

Fallible<PyRef> include(PyObject* doc, const std::vector<ProjectionEntry>& entries) {
  PyRef out = NB_TRY(agg::new_dict());
  // Each computed value is bounded on its own; so is the document holding them all.
  expr::SizeTally size("$project", expr::SizeTally::Holds::Elements);
  for (const ProjectionEntry& entry : entries) {
    PyRef value;
    if (entry.kind == Kind::INCLUDE) {
      value = NB_TRY(agg::read_path(doc, entry.key.get()));
    } else if (entry.kind == Kind::COMPUTE) {
      value = NB_TRY(checked(eval_py_expression(entry.value.get(), doc)));
    } else {
      continue;
    }
    if (!size.add_field(entry.key.get(), value.get())) return error_set();
    if (PyDict_SetItem(out.get(), entry.key.get(), value.get()) < 0) return error_set();
  }
  return out;
}

}  // namespace

PyObject* limit_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  const uint64_t limit = NB_TRY_PY(args.u64(1));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (static_cast<uint64_t>(PyList_GET_SIZE(out.get())) < limit) {
    PyRef doc = walk.next();
    if (!doc) break;
    if (!agg::append(out.get(), doc.get())) return nullptr;
  }
  return out.release();
}

PyObject* match_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* filter = NB_TRY_PY(args.dict(1));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    if (!PyDict_Check(doc.get())) {
      not_instance_error(doc.get(), "dict");
      return nullptr;
    }
    if (NB_TRY_PY(match_filter(doc.get(), filter)) && !agg::append(out.get(), doc.get())) {
      return nullptr;
    }
  }
  return out.release();
}

PyObject* sample_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  const Py_ssize_t n = PyList_GET_SIZE(docs);
  Py_ssize_t k = n;
  PyRef size = NB_TRY_PY(agg::lookup(spec, k_size));
  if (size) {
    auto wanted = as_unsigned(size.get());
    if (wanted) {
      k = static_cast<Py_ssize_t>(std::min<uint64_t>(*wanted, static_cast<uint64_t>(n)));
    } else {
      PyErr_Clear();
    }
  }
  PyObject* random = cached_random_module();
  PyObject* name = k_sample.get();
  if (random == nullptr || name == nullptr) return nullptr;
  PyRef count = own(PyLong_FromSsize_t(k));
  if (!count) return nullptr;
  PyRef result = own(PyObject_CallMethodObjArgs(random, name, docs, count.get(), nullptr));
  if (!result) return nullptr;
  if (!PyList_Check(result.get())) {
    not_instance_error(result.get(), "list");
    return nullptr;
  }
  return result.release();
}

PyObject* redact_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyRef expression = NB_TRY_PY(with_decisions(args[1]));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef kept = NB_TRY_PY(redact_walk(doc.get(), expression.get()));
    if (kept && !agg::append(out.get(), kept.get())) return nullptr;
  }
  return out.release();
}

PyObject* unset_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = args[1];
  std::vector<std::string> paths;
  if (PyUnicode_Check(spec)) {
    paths.emplace_back(NB_TRY_PY(to_str(spec)));
  } else {
    if (!PySequence_Check(spec)) {
      not_instance_error(spec, "Sequence");
      return nullptr;
    }
    const Py_ssize_t n = PySequence_Size(spec);
    if (n < 0) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = own(PySequence_GetItem(spec, i));
      if (!item) return nullptr;
      paths.emplace_back(NB_TRY_PY(agg::path_text(item.get())));
    }
  }
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef copy = NB_TRY_PY(agg::deep_copy(doc.get()));
    for (const std::string& path : paths) {
      if (!unset_path(copy.get(), path)) return nullptr;
    }
    if (!agg::append(out.get(), copy.get())) return nullptr;
  }
  return out.release();
}

PyObject* project_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  std::vector<ProjectionEntry> entries;
  bool excludes = false, includes = false;
  Entries projection = NB_TRY_PY(entries_of(spec));
  for (auto& [key, value] : projection) {
    if (!PyUnicode_Check(key.get())) {
      not_instance_error(key.get(), "str");
      return nullptr;
    }
    const Kind kind = NB_TRY_PY(classify(value.get()));
    if (!is_id_key(key.get())) {
      (kind == Kind::EXCLUDE ? excludes : includes) = true;
    }
    entries.push_back({std::move(key), std::move(value), kind});
  }
  const bool exclusion = excludes && !includes;
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef projected =
        NB_TRY_PY(exclusion ? exclude(doc.get(), entries) : include(doc.get(), entries));
    if (!agg::append(out.get(), projected.get())) return nullptr;
  }
  return out.release();
}

PyObject* add_fields_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  const Entries fields = NB_TRY_PY(entries_of(spec));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef copy = NB_TRY_PY(agg::deep_copy(doc.get()));
    expr::SizeTally added("$addFields", expr::SizeTally::Holds::Elements);
    for (const auto& [path, expression] : fields) {
      if (!PyUnicode_Check(path.get())) {
        not_instance_error(path.get(), "str");
        return nullptr;
      }
      // Evaluated against the input document: a later field does not see an earlier one.
      PyRef value = own(eval_py_expression(expression.get(), doc.get()));
      if (!value || !added.add_field(path.get(), value.get())) return nullptr;
      if (!agg::write_path(copy.get(), path.get(), value.get())) return nullptr;
    }
    // The added fields were within the bound; with the fields the document had they may not be.
    if (!fields.empty() &&
        !expr::SizeTally("$addFields", expr::SizeTally::Holds::Arguments).add_value(copy.get())) {
      return nullptr;
    }
    if (!agg::append(out.get(), copy.get())) return nullptr;
  }
  return out.release();
}

PyObject* replace_root_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  PyRef new_root = NB_TRY_PY(agg::lookup(spec, k_new_root));
  if (!new_root) return expr::value_error("$replaceRoot requires 'newRoot' expression");
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef root = own(eval_py_expression(new_root.get(), doc.get()));
    if (!root) return nullptr;
    if (!PyDict_Check(root.get())) {
      PyErr_Format(PyExc_TypeError,
                   "$replaceRoot requires 'newRoot' to evaluate to an object, got %s",
                   _PyType_Name(Py_TYPE(root.get())));
      return nullptr;
    }
    if (!agg::append(out.get(), root.get())) return nullptr;
  }
  return out.release();
}

}  // namespace nimbat::py
