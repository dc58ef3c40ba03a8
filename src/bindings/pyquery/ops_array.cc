// Array, object and variable operators of the expression evaluator.
//
// Elements taken from arrays are the arrays' own objects. The binding operators ($let, $map,
// $filter, $reduce) bind variables as top-level keys of a shallow copy of the current document,
// one copy per binding, so a bound value is readable as "$$name" and as "$name", and a scope's
// "$$ROOT" is that copy.
#include <algorithm>

#include "bindings/pyquery/expr_internal.h"

namespace nimbat::py::expr {

namespace {

// $range refuses sequences longer than this instead of building them. The cap is its bound on
// size too (ten million integers encode to at most about 170 MB): a value that holds ranges is
// bounded by the operator or document that holds them.
constexpr int64_t MAX_RANGE_ELEMENTS = 10'000'000;

// The operand as a whole is the expression here; a one-element list is not unwrapped. A value that
// is not a list gives None rather than an error. As in the operators below, an empty ref after
// own() means the evaluation failed with a Python exception set, so nullptr must go straight back
// to the caller.
PyObject* op_size(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!PyList_Check(v.get())) Py_RETURN_NONE;
  return PyLong_FromSsize_t(PyList_GET_SIZE(v.get()));
}

// Answers False, not None, for a value that is not a list. PyList_Check accepts list subclasses
// but not tuples.
PyObject* op_is_array(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  return PyBool_FromLong(PyList_Check(v.get()));
}

// Both arguments are evaluated before the list check, so an error in the index expression surfaces
// even when the first argument is not a list.
PyObject* op_array_elem_at(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) != 2) Py_RETURN_NONE;
  PyRef array = own(argument(operand, 0, doc));
  if (!array) return nullptr;
  PyRef index = own(argument(operand, 1, doc));
  if (!index) return nullptr;
  if (!PyList_Check(array.get())) Py_RETURN_NONE;
  auto i = as_integer(index.get());
  if (!i) {
    // An index that does not convert counts as "no such element". The exception must be cleared,
    // because returning a value while one is still set is an error in the C API.
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  const int64_t n = PyList_GET_SIZE(array.get());
  // Valid indexes run from -n to n - 1. With three elements, -1 becomes 2 and -3 becomes 0, while
  // 3 and -4 give None. The test must come before PyList_GET_ITEM, which does no bounds check.
  if (*i < -n || *i >= n) Py_RETURN_NONE;
  // PyList_GET_ITEM returns a borrowed reference, so the caller gets a new one before `array` lets
  // go of the list.
  return Py_NewRef(PyList_GET_ITEM(array.get(), *i < 0 ? *i + n : *i));
}

// Takes [array, count] or [array, position, count]. A first argument that is not a list gives None
// before the numbers are evaluated; a number that does not convert is an error, unlike the index
// of $arrayElemAt.
PyObject* op_slice(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) < 2 || length(operand) > 3) Py_RETURN_NONE;
  const bool with_position = length(operand) == 3;
  PyRef array = own(argument(operand, 0, doc));
  if (!array) return nullptr;
  if (!PyList_Check(array.get())) Py_RETURN_NONE;
  if (!with_position) {
    PyRef count_arg = own(argument(operand, 1, doc));
    if (!count_arg) return nullptr;
    auto count = as_integer(count_arg.get());
    if (!count) return nullptr;
    const int64_t n = PyList_GET_SIZE(array.get());
    // A negative count takes elements from the end, and clamping it to -n keeps the start at 0 or
    // above. With n = 5, a count of -2 gives [3, 5) and -9 gives [0, 5); a count of 2 gives [0,
    // 2).
    const int64_t b = *count >= 0 ? 0 : std::max<int64_t>(0, n + std::max(*count, -n));
    const int64_t e = *count >= 0 ? std::min(n, *count) : n;
    return PyList_GetSlice(array.get(), b, e);
  }
  PyRef position_arg = own(argument(operand, 1, doc));
  if (!position_arg) return nullptr;
  PyRef count_arg = own(argument(operand, 2, doc));
  if (!count_arg) return nullptr;
  auto position = as_unsigned(position_arg.get());
  if (!position) return nullptr;
  auto count = as_unsigned(count_arg.get());
  if (!count) return nullptr;
  const auto n = static_cast<uint64_t>(PyList_GET_SIZE(array.get()));
  uint64_t end = 0;
  // A sum that does not fit in 64 bits saturates, so a huge count means "to the end" instead of
  // wrapping round to a small end.
  if (__builtin_add_overflow(*position, *count, &end)) end = UINT64_MAX;
  // Both ends are clamped to n, and e is at least b. With n = 5, position 1 and count 2 give [1,
  // 3), while position 7 and count 2 give [5, 5), an empty list.
  const uint64_t b = std::min(*position, n), e = std::max(b, std::min(n, end));
  return PyList_GetSlice(array.get(), static_cast<Py_ssize_t>(b), static_cast<Py_ssize_t>(e));
}

