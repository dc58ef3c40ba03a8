// The update interpreter: the entry, the operator dispatch and the scalar field operators
// ($set, $unset, $inc, $mul, $min, $max, $rename, $bit, $currentDate). The array operators are in
// update_arrays.cc, the positional path forms in update_positional.cc, pipeline-style updates in
// update_pipeline.cc.
//
// An update changes the caller's dict in place, operator by operator and field by field in the
// update's order, each step seeing every earlier one. Values are stored by reference (never
// copied). Nothing is rolled back: the first error ends the update and leaves every earlier
// change, as a Python function doing the same steps would.
#include <memory>
#include <string_view>
#include <vector>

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
  return write_path(ctx.doc, path, product.get(), ctx.padding);
}

// $min (op Py_LT) and $max (op Py_GT): the argument replaces the current value when it compares
// so against it, or when there is none.
FallibleVoid bound_field(Context& ctx, PyObject* path, PyObject* argument, int op) {
  PyRef current = NB_TRY(read_path(ctx.doc, path));
  if (current.get() != Py_None && !NB_TRY(py_compare(argument, current.get(), op))) return {};
  return write_path(ctx.doc, path, argument, ctx.padding);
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
  return write_path(ctx.doc, argument, current.get(), ctx.padding);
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
  return write_path(ctx.doc, path, result.get(), ctx.padding);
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
  return write_path(ctx.doc, path, value.get(), ctx.padding);
}

std::optional<OperatorFn> find_operator(PyObject* name) {
  // Most used first.
  static const NameTable<OperatorFn> operators({
      {"$set", set_field},
      {"$inc", inc_field},
      {"$push", push_operator()},
      {"$unset", unset_field},
      {"$addToSet", add_to_set_operator()},
      {"$pull", pull_operator()},
      {"$pop", pop_operator()},
      {"$mul", mul_field},
      {"$min", min_field},
      {"$max", max_field},
      {"$rename", rename_field},
      {"$bit", bit_field},
      {"$currentDate", current_date_field},
  });
  return operators.find(name);
}

// --- the walk over an operator document ---------------------------------------------------------

// The fields of one operator's operand, from where `fields` stands.
FallibleVoid walk_fields(Context& ctx, OperatorFn fn, DictWalk& fields) {
  PyRef path, argument;
  while (NB_TRY(fields.next(&path, &argument))) {
    if (!PyUnicode_Check(path.get())) return not_instance_error(path.get(), "str");
    NB_CHECK(fn(ctx, path.get(), argument.get()));
  }
  return {};
}

// The operators of an update, from where `operators` stands.
FallibleVoid walk_operators(Context& ctx, DictWalk& operators) {
  PyRef name, operand;
  while (NB_TRY(operators.next(&name, &operand))) {
    if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
    if (!PyDict_Check(operand.get())) return not_instance_error(operand.get(), "dict");
    const auto fn = find_operator(name.get());
    if (!fn) {
      PyErr_Format(PyExc_NotImplementedError, "Update operator %U not supported", name.get());
      return error_set();
    }
    DictWalk fields(operand.get());
    NB_CHECK(walk_fields(ctx, *fn, fields));
  }
  return {};
}

// --- plans --------------------------------------------------------------------------------------
//
// Applying one update to many documents (a batch, a loop over a result) would walk and check the
// same operator document for each of them. A plan is that walk done once: the operator functions
// with the entries they apply, in order, for an update whose every entry is valid. It stands for
// the dicts exactly as they were, which their version tags tell: the interpreter gives a dict a
// new tag, unique in the process, on every change, and a new dict a tag of its own. So a plan is
// used only while the update dict and each operand dict still carry the tags they had, and the
// objects it holds are the very ones the walk would take out of them.
//
// Running a plan calls the same functions on the same entries in the same order as the walk.
// When Python code run by a step (an __add__, a comparison, a sort key) changes the update or an
// operand, the rest of the update goes on as the walk would from that entry, with the walk's own
// checks (a changed size raises as it would).

