// The array update operators: $push (with "$each", "$position", "$sort", "$slice"), $addToSet,
// $pull and $pop.
//
// A list already in the document is changed in place (through its own methods, so a list
// subclass's overrides take part), then written back at its path; a field that is missing or None
// starts a new list, and a scalar field becomes a list holding it. Ordering and equality are
// Python's own (1, 1.0 and True are one element to $addToSet and $pull).
#include "bindings/closures.h"
#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/update_internal.h"

namespace nimbat::py::update {

namespace {

expr::Key k_each("$each"), k_position("$position"), k_sort("$sort"), k_slice("$slice"),
    k_key("key"), k_reverse("reverse");

// --- list methods --------------------------------------------------------------------------------

FallibleVoid list_insert(PyObject* list, Py_ssize_t index, PyObject* item) {
  if (PyList_CheckExact(list)) {
    if (PyList_Insert(list, index, item) < 0) return error_set();
    return {};
  }
  PyRef r = NB_TRY(checked(PyObject_CallMethod(list, "insert", "nO", index, item)));
  return {};
}

FallibleVoid list_extend(PyObject* list, PyObject* items) {
  if (PyList_CheckExact(list)) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (PyList_SetSlice(list, n, n, items) < 0) return error_set();
    return {};
  }
  PyRef r = NB_TRY(checked(PyObject_CallMethod(list, "extend", "O", items)));
  return {};
}

// list.sort(key=key, reverse=reverse); `key` may be nullptr.
FallibleVoid list_sort(PyObject* list, PyObject* key, bool reverse) {
  if (PyList_CheckExact(list) && key == nullptr && !reverse) {
    if (PyList_Sort(list) < 0) return error_set();
    return {};
  }
  PyRef sort = NB_TRY(checked(PyObject_GetAttrString(list, "sort")));
  PyRef kwargs = NB_TRY(checked(PyDict_New()));
  PyObject* key_name = k_key.get();
  PyObject* reverse_name = k_reverse.get();
  if (key_name == nullptr || reverse_name == nullptr) return error_set();
  if (key != nullptr && PyDict_SetItem(kwargs.get(), key_name, key) < 0) return error_set();
  if (PyDict_SetItem(kwargs.get(), reverse_name, reverse ? Py_True : Py_False) < 0) {
    return error_set();
  }
  PyRef args = NB_TRY(checked(PyTuple_New(0)));
  PyRef r = NB_TRY(checked(PyObject_Call(sort.get(), args.get(), kwargs.get())));
  return {};
}

// The list $push and $addToSet extend: the list at the path (changed in place, so writing it back
// would change nothing), a new list for None, or a new list holding the scalar found there.
struct TargetList {
  PyRef list;
  bool in_document;
};

Fallible<TargetList> array_for_push(PyObject* doc, PyObject* path) {
  PyRef current = NB_TRY(read_path(doc, path));
  if (current.get() == Py_None) return TargetList{NB_TRY(checked(PyList_New(0))), false};
  if (PyList_Check(current.get())) return TargetList{std::move(current), true};
  PyRef list = NB_TRY(checked(PyList_New(1)));
  PyList_SET_ITEM(list.get(), 0, current.release());
  return TargetList{std::move(list), false};
}

FallibleVoid install(Context& ctx, PyObject* path, const TargetList& target) {
  if (target.in_document) return {};
  return write_path(ctx.doc, path, target.list.get(), ctx.padding);
}

// The elements of "$each" as they were when the operator started (a new list), so that pushing a
// list onto itself ends.
Fallible<PyRef> each_elements(PyObject* each) {
  if (!PyList_Check(each)) return not_instance_error(each, "list");
  return checked(PyList_GetSlice(each, 0, PyList_GET_SIZE(each)));
}

// --- $sort of $push ------------------------------------------------------------------------------

struct SortKey {
  PyRef field;
};

// The sort key of one element: its value at the field for a dict (None when missing), the
// element itself otherwise; a false key becomes 0.
PyObject* sort_key_of(const SortKey& state, PyObject* args, PyObject*) {
  PyObject* item = first_argument(args);
  if (item == nullptr) return nullptr;
  PyRef key =
      PyRef::steal(PyDict_Check(item) ? get_path(item, state.field.get()) : Py_NewRef(item));
  if (!key) return nullptr;
  const int truth = PyObject_IsTrue(key.get());
  if (truth < 0) return nullptr;
  if (truth == 0) return PyLong_FromLong(0);
  return key.release();
}

// Sorts by the fields of a document, from the last field to the first: Python's sort is stable,
// so the last pass orders by the first field and earlier passes break its ties.
FallibleVoid sort_by_fields(PyObject* list, PyObject* spec) {
  std::vector<std::pair<PyRef, int64_t>> fields;
  DictWalk walk(spec);
  PyRef field, direction;
  while (NB_TRY(walk.next(&field, &direction))) {
    if (!PyUnicode_Check(field.get())) return not_instance_error(field.get(), "str");
    fields.emplace_back(field, NB_TRY(as_integer(direction.get())));
  }
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    PyRef key = NB_TRY(checked(make_closure("sort_key", SortKey{it->first}, sort_key_of)));
    NB_CHECK(list_sort(list, key.get(), it->second == -1));
  }
  return {};
}

