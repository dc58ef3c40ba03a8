// The expression evaluator: expression forms, variables, literal documents and the dispatch of
// operator calls to their families.
#include "engine/expr/expression.h"

#include <string>
#include <unordered_map>

#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/functions.h"
#include "bindings/values/paths.h"

namespace nimbat::py {

namespace {

using expr::OperatorFn;

// All 74 operators by name; built once from the family tables (no Python objects involved).
const std::unordered_map<std::string_view, OperatorFn>& operator_table() {
  // The map is allocated once and never freed, so lookups stay valid even while static objects are
  // being destroyed at exit. Its keys are views, so the names in the family tables must live as
  // long as the map.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, OperatorFn>();
    for (auto family :
         {expr::arithmetic_operators(), expr::comparison_operators(), expr::string_operators(),
          expr::array_operators(), expr::conversion_operators()}) {
      // `emplace` keeps the entry already present, so if two families shared a name, the one
      // listed first would win.
      for (const auto& entry : family) t->emplace(entry.name, entry.fn);
    }
    return t;
  }();
  return *table;
}

PyObject* unsupported_operator(PyObject* name) {
  PyErr_Format(PyExc_ValueError, "Unsupported expression operator: %U", name);
  return nullptr;
}

// "$$ROOT", "$$CURRENT" or a variable: a top-level key of the current document, read whole
// ("$$this.a" is the key "this.a").
PyObject* eval_variable(PyObject* text, PyObject* doc) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // Tested before the dict check, so these two names work for a `doc` of any type; other variables
  // need a dict to look in.
  if (PyUnicode_CompareWithASCIIString(text, "$$ROOT") == 0 ||
      PyUnicode_CompareWithASCIIString(text, "$$CURRENT") == 0) {
    return Py_NewRef(doc);
  }
  if (!PyDict_Check(doc)) {
    not_instance_error(doc, "dict");
    return nullptr;
  }
  // Drops the two dollar signs: "$$this" has length 6, so characters 2 to 6 give the key "this".
  PyRef name = expr::own(PyUnicode_Substring(text, 2, n));
  if (!name) return nullptr;
  PyObject* value = PyDict_GetItemWithError(doc, name.get());
  if (value != nullptr) return Py_NewRef(value);
  // A null result means either that the lookup raised or that the key is absent. Only the absent
  // key gets the message below; a raised error is passed on unchanged.
  if (PyErr_Occurred()) return nullptr;
  PyErr_Format(PyExc_ValueError, "Unsupported system variable: %U", text);
  return nullptr;
}

// Sorts a string into one of three forms: plain text is returned as the same object, "$$name" goes
// to the variables, and "$a.b" reads the path "a.b" from `doc`. A lone "$" has length 1, so it
// reads the empty path.
PyObject* eval_string(PyObject* text, PyObject* doc) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n == 0 || PyUnicode_READ_CHAR(text, 0) != '$') return Py_NewRef(text);
  if (n >= 2 && PyUnicode_READ_CHAR(text, 1) == '$') return eval_variable(text, doc);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return nullptr;
  // `size` counts UTF-8 bytes, not characters; the dollar sign is one byte, so skipping one byte
  // and shortening by one leaves exactly the path.
  return get_path(doc, std::string_view(utf8 + 1, static_cast<size_t>(size - 1)));
}

