// The update interpreter: the entry, the operator dispatch and the scalar field operators
// ($set, $unset, $inc, $mul, $min, $max, $rename, $bit, $currentDate). The array operators are in
// update_arrays.cc, the positional path forms in update_positional.cc, pipeline-style updates in
// update_pipeline.cc.
//
// An update changes the caller's dict in place, operator by operator and field by field in the
// update's order, each step seeing every earlier one. Values are stored by reference (never
// copied). Nothing is rolled back: the first error ends the update and leaves every earlier
// change, as a Python function doing the same steps would.
#include <string_view>
#include <unordered_map>

#include "bindings/cached.h"
#include "bindings/kit/kit.h"
#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/functions.h"
#include "bindings/pyquery/update_internal.h"

namespace nimbat::py {

namespace update {

namespace {

FallibleVoid set_field(Context& ctx, PyObject* path, PyObject* argument) {
  return write_with_positional_path(ctx, path, ElementUpdate{argument, false});
}

FallibleVoid unset_field(Context& ctx, PyObject* path, PyObject*) {
  return remove_path(ctx.doc, path);
}

FallibleVoid inc_field(Context& ctx, PyObject* path, PyObject* argument) {
  return write_with_positional_path(ctx, path, ElementUpdate{argument, true});
}

FallibleVoid mul_field(Context& ctx, PyObject* path, PyObject* argument) {
  PyRef current = NB_TRY(read_path(ctx.doc, path));
  if (current.get() == Py_None) current = NB_TRY(checked(PyLong_FromLong(0)));
  PyRef product = NB_TRY(checked(PyNumber_Multiply(current.get(), argument)));
  return write_path(ctx.doc, path, product.get());
}

// $min (op Py_LT) and $max (op Py_GT): the argument replaces the current value when it compares
// so against it, or when there is none.
FallibleVoid bound_field(Context& ctx, PyObject* path, PyObject* argument, int op) {
  PyRef current = NB_TRY(read_path(ctx.doc, path));
  if (current.get() != Py_None && !NB_TRY(py_compare(argument, current.get(), op))) return {};
  return write_path(ctx.doc, path, argument);
}

FallibleVoid min_field(Context& ctx, PyObject* path, PyObject* argument) {
  return bound_field(ctx, path, argument, Py_LT);
}

FallibleVoid max_field(Context& ctx, PyObject* path, PyObject* argument) {
  return bound_field(ctx, path, argument, Py_GT);
}

FallibleVoid rename_field(Context& ctx, PyObject* path, PyObject* argument) {
  if (!PyUnicode_Check(argument)) return not_instance_error(argument, "str");
  PyRef current = NB_TRY(read_path(ctx.doc, path));
  if (current.get() == Py_None) return {};
  NB_CHECK(remove_path(ctx.doc, path));
  return write_path(ctx.doc, argument, current.get());
}

expr::Key k_and("and"), k_or("or"), k_xor("xor"), k_type("$type");

FallibleVoid bit_field(Context& ctx, PyObject* path, PyObject* argument) {
  PyRef current = NB_TRY(read_path(ctx.doc, path));
  int64_t working = current.get() == Py_None ? 0 : NB_TRY(as_integer(current.get()));
  if (PyDict_Check(argument)) {
    if (PyRef v = NB_TRY(expr::option(argument, k_and))) working &= NB_TRY(as_integer(v.get()));
    if (PyRef v = NB_TRY(expr::option(argument, k_or))) working |= NB_TRY(as_integer(v.get()));
    if (PyRef v = NB_TRY(expr::option(argument, k_xor))) working ^= NB_TRY(as_integer(v.get()));
  }
  PyRef result = NB_TRY(checked(PyLong_FromLongLong(working)));
  return write_path(ctx.doc, path, result.get());
}

// A fresh clock reading: time.time() for {"$type": "timestamp"}, else the ISO 8601 text of
// datetime.now(UTC).
Fallible<PyRef> current_date_value(PyObject* argument) {
  if (PyDict_Check(argument)) {
    if (PyRef type = NB_TRY(expr::option(argument, k_type))) {
      if (!PyUnicode_Check(type.get())) return not_instance_error(type.get(), "str");
      if (PyUnicode_CompareWithASCIIString(type.get(), "timestamp") == 0) {
        PyObject* time = cached_time_module();
        if (time == nullptr) return error_set();
        return checked(PyObject_CallMethod(time, "time", nullptr));
      }
    }
  }
  PyObject* datetime = cached_datetime_class();
  PyObject* utc = datetime ? cached_timezone_utc() : nullptr;
  if (utc == nullptr) return error_set();
  PyRef now = NB_TRY(checked(PyObject_CallMethod(datetime, "now", "O", utc)));
  return checked(PyObject_CallMethod(now.get(), "isoformat", nullptr));
}

FallibleVoid current_date_field(Context& ctx, PyObject* path, PyObject* argument) {
  PyRef value = NB_TRY(current_date_value(argument));
  return write_path(ctx.doc, path, value.get());
}

const std::unordered_map<std::string_view, OperatorFn>& operator_table() {
  static const auto* table = new std::unordered_map<std::string_view, OperatorFn>{
      {"$set", set_field},
      {"$unset", unset_field},
      {"$inc", inc_field},
      {"$mul", mul_field},
      {"$min", min_field},
      {"$max", max_field},
      {"$rename", rename_field},
      {"$bit", bit_field},
      {"$currentDate", current_date_field},
      {"$push", push_operator()},
      {"$addToSet", add_to_set_operator()},
      {"$pull", pull_operator()},
      {"$pop", pop_operator()},
  };
  return *table;
}

Fallible<OperatorFn> operator_named(PyObject* name) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 != nullptr) {
    const auto& table = operator_table();
    auto it = table.find(std::string_view(utf8, static_cast<size_t>(size)));
    if (it != table.end()) return it->second;
  } else {
    PyErr_Clear();  // lone surrogates: no operator has such a name
  }
  PyErr_Format(PyExc_NotImplementedError, "Update operator %U not supported", name);
  return error_set();
}

FallibleVoid apply_operator(Context& ctx, OperatorFn fn, PyObject* operand) {
  DictWalk fields(operand);
  PyRef path, argument;
  while (NB_TRY(fields.next(&path, &argument))) {
    if (!PyUnicode_Check(path.get())) return not_instance_error(path.get(), "str");
    NB_CHECK(fn(ctx, path.get(), argument.get()));
  }
  return {};
}

}  // namespace