FallibleVoid sort_pushed_array(PyObject* list, PyObject* spec) {
  auto direction = as_integer(spec);
  if (direction) return list_sort(list, nullptr, *direction == -1);
  PyErr_Clear();
  if (PyDict_Check(spec)) return sort_by_fields(list, spec);
  return {};
}

// --- operators -----------------------------------------------------------------------------------

// "$each" with its modifiers, applied in a fixed order: position (or append), sort, slice. The
// slice installs a new list and ends the field (true).
Fallible<bool> push_each(Context& ctx, PyObject* path, PyObject* target, PyObject* spec,
                         PyObject* each) {
  PyRef items = NB_TRY(each_elements(each));
  PyRef position = NB_TRY(expr::option(spec, k_position));
  std::optional<uint64_t> at;
  if (position) {
    auto p = as_unsigned(position.get());
    if (p)
      at = *p;
    else
      PyErr_Clear();
  }
  if (at) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
      const Py_ssize_t index = *at > static_cast<uint64_t>(PY_SSIZE_T_MAX - k)
                                   ? PY_SSIZE_T_MAX
                                   : static_cast<Py_ssize_t>(*at) + k;
      NB_CHECK(list_insert(target, index, PyList_GET_ITEM(items.get(), k)));
    }
  } else {
    NB_CHECK(list_extend(target, items.get()));
  }
  if (PyRef sort = NB_TRY(expr::option(spec, k_sort)))
    NB_CHECK(sort_pushed_array(target, sort.get()));
  PyRef slice = NB_TRY(expr::option(spec, k_slice));
  if (!slice) return false;
  const int64_t n = NB_TRY(as_integer(slice.get()));
  const Py_ssize_t size = PyList_GET_SIZE(target);
  PyRef kept;
  if (n < 0) {
    const Py_ssize_t start =
        n <= -static_cast<int64_t>(size) ? 0 : size + static_cast<Py_ssize_t>(n);
    kept = NB_TRY(checked(PyList_GetSlice(target, start, size)));
  } else {
    const Py_ssize_t end = n >= static_cast<int64_t>(size) ? size : static_cast<Py_ssize_t>(n);
    kept = NB_TRY(checked(PyList_GetSlice(target, 0, end)));
  }
  NB_CHECK(write_path(ctx.doc, path, kept.get(), ctx.padding));
  return true;
}

FallibleVoid push_field(Context& ctx, PyObject* path, PyObject* argument) {
  const TargetList target = NB_TRY(array_for_push(ctx.doc, path));
  PyRef each;
  if (PyDict_Check(argument)) each = NB_TRY(expr::option(argument, k_each));
  if (each) {
    if (NB_TRY(push_each(ctx, path, target.list.get(), argument, each.get()))) return {};
  } else if (PyList_Append(target.list.get(), argument) < 0) {
    return error_set();
  }
  return install(ctx, path, target);
}

