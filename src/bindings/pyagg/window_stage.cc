// $setWindowFields: documents ordered, split into partitions by the group key of their partition
// value, and given output fields computed by the group accumulators over a window of their
// partition.
//
// A window is a range of document positions relative to the current one, both bounds inclusive;
// "current" is the document itself, and a bound that is not a 64-bit integer ("unbounded") leaves
// its side open to the partition's end. A window over value ranges is refused rather than read as
// the whole partition. Every window
// is computed afresh from the input documents (never the copies), so one output field does not
// see another. The result comes partition by partition.
#include <limits>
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

Key k_partition_by("partitionBy"), k_sort_by("sortBy"), k_output("output"), k_window("window"),
    k_documents("documents");

// The partitions of the working list, in order of their first document.
Fallible<std::vector<PyRef>> partition(PyObject* working, PyObject* partition_by) {
  std::vector<PyRef> partitions;
  std::unordered_map<std::string, size_t> index;
  DocumentWalk walk(working);
  while (PyRef doc = walk.next()) {
    std::string key;
    if (partition_by != nullptr) {
      PyRef value = NB_TRY(checked(eval_py_expression(partition_by, doc.get())));
      key = NB_TRY(encode_group_key(value.get()));
    }
    auto [slot, added] = index.try_emplace(std::move(key), partitions.size());
    if (added) partitions.push_back(NB_TRY(agg::new_list()));
    NB_TRY(agg::append(partitions[slot->second].get(), doc.get()));
  }
  return partitions;
}

// A window bound; nullopt (the error dropped) for one that is not a 64-bit integer or "current".
std::optional<int64_t> bound(PyObject* value) {
  // Read as an open side, "current" would turn a running total into the partition's total.
  if (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "current") == 0) return 0;
  auto integer = as_integer(value);
  if (!integer) {
    PyErr_Clear();
    return std::nullopt;
  }
  return *integer;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

struct Window {
  std::optional<int64_t> lower, upper;  // nullopt: open
  bool whole = true;                    // no usable "documents": the whole partition
};

// The "window" entry of an output field's definition.
Fallible<Window> read_window(PyObject* field_spec) {
  Window window;
  PyRef entry = NB_TRY(agg::lookup(field_spec, k_window));
  if (!entry) return window;
  if (!PyDict_Check(entry.get())) return not_instance_error(entry.get(), "dict");
  if (PyDict_GetItemString(entry.get(), "range") != nullptr) {
    return raise(PyExc_ValueError,
                 "$setWindowFields: this stage computes \"documents\" windows only, not \"range\"");
  }
  PyRef documents = NB_TRY(agg::lookup(entry.get(), k_documents));
  if (!documents) return window;
  if (!PyList_Check(documents.get())) return not_instance_error(documents.get(), "list");
  if (PyList_GET_SIZE(documents.get()) != 2) return window;
  PyRef lower = PyRef::borrow(PyList_GET_ITEM(documents.get(), 0));
  PyRef upper = PyRef::borrow(PyList_GET_ITEM(documents.get(), 1));
  window.lower = bound(lower.get());
  window.upper = bound(upper.get());
  window.whole = false;
  return window;
}

// Positions [start, end) of the window around position k of a partition of n documents; start
// may lie past end, which makes the window empty.
std::pair<Py_ssize_t, Py_ssize_t> window_range(const Window& window, Py_ssize_t k, Py_ssize_t n) {
  if (window.whole) return {0, n};
  const int64_t lower = window.lower.value_or(-static_cast<int64_t>(n));
  const int64_t upper = window.upper.value_or(static_cast<int64_t>(n));
  const int64_t start = std::max<int64_t>(0, saturating_add(k, lower));
  const int64_t end =
      std::max<int64_t>(0, std::min<int64_t>(n, saturating_add(saturating_add(k, 1), upper)));
  return {static_cast<Py_ssize_t>(std::min<int64_t>(start, n)), static_cast<Py_ssize_t>(end)};
}

// The value of one output field for position k of `partition`; an empty reference when the field
// is skipped.
Fallible<PyRef> field_value(PyObject* field_spec, PyObject* partition, Py_ssize_t k) {
  if (!PyDict_Check(field_spec)) return PyRef();
  Py_ssize_t pos = 0;
  PyObject *op_object, *argument_object;
  if (!PyDict_Next(field_spec, &pos, &op_object, &argument_object)) {
    PyErr_SetString(PyExc_ValueError, "empty window spec");
    return error_set();
  }
  PyRef op = PyRef::borrow(op_object);
  PyRef argument = PyRef::borrow(argument_object);
  if (!PyUnicode_Check(op.get())) return not_instance_error(op.get(), "str");
  if (PyUnicode_CompareWithASCIIString(op.get(), "$window") == 0) return PyRef();
  const Window window = NB_TRY(read_window(field_spec));
  const auto [start, end] = window_range(window, k, PyList_GET_SIZE(partition));
  PyRef documents = NB_TRY(checked(PyList_GetSlice(partition, start, end)));
  PyRef accumulator = NB_TRY(agg::new_dict());
  if (PyDict_SetItem(accumulator.get(), op.get(), argument.get()) < 0) return error_set();
  return checked(
      apply_accumulators(accumulator.get(), documents.get(), UnknownAccumulator::GIVES_NONE));
}

PyObject* set_window_fields(PyObject* docs, PyObject* spec) {
  PyRef partition_by = NB_TRY_PY(agg::lookup(spec, k_partition_by));
  PyRef sort_by = NB_TRY_PY(agg::lookup(spec, k_sort_by));
  PyRef output = NB_TRY_PY(agg::lookup(spec, k_output));
  if (!output) output = NB_TRY_PY(agg::new_dict());

  PyRef working = PyRef::borrow(docs);
  if (sort_by && PyDict_Check(sort_by.get()) && PyDict_GET_SIZE(sort_by.get()) > 0) {
    working = own(sort_py_documents(docs, sort_by.get(), false));
    if (!working) return nullptr;
  }
  const std::vector<PyRef> partitions = NB_TRY_PY(partition(working.get(), partition_by.get()));
  if (!PyDict_Check(output.get())) {
    not_instance_error(output.get(), "dict");
    return nullptr;
  }

  PyRef out = NB_TRY_PY(agg::new_list());
  for (const PyRef& part : partitions) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(part.get()); ++k) {
      PyRef doc = PyRef::borrow(PyList_GET_ITEM(part.get(), k));
      PyRef copy = NB_TRY_PY(agg::deep_copy(doc.get()));
      DictWalk fields(output.get());
      PyRef path, field_spec;
      while (NB_TRY_PY(fields.next(&path, &field_spec))) {
        if (!PyUnicode_Check(path.get())) {
          not_instance_error(path.get(), "str");
          return nullptr;
        }
        PyRef value = NB_TRY_PY(field_value(field_spec.get(), part.get(), k));
        if (value && !agg::write_path(copy.get(), path.get(), value.get())) return nullptr;
      }
      if (!agg::append(out.get(), copy.get())) return nullptr;
    }
  }
  return out.release();
}

}  // namespace

PyObject* set_window_fields_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  return set_window_fields(docs, spec);
}

}  // namespace nimbat::py