// Joins the evaluated arguments in order into a new list, so the input lists stay unchanged. The
// first argument that is not a list makes the whole result None, and the arguments after it are
// not evaluated. An empty operand list gives an empty list.
PyObject* op_concat_arrays(PyObject* operand, PyObject* doc) {
  if (!is_array(operand)) return value_error("$concatArrays requires an array");
  PyRef out = own(PyList_New(0));
  if (!out) return nullptr;
  SizeTally tally(SizeTally::Holds::Elements);
  for (Py_ssize_t i = 0; i < length(operand); ++i) {
    PyRef v = own(argument(operand, i, doc));
    if (!v) return nullptr;
    if (!PyList_Check(v.get())) Py_RETURN_NONE;
    const Py_ssize_t end = PyList_GET_SIZE(out.get());
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(v.get()); ++j) {
      // Each element is tallied under the index it will have in the result, and the whole argument
      // is tallied before any of it is appended. Once the tally refuses an element, the list grows
      // no further.
      if (!tally.add_element(end + j, PyList_GET_ITEM(v.get(), j))) return nullptr;
    }
    // Assigning to the empty slice [end, end) appends all of `v` in one step.
    if (PyList_SetSlice(out.get(), end, end, v.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* op_reverse_array(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!PyList_Check(v.get())) Py_RETURN_NONE;
  // PyList_Reverse works in place, so it is applied to a copy; `v` may be a list that belongs to
  // the document.
  PyRef out = own(PyList_GetSlice(v.get(), 0, PyList_GET_SIZE(v.get())));
  if (!out || PyList_Reverse(out.get()) < 0) return nullptr;
  return out.release();
}

// The answer is an index from the start of the list, even when a start bound is given: "a" in
// ["a", "b", "a"] with start 1 gives 2. A wrong operand shape or a first argument that is not a
// list gives -1 instead of None.
PyObject* op_index_of_array(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) < 2) return PyLong_FromLong(-1);
  PyRef array = own(argument(operand, 0, doc));
  if (!array) return nullptr;
  if (!PyList_Check(array.get())) return PyLong_FromLong(-1);
  PyRef value = own(argument(operand, 1, doc));
  if (!value) return nullptr;
  // Bounds as-integer, with the defaults when absent or not convertible.
  int64_t bounds[2] = {0, PyList_GET_SIZE(array.get())};
  // Arguments 2 and 3 are the optional start and end; arguments after those are not evaluated. A
  // failed evaluation is still an error, and only a failed conversion falls back to the default.
  for (Py_ssize_t i = 2; i < 4 && i < length(operand); ++i) {
    PyRef b = own(argument(operand, i, doc));
    if (!b) return nullptr;
    auto converted = as_integer(b.get());
    if (converted) {
      bounds[i - 2] = *converted;
    } else {
      PyErr_Clear();
      if (i == 3) bounds[1] = PyList_GET_SIZE(array.get());
    }
  }
  // list.index(value, start, end): Python equality, negative bounds from the end; any
  // exception (not found included) answers -1.
  PyRef found = own(PyObject_CallMethod(array.get(), "index", "OLL", value.get(),
                                        static_cast<long long>(bounds[0]),
                                        static_cast<long long>(bounds[1])));
  if (!found) {
    // Exceptions outside the Exception class, such as KeyboardInterrupt, must propagate and not be
    // turned into "not found".
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    return PyLong_FromLong(-1);
  }
  return found.release();
}