FallibleVoid append_if_missing(PyObject* target, PyObject* item) {
  const int present = PySequence_Contains(target, item);
  if (present < 0) return error_set();
  if (present == 0 && PyList_Append(target, item) < 0) return error_set();
  return {};
}

// Whether Python's == between `v` and another such value is decided by their hashes and runs no
// Python code: the exact builtin scalars (a subclass could override either).
bool plain_scalar(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
         PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

// Appends the items missing from `target`. `in` scans the whole list for each item, quadratic in
// its length; while the list (exact, so no override of `in` takes part) and the items are plain
// scalars, a set of the elements gives the same answers. From the first other value on, anything
// may be equal to anything and an == may run Python code that changes the list, so the items are
// looked for with `in` as before.
FallibleVoid append_each_missing(PyObject* target, PyObject* items) {
  Py_ssize_t i = 0;
  bool scalars = PyList_CheckExact(target);
  for (Py_ssize_t k = 0; scalars && k < PyList_GET_SIZE(target); ++k) {
    scalars = plain_scalar(PyList_GET_ITEM(target, k));
  }
  if (scalars) {
    PyRef seen = NB_TRY(checked(PySet_New(target)));
    for (; i < PyList_GET_SIZE(items) && plain_scalar(PyList_GET_ITEM(items, i)); ++i) {
      PyObject* item = PyList_GET_ITEM(items, i);
      const int present = PySet_Contains(seen.get(), item);
      if (present < 0) return error_set();
      if (present == 0 && (PyList_Append(target, item) < 0 || PySet_Add(seen.get(), item) < 0)) {
        return error_set();
      }
    }
  }
  for (; i < PyList_GET_SIZE(items); ++i) {
    NB_CHECK(append_if_missing(target, PyList_GET_ITEM(items, i)));
  }
  return {};
}

FallibleVoid add_to_set_field(Context& ctx, PyObject* path, PyObject* argument) {
  const TargetList target = NB_TRY(array_for_push(ctx.doc, path));
  PyRef each;
  if (PyDict_Check(argument)) each = NB_TRY(expr::option(argument, k_each));
  if (each) {
    PyRef items = NB_TRY(each_elements(each.get()));
    NB_CHECK(append_each_missing(target.list.get(), items.get()));
  } else {
    NB_CHECK(append_if_missing(target.list.get(), argument));
  }
  return install(ctx, path, target);
}

// Whether $pull keeps an element: a dict condition is a filter that removes the dict elements it
// matches (scalars stay); any other condition removes the elements equal to it.
Fallible<bool> kept_by_pull(PyObject* element, PyObject* condition) {
  if (PyDict_Check(condition)) {
    if (!PyDict_Check(element)) return true;
    return !NB_TRY(match_filter(element, condition));
  }
  return py_compare(element, condition, Py_NE);
}

FallibleVoid pull_field(Context& ctx, PyObject* path, PyObject* condition) {
  PyRef current = NB_TRY(read_path(ctx.doc, path));
  if (!PyList_Check(current.get())) return {};
  PyRef kept = NB_TRY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(current.get()); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(current.get(), i));
    if (NB_TRY(kept_by_pull(element.get(), condition)) &&
        PyList_Append(kept.get(), element.get()) < 0) {
      return error_set();
    }
  }
  return write_path(ctx.doc, path, kept.get(), ctx.padding);
}

FallibleVoid pop_field(Context& ctx, PyObject* path, PyObject* argument) {
  PyRef current = NB_TRY(read_path(ctx.doc, path));
  if (!PyList_Check(current.get()) || PyList_GET_SIZE(current.get()) == 0) return {};
  const int64_t end = NB_TRY(as_integer(argument));
  PyRef popped = NB_TRY(checked(end == -1 ? PyObject_CallMethod(current.get(), "pop", "i", 0)
                                          : PyObject_CallMethod(current.get(), "pop", nullptr)));
  return {};  // the list was changed where it stands
}

}  // namespace

OperatorFn push_operator() { return push_field; }
OperatorFn add_to_set_operator() { return add_to_set_field; }
OperatorFn pull_operator() { return pull_field; }
OperatorFn pop_operator() { return pop_field; }

}  // namespace nimbat::py::update
