// Comparison, boolean and conditional operators of the expression evaluator: Python's own
// comparison protocol on the evaluated values and Python truthiness.
#include "bindings/pyquery/expr_internal.h"

namespace nimbat::py::expr {

namespace {

// Turns a failed comparison into nullptr, leaving the exception set for the caller.
PyObject* bool_result(const Fallible<bool>& b) {
  if (!b) return nullptr;
  return PyBool_FromLong(*b);
}

// $eq and $ne: Python equality of arguments 0 and 1; `other_shape` for any other operand.
template <int OP>
PyObject* equality(PyObject* operand, PyObject* doc) {
  // Any other operand shape counts as "not equal": $eq gives False and $ne gives True, with
  // nothing evaluated.
  if (!is_array(operand) || length(operand) != 2) return PyBool_FromLong(OP == Py_NE);
  PyRef a = own(argument(operand, 0, doc));
  if (!a) return nullptr;
  PyRef b = own(argument(operand, 1, doc));
  if (!b) return nullptr;
  return bool_result(py_compare(a.get(), b.get(), OP));
}

// $gt, $gte, $lt, $lte: False for another shape or when either side is None.
template <int OP>
PyObject* eval_comparison(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) != 2) Py_RETURN_FALSE;
  PyRef a = own(argument(operand, 0, doc));
  if (!a) return nullptr;
  PyRef b = own(argument(operand, 1, doc));
  if (!b) return nullptr;
  // This must come before the comparison, since Python raises TypeError when None is ordered
  // against a number. It also makes $gte of two None values False, although $eq of them is True.
  if (a.get() == Py_None || b.get() == Py_None) Py_RETURN_FALSE;
  return bool_result(py_compare(a.get(), b.get(), OP));
}

// $and stops at the first false element, $or at the first true one.
template <bool AND>
PyObject* junction(PyObject* operand, PyObject* doc) {
  if (!is_array(operand))
    return value_error(AND ? "$and requires an array" : "$or requires an array");
  for (Py_ssize_t i = 0; i < length(operand); ++i) {
    PyRef v = own(argument(operand, i, doc));
    if (!v) return nullptr;
    auto truth = py_truthy(v.get());
    if (!truth) return nullptr;
    // The result is a bool, not the element that decided it, and later elements are not evaluated.
    // If no element decides, the loop ends and the answer is AND, so an empty $and is True and an
    // empty $or is False.
    if (*truth != AND) return PyBool_FromLong(!AND);
  }
  return PyBool_FromLong(AND);
}

PyObject* op_not(PyObject* operand, PyObject* doc) {
  // A one-element list is unwrapped, so ["$a"] tests the value of the field and not a non-empty
  // list. Any other operand is evaluated as a whole.
  PyRef v = own(is_array(operand) && length(operand) == 1 ? argument(operand, 0, doc)
                                                          : eval_py_expression(operand, doc));
  if (!v) return nullptr;
  auto truth = py_truthy(v.get());
  if (!truth) return nullptr;
  return PyBool_FromLong(!*truth);
}

Key k_if("if"), k_then("then"), k_else("else"), k_branches("branches"), k_case("case"),
    k_default("default");

// Evaluates the selected branch only.
PyObject* op_cond(PyObject* operand, PyObject* doc) {
  if (is_array(operand)) {
    if (length(operand) != 3) Py_RETURN_NONE;
    PyRef condition = own(argument(operand, 0, doc));
    if (!condition) return nullptr;
    auto truth = py_truthy(condition.get());
    if (!truth) return nullptr;
    // For [condition, then, else], index 1 or 2 is evaluated here and its value or error is
    // returned directly.
    return argument(operand, *truth ? 1 : 2, doc);
  }
  if (!is_document(operand)) Py_RETURN_NONE;
  PyRef condition = own(evaluated_option(operand, k_if, doc));
  if (!condition) return nullptr;
  auto truth = py_truthy(condition.get());
  if (!truth) return nullptr;
  return evaluated_option(operand, *truth ? k_then : k_else, doc);
}

// Only None triggers the replacement; 0, "" and False are returned as they are. The second
// argument is evaluated only when needed, and arguments after it are ignored.
PyObject* op_if_null(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) < 2) Py_RETURN_NONE;
  PyRef first = own(argument(operand, 0, doc));
  if (!first) return nullptr;
  if (first.get() != Py_None) return first.release();
  return argument(operand, 1, doc);
}

PyObject* op_switch(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) return value_error("$switch requires a document");
  auto branches = option(operand, k_branches);
  if (!branches) return nullptr;
  // Branches that are absent or not an array lead straight to the default.
  if (*branches && is_array(branches->get())) {
    PyObject* list = branches->get();
    for (Py_ssize_t i = 0; i < length(list); ++i) {
      auto branch = element(list, i);
      if (!branch) return nullptr;
      // The shape is checked as each branch is reached, so a malformed branch after the matching
      // one causes no error.
      if (!is_document(branch->get())) {
        not_instance_error(branch->get(), "dict");
        return nullptr;
      }
      PyRef condition = own(evaluated_option(branch->get(), k_case, doc));
      if (!condition) return nullptr;
      auto truth = py_truthy(condition.get());
      if (!truth) return nullptr;
      // The first true case wins: its "then" is evaluated, and later cases are not.
      if (*truth) return evaluated_option(branch->get(), k_then, doc);
    }
  }
  // Reached only when no case was true, so the default is not evaluated otherwise.
  return evaluated_option(operand, k_default, doc);
}

// The templates are instantiated here, one per operator name, with the Python comparison code or
// the junction kind fixed at compile time.
const OperatorEntry kOperators[] = {
    {"$eq", equality<Py_EQ>},
    {"$ne", equality<Py_NE>},
    {"$gt", eval_comparison<Py_GT>},
    {"$gte", eval_comparison<Py_GE>},
    {"$lt", eval_comparison<Py_LT>},
    {"$lte", eval_comparison<Py_LE>},
    {"$and", junction<true>},
    {"$or", junction<false>},
    {"$not", op_not},
    {"$cond", op_cond},
    {"$ifNull", op_if_null},
    {"$switch", op_switch},
};

}  // namespace

std::span<const OperatorEntry> comparison_operators() { return kOperators; }

}  // namespace nimbat::py::expr
