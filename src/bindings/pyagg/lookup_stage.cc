// The join routines and the equality form of $lookup.
//
// $lookup joins through an index when the foreign collection lists one on the foreign field: one
// find({foreignField: local value}) per input document, so the collection decides what matches.
// Otherwise it reads the collection once and joins through a hash map of group keys, where values
// match only when their keys are equal (1 does not join 1.0 or True, and a missing or None local
// value joins the foreign documents whose field is missing or None).
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/pyagg/functions.h"
#include "bindings/pyagg/join_support.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/pyquery/py_values.h"

namespace nimbat::py {

namespace agg {

namespace {
Key k_get_all("get_all"), k_find("find"), k_list_indexes("list_indexes"), k_keys("keys");

// The items of an iterable as a new list; a list result of a call is kept as it is when
// `keep_list` is set.
Fallible<PyRef> as_list(PyRef items, bool keep_list) {
  // A kept list is the very object the call returned, so callers must not change it. Otherwise the
  // items are copied out, which also runs a cursor or generator to its end and passes on an
  // exception raised on the way.
  if (keep_list && PyList_Check(items.get())) return items;
  return checked(PySequence_List(items.get()));
}
}  // namespace

PyRef call_collection_getter(PyObject* getter, PyObject* name) {
  if (getter == nullptr || getter == Py_None) return {};
  PyRef collection = own(PyObject_CallOneArg(getter, name));
  // The exception has to be cleared, because an error left pending would surface later in a call
  // that succeeded.
  if (!collection) PyErr_Clear();
  return collection;
}

Fallible<PyRef> fetch_foreign_docs(const PyRef& collection) {
  if (!collection) return new_list();
  PyObject* get_all_name = k_get_all.get();
  PyObject* find_name = k_find.get();
  if (get_all_name == nullptr || find_name == nullptr) return error_set();
  PyRef get_all = own(PyObject_GetAttr(collection.get(), get_all_name));
  // Only the attribute lookup can lead to the find() fallback. An AttributeError raised inside
  // get_all() itself is passed on, not taken for a missing method.
  if (get_all) return as_list(NB_TRY(checked(PyObject_CallNoArgs(get_all.get()))), true);
  // An object without get_all is expected; any other exception from the lookup, such as one raised
  // by a property, is a real failure.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  PyRef find = NB_TRY(checked(PyObject_GetAttr(collection.get(), find_name)));
  PyRef everything = NB_TRY(new_dict());
  return as_list(NB_TRY(checked(PyObject_CallOneArg(find.get(), everything.get()))), false);
}

Fallible<JoinMap> foreign_docs_by_key(const PyRef& collection, PyObject* path) {
  PyRef foreign = NB_TRY(fetch_foreign_docs(collection));
  JoinMap by_key;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(foreign.get()); ++i) {
    // An own reference keeps the document alive while its value is read and encoded, even if the
    // list changes meanwhile; the size is read anew on each turn for the same reason.
    PyRef foreign_doc = PyRef::borrow(PyList_GET_ITEM(foreign.get(), i));
    PyRef value = NB_TRY(read_path(foreign_doc.get(), path));
    // Documents with equal keys stay in collection order: values 1, 2, 1 give two entries, the
    // first holding documents 0 and 2.
    by_key[NB_TRY(encode_join_key(value.get()))].push_back(std::move(foreign_doc));
  }
  return by_key;
}

Fallible<bool> has_foreign_index(PyObject* collection, std::string_view field) {
  PyObject* name = k_list_indexes.get();
  if (name == nullptr) return error_set();
  PyRef indexes = own(PyObject_CallMethodNoArgs(collection, name));
  // A failed list_indexes() leaves `iterator` empty as well, so one test covers both failures.
  PyRef iterator = indexes ? own(PyObject_GetIter(indexes.get())) : PyRef();
  if (!iterator) {
    PyErr_Clear();
    return false;
  }
  // Unlike a failure to start iterating, an exception raised during the iteration is passed on to
  // the caller.
  PyRef descriptions = NB_TRY(checked(PySequence_List(iterator.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
    PyRef description = PyRef::borrow(PyList_GET_ITEM(descriptions.get(), i));
    if (!PyDict_Check(description.get())) continue;
    PyRef keys = NB_TRY(lookup(description.get(), k_keys));
    if (!keys || !PyList_Check(keys.get()) || PyList_GET_SIZE(keys.get()) == 0) continue;
    // Only the leading field counts: an index on [("a", 1), ("b", 1)] answers true for "a" and
    // false for "b".
    PyRef first = PyRef::borrow(PyList_GET_ITEM(keys.get(), 0));
    if (!PyTuple_Check(first.get()) || PyTuple_GET_SIZE(first.get()) == 0) continue;
    PyObject* key_field = PyTuple_GET_ITEM(first.get(), 0);
    // Oddly shaped descriptions are skipped above, but a leading field name that is not a str is
    // an error.
    if (!PyUnicode_Check(key_field)) return not_instance_error(key_field, "str");
    if (NB_TRY(to_str(key_field)) == field) return true;
  }
  return false;
}

Fallible<PyRef> find_equal(PyObject* collection, PyObject* field, PyObject* value) {
  PyObject* name = k_find.get();
  if (name == nullptr) return error_set();
  PyRef filter = NB_TRY(new_dict());
  if (PyDict_SetItem(filter.get(), field, value) < 0) return error_set();
  PyRef find = NB_TRY(checked(PyObject_GetAttr(collection, name)));
  return as_list(NB_TRY(checked(PyObject_CallOneArg(find.get(), filter.get()))), false);
}

}  // namespace agg

namespace {

using agg::DocumentWalk;
using agg::Key;

Key k_from("from"), k_local_field("localField"), k_foreign_field("foreignField"), k_as("as");

// The four field values of a $lookup document. After read_spec succeeds each one is set and is a
// str, so the join routines use them unchecked.
struct LookupSpec {
  PyRef from, local_field, foreign_field, as;
};

Fallible<LookupSpec> read_spec(PyObject* spec) {
  LookupSpec out;
  std::string missing;
  const std::pair<Key*, PyRef*> fields[] = {{&k_from, &out.from},
                                            {&k_local_field, &out.local_field},
                                            {&k_foreign_field, &out.foreign_field},
                                            {&k_as, &out.as}};
  for (auto [key, slot] : fields) {
    *slot = NB_TRY(agg::lookup(spec, *key));
    // A value that is not a str counts as missing. {"from": "c", "as": 1} is therefore reported as
    // lacking localField, foreignField and as, in table order and in one error.
    if (*slot && PyUnicode_Check(slot->get())) continue;
    if (!missing.empty()) missing += ", ";
    missing += key->text();
  }
  if (!missing.empty())
    return raise(PyExc_ValueError, "$lookup missing required fields: " + missing);
  return out;
}

// The output document: a deep copy of `doc` with `matches` at the "as" path.
Fallible<PyRef> joined(PyObject* doc, PyObject* as, PyObject* matches) {
  // Writing into a deep copy keeps the input document unchanged, even when the "as" path leads
  // into a nested value.
  PyRef copy = NB_TRY(agg::deep_copy(doc));
  NB_TRY(agg::write_path(copy.get(), as, matches));
  return copy;
}

// Runs one find() per input document whose local value is not None, and keeps the input order. An
// exception from any find() ends the whole stage.
PyObject* lookup_through_index(PyObject* docs, const LookupSpec& spec, PyObject* collection) {
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    // Copied before find() runs the collection's code, so changes that code makes to the input
    // document do not reach the output.
    PyRef copy = NB_TRY_PY(agg::deep_copy(doc.get()));
    PyRef local = NB_TRY_PY(agg::read_path(doc.get(), spec.local_field.get()));
    // A None local value gets an empty list without asking the collection. In lookup_through_map
    // None is encoded and looked up like any other value.
    PyRef matches =
        local.get() == Py_None
            ? NB_TRY_PY(agg::new_list())
            : NB_TRY_PY(agg::find_equal(collection, spec.foreign_field.get(), local.get()));
    // The append is skipped when the write fails; either failure has set the Python error that the
    // null return reports.
    if (!agg::write_path(copy.get(), spec.as.get(), matches.get()) ||
        !agg::append(out.get(), copy.get())) {
      return nullptr;
    }
  }
  return out.release();
}

// Reads the whole foreign collection up front, then costs one map lookup per input document. An
// empty `collection` gives an empty map, so each document still comes out, with an empty list of
// matches.
PyObject* lookup_through_map(PyObject* docs, const LookupSpec& spec, const PyRef& collection) {
  const agg::JoinMap by_key =
      NB_TRY_PY(agg::foreign_docs_by_key(collection, spec.foreign_field.get()));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef local = NB_TRY_PY(agg::read_path(doc.get(), spec.local_field.get()));
    // Must be the same encoding that foreign_docs_by_key files under, or equal values would no
    // longer meet.
    const std::string key = NB_TRY_PY(encode_join_key(local.get()));
    // A new list for each document, so that two outputs with the same local value do not share one
    // list of matches.
    PyRef matches = NB_TRY_PY(agg::new_list());
    if (auto found = by_key.find(key); found != by_key.end()) {
      for (const PyRef& match : found->second) {
        if (!agg::append(matches.get(), match.get())) return nullptr;
      }
    }
    PyRef result = NB_TRY_PY(joined(doc.get(), spec.as.get(), matches.get()));
    if (!agg::append(out.get(), result.get())) return nullptr;
  }
  return out.release();
}

}  // namespace

PyObject* lookup_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec_dict = NB_TRY_PY(args.dict(1));
  // The spec is checked before the getter is called, so a faulty stage document fails without
  // running the caller's code.
  const LookupSpec spec = NB_TRY_PY(read_spec(spec_dict));
  const PyRef collection = agg::call_collection_getter(args[2], spec.from.get());
  if (collection) {
    // The view points into the str held by `spec`, which lives until the end of the call.
    const std::string_view field = NB_TRY_PY(to_str(spec.foreign_field.get()));
    if (NB_TRY_PY(agg::has_foreign_index(collection.get(), field))) {
      return lookup_through_index(docs, spec, collection.get());
    }
  }
  // Also taken when the getter is absent or raised, since there is then no collection to ask for
  // indexes.
  return lookup_through_map(docs, spec, collection);
}

}  // namespace nimbat::py
