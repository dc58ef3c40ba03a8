// The positional path forms of $set and $inc, and the array filters that resolve the identified
// form.
//
//   first match   "grades.$" / "items.$.qty": the element that the update's query picked out
//   all elements  "a.$[]" / "a.$[].b": every element of the list
//   identified    "g.$[e]" / "g.$[e].s": every element matching the array filter for "e"
//
// Only the first positional segment of a path is resolved; the text before it (the prefix) names
// the list and the text after it (the rest, leading dots dropped) a path inside each element. A
// form that cannot be resolved (no query, no matching element, no filter for the identifier, no
// list at the prefix) writes nothing and raises nothing.
#include "bindings/cached.h"
#include "bindings/kit/once_cell.h"
#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/matcher_internal.h"
#include "bindings/pyquery/update_internal.h"

namespace nimbat::py::update {

namespace {

enum class Form { PLAIN, FIRST_MATCH, ALL_ELEMENTS, IDENTIFIED };

struct PositionalPath {
  Form form = Form::PLAIN;
  PyRef prefix;
  PyRef rest;
  PyRef identifier;  // IDENTIFIED only
};

expr::Key k_first_inner(".$."), k_first(".$"), k_all(".$[]"), k_identified_start(".$["),
    k_empty("");

// Position of `needle` in `path`, or -1; -2 with an error set.
Py_ssize_t find(PyObject* path, expr::Key& needle) {
  PyObject* n = needle.get();
  if (n == nullptr) return -2;
  return PyUnicode_Find(path, n, 0, PyUnicode_GET_LENGTH(path), 1);
}

// path[start:] without its leading dots.
Fallible<PyRef> rest_after(PyObject* path, Py_ssize_t start) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
  while (start < n && PyUnicode_READ_CHAR(path, start) == '.') ++start;
  return checked(PyUnicode_Substring(path, start, n));
}

Fallible<PositionalPath> split_at(Form form, PyObject* path, Py_ssize_t at, Py_ssize_t length) {
  PositionalPath p;
  p.form = form;
  p.prefix = NB_TRY(checked(PyUnicode_Substring(path, 0, at)));
  p.rest = NB_TRY(rest_after(path, at + length));
  return p;
}

OnceCell g_identified_pattern("identified positional pattern");

// re.compile(r"\.\$\[(\w+)\]"): Python's \w, so an identifier may hold any word character.
PyObject* identified_pattern() {
  return g_identified_pattern.get([]() -> PyObject* {
    PyObject* re = cached_re_module();
    if (re == nullptr) return nullptr;
    return PyObject_CallMethod(re, "compile", "s", "\\.\\$\\[(\\w+)\\]");
  });
}

Fallible<PositionalPath> identified_form(PyObject* path) {
  PyObject* pattern = identified_pattern();
  if (pattern == nullptr) return error_set();
  PyRef m = NB_TRY(checked(PyObject_CallMethod(pattern, "search", "O", path)));
  if (m.get() == Py_None) return PositionalPath{};
  PyRef start = NB_TRY(checked(PyObject_CallMethod(m.get(), "start", nullptr)));
  PyRef end = NB_TRY(checked(PyObject_CallMethod(m.get(), "end", nullptr)));
  const Py_ssize_t s = PyLong_AsSsize_t(start.get()), e = PyLong_AsSsize_t(end.get());
  if ((s == -1 || e == -1) && PyErr_Occurred()) return error_set();
  PositionalPath p;
  p.form = Form::IDENTIFIED;
  p.identifier = NB_TRY(checked(PyObject_CallMethod(m.get(), "group", "i", 1)));
  p.prefix = NB_TRY(checked(PyUnicode_Substring(path, 0, s)));
  p.rest = NB_TRY(rest_after(path, e));
  return p;
}

// Every positional form holds a "$"; most paths hold none. Field names are short: a plain loop
// beats a call.
bool has_dollar(PyObject* path) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
  if (PyUnicode_KIND(path) != PyUnicode_1BYTE_KIND)
    return PyUnicode_FindChar(path, '$', 0, n, 1) != -1;
  const auto* text = static_cast<const unsigned char*>(PyUnicode_DATA(path));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (text[i] == '$') return true;
  }
  return false;
}

