// Accumulators over the documents of one group, bucket or window.
//
// Each evaluates its argument with the Python-side evaluator against every document it needs and
// combines the values with Python semantics: comparisons and membership are Python's own, values
// that are not numbers are skipped by the numeric accumulators. Integer sums are exact: a total
// that leaves the 64-bit range continues as a Python int.
#include <cmath>
#include <vector>

#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/pyquery/py_values.h"

namespace nimbat::py {

namespace {

using agg::Key;
using agg::own;

// The documents an accumulator runs over: a list the caller does not change during the call.
// Each document is handed out as an owned reference, so Python code run by the evaluator cannot
// free one under us.
class Documents {
 public:
  // Keeps only the borrowed pointer, so whoever builds a Documents must hold a reference to the
  // list for as long as it is used.
  explicit Documents(PyObject* list) : list_(list) {}
  Py_ssize_t size() const { return PyList_GET_SIZE(list_); }
  PyRef at(Py_ssize_t i) const { return PyRef::borrow(PyList_GET_ITEM(list_, i)); }
  PyObject* list() const { return list_; }

 private:
  PyObject* list_;
};

// Evaluates the argument for one document. A failure comes back as an empty Fallible, which
// callers pass on with NB_TRY_PY, so one failing document ends the whole accumulator with no
// partial result.
Fallible<PyRef> evaluate(PyObject* expression, const PyRef& doc) {
  return checked(eval_py_expression(expression, doc.get()));
}

// A number for $avg and the standard deviations: float conversion first, else integer
// conversion; nullopt (no error set) for a value with neither.
std::optional<double> numeric_value(PyObject* value) {
  auto d = as_float(value);
  if (d) return *d;
  // The failed conversion left a Python error set. It is cleared before more Python API calls are
  // made, and again below, so that a skipped value does not surface later as an exception.
  PyErr_Clear();
  auto i = as_integer(value);
  if (i) return static_cast<double>(*i);
  PyErr_Clear();
  return std::nullopt;
}

// The literal 1 (or True) of {"$sum": 1}, which counts without evaluating anything.
bool is_literal_one(PyObject* argument) {
  if (argument == Py_True) return true;
  if (!PyLong_CheckExact(argument)) return false;
  int overflow = 0;
  // An int too large for a long long sets overflow and returns -1, so no large value can pass for
  // 1.
  return PyLong_AsLongLongAndOverflow(argument, &overflow) == 1 && overflow == 0;
}

// Runs an exact integer total and a float total side by side, because a float may turn up after
// any number of integers. For 1, 2, 0.5 the integer total ends at 3 and the float total at 3.5,
// and the float seen makes 3.5 the result; for 1, 2 alone the result is the int 3. With nothing
// numeric the total stays at its starting 0.
PyObject* sum(PyObject* argument, const Documents& docs) {
  if (is_literal_one(argument)) return PyLong_FromSsize_t(docs.size());
  ExactInteger integer_total(0);
  double float_total = 0.0;
  bool is_float = false;
  for (Py_ssize_t i = 0; i < docs.size(); ++i) {
    PyRef v = NB_TRY_PY(evaluate(argument, docs.at(i)));
    if (v.get() == Py_None) continue;
    // Floats are kept out of the integer path. Other objects that support __index__ are tried as
    // exact integers first, before any rounding to double can happen.
    if (!PyFloat_Check(v.get()) && PyIndex_Check(v.get())) {
      auto integer = as_integer(v.get());
      if (integer) {
        if (!integer_total.add(*integer)) return nullptr;
        // Also added here so that float_total is complete if a later value switches the result to
        // float.
        float_total += static_cast<double>(*integer);
        continue;
      }
      PyErr_Clear();  // beyond 64 bits: counted through its float value below
    }
    auto d = as_float(v.get());
    if (!d) {
      PyErr_Clear();
      continue;
    }
    float_total += *d;
    // From here on the result is a float, even if the remaining values are integers. An integer
    // beyond 64 bits that was read through its float value gets here too.
    is_float = true;
  }
  return is_float ? PyFloat_FromDouble(float_total) : integer_total.result();
}

// Skipped values count neither in the total nor in the divisor: 2, None, 4 gives 6 / 2 = 3.0, not
// 2.0.
PyObject* average(PyObject* argument, const Documents& docs) {
  double total = 0.0;
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < docs.size(); ++i) {
    PyRef v = NB_TRY_PY(evaluate(argument, docs.at(i)));
    if (v.get() == Py_None) continue;
    if (auto d = numeric_value(v.get())) {
      total += *d;
      ++count;
    }
  }
  // No usable value, or no document at all, gives the int 0 and avoids dividing by zero.
  if (count == 0) return PyLong_FromLong(0);
  return PyFloat_FromDouble(total / static_cast<double>(count));
}

// $min (op Py_LT) and $max (op Py_GT): ties keep the earliest value.
PyObject* extreme(PyObject* argument, const Documents& docs, int op) {
  PyRef candidate;
  for (Py_ssize_t i = 0; i < docs.size(); ++i) {
    PyRef v = NB_TRY_PY(evaluate(argument, docs.at(i)));
    if (v.get() == Py_None) continue;
    // The first value is taken without a comparison. After that only a strict win replaces the
    // candidate, which is what keeps the earliest of equals. A comparison that raises, such as int
    // against str, ends the call with that error.
    if (!candidate || NB_TRY_PY(py_compare(v.get(), candidate.get(), op))) candidate = v;
  }
  return candidate ? candidate.release() : none();
}

// Evaluates a single document and returns its value as it is: a None there is the result, and the
// search does not move on to a neighbouring document.
PyObject* first_or_last(PyObject* argument, const Documents& docs, bool last) {
  if (docs.size() == 0) return none();
  return eval_py_expression(argument, docs.at(last ? docs.size() - 1 : 0).get());
}

// Unlike the numeric accumulators this keeps None. With `unique` each value is looked up in the
// output list by Python equality, so unhashable values such as dicts work, 1 and 1.0 count as the
// same value with the first one kept, and the cost grows with documents times distinct values.
PyObject* push(PyObject* argument, const Documents& docs, bool unique) {
  PyRef out = NB_TRY_PY(agg::new_list());
  for (Py_ssize_t i = 0; i < docs.size(); ++i) {
    PyRef v = NB_TRY_PY(evaluate(argument, docs.at(i)));
    if (unique) {
      const int present = PySequence_Contains(out.get(), v.get());
      // A negative answer means an element's comparison raised; the error is already set.
      if (present < 0) return nullptr;
      if (present == 1) continue;
    }
    if (!agg::append(out.get(), v.get())) return nullptr;
  }
  return out.release();
}

// Later documents win for a repeated key: {"a": 1} then {"a": 2, "b": 3} gives {"a": 2, "b": 3}.
// Values that are not dicts are skipped. The merge is shallow, so nested objects are replaced
// whole and shared with the evaluated values.
PyObject* merge_objects(PyObject* argument, const Documents& docs) {
  PyRef out = NB_TRY_PY(agg::new_dict());
  for (Py_ssize_t i = 0; i < docs.size(); ++i) {
    PyRef v = NB_TRY_PY(evaluate(argument, docs.at(i)));
    if (PyDict_Check(v.get()) && PyDict_Update(out.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

// Works in two passes, the mean first and then the squared distances from it, which is why the
// values are collected. For 2 and 4 the mean is 3 and the squares add up to 2: the population form
// gives sqrt(2 / 2) = 1.0, the sample form sqrt(2 / 1), about 1.414.
PyObject* standard_deviation(PyObject* argument, const Documents& docs, bool sample) {
  std::vector<double> values;
  for (Py_ssize_t i = 0; i < docs.size(); ++i) {
    PyRef v = NB_TRY_PY(evaluate(argument, docs.at(i)));
    if (v.get() == Py_None) continue;
    if (auto d = numeric_value(v.get())) values.push_back(*d);
  }
  const size_t k = values.size();
  // The sample form divides by k - 1, which would be zero for a single value.
  if (k == 0 || (sample && k == 1)) return none();
  // Adding to -0.0 leaves any double unchanged, its zero sign included; starting from 0.0 would
  // turn a sum of negative zeros positive.
  double total = -0.0;
  for (double x : values) total += x;
  const double mean = total / static_cast<double>(k);
  double squares = 0.0;
  for (double x : values) squares += (x - mean) * (x - mean);
  return PyFloat_FromDouble(std::sqrt(squares / static_cast<double>(sample ? k - 1 : k)));
}

Key k_n("n"), k_input("input"), k_sort_by("sortBy"), k_output("output");

// The "n" of an N accumulator: a non-negative integer, else 1.
Fallible<Py_ssize_t> count_option(PyObject* argument) {
  PyRef n = NB_TRY(agg::lookup(argument, k_n));
  if (!n) return 1;
  auto value = as_integer(n.get());
  if (!value) {
    PyErr_Clear();
    return 1;
  }
  if (*value < 0) return 1;
  return static_cast<Py_ssize_t>(std::min<int64_t>(*value, PY_SSIZE_T_MAX));
}

// The expression of an accumulator argument: the dict's entry `key`, or the argument itself.
Fallible<PyRef> expression_option(PyObject* argument, Key& key) {
  if (!PyDict_Check(argument)) return PyRef::borrow(argument);
  PyRef value = NB_TRY(agg::lookup(argument, key));
  return value ? value : PyRef::borrow(argument);
}

// Evaluates `expression` on `count` documents from position `from`, forwards or backwards.
PyObject* evaluate_range(PyObject* expression, const Documents& docs, Py_ssize_t from,
                         Py_ssize_t count, bool backwards) {
  PyRef out = NB_TRY_PY(agg::new_list());
  for (Py_ssize_t j = 0; j < count; ++j) {
    const Py_ssize_t i = backwards ? from - j : from + j;
    // Ends the range early if a position falls outside the list, so at() is not called with a bad
    // index.
    if (i < 0 || i >= docs.size()) break;
    PyRef v = NB_TRY_PY(evaluate(expression, docs.at(i)));
    if (!agg::append(out.get(), v.get())) return nullptr;
  }
  return out.release();
}

// Both forms give their values in document order. With 5 documents and n = 2, the last form starts
// at position 5 - 2 = 3 and evaluates 3, then 4. An n above the number of documents is cut to that
// number, which also keeps the start from going negative.
PyObject* first_or_last_n(PyObject* argument, const Documents& docs, bool last) {
  Py_ssize_t n = 1;
  if (PyDict_Check(argument)) n = NB_TRY_PY(count_option(argument));
  PyRef expression = NB_TRY_PY(expression_option(argument, k_input));
  const Py_ssize_t count = std::min(n, docs.size());
  return evaluate_range(expression.get(), docs, last ? docs.size() - count : 0, count, false);
}

enum class Pick { TOP, BOTTOM, TOP_N, BOTTOM_N };

// Sorts first, then evaluates the output expression only on the documents picked. An argument that
// is not a dict is itself the expression, with no sort and n = 1.
PyObject* top_or_bottom(PyObject* argument, const Documents& docs, Pick pick) {
  PyRef sort_by;
  Py_ssize_t n = 1;
  if (PyDict_Check(argument)) {
    sort_by = NB_TRY_PY(agg::lookup(argument, k_sort_by));
    if (pick == Pick::TOP_N || pick == Pick::BOTTOM_N) n = NB_TRY_PY(count_option(argument));
  }
  PyRef expression = NB_TRY_PY(expression_option(argument, k_output));
  PyRef ordered = PyRef::borrow(docs.list());
  // Without a non-empty sortBy dict the documents are used in the order they came.
  if (sort_by && PyDict_Check(sort_by.get()) && PyDict_GET_SIZE(sort_by.get()) > 0) {
    ordered = own(sort_py_documents(docs.list(), sort_by.get(), false));
    if (!ordered) return nullptr;
  }
  // Borrows its list from `ordered`, which therefore has to stay unchanged until the function
  // returns.
  const Documents sorted(ordered.get());
  const Py_ssize_t size = sorted.size();
  switch (pick) {
    case Pick::TOP:
    case Pick::BOTTOM:
      if (size == 0) return none();
      return eval_py_expression(expression.get(),
                                sorted.at(pick == Pick::TOP ? 0 : size - 1).get());
    case Pick::TOP_N:
      return evaluate_range(expression.get(), sorted, 0, std::min(n, size), false);
    case Pick::BOTTOM_N:
      // Walks back from the end, so the last document in sort order comes first: for a, b, c, d
      // and n = 2 the values are those of d, then c. With no documents the start is -1 but the
      // count is 0, so nothing is read.
      return evaluate_range(expression.get(), sorted, size - 1, std::min(n, size), true);
  }
  return none();
}

enum class Accumulator {
  SUM,
  AVG,
  MIN,
  MAX,
  FIRST,
  LAST,
  PUSH,
  ADD_TO_SET,
  MERGE_OBJECTS,
  STD_DEV_POP,
  STD_DEV_SAMP,
  FIRST_N,
  LAST_N,
  TOP,
  BOTTOM,
  TOP_N,
  BOTTOM_N,
};

const NameTable<Accumulator>& accumulator_names() {
  static const NameTable<Accumulator>::Entry entries[] = {
      {"$sum", Accumulator::SUM},
      {"$avg", Accumulator::AVG},
      {"$min", Accumulator::MIN},
      {"$max", Accumulator::MAX},
      {"$first", Accumulator::FIRST},
      {"$last", Accumulator::LAST},
      {"$push", Accumulator::PUSH},
      {"$addToSet", Accumulator::ADD_TO_SET},
      {"$mergeObjects", Accumulator::MERGE_OBJECTS},
      {"$stdDevPop", Accumulator::STD_DEV_POP},
      {"$stdDevSamp", Accumulator::STD_DEV_SAMP},
      {"$firstN", Accumulator::FIRST_N},
      {"$lastN", Accumulator::LAST_N},
      {"$top", Accumulator::TOP},
      {"$bottom", Accumulator::BOTTOM},
      {"$topN", Accumulator::TOP_N},
      {"$bottomN", Accumulator::BOTTOM_N},
  };
  static const NameTable<Accumulator> table(entries);
  return table;
}

}  // namespace

// Only the first entry of `acc` is used; further entries are ignored. `docs` must already be a
// list, as its size and items are read with unchecked macros. Returns a new reference, or nullptr
// with a Python error set.
PyObject* apply_accumulators(PyObject* acc, PyObject* docs, UnknownAccumulator unknown) {
  Py_ssize_t pos = 0;
  PyObject *name_object, *argument_object;
  if (!PyDict_Next(acc, &pos, &name_object, &argument_object)) {
    return expr::value_error("empty accumulator");
  }
  // PyDict_Next hands out borrowed references. Owning them keeps the name and argument alive if
  // Python code run by the evaluator changes `acc`.
  PyRef name = PyRef::borrow(name_object);
  PyRef argument = PyRef::borrow(argument_object);
  if (!PyUnicode_Check(name.get())) {
    not_instance_error(name.get(), "str");
    return nullptr;
  }
  const auto which = accumulator_names().find(name.get());
  if (!which) {
    if (unknown == UnknownAccumulator::GIVES_NONE) return none();
    PyErr_Format(PyExc_ValueError, "Unknown accumulator: %U", name.get());
    return nullptr;
  }
  // Our own reference keeps the list alive whatever the evaluator does with the caller's.
  PyRef held = PyRef::borrow(docs);
  const Documents documents(held.get());
  PyObject* arg = argument.get();
  switch (*which) {
    case Accumulator::SUM:
      return sum(arg, documents);
    case Accumulator::AVG:
      return average(arg, documents);
    case Accumulator::MIN:
      return extreme(arg, documents, Py_LT);
    case Accumulator::MAX:
      return extreme(arg, documents, Py_GT);
    case Accumulator::FIRST:
      return first_or_last(arg, documents, false);
    case Accumulator::LAST:
      return first_or_last(arg, documents, true);
    case Accumulator::PUSH:
      return push(arg, documents, false);
    case Accumulator::ADD_TO_SET:
      return push(arg, documents, true);
    case Accumulator::MERGE_OBJECTS:
      return merge_objects(arg, documents);
    case Accumulator::STD_DEV_POP:
      return standard_deviation(arg, documents, false);
    case Accumulator::STD_DEV_SAMP:
      return standard_deviation(arg, documents, true);
    case Accumulator::FIRST_N:
      return first_or_last_n(arg, documents, false);
    case Accumulator::LAST_N:
      return first_or_last_n(arg, documents, true);
    case Accumulator::TOP:
      return top_or_bottom(arg, documents, Pick::TOP);
    case Accumulator::BOTTOM:
      return top_or_bottom(arg, documents, Pick::BOTTOM);
    case Accumulator::TOP_N:
      return top_or_bottom(arg, documents, Pick::TOP_N);
    case Accumulator::BOTTOM_N:
      return top_or_bottom(arg, documents, Pick::BOTTOM_N);
  }
  return none();
}

}  // namespace nimbat::py