// The value comes first and the array second, the reverse of $indexOfArray. Matching is Python's
// `in`, so 1 is found in [True] and in [1.0]. An exception raised by a comparison is passed on,
// where $indexOfArray would answer -1.
PyObject* op_in(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) != 2) Py_RETURN_FALSE;
  PyRef value = own(argument(operand, 0, doc));
  if (!value) return nullptr;
  PyRef array = own(argument(operand, 1, doc));
  if (!array) return nullptr;
  if (!PyList_Check(array.get())) Py_RETURN_FALSE;
  const int found = PySequence_Contains(array.get(), value.get());
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

// Builds the integers from start up to but not including end. Start and end must convert to
// integers or the call fails; a step that is zero or does not convert counts as 1.
PyObject* op_range(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) < 2) Py_RETURN_NONE;
  PyRef start_arg = own(argument(operand, 0, doc));
  if (!start_arg) return nullptr;
  PyRef end_arg = own(argument(operand, 1, doc));
  if (!end_arg) return nullptr;
  PyRef step_arg;
  if (length(operand) > 2) {
    step_arg = own(argument(operand, 2, doc));
    if (!step_arg) return nullptr;
  }
  auto start = as_integer(start_arg.get());
  if (!start) return nullptr;
  auto end = as_integer(end_arg.get());
  if (!end) return nullptr;
  int64_t step = 1;
  if (step_arg) {
    auto converted = as_integer(step_arg.get());
    if (converted) {
      if (*converted != 0) step = *converted;
    } else {
      PyErr_Clear();
    }
  }
  // Every value lies strictly between start (inclusive) and end, so it stays in 64 bits.
  const __int128 span =
      step > 0 ? static_cast<__int128>(*end) - *start : static_cast<__int128>(*start) - *end;
  const __int128 stride = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
  // This is division rounded up, and a span of zero or less gives an empty list. 0 to 10 by 3 has
  // span 10, so (10 + 2) / 3 = 4 values: 0, 3, 6, 9. 5 to 0 by -2 has span 5 and stride 2, so 3
  // values: 5, 3, 1.
  const __int128 count = span <= 0 ? 0 : (span + stride - 1) / stride;
  // The check must come before PyList_New: it prevents the allocation and makes the narrowing
  // casts of `count` below exact.
  if (count > MAX_RANGE_ELEMENTS) return value_error("$range would produce too many elements");
  PyRef out = own(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!out) return nullptr;
  for (int64_t k = 0; k < static_cast<int64_t>(count); ++k) {
    PyObject* value =
        PyLong_FromLongLong(static_cast<int64_t>(*start + static_cast<__int128>(k) * step));
    // The list may be dropped while partly filled, since its deallocation skips slots that are
    // still null.
    if (value == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to `value` and releases no old entry, which is
    // right only because the slot is still empty.
    PyList_SET_ITEM(out.get(), k, value);
  }
  return out.release();
}

// Option names shared by the operators below. get() can return nullptr, so code that uses a key
// object directly checks it first. k_k and k_v are both written by $objectToArray and read by
// $arrayToObject.
Key k_inputs("inputs"), k_use_longest("useLongestLength"), k_defaults("defaults"), k_input("input"),
    k_as("as"), k_in("in"), k_cond("cond"), k_initial("initialValue"), k_vars("vars"),
    k_field("field"), k_value("value"), k_k("k"), k_v("v"), k_this("this");