Fallible<PositionalPath> classify(PyObject* path) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
  if (!has_dollar(path)) return PositionalPath{};
  const Py_ssize_t inner = find(path, k_first_inner);
  if (inner == -2) return error_set();
  const bool ends_first =
      n >= 2 && PyUnicode_READ_CHAR(path, n - 2) == '.' && PyUnicode_READ_CHAR(path, n - 1) == '$';
  if (inner >= 0 || ends_first) {
    const Py_ssize_t at = find(path, k_first);
    if (at < 0) return error_set();  // present, as tested just above
    return split_at(Form::FIRST_MATCH, path, at, 2);
  }
  const Py_ssize_t all = find(path, k_all);
  if (all == -2) return error_set();
  if (all >= 0) return split_at(Form::ALL_ELEMENTS, path, all, 4);
  const Py_ssize_t identified = find(path, k_identified_start);
  if (identified == -2) return error_set();
  if (identified >= 0) return identified_form(path);
  return PositionalPath{};
}

// Python's `a == b`.
Fallible<bool> equal(PyObject* a, PyObject* b) { return py_compare(a, b, Py_EQ); }

// The first element of `list` that `test` accepts (test: element -> Fallible<bool>).
template <class Test>
Fallible<std::optional<Py_ssize_t>> first_element(PyObject* list, Test&& test) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (NB_TRY(test(element.get()))) return i;
  }
  return std::nullopt;
}

// The element the query picks out of the list at `prefix`: the first query key that yields an
// element decides; conditions under different keys are not combined.
Fallible<std::optional<Py_ssize_t>> find_positional_index(PyObject* doc, PyObject* prefix,
                                                          PyObject* query) {
  if (query == nullptr) return std::nullopt;
  PyRef list = NB_TRY(read_path(doc, prefix));
  if (!PyList_Check(list.get())) return std::nullopt;
  PyRef dotted = NB_TRY(checked(PyUnicode_FromFormat("%U.", prefix)));
  DictWalk walk(query);
  PyRef key, condition;
  while (NB_TRY(walk.next(&key, &condition))) {
    if (!PyUnicode_Check(key.get())) return not_instance_error(key.get(), "str");
    std::optional<Py_ssize_t> index;
    const Py_ssize_t key_length = PyUnicode_GET_LENGTH(key.get());
    const Py_ssize_t starts = PyUnicode_Tailmatch(key.get(), dotted.get(), 0, key_length, -1);
    if (starts < 0) return error_set();
    if (starts == 1) {
      // A path inside the elements: equality only, on dict elements.
      PyRef inner = NB_TRY(
          checked(PyUnicode_Substring(key.get(), PyUnicode_GET_LENGTH(dotted.get()), key_length)));
      index = NB_TRY(first_element(list.get(), [&](PyObject* element) -> Fallible<bool> {
        if (!PyDict_Check(element)) return false;
        PyRef value = NB_TRY(read_path(element, inner.get()));
        return equal(value.get(), condition.get());
      }));
    } else if (PyUnicode_Compare(key.get(), prefix) == 0) {
      if (PyDict_Check(condition.get())) {
        index = NB_TRY(first_element(list.get(), [&](PyObject* element) -> Fallible<bool> {
          if (PyDict_Check(element)) return match_filter(element, condition.get());
          return match::match_condition(doc, prefix, element, condition.get());
        }));
      } else {
        index = NB_TRY(first_element(
            list.get(), [&](PyObject* element) { return equal(element, condition.get()); }));
      }
    } else if (PyErr_Occurred()) {
      return error_set();
    }
    if (index) return index;
  }
  return std::nullopt;
}

// Writes the update at (prefix, i, rest): element i of the list at the prefix itself when the
// rest is empty, else the rest inside that element (an element that is neither dict nor list is
// replaced by a new dict first).
FallibleVoid write_element(Context& ctx, PyObject* prefix, Py_ssize_t i, PyObject* rest,
                           const ElementUpdate& update) {
  PyRef list = NB_TRY(read_path(ctx.doc, prefix));
  if (!PyList_Check(list.get()) || i >= PyList_GET_SIZE(list.get())) return {};
  const bool whole = PyUnicode_GET_LENGTH(rest) == 0;
  PyRef element = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
  PyRef current;
  if (update.add) {
    if (whole) {
      current = element;
    } else if (PyDict_Check(element.get()) || PyList_Check(element.get())) {
      current = NB_TRY(read_path(element.get(), rest));
    }
  }
  PyRef value = NB_TRY(updated_value(update, current.get()));
  // The addition ran Python code: the element may be gone.
  if (i >= PyList_GET_SIZE(list.get())) return {};
  if (whole) {
    if (PyList_SetItem(list.get(), i, value.new_ref()) < 0) return error_set();
    return {};
  }
  element = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
  if (!PyDict_Check(element.get()) && !PyList_Check(element.get())) {
    element = NB_TRY(checked(PyDict_New()));
    if (PyList_SetItem(list.get(), i, element.new_ref()) < 0) return error_set();
  }
  return write_path(element.get(), rest, value.get(), ctx.padding);
}

