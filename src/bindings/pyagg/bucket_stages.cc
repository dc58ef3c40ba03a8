// $bucket, $bucketAuto and $sortByCount: documents grouped into boundary intervals, into runs of
// equal size after sorting by their group value, and by distinct group value with a count.
//
// Each output is a new dict; accumulators read the input documents themselves.
#include <string>
#include <string_view>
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

Key k_id("_id"), k_group_by("groupBy"), k_boundaries("boundaries"), k_default("default"),
    k_output("output"), k_buckets("buckets"), k_count("count"), k_min("min"), k_max("max");

// Stores the output fields of one bucket: each accumulator of `output` (a dict, else TypeError)
// over the bucket's documents. The bucket as a whole is bounded like any value an expression
// builds; a refusal names `stage`.
FallibleVoid store_outputs(PyObject* bucket, PyObject* output, PyObject* documents,
                           std::string_view stage) {
  if (!PyDict_Check(output)) return not_instance_error(output, "dict");
  expr::SizeTally size(stage, expr::SizeTally::Holds::Arguments);
  if (!size.add_value(bucket)) return error_set();
  DictWalk walk(output);
  PyRef name, accumulator;
  while (NB_TRY(walk.next(&name, &accumulator))) {
    if (!PyDict_Check(accumulator.get())) return not_instance_error(accumulator.get(), "dict");
    PyRef value = NB_TRY(
        checked(apply_accumulators(accumulator.get(), documents, UnknownAccumulator::REFUSED)));
    if (!size.add_field(name.get(), value.get())) return error_set();
    if (PyDict_SetItem(bucket, name.get(), value.get()) < 0) return error_set();
  }
  return {};
}

FallibleVoid store_count(PyObject* bucket, Py_ssize_t count) {
  PyRef value = NB_TRY(checked(PyLong_FromSsize_t(count)));
  return agg::store(bucket, k_count, value.get());
}

// A $bucket bucket: "_id", then the output fields or, without "output", "count".
Fallible<PyRef> boundary_bucket(PyObject* id, PyObject* output, PyObject* documents) {
  PyRef bucket = NB_TRY(agg::new_dict());
  NB_TRY(agg::store(bucket.get(), k_id, id));
  if (output) {
    NB_TRY(store_outputs(bucket.get(), output, documents, "$bucket"));
  } else {
    NB_TRY(store_count(bucket.get(), PyList_GET_SIZE(documents)));
  }
  return bucket;
}

// Whether boundaries[i] <= value < boundaries[i + 1]; comparison errors propagate.
Fallible<bool> in_interval(PyObject* value, PyObject* lower, PyObject* upper) {
  if (!NB_TRY(py_compare(value, lower, Py_GE))) return false;
  return py_compare(value, upper, Py_LT);
}

PyObject* bucket(PyObject* docs, PyObject* spec) {
  PyRef group_by = NB_TRY_PY(agg::lookup(spec, k_group_by));
  if (!group_by) return expr::value_error("$bucket requires 'groupBy'");
  PyRef boundaries_value = NB_TRY_PY(agg::lookup(spec, k_boundaries));
  if (!boundaries_value) return expr::value_error("$bucket requires 'boundaries'");
  if (!PyList_Check(boundaries_value.get())) {
    not_instance_error(boundaries_value.get(), "list");
    return nullptr;
  }
  PyRef default_id = NB_TRY_PY(agg::lookup(spec, k_default));
  PyRef output = NB_TRY_PY(agg::lookup(spec, k_output));
  // The boundaries as they are now: comparisons run Python code that could change the list.
  std::vector<PyRef> boundaries;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(boundaries_value.get()); ++i) {
    boundaries.push_back(PyRef::borrow(PyList_GET_ITEM(boundaries_value.get(), i)));
  }
  if (boundaries.size() < 2) return expr::value_error("$bucket requires at least 2 boundaries");

  std::vector<PyRef> intervals;
  for (size_t i = 0; i + 1 < boundaries.size(); ++i)
    intervals.push_back(NB_TRY_PY(agg::new_list()));
  PyRef others = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef value = own(eval_py_expression(group_by.get(), doc.get()));
    if (!value) return nullptr;
    PyObject* target = default_id ? others.get() : nullptr;
    for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
      if (NB_TRY_PY(in_interval(value.get(), boundaries[i].get(), boundaries[i + 1].get()))) {
        target = intervals[i].get();
        break;
      }
    }
    if (target != nullptr && !agg::append(target, doc.get())) return nullptr;
  }

  PyRef out = NB_TRY_PY(agg::new_list());
  for (size_t i = 0; i < intervals.size(); ++i) {
    PyRef b = NB_TRY_PY(boundary_bucket(boundaries[i].get(), output.get(), intervals[i].get()));
    if (!agg::append(out.get(), b.get())) return nullptr;
  }
  if (default_id) {
    PyRef b = NB_TRY_PY(boundary_bucket(default_id.get(), output.get(), others.get()));
    if (!agg::append(out.get(), b.get())) return nullptr;
  }
  return out.release();
}

// ---- $bucketAuto --------------------------------------------------------------------------------

struct Valued {
  PyRef value;
  PyRef document;
};