// Turns columns into rows: row i holds element i of each input. The inputs [[1, 2, 3], ["a"]] give
// [[1, "a"]]. With useLongestLength true and defaults [0, "z"] they give [[1, "a"], [2, "z"], [3,
// "z"]].
PyObject* eval_zip(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  // option() has two levels of result: a failed Fallible means an exception is set, while an empty
  // ref inside it means the key is absent. Absent inputs are treated as an empty list, which gives
  // an empty result.
  auto inputs = option(operand, k_inputs);
  if (!inputs) return nullptr;
  PyRef input_list = *inputs ? std::move(*inputs) : own(PyList_New(0));
  if (!input_list) return nullptr;
  if (!PyList_Check(input_list.get())) {
    not_instance_error(input_list.get(), "list");
    return nullptr;
  }
  auto longest_option = option_or_none(operand, k_use_longest);
  if (!longest_option) return nullptr;
  auto longest = py_truthy(longest_option->get());
  if (!longest) return nullptr;
  // The defaults are used as written, without being evaluated, and are ignored unless they are a
  // list.
  auto defaults = option(operand, k_defaults);
  if (!defaults) return nullptr;

  std::vector<PyRef> arrays;
  SizeTally held(SizeTally::Holds::Arguments);
  for (Py_ssize_t i = 0; i < length(input_list.get()); ++i) {
    // Each input is evaluated once and kept in `arrays` until the rows are built, with `held`
    // counting what is kept at the same time. One input that is not a list makes the whole result
    // None.
    PyRef array = own(counted_argument(input_list.get(), i, doc, held));
    if (!array) return nullptr;
    if (!PyList_Check(array.get())) Py_RETURN_NONE;
    arrays.push_back(std::move(array));
  }
  if (arrays.empty()) return PyList_New(0);
  // Starting from the first input's length is valid only because the empty case has already
  // returned.
  Py_ssize_t n = PyList_GET_SIZE(arrays[0].get());
  for (const auto& a : arrays) {
    n = *longest ? std::max(n, PyList_GET_SIZE(a.get())) : std::min(n, PyList_GET_SIZE(a.get()));
  }
  PyObject* fill_from = *defaults && PyList_Check(defaults->get()) ? defaults->get() : nullptr;
  PyRef out = own(PyList_New(0));
  if (!out) return nullptr;
  SizeTally tally(SizeTally::Holds::Elements);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef row = own(PyList_New(static_cast<Py_ssize_t>(arrays.size())));
    if (!row) return nullptr;
    for (size_t j = 0; j < arrays.size(); ++j) {
      PyObject* a = arrays[j].get();
      const auto jj = static_cast<Py_ssize_t>(j);
      // A column that has run out takes the default at its own position j, and None when there is
      // no such default.
      PyObject* item = i < PyList_GET_SIZE(a) ? PyList_GET_ITEM(a, i)
                       : fill_from != nullptr && jj < PyList_GET_SIZE(fill_from)
                           ? PyList_GET_ITEM(fill_from, jj)
                           : Py_None;
      // The slot takes over a reference, so the borrowed item needs a new one.
      PyList_SET_ITEM(row.get(), jj, Py_NewRef(item));
    }
    if (!tally.add_element(i, row.get()) || PyList_Append(out.get(), row.get()) < 0) return nullptr;
  }
  return out.release();
}

// The "as" name of $map and $filter: a str used as given, "this" when absent.
Fallible<PyRef> variable_name(PyObject* operand) {
  // The name is taken as written and not evaluated.
  PyRef name = NB_TRY(option(operand, k_as));
  if (!name) {
    PyObject* dflt = k_this.get();
    if (dflt == nullptr) return error_set();
    return PyRef::borrow(dflt);
  }
  if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
  return name;
}

// `body` evaluated in a new scope copy of `doc` in which `name` is bound to `value`.
PyObject* eval_bound(PyObject* body, PyObject* doc, PyObject* name, PyObject* value) {
  // A new copy for each call keeps a binding from reaching the next element or the caller's
  // document. A field of `doc` with the same name is hidden from the body.
  PyRef scope = own(scope_copy(doc));
  if (!scope || !bind(scope.get(), name, value)) return nullptr;
  return eval_py_expression(body, scope.get());
}