// A literal document: a new dict with the same keys in order, each value evaluated. The entries
// are taken first, so code run by an evaluation cannot pull them from under the walk.
PyObject* eval_literal_document(PyObject* dict, PyObject* doc) {
  std::vector<std::pair<PyRef, PyRef>> entries;
  entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  }
  PyRef out = expr::own(PyDict_New());
  if (!out) return nullptr;
  expr::SizeTally tally("a document expression", expr::SizeTally::Holds::Elements);
  // Keys are copied as they stand and only values are evaluated. The tally is charged before the
  // store, so evaluation stops at the first field that passes the bound, and the partial document
  // is released on return.
  for (auto& [k, v] : entries) {
    PyRef evaluated = expr::own(eval_py_expression(v.get(), doc));
    if (!evaluated || !tally.add_field(k.get(), evaluated.get()) ||
        PyDict_SetItem(out.get(), k.get(), evaluated.get()) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

}  // namespace

// The recursive entry point: operators and literal documents come back here for their parts, and
// the guard bounds that nesting. Returns a new reference, or nullptr with an exception set.
PyObject* eval_py_expression(PyObject* e, PyObject* doc) {
  NestingGuard depth(" while evaluating an expression");
  if (!depth.ok()) return nullptr;
  if (e == Py_None) Py_RETURN_NONE;
  if (PyUnicode_Check(e)) return eval_string(e, doc);
  // Lists end here too: ["$a"] evaluates to that very list with its string unread. Elements are
  // evaluated only where an operator does so for its own operand.
  if (!PyDict_Check(e)) return Py_NewRef(e);
  // Only a dict with exactly one key can be an operator call. {"$add": [1, 2], "x": 1} has two
  // keys, so it is built as a literal document with "$add" as an ordinary field.
  if (PyDict_GET_SIZE(e) == 1) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyDict_Next(e, &pos, &key, &value);
    if (!PyUnicode_Check(key)) {
      not_instance_error(key, "str");
      return nullptr;
    }
    if (PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '$') {
      // Owned references keep the name and operand alive if code run during the evaluation changes
      // `e`.
      PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
      return eval_py_expression_operator(k.get(), v.get(), doc);
    }
  }
  return eval_literal_document(e, doc);
}

PyObject* eval_py_expression_operator(PyObject* name, PyObject* operand, PyObject* doc) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 == nullptr) {
    // Not encodable (a lone surrogate): no operator has such a name.
    PyErr_Clear();
    return unsupported_operator(name);
  }
  const auto& table = operator_table();
  auto it = table.find(std::string_view(utf8, static_cast<size_t>(size)));
  if (it == table.end()) return unsupported_operator(name);
  // The scope gets the table's own key rather than `utf8`, whose bytes belong to `name`. It must
  // stay open across the call, because size errors are named after the operator being evaluated.
  engine::OperatorNameScope scope(it->first);
  return it->second(operand, doc);
}

namespace {

using Problem = std::optional<engine::ExpressionProblem>;

// Past this depth the walk stops: evaluation reports the nesting when it gets there.
constexpr int MAX_CHECKED_DEPTH = 1000;

Problem invalid(std::string text) {
  return engine::ExpressionProblem{engine::ExpressionProblem::Kind::Invalid, std::move(text)};
}

// An empty Problem means the keyword is accepted. A recognised but uncomputed keyword gets its own
// kind, so callers can tell it from an invalid one.
Fallible<Problem> meta_problem(PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) return invalid("$meta requires a string argument");
  const std::string_view name = NB_TRY(to_str(keyword));
  if (name == "textScore") {
    return engine::ExpressionProblem{engine::ExpressionProblem::Kind::NotComputed,
                                     "$meta \"textScore\" is not supported: text searches "
                                     "compute no score"};
  }
  for (std::string_view known : {"indexKey", "searchScore", "vectorSearchScore"}) {
    if (name == known) return Problem();
  }
  return invalid("Unsupported $meta keyword: " + std::string(name));
}

// Looks for the first problem, depth first, without evaluating anything. A Python exception
// travels as the Fallible's error, separately from a found problem, and an empty Problem means
// nothing was found.
Fallible<Problem> walk_problem(PyObject* e, int depth) {
  if (depth >= MAX_CHECKED_DEPTH) return Problem();
  if (PyList_Check(e)) {
    // Walks a private copy of the list, which keeps the elements alive while the recursion uses
    // borrowed pointers to them.
    PyRef items = NB_TRY(checked(PySequence_List(e)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      if (Problem p = NB_TRY(walk_problem(PyList_GET_ITEM(items.get(), i), depth + 1))) return p;
    }
    return Problem();
  }
  if (!PyDict_Check(e)) return Problem();
  std::vector<std::pair<PyRef, PyRef>> entries;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(e, &pos, &key, &value)) {
    entries.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
  }
  // The same test that `eval_py_expression` uses for an operator call; the two must agree, or this
  // check would judge a different expression from the one evaluated.
  if (entries.size() == 1 && PyUnicode_Check(entries[0].first.get()) &&
      PyUnicode_GET_LENGTH(entries[0].first.get()) > 0 &&
      PyUnicode_READ_CHAR(entries[0].first.get(), 0) == '$') {
    const std::string_view name = NB_TRY(to_str(entries[0].first.get()));
    if (!operator_table().contains(name)) {
      return invalid("Unsupported expression operator: " + std::string(name));
    }
    // The operand is data, not an expression: walking {"$literal": {"$foo": 1}} would report
    // "$foo" as an unsupported operator.
    if (name == "$literal") return Problem();
    if (name == "$meta") return meta_problem(entries[0].second.get());
    return walk_problem(entries[0].second.get(), depth + 1);
  }
  for (const auto& [k, v] : entries) {
    if (Problem p = NB_TRY(walk_problem(v.get(), depth + 1))) return p;
  }
  return Problem();
}

}  // namespace