// Whether a sorts before b: None before everything else, then Python's a < b. A comparison that
// raises counts as false and its error is dropped, so values Python cannot order stay in place.
bool sorts_before(PyObject* a, PyObject* b) {
  if (a == Py_None) return b != Py_None;
  if (b == Py_None) return false;
  auto less = py_compare(a, b, Py_LT);
  if (!less) {
    PyErr_Clear();
    return false;
  }
  return *less;
}

// A stable merge sort written out with bounded loops: the comparison is Python code that need not
// be consistent (it may even answer differently when asked twice), which the standard library's
// sorts do not allow.
void merge_sort(std::vector<Valued>& items, std::vector<Valued>& scratch, size_t from, size_t to) {
  if (to - from < 2) return;
  const size_t middle = from + (to - from) / 2;
  merge_sort(items, scratch, from, middle);
  merge_sort(items, scratch, middle, to);
  size_t left = from, right = middle, out = from;
  while (left < middle && right < to) {
    // Take from the right only when it sorts strictly before: equal values keep their order.
    if (sorts_before(items[right].value.get(), items[left].value.get())) {
      scratch[out++] = std::move(items[right++]);
    } else {
      scratch[out++] = std::move(items[left++]);
    }
  }
  while (left < middle) scratch[out++] = std::move(items[left++]);
  while (right < to) scratch[out++] = std::move(items[right++]);
  for (size_t i = from; i < to; ++i) items[i] = std::move(scratch[i]);
}

Fallible<size_t> bucket_count(PyObject* spec) {
  PyRef buckets = NB_TRY(agg::lookup(spec, k_buckets));
  if (!buckets) return 5;
  auto wanted = as_unsigned(buckets.get());
  if (!wanted) {
    PyErr_Clear();
    return 5;
  }
  if (*wanted == 0) return 1;
  return static_cast<size_t>(std::min<uint64_t>(*wanted, SIZE_MAX));
}

Fallible<PyRef> auto_bucket(const std::vector<Valued>& items, size_t from, size_t to,
                            PyObject* output) {
  PyRef range = NB_TRY(agg::new_dict());
  NB_TRY(agg::store(range.get(), k_min, items[from].value.get()));
  NB_TRY(agg::store(range.get(), k_max, items[to - 1].value.get()));
  PyRef bucket = NB_TRY(agg::new_dict());
  NB_TRY(agg::store(bucket.get(), k_id, range.get()));
  NB_TRY(store_count(bucket.get(), static_cast<Py_ssize_t>(to - from)));
  if (output) {
    PyRef documents = NB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(to - from))));
    for (size_t i = from; i < to; ++i) {
      PyList_SET_ITEM(documents.get(), static_cast<Py_ssize_t>(i - from),
                      items[i].document.new_ref());
    }
    NB_TRY(store_outputs(bucket.get(), output, documents.get(), "$bucketAuto"));
  }
  return bucket;
}

PyObject* bucket_auto(PyObject* docs, PyObject* spec) {
  PyRef group_by = NB_TRY_PY(agg::lookup(spec, k_group_by));
  if (!group_by) return expr::value_error("$bucketAuto requires 'groupBy'");
  const size_t wanted = NB_TRY_PY(bucket_count(spec));
  PyRef output = NB_TRY_PY(agg::lookup(spec, k_output));
  std::vector<Valued> items;
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef value = own(eval_py_expression(group_by.get(), doc.get()));
    if (!value) return nullptr;
    items.push_back({std::move(value), std::move(doc)});
  }
  std::vector<Valued> scratch(items.size());
  merge_sort(items, scratch, 0, items.size());

  const size_t n = items.size();
  const size_t size = std::max<size_t>(1, n / wanted + (n % wanted != 0 ? 1 : 0));
  PyRef out = NB_TRY_PY(agg::new_list());
  for (size_t from = 0; from < n; from += size) {
    PyRef b = NB_TRY_PY(auto_bucket(items, from, std::min(n, from + size), output.get()));
    if (!agg::append(out.get(), b.get())) return nullptr;
  }
  return out.release();
}

// ---- $sortByCount -------------------------------------------------------------------------------

PyObject* sort_by_count(PyObject* docs, PyObject* expression) {
  struct Counted {
    PyRef value;
    Py_ssize_t count;
  };
  std::vector<Counted> groups;
  std::unordered_map<std::string, size_t> index;
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef value = own(eval_py_expression(expression, doc.get()));
    if (!value) return nullptr;
    std::string key = NB_TRY_PY(encode_group_key(value.get()));
    auto [slot, added] = index.try_emplace(std::move(key), groups.size());
    if (added) {
      groups.push_back({std::move(value), 1});
    } else {
      ++groups[slot->second].count;
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Counted& a, const Counted& b) { return a.count > b.count; });
  PyRef out = NB_TRY_PY(agg::new_list());
  for (const Counted& group : groups) {
    PyRef result = NB_TRY_PY(agg::new_dict());
    if (!agg::store(result.get(), k_id, group.value.get()) ||
        !store_count(result.get(), group.count) || !agg::append(out.get(), result.get())) {
      return nullptr;
    }
  }
  return out.release();
}

}  // namespace

PyObject* bucket_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  return bucket(docs, spec);
}

PyObject* bucket_auto_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  return bucket_auto(docs, spec);
}

PyObject* sort_by_count_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  return sort_by_count(docs, args[1]);
}

}  // namespace nimbat::py