// $map and $filter: the input list (evaluated) and the element loop; `keep` decides per element
// from its evaluated body what to append (nullptr with an error, or an empty ref for nothing).
template <bool FILTER>
PyObject* map_or_filter(PyObject* operand, PyObject* doc) {
  PyRef input = own(evaluated_option(operand, k_input, doc));
  if (!input) return nullptr;
  auto name = variable_name(operand);
  if (!name) return nullptr;
  auto body = option_or_none(operand, FILTER ? k_cond : k_in);
  if (!body) return nullptr;
  // The options are read first, so a bad "as" is an error even when the input is not a list. The
  // document check that follows applies to an empty list as well.
  if (!PyList_Check(input.get())) Py_RETURN_NONE;
  if (!PyDict_Check(doc)) {
    not_instance_error(doc, "dict");
    return nullptr;
  }
  PyRef out = own(PyList_New(0));
  if (!out) return nullptr;
  // $filter keeps elements of its input, so only $map can build more than it was given.
  SizeTally tally(SizeTally::Holds::Elements);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(input.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(input.get(), i));
    PyRef v = own(eval_bound(body->get(), doc, name->get(), item.get()));
    if (!v) return nullptr;
    if constexpr (FILTER) {
      auto keep = py_truthy(v.get());
      if (!keep) return nullptr;
      // $filter appends the input element itself, not the value of its condition: [1, 2, 3] with
      // {"$gt": ["$$this", 1]} gives [2, 3].
      if (*keep && PyList_Append(out.get(), item.get()) < 0) return nullptr;
    } else {
      if (!tally.add_element(PyList_GET_SIZE(out.get()), v.get()) ||
          PyList_Append(out.get(), v.get()) < 0) {
        return nullptr;
      }
    }
  }
  return out.release();
}

PyObject* op_map(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  return map_or_filter<false>(operand, doc);
}

PyObject* op_filter(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) return value_error("$filter requires a document");
  return map_or_filter<true>(operand, doc);
}

// Folds the list from left to right: each pass binds the result so far as "value" and the element
// as "this", and the body's value becomes the next result. For input [[1], [2]], initialValue []
// and body {"$concatArrays": ["$$value", "$$this"]}, it goes from [] to [1] to [1, 2]. An empty
// input returns the evaluated initialValue.
PyObject* op_reduce(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  PyRef input = own(evaluated_option(operand, k_input, doc));
  if (!input) return nullptr;
  PyRef acc = own(evaluated_option(operand, k_initial, doc));
  if (!acc) return nullptr;
  auto body = option_or_none(operand, k_in);
  if (!body) return nullptr;
  if (!PyList_Check(input.get())) Py_RETURN_NONE;
  if (!PyDict_Check(doc)) {
    not_instance_error(doc, "dict");
    return nullptr;
  }
  // Unlike in $map and $filter, the names are fixed; an "as" option is not read.
  PyObject *value_name = k_value.get(), *this_name = k_this.get();
  if (value_name == nullptr || this_name == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(input.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(input.get(), i));
    PyRef scope = own(scope_copy(doc));
    if (!scope || !bind(scope.get(), value_name, acc.get()) ||
        !bind(scope.get(), this_name, item.get())) {
      return nullptr;
    }
    acc = own(eval_py_expression(body->get(), scope.get()));
    if (!acc) return nullptr;
  }
  return acc.release();
}