uint64_t version_of(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

struct PlannedField {
  PyRef path;
  PyRef argument;
  Py_ssize_t position_after;  // of the operand's walk
};

struct PlannedOperator {
  OperatorFn fn;
  PyRef operand;
  uint64_t operand_version;
  Py_ssize_t operand_size;
  Py_ssize_t position_after;  // of the update's walk
  std::vector<PlannedField> fields;
};

struct Plan {
  PyObject* update;  // identity only; the version tag rules out a new dict at the same address
  uint64_t version;
  Py_ssize_t size;
  std::vector<PlannedOperator> operators;

  bool stands_for(PyObject* dict) const { return dict == update && version_of(dict) == version; }
};

// The plan of an update whose entries are all valid, or nullptr (nothing set) when one is not:
// such an update is applied by the walk, which raises its error at the right entry. Only type
// checks and name lookups run here, no Python code, so the dicts cannot change meanwhile.
std::shared_ptr<const Plan> make_plan(PyObject* update) {
  auto plan = std::make_shared<Plan>();
  plan->update = update;
  plan->version = version_of(update);
  plan->size = PyDict_GET_SIZE(update);
  Py_ssize_t pos = 0;
  PyObject *name, *operand;
  while (PyDict_Next(update, &pos, &name, &operand)) {
    if (!PyUnicode_Check(name) || !PyDict_Check(operand)) return nullptr;
    const auto fn = find_operator(name);
    if (!fn) return nullptr;
    PlannedOperator op{
        *fn, PyRef::borrow(operand), version_of(operand), PyDict_GET_SIZE(operand), pos, {}};
    Py_ssize_t field_pos = 0;
    PyObject *path, *argument;
    while (PyDict_Next(operand, &field_pos, &path, &argument)) {
      if (!PyUnicode_Check(path)) return nullptr;
      op.fields.push_back({PyRef::borrow(path), PyRef::borrow(argument), field_pos});
    }
    plan->operators.push_back(std::move(op));
  }
  return plan;
}

FallibleVoid run_plan(Context& ctx, PyObject* update, const Plan& plan) {
  Py_ssize_t update_position = 0;
  for (size_t i = 0; i < plan.operators.size(); ++i) {
    const PlannedOperator& op = plan.operators[i];
    auto changed = [&] {
      return version_of(update) != plan.version ||
             version_of(op.operand.get()) != op.operand_version;
    };
    if (changed()) {
      DictWalk operators(update, plan.size, update_position, static_cast<Py_ssize_t>(i));
      return walk_operators(ctx, operators);
    }
    for (size_t j = 0; j < op.fields.size(); ++j) {
      NB_CHECK(op.fn(ctx, op.fields[j].path.get(), op.fields[j].argument.get()));
      if (changed()) {
        DictWalk fields(op.operand.get(), op.operand_size, op.fields[j].position_after,
                        static_cast<Py_ssize_t>(j + 1));
        NB_CHECK(walk_fields(ctx, op.fn, fields));
        DictWalk operators(update, plan.size, op.position_after, static_cast<Py_ssize_t>(i + 1));
        return walk_operators(ctx, operators);
      }
    }
    update_position = op.position_after;
  }
  return {};
}

// The last plan made, and the update seen last: a plan is made when the same update (same dict,
// same version) comes twice in a row, so one-off updates never pay for one. Both are touched only
// with the GIL held, and only in the main interpreter (objects of other interpreters are never
// kept). The holder is never destroyed: releasing Python objects at exit would need the GIL.
struct PlanCache {
  std::shared_ptr<const Plan> plan;
  PyObject* last_update = nullptr;
  uint64_t last_version = 0;
};

PlanCache& plan_cache() {
  static auto* cache = new PlanCache();
  return *cache;
}

std::shared_ptr<const Plan> plan_for(PyObject* update) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return nullptr;
  PlanCache& cache = plan_cache();
  if (cache.plan && cache.plan->stands_for(update)) return cache.plan;
  const uint64_t version = version_of(update);
  if (cache.last_update != update || cache.last_version != version) {
    cache.last_update = update;
    cache.last_version = version;
    return nullptr;
  }
  auto plan = make_plan(update);
  if (plan) cache.plan = plan;
  return plan;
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
  update::Context ctx{doc, query == Py_None ? nullptr : query, {}, {}};
  if (array_filters != nullptr && array_filters != Py_None) {
    ctx.array_filters = NB_TRY(update::array_filter_entries(array_filters));
  }
  // Held here: a step may run Python code that applies other updates, replacing the cached plan.
  if (const auto plan = update::plan_for(update)) return update::run_plan(ctx, update, *plan);
  DictWalk operators(update);
  return update::walk_operators(ctx, operators);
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

PyObject* apply_update_plain(PyObject* doc, PyObject* update) {
  if (!apply_update_operators(doc, update, nullptr, nullptr)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* apply_update_body(PyObject*, Args& args) {
  PyObject* doc = NB_TRY_PY(args.dict(0));
  const UpdateOptions options = NB_TRY_PY(update_options(args, 2, 3));
  if (!apply_update_operators(doc, args[1], options.array_filters, options.query)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace nimbat::py