// The element filter of an identified form: the entry's filter document with each key cut after
// its first dot (a bare identifier becomes the empty field name).
Fallible<PyRef> element_filter(PyObject* filter) {
  PyRef out = NB_TRY(checked(PyDict_New()));
  DictWalk walk(filter);
  PyRef key, condition;
  while (NB_TRY(walk.next(&key, &condition))) {
    if (!PyUnicode_Check(key.get())) return not_instance_error(key.get(), "str");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key.get());
    const Py_ssize_t dot = PyUnicode_FindChar(key.get(), '.', 0, n, 1);
    PyRef field = NB_TRY(
        checked(dot >= 0 ? PyUnicode_Substring(key.get(), dot + 1, n) : Py_XNewRef(k_empty.get())));
    if (PyDict_SetItem(out.get(), field.get(), condition.get()) < 0) return error_set();
  }
  return out;
}

Fallible<bool> element_matches(PyObject* element, PyObject* filter) {
  if (PyDict_Check(element)) return match_filter(element, filter);
  PyRef wrapper = NB_TRY(checked(PyDict_New()));
  PyObject* empty = k_empty.get();
  if (empty == nullptr || PyDict_SetItem(wrapper.get(), empty, element) < 0) return error_set();
  return match_filter(wrapper.get(), filter);
}

FallibleVoid write_identified(Context& ctx, const PositionalPath& p, const ElementUpdate& update) {
  const ArrayFilterEntry* entry = nullptr;
  for (const ArrayFilterEntry& e : ctx.array_filters) {
    const int same = PyUnicode_Compare(e.identifier.get(), p.identifier.get());
    if (same == -1 && PyErr_Occurred()) return error_set();
    if (same == 0) {
      entry = &e;
      break;
    }
  }
  PyRef list = NB_TRY(read_path(ctx.doc, p.prefix.get()));
  if (entry == nullptr || !PyList_Check(list.get())) return {};
  PyRef filter = NB_TRY(element_filter(entry->filter.get()));
  const Py_ssize_t n = PyList_GET_SIZE(list.get());
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.get()); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
    if (!NB_TRY(element_matches(element.get(), filter.get()))) continue;
    NB_CHECK(write_element(ctx, p.prefix.get(), i, p.rest.get(), update));
  }
  return {};
}

}  // namespace

Fallible<std::vector<ArrayFilterEntry>> array_filter_entries(PyObject* array_filters) {
  std::vector<ArrayFilterEntry> entries;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(array_filters); ++i) {
    PyRef filter = PyRef::borrow(PyList_GET_ITEM(array_filters, i));
    if (!PyDict_Check(filter.get())) return not_instance_error(filter.get(), "dict");
    DictWalk walk(filter.get());
    PyRef key, condition;
    while (NB_TRY(walk.next(&key, &condition))) {
      if (!PyUnicode_Check(key.get())) return not_instance_error(key.get(), "str");
      const Py_ssize_t n = PyUnicode_GET_LENGTH(key.get());
      const Py_ssize_t dot = PyUnicode_FindChar(key.get(), '.', 0, n, 1);
      PyRef identifier = NB_TRY(checked(PyUnicode_Substring(key.get(), 0, dot >= 0 ? dot : n)));
      entries.push_back({std::move(identifier), filter});
    }
  }
  return entries;
}

FallibleVoid write_with_positional_path(Context& ctx, PyObject* path, const ElementUpdate& update) {
  const PositionalPath p = NB_TRY(classify(path));
  switch (p.form) {
    case Form::PLAIN: {
      PyRef current;
      if (update.add) current = NB_TRY(read_path(ctx.doc, path));
      PyRef value = NB_TRY(updated_value(update, current.get()));
      return write_path(ctx.doc, path, value.get(), ctx.padding);
    }
    case Form::FIRST_MATCH: {
      const auto index = NB_TRY(find_positional_index(ctx.doc, p.prefix.get(), ctx.query));
      if (!index) return {};
      return write_element(ctx, p.prefix.get(), *index, p.rest.get(), update);
    }
    case Form::ALL_ELEMENTS: {
      PyRef list = NB_TRY(read_path(ctx.doc, p.prefix.get()));
      if (!PyList_Check(list.get())) return {};
      const Py_ssize_t n = PyList_GET_SIZE(list.get());
      for (Py_ssize_t i = 0; i < n; ++i) {
        NB_CHECK(write_element(ctx, p.prefix.get(), i, p.rest.get(), update));
      }
      return {};
    }
    case Form::IDENTIFIED:
      return write_identified(ctx, p, update);
  }
  return {};
}

}  // namespace nimbat::py::update