// Variables are evaluated against the current document, not the scope, so they cannot see each
// other.
PyObject* op_let(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  auto vars = option(operand, k_vars);
  if (!vars) return nullptr;
  auto body = option_or_none(operand, k_in);
  if (!body) return nullptr;
  PyRef scope = own(scope_copy(doc));
  if (!scope) return nullptr;
  // Without a vars document nothing is bound, but the body is still evaluated in the copy.
  if (*vars && PyDict_Check(vars->get())) {
    // The entries are collected before any of them is evaluated, because PyDict_Next requires that
    // the dict does not change during the walk and evaluation can run other code.
    std::vector<std::pair<PyRef, PyRef>> entries;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(vars->get(), &pos, &key, &value)) {
      entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
    }
    SizeTally held(SizeTally::Holds::Arguments);
    for (auto& [name, e] : entries) {
      PyRef bound = own(eval_py_expression(e.get(), doc));
      // Results are bound to the scope while the expressions keep reading `doc`, which is what
      // keeps the variables independent of each other.
      if (!bound || (PyDict_Check(e.get()) && !held.add_value(bound.get())) ||
          !bind(scope.get(), name.get(), bound.get())) {
        return nullptr;
      }
    }
  }
  return eval_py_expression(body->get(), scope.get());
}

// Gives one {"k", "v"} document per entry, in the dict's own order: {"a": 1, "b": 2} becomes
// [{"k": "a", "v": 1}, {"k": "b", "v": 2}]. Values are the same objects, not copies.
PyObject* op_object_to_array(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!PyDict_Check(v.get())) Py_RETURN_NONE;
  PyObject *kk = k_k.get(), *kv = k_v.get();
  if (kk == nullptr || kv == nullptr) return nullptr;
  PyRef out = own(PyList_New(0));
  if (!out) return nullptr;
  SizeTally tally(SizeTally::Holds::Elements);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(v.get(), &pos, &key, &value)) {
    PyRef pair = own(PyDict_New());
    if (!pair || PyDict_SetItem(pair.get(), kk, key) < 0 ||
        PyDict_SetItem(pair.get(), kv, value) < 0 ||
        !tally.add_element(PyList_GET_SIZE(out.get()), pair.get()) ||
        PyList_Append(out.get(), pair.get()) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

// Accepts {"k", "v"} documents and two-element lists, mixed freely, and skips other elements
// silently. A later entry replaces an earlier one with the same key: [{"k": "a", "v": 1}, ["b",
// 2], ["a", 3]] gives {"a": 3, "b": 2}.
PyObject* op_array_to_object(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!PyList_Check(v.get())) Py_RETURN_NONE;
  PyRef out = own(PyDict_New());
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(v.get(), i));
    if (PyDict_Check(item.get())) {
      auto k = option(item.get(), k_k);
      if (!k) return nullptr;
      auto val = option(item.get(), k_v);
      if (!val) return nullptr;
      // A document that lacks either key is skipped. The key is stored as it is here, while the
      // pair form below converts it with str(), so [1, "x"] gives the key "1".
      if (*k && *val && PyDict_SetItem(out.get(), k->get(), val->get()) < 0) return nullptr;
    } else if (PyList_Check(item.get()) && PyList_GET_SIZE(item.get()) == 2) {
      PyRef first = PyRef::borrow(PyList_GET_ITEM(item.get(), 0));
      PyRef second = PyRef::borrow(PyList_GET_ITEM(item.get(), 1));
      PyRef key = own(PyObject_Str(first.get()));
      if (!key || PyDict_SetItem(out.get(), key.get(), second.get()) < 0) return nullptr;
    }
  }
  // Keys made by str() may be longer than what they were made of.
  if (!within_bound(out.get())) return nullptr;
  return out.release();
}