FallibleVoid remove_path(PyObject* doc, PyObject* path) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
  if (utf8 == nullptr || !unset_path(doc, std::string_view(utf8, static_cast<size_t>(size)))) {
    return error_set();
  }
  return {};
}

Fallible<PyRef> updated_value(const ElementUpdate& update, PyObject* current) {
  if (!update.add || current == nullptr || current == Py_None) return PyRef::borrow(update.value);
  return checked(PyNumber_Add(current, update.value));
}

}  // namespace update

FallibleVoid apply_update_operators(PyObject* doc, PyObject* update, PyObject* array_filters,
                                    PyObject* query) {
  if (PyList_Check(update)) return update::apply_pipeline_update(doc, update);
  if (!PyDict_Check(update)) return not_instance_error(update, "dict");
  update::Context ctx{doc, query == Py_None ? nullptr : query, {}};
  if (array_filters != nullptr && array_filters != Py_None) {
    ctx.array_filters = NB_TRY(update::array_filter_entries(array_filters));
  }
  DictWalk operators(update);
  PyRef name, operand;
  while (NB_TRY(operators.next(&name, &operand))) {
    if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
    if (!PyDict_Check(operand.get())) return not_instance_error(operand.get(), "dict");
    const update::OperatorFn fn = NB_TRY(update::operator_named(name.get()));
    NB_CHECK(update::apply_operator(ctx, fn, operand.get()));
  }
  return {};
}

Fallible<UpdateOptions> update_options(const Args& args, size_t array_filters, size_t query) {
  UpdateOptions options{args.or_none(array_filters), args.or_none(query)};
  if (options.array_filters != Py_None && !PyList_Check(options.array_filters)) {
    not_instance_error(options.array_filters, "list");
    args.prefix_type_error(array_filters);
    return error_set();
  }
  if (options.query != Py_None && !PyDict_Check(options.query)) {
    not_instance_error(options.query, "dict");
    args.prefix_type_error(query);
    return error_set();
  }
  return options;
}

PyObject* apply_update_body(PyObject*, Args& args) {
  PyObject* doc = NB_TRY_PY(args.dict(0));
  const UpdateOptions options = NB_TRY_PY(update_options(args, 2, 3));
  if (!apply_update_operators(doc, args[1], options.array_filters, options.query)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace nimbat::py