Fallible<std::optional<engine::ExpressionProblem>> py_expression_problem(PyObject* expr) {
  return walk_problem(expr, 0);
}

// The Python arguments come as document, then expression, the reverse of the evaluator's order.
PyObject* resolve_expr_body(PyObject*, Args& args) { return eval_py_expression(args[1], args[0]); }

namespace expr {

// Only the upper end is checked, so `i` must not be negative.
Fallible<PyRef> element(PyObject* array, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(array)) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return error_set();
  }
  return PyRef::borrow(PyList_GET_ITEM(array, i));
}

PyObject* argument(PyObject* array, Py_ssize_t i, PyObject* doc) {
  auto item = element(array, i);
  if (!item) return nullptr;
  return eval_py_expression(item->get(), doc);
}

PyObject* counted_argument(PyObject* array, Py_ssize_t i, PyObject* doc, SizeTally& held) {
  auto item = element(array, i);
  if (!item) return nullptr;
  PyRef value = own(eval_py_expression(item->get(), doc));
  // The unevaluated item decides: "$a" names a value that already exists and is not charged, while
  // a dict builds a new one and is.
  if (value && PyDict_Check(item->get()) && !held.add_value(value.get())) return nullptr;
  return value.release();
}

Fallible<std::vector<PyRef>> evaluate_all(PyObject* array, PyObject* doc) {
  std::vector<PyRef> values;
  SizeTally held(SizeTally::Holds::Arguments);
  // The length is read again on each pass because an evaluation may shrink the list. One tally
  // serves all elements: three built values of 40000000 bytes each pass alone, but the third
  // brings the total to 120000000, over 104857600, and is refused.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(array); ++i) {
    PyRef value = own(counted_argument(array, i, doc, held));
    if (!value) return error_set();
    values.push_back(std::move(value));
  }
  return values;
}

Fallible<PyRef> option(PyObject* dict, Key& key) {
  PyObject* k = key.get();
  if (k == nullptr) return error_set();
  PyObject* value = PyDict_GetItemWithError(dict, k);
  if (value == nullptr && PyErr_Occurred()) return error_set();
  // An absent key reaches this point as nullptr and becomes an empty reference, which callers must
  // test apart from the error case.
  return PyRef::borrow(value);
}

Fallible<PyRef> option_or_none(PyObject* dict, Key& key) {
  PyRef value = NB_TRY(option(dict, key));
  if (!value) return PyRef::borrow(Py_None);
  return value;
}

PyObject* evaluated_option(PyObject* dict, Key& key, PyObject* doc) {
  auto value = option(dict, key);
  if (!value) return nullptr;
  if (!*value) Py_RETURN_NONE;
  return eval_py_expression(value->get(), doc);
}

PyObject* scope_copy(PyObject* doc) {
  if (!PyDict_Check(doc)) {
    not_instance_error(doc, "dict");
    return nullptr;
  }
  // A dict subclass may override copy(), so its method is called, which can run Python code and
  // return any type; hence the second dict check below.
  PyRef copy =
      own(PyDict_CheckExact(doc) ? PyDict_Copy(doc) : PyObject_CallMethod(doc, "copy", nullptr));
  if (!copy) return nullptr;
  if (!PyDict_Check(copy.get())) {
    not_instance_error(copy.get(), "dict");
    return nullptr;
  }
  return copy.release();
}

bool bind(PyObject* scope, PyObject* name, PyObject* value) {
  return PyDict_SetItem(scope, name, value) == 0;
}

// Returning nullptr lets an operator raise and leave in one return statement.
PyObject* value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return nullptr;
}

}  // namespace expr

}  // namespace nimbat::py