// Later documents win, and only at the top level: [{"a": 1, "b": 1}, {"b": 2}] gives {"a": 1, "b":
// 2}, and a nested document is replaced whole. Arguments that are not dicts are skipped.
PyObject* op_merge_objects(PyObject* operand, PyObject* doc) {
  if (!is_array(operand)) {
    PyRef v = own(eval_py_expression(operand, doc));
    if (!v) return nullptr;
    // A single operand that evaluates to a dict is returned as that same object, not as a copy.
    if (PyDict_Check(v.get())) return v.release();
    return PyDict_New();
  }
  PyRef out = own(PyDict_New());
  if (!out) return nullptr;
  // The result holds at most what its documents hold together.
  SizeTally tally(SizeTally::Holds::Arguments);
  for (Py_ssize_t i = 0; i < length(operand); ++i) {
    PyRef v = own(argument(operand, i, doc));
    if (!v) return nullptr;
    if (!PyDict_Check(v.get())) continue;
    if (!tally.add_value(v.get()) || PyDict_Update(out.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* op_get_field(PyObject* operand, PyObject* doc) {
  PyRef field, input;
  if (PyUnicode_Check(operand)) {
    // A plain string is the field name itself and is looked up in the current document without
    // being evaluated.
    field = PyRef::borrow(operand);
    input = PyRef::borrow(doc);
  } else if (is_document(operand)) {
    field = own(evaluated_option(operand, k_field, doc));
    if (!field) return nullptr;
    auto given = option(operand, k_input);
    if (!given) return nullptr;
    input = *given ? own(eval_py_expression(given->get(), doc)) : PyRef::borrow(doc);
    if (!input) return nullptr;
  } else {
    Py_RETURN_NONE;
  }
  if (!PyDict_Check(input.get()) || !PyUnicode_Check(field.get())) Py_RETURN_NONE;
  // The name is one literal key, so "a.b" is not followed as a path. The lookup returns a borrowed
  // reference, and the error check separates a failed lookup from a missing key. A missing field
  // and a stored None both give None.
  PyObject* value = PyDict_GetItemWithError(input.get(), field.get());
  if (value == nullptr && PyErr_Occurred()) return nullptr;
  return Py_NewRef(value != nullptr ? value : Py_None);
}

PyObject* op_set_field(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  PyRef field = own(evaluated_option(operand, k_field, doc));
  if (!field) return nullptr;
  auto given = option(operand, k_input);
  if (!given) return nullptr;
  PyRef input = *given ? own(eval_py_expression(given->get(), doc)) : own(scope_copy(doc));
  if (!input) return nullptr;
  // The new value is evaluated against the current document, even when another input is given.
  PyRef value = own(evaluated_option(operand, k_value, doc));
  if (!value) return nullptr;
  if (!PyDict_Check(input.get()) || !PyUnicode_Check(field.get())) Py_RETURN_NONE;
  // The field is set on a copy, because the evaluated input may be an object that the document
  // still holds. The size check comes after the change, on the finished result.
  PyRef out = own(PyDict_Copy(input.get()));
  if (!out || PyDict_SetItem(out.get(), field.get(), value.get()) < 0) return nullptr;
  if (!within_bound(out.get())) return nullptr;
  return out.release();
}

// Returns the operand unevaluated, so strings starting with "$" and operator documents inside it
// stay plain data.
PyObject* op_literal(PyObject* operand, PyObject*) { return Py_NewRef(operand); }

// The operators above are local to this file and reach the evaluator through this table, so a new
// one needs an entry here.
const OperatorEntry kOperators[] = {
    {"$size", op_size},
    {"$isArray", op_is_array},
    {"$arrayElemAt", op_array_elem_at},
    {"$slice", op_slice},
    {"$concatArrays", op_concat_arrays},
    {"$reverseArray", op_reverse_array},
    {"$indexOfArray", op_index_of_array},
    {"$in", op_in},
    {"$range", op_range},
    {"$zip", eval_zip},
    {"$map", op_map},
    {"$filter", op_filter},
    {"$reduce", op_reduce},
    {"$let", op_let},
    {"$objectToArray", op_object_to_array},
    {"$arrayToObject", op_array_to_object},
    {"$mergeObjects", op_merge_objects},
    {"$getField", op_get_field},
    {"$setField", op_set_field},
    {"$literal", op_literal},
};

}  // namespace

// The span points at an array with static storage, so it stays valid for the life of the program.
std::span<const OperatorEntry> array_operators() { return kOperators; }

}  // namespace nimbat::py::expr
