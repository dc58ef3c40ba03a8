// Index commands: createIndexes, listIndexes, dropIndexes and reIndex. The collection's index
// descriptions (list_indexes) never hold the implicit `_id` index: every count here adds one for
// it and every listing shows it first.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings/values/convert.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/sessions/context.h"
#include "engine/index/key_spec.h"

namespace nimbat::py {
namespace {

Fallible<PyRef> descriptions_of(PyObject* coll) {
  PyRef listed = NB_TRY(call_method(coll, "list_indexes"));
  return PyRef::borrow(NB_TRY(expect_list(listed.get())));
}

Fallible<Py_ssize_t> index_count(PyObject* coll) {
  PyRef listed = NB_TRY(descriptions_of(coll));
  return PyList_GET_SIZE(listed.get());
}

// dict[key]: the host's KeyError when absent.
Fallible<PyRef> required_item(PyObject* dict, const char* key) {
  PyRef py_key = NB_TRY(checked(new_str(key)));
  return checked(PyObject_GetItem(dict, py_key.get()));
}

// The engine options of one index definition of createIndexes.
Fallible<PyRef> index_options(PyObject* spec) {
  PyRef options = NB_TRY(checked(PyDict_New()));
  struct Copy {
    const char* field;
    const char* option;
  };
  constexpr Copy COPIES[] = {
      {"name", "name"},
      {"expireAfterSeconds", "expire_after_seconds"},
      {"partialFilterExpression", "partial_filter_expression"},
      {"collation", "collation"},
      {"vectorSearchOptions", "vector_options"},
      {"type", "index_type"},
  };
  for (const Copy& copy : COPIES) {
    PyObject* value = NB_TRY(command_field(spec, copy.field));
    if (value != nullptr && PyDict_SetItemString(options.get(), copy.option, value) < 0) {
      return error_set();
    }
  }
  for (const char* flag : {"unique", "sparse"}) {
    PyObject* value = NB_TRY(command_field(spec, flag));
    if (value == nullptr) continue;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return error_set();
    if (truth == 1 && PyDict_SetItemString(options.get(), flag, Py_True) < 0) return error_set();
  }
  // Text weights and a prefix length go where the engine reads them.
  PyObject* weights = NB_TRY(command_field(spec, "weights"));
  if (weights != nullptr) {
    PyRef text = NB_TRY(checked(PyDict_New()));
    if (PyDict_SetItemString(text.get(), "weights", weights) < 0 ||
        PyDict_SetItemString(options.get(), "text_options", text.get()) < 0) {
      return error_set();
    }
  }
  PyObject* prefix_length = NB_TRY(command_field(spec, "prefixLength"));
  if (prefix_length != nullptr) {
    PyRef prefix = NB_TRY(checked(PyDict_New()));
    if (PyDict_SetItemString(prefix.get(), "prefix_length", prefix_length) < 0 ||
        PyDict_SetItemString(options.get(), "prefix_options", prefix.get()) < 0) {
      return error_set();
    }
  }
  return options;
}

// A key pattern's values are index kinds ("2dsphere", "text" ...) or directions: non-zero
// numbers, descending when negative. Anything else (zero, NaN, a bool, a document ...) is refused
// rather than built as an ascending index the sender did not ask for.
FallibleVoid check_key_pattern(PyObject* key, std::optional<engine::IndexType> declared) {
  if (!PyDict_Check(key)) {
    return refuse("TypeMismatch",
                  "index key pattern must be an object, not " + wire_type_name(key));
  }
  PyObject* field = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(key, &pos, &field, &value)) {
    if (PyUnicode_Check(value)) continue;
    if (PyFloat_Check(value)) {
      const double number = PyFloat_AS_DOUBLE(value);
      if (number < 0 || number > 0) continue;
    } else if (PyLong_Check(value) && !PyBool_Check(value)) {
      const int sign = PyObject_IsTrue(value);
      if (sign < 0) return error_set();
      if (sign == 1) continue;
    }
    PyRef name = NB_TRY(checked(PyObject_Str(field)));
    PyRef shown = NB_TRY(checked(PyObject_Repr(value)));
    return refuse("BadValue", "index key '" + std::string(NB_TRY(to_str(name.get()))) +
                                  "' must be a non-zero number or an index kind, not " +
                                  std::string(NB_TRY(to_str(shown.get()))));
  }
  // Every direction passed: what is left to refuse is a kind the engine does not build.
  if (auto refused = engine::key_pattern_error(NB_TRY(py_dict_to_document(key)), declared)) {
    return refuse("CannotCreateIndex", *refused);
  }
  return {};
}

// The fields of an index definition the server reads, or accepts because they change nothing it
// does (the build flag, version numbers, the namespace older drivers repeat). Any other field asks
// for something it would not do (a wildcard projection, 2d bounds, a language, a storage engine
// setting ...), and is refused.
constexpr const char* KNOWN_DEFINITION_FIELDS[] = {"key",
                                                   "name",
                                                   "unique",
                                                   "sparse",
                                                   "expireAfterSeconds",
                                                   "partialFilterExpression",
                                                   "collation",
                                                   "vectorSearchOptions",
                                                   "type",
                                                   "weights",
                                                   "prefixLength",
                                                   "background",
                                                   "v",
                                                   "ns",
                                                   "2dsphereIndexVersion",
                                                   "textIndexVersion",
                                                   "hidden"};

FallibleVoid check_definition_fields(PyObject* spec) {
  PyObject* field = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(spec, &pos, &field, &value)) {
    bool known = false;
    for (const char* name : KNOWN_DEFINITION_FIELDS) {
      known =
          known || (PyUnicode_Check(field) && PyUnicode_CompareWithASCIIString(field, name) == 0);
    }
    if (!known) {
      PyRef shown = NB_TRY(checked(PyObject_Str(field)));
      return refuse(
          "InvalidOptions",
          "the index option '" + std::string(NB_TRY(to_str(shown.get()))) + "' is not supported");
    }
  }
  // Every index is used by the planner: a hidden one would not be hidden.
  if (NB_TRY(optional_flag(spec, "hidden", "createIndexes.indexes", false))) {
    return refuse("InvalidOptions",
                  "hidden indexes are not supported: the planner uses every index");
  }
  return {};
}

// `commitQuorum`: the server is one node, so a build is committed by it alone. A quorum of more
// members, or of named tags, could never be met; answered ok, it would claim that it was.
FallibleVoid check_commit_quorum(PyObject* command) {
  PyObject* quorum = NB_TRY(command_field(command, "commitQuorum"));
  if (quorum == nullptr || quorum == Py_None) return {};
  if (PyUnicode_Check(quorum)) {
    if (PyUnicode_CompareWithASCIIString(quorum, "majority") == 0 ||
        PyUnicode_CompareWithASCIIString(quorum, "votingMembers") == 0) {
      return {};
    }
  } else if ((PyLong_Check(quorum) && !PyBool_Check(quorum)) || PyFloat_Check(quorum)) {
    const double members =
        PyFloat_Check(quorum) ? PyFloat_AS_DOUBLE(quorum) : PyLong_AsDouble(quorum);
    if (members == -1.0 && PyErr_Occurred()) PyErr_Clear();
    if (members == 0 || members == 1) return {};
  }
  PyRef shown = NB_TRY(checked(PyObject_Repr(quorum)));
  return refuse("InvalidOptions", "commitQuorum " + std::string(NB_TRY(to_str(shown.get()))) +
                                      " cannot be met: this server is a single node");
}

// One index definition of createIndexes: a document with a `key` pattern and an optional,
// non-empty str `name`.
FallibleVoid check_index_definition(PyObject* spec) {
  if (!PyDict_Check(spec)) {
    return refuse("TypeMismatch",
                  "createIndexes.indexes entries must be objects, not " + wire_type_name(spec));
  }
  PyObject* key = NB_TRY(command_field(spec, "key"));
  if (key == nullptr) return refuse("BadValue", "an index definition needs a 'key' pattern");
  std::optional<engine::IndexType> declared;
  if (PyObject* type = NB_TRY(command_field(spec, "type"));
      type != nullptr && PyUnicode_Check(type)) {
    if (auto kind = engine::index_type_from_name(NB_TRY(to_str(type)))) declared = *kind;
  }
  NB_CHECK(check_key_pattern(key, declared));
  NB_CHECK(check_definition_fields(spec));
  PyObject* name = NB_TRY(command_field(spec, "name"));
  if (name != nullptr && !PyUnicode_Check(name)) {
    return refuse("TypeMismatch", "index name must be a string, not " + wire_type_name(name));
  }
  // The collection method reads an empty name as "no name given"; a sender that gives one asks
  // for something else.
  if (name != nullptr && PyUnicode_GET_LENGTH(name) == 0) {
    return refuse("BadValue", "index name must not be empty");
  }
  NB_CHECK(check_collation(spec, "an index"));
  PyObject* partial = NB_TRY(command_field(spec, "partialFilterExpression"));
  if (partial != nullptr && !PyDict_Check(partial)) {
    return refuse("TypeMismatch",
                  "partialFilterExpression must be an object, not " + wire_type_name(partial));
  }
  return check_filter(partial);
}

// The name an index definition gets: its own, or the one made from its key pattern.
Fallible<std::string> definition_name(PyObject* spec, PyObject* key) {
  PyObject* name = NB_TRY(command_field(spec, "name"));
  if (name != nullptr) return std::string(NB_TRY(to_str(name)));
  return engine::default_index_name(NB_TRY(py_dict_to_document(key)));
}

// Whether two values of an option are the same setting: absent and None are one; `flag` options
// compare by truth.
Fallible<bool> same_setting(PyObject* a, PyObject* b, bool flag) {
  if (a == Py_None) a = nullptr;
  if (b == Py_None) b = nullptr;
  if (flag) {
    const int ta = a == nullptr ? 0 : PyObject_IsTrue(a);
    const int tb = b == nullptr ? 0 : PyObject_IsTrue(b);
    if (ta < 0 || tb < 0) return error_set();
    return ta == tb;
  }
  if (a == nullptr || b == nullptr) return a == b;
  const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
  if (equal < 0) return error_set();
  return equal == 1;
}

// Whether an existing index (its description's engine options) has the options `wanted` (the
// engine options of a new definition).
Fallible<bool> same_options(PyObject* description, PyObject* wanted) {
  PyObject* existing = NB_TRY(command_field(description, "options"));
  if (existing == nullptr || !PyDict_Check(existing)) existing = Py_None;
  struct Option {
    const char* key;
    bool flag;
  };
  for (const Option option :
       {Option{"unique", true}, Option{"sparse", true}, Option{"expire_after_seconds", false},
        Option{"partial_filter_expression", false}}) {
    PyObject* had = existing == Py_None ? nullptr : NB_TRY(command_field(existing, option.key));
    PyObject* asked = NB_TRY(command_field(wanted, option.key));
    if (!NB_TRY(same_setting(had, asked, option.flag))) return false;
  }
  return true;
}

// Refuses a definition that an existing index contradicts: one of the same name with another key
// pattern (IndexKeySpecsConflict) or other options, or one of the same key pattern under another
// name (IndexOptionsConflict). Answered ok, the caller would go on relying on an index it does not
// have (a unique one that takes duplicates). The same definition again passes: it is built once.
FallibleVoid check_against_existing(PyObject* descriptions, PyObject* spec, PyObject* key,
                                    PyObject* options) {
  const std::string name = NB_TRY(definition_name(spec, key));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions); ++i) {
    PyObject* description = PyList_GET_ITEM(descriptions, i);
    if (!PyDict_Check(description)) continue;
    PyObject* listed_name = NB_TRY(command_field(description, "name"));
    PyObject* keys = NB_TRY(command_field(description, "keys"));
    if (listed_name == nullptr || keys == nullptr) continue;
    const bool same_name = NB_TRY(to_str(listed_name)) == name;
    PyRef pattern = NB_TRY(key_document(keys));
    const int equal = PyObject_RichCompareBool(pattern.get(), key, Py_EQ);
    if (equal < 0) return error_set();
    const bool same_pattern = equal == 1;
    if (same_name && !same_pattern) {
      return refuse("IndexKeySpecsConflict",
                    "An existing index has the same name as the requested index but another key "
                    "pattern: " +
                        name);
    }
    if (!same_name && !same_pattern) continue;
    if (!same_name) {
      return refuse("IndexOptionsConflict", "Index already exists with a different name: " +
                                                std::string(NB_TRY(to_str(listed_name))));
    }
    if (!NB_TRY(same_options(description, options))) {
      return refuse("IndexOptionsConflict",
                    "An existing index has the same name and key pattern as the requested index "
                    "but other options: " +
                        name);
    }
  }
  return {};
}

Fallible<PyRef> create_indexes(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "createIndexes"))) return refused;
  NB_CHECK(check_commit_quorum(command));
  CommandTarget target = NB_TRY(open_command_target(ctx, command, "createIndexes"));
  const Py_ssize_t before = NB_TRY(index_count(target.handle.get()));
  PyObject* indexes = NB_TRY(command_field(command, "indexes"));
  if (indexes != nullptr && !PyList_Check(indexes)) {
    return refuse("TypeMismatch",
                  "createIndexes.indexes must be an array, not " + wire_type_name(indexes));
  }
  if (indexes != nullptr) {
    // A snapshot, every definition checked before the first index is built.
    PyRef definitions = NB_TRY(checked(PySequence_List(indexes)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(definitions.get()); ++i) {
      NB_CHECK(check_index_definition(PyList_GET_ITEM(definitions.get(), i)));
    }
    PyRef iter = NB_TRY(checked(PyObject_GetIter(definitions.get())));
    while (PyRef spec = PyRef::steal(PyIter_Next(iter.get()))) {
      PyRef key_ref = NB_TRY(required_item(spec.get(), "key"));
      PyObject* key = NB_TRY(expect_dict(key_ref.get()));
      PyRef options = NB_TRY(index_options(spec.get()));
      PyRef existing = NB_TRY(descriptions_of(target.handle.get()));
      NB_CHECK(check_against_existing(existing.get(), spec.get(), key, options.get()));
      PyRef method = NB_TRY(checked(new_str("create_index")));
      NB_TRY(checked(PyObject_CallMethodObjArgs(target.handle.get(), method.get(), key,
                                                options.get(), nullptr)));
    }
    if (PyErr_Occurred()) return error_set();
  }
  const Py_ssize_t after = NB_TRY(index_count(target.handle.get()));
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "numIndexesBefore", new_int(before + 1)) ||
      !put(reply.get(), "numIndexesAfter", new_int(after + 1)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

Fallible<PyRef> id_index_entry(const std::string& ns) {
  PyRef entry = NB_TRY(checked(PyDict_New()));
  PyRef key = NB_TRY(checked(PyDict_New()));
  if (!put(key.get(), "_id", new_int(1)) || !put(entry.get(), "v", new_int(2)) ||
      !put(entry.get(), "key", key.release()) || !put(entry.get(), "name", new_str("_id_")) ||
      !put(entry.get(), "ns", new_str(ns))) {
    return error_set();
  }
  return entry;
}

// Whether options[key] is present and true.
Fallible<bool> option_set(PyObject* options, const char* key) {
  PyObject* value = NB_TRY(command_field(options, key));
  if (value == nullptr) return false;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return error_set();
  return truth == 1;
}

// Copies options[from] to entry[to] when present and not None.
FallibleVoid copy_option(PyObject* options, const char* from, PyObject* entry, const char* to) {
  PyObject* value = NB_TRY(command_field(options, from));
  if (value != nullptr && value != Py_None && PyDict_SetItemString(entry, to, value) < 0) {
    return error_set();
  }
  return {};
}

Fallible<PyRef> index_entry(PyObject* description, const std::string& ns) {
  NB_TRY(expect_dict(description));
  PyRef keys = NB_TRY(required_item(description, "keys"));
  PyRef key = NB_TRY(key_document(keys.get()));
  PyRef name = NB_TRY(required_item(description, "name"));
  PyRef entry = NB_TRY(checked(PyDict_New()));
  if (!put(entry.get(), "v", new_int(2)) || !put(entry.get(), "key", key.release()) ||
      PyDict_SetItemString(entry.get(), "name", name.get()) < 0 ||
      !put(entry.get(), "ns", new_str(ns))) {
    return error_set();
  }
  PyObject* options = NB_TRY(command_field(description, "options"));
  if (options == nullptr || !PyDict_Check(options)) return entry;
  for (const char* flag : {"unique", "sparse"}) {
    if (NB_TRY(option_set(options, flag)) && PyDict_SetItemString(entry.get(), flag, Py_True) < 0) {
      return error_set();
    }
  }
  NB_CHECK(copy_option(options, "expire_after_seconds", entry.get(), "expireAfterSeconds"));
  NB_CHECK(
      copy_option(options, "partial_filter_expression", entry.get(), "partialFilterExpression"));
  NB_CHECK(copy_option(options, "collation", entry.get(), "collation"));
  NB_CHECK(copy_option(options, "index_type", entry.get(), "type"));
  return entry;
}

// Whether the database lists the collection of `target`. A read makes no collection, so a name
// nothing was written to has no indexes, not even the `_id` one every collection has.
Fallible<bool> is_listed(PyObject* ctx, const CommandTarget& target) {
  PyRef db = NB_TRY(context_get_db(ctx, target.db));
  PyRef names = NB_TRY(call_method(db.get(), "list_collection_names"));
  PyRef name = NB_TRY(checked(new_str(target.coll)));
  const int listed = PySequence_Contains(names.get(), name.get());
  if (listed < 0) return error_set();
  return listed == 1;
}

Fallible<PyRef> list_indexes(PyObject* ctx, PyObject* command) {
  CommandTarget target = NB_TRY(open_command_target(ctx, command, "listIndexes"));
  const std::string ns = target.db + "." + target.coll;
  PyRef descriptions = NB_TRY(descriptions_of(target.handle.get()));
  if (!NB_TRY(is_listed(ctx, target))) {
    return checked(error_reply(wire::code::NAMESPACE_NOT_FOUND, "ns does not exist: " + ns));
  }
  PyRef entries = NB_TRY(checked(PyList_New(0)));
  PyRef id_entry = NB_TRY(id_index_entry(ns));
  if (PyList_Append(entries.get(), id_entry.get()) < 0) return error_set();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
    PyRef entry = NB_TRY(index_entry(PyList_GET_ITEM(descriptions.get(), i), ns));
    if (PyList_Append(entries.get(), entry.get()) < 0) return error_set();
  }
  const int64_t batch_size = NB_TRY(cursor_batch_size(command));
  return list_cursor_reply(ctx, target.db + ".$cmd.listIndexes." + target.coll, entries.get(),
                           batch_size);
}

// The sorted str fields of a key pattern dict, or of a description's `keys` pairs.
Fallible<std::vector<std::string>> pattern_fields(PyObject* pattern) {
  std::vector<std::string> fields;
  PyRef keys = NB_TRY(checked(PySequence_List(pattern)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (PyUnicode_Check(key)) fields.emplace_back(NB_TRY(to_str(key)));
  }
  std::sort(fields.begin(), fields.end());
  return fields;
}

Fallible<std::vector<std::string>> description_fields(PyObject* description) {
  PyObject* keys = PyDict_Check(description) ? NB_TRY(command_field(description, "keys")) : nullptr;
  if (keys == nullptr) return std::vector<std::string>();
  PyRef pattern = NB_TRY(key_document(keys));
  return pattern_fields(pattern.get());
}

// The refusal of a drop that names the `_id` index, which every collection keeps.
std::unexpected<PyErrorSet> refuse_id_index_drop() {
  return refuse("InvalidOptions", "cannot drop _id index");
}

// Refuses a name (a str) that names no index of the collection, or the `_id` index, before
// anything is dropped: an ok would tell the caller that an index it relies on is gone.
FallibleVoid check_droppable(PyObject* descriptions, PyObject* name) {
  if (PyUnicode_CompareWithASCIIString(name, "_id_") == 0) return refuse_id_index_drop();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions); ++i) {
    PyObject* description = PyList_GET_ITEM(descriptions, i);
    PyObject* listed =
        PyDict_Check(description) ? NB_TRY(command_field(description, "name")) : nullptr;
    if (listed == nullptr) continue;
    const int equal = PyObject_RichCompareBool(listed, name, Py_EQ);
    if (equal < 0) return error_set();
    if (equal == 1) return {};
  }
  return refuse("IndexNotFound",
                "index not found with name [" + std::string(NB_TRY(to_str(name))) + "]");
}

FallibleVoid drop_named(PyObject* coll, PyObject* description) {
  PyRef name = NB_TRY(required_item(description, "name"));
  NB_TRY(to_str(name.get()));
  NB_TRY(call_method(coll, "drop_index", name.get()));
  return {};
}

Fallible<PyRef> drop_indexes(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "dropIndexes"))) return refused;
  CommandTarget target = NB_TRY(open_command_target(ctx, command, "dropIndexes"));
  PyObject* coll = target.handle.get();
  const Py_ssize_t before = NB_TRY(index_count(coll));
  PyObject* index = NB_TRY(command_field(command, "index"));
  if (index == nullptr || index == Py_None) {
    return checked(
        error_reply_for_code_name("InvalidOptions", "dropIndexes requires an 'index' parameter"));
  }
  if (PyUnicode_Check(index)) {
    if (PyUnicode_CompareWithASCIIString(index, "*") == 0) {
      PyRef descriptions = NB_TRY(descriptions_of(coll));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
        PyObject* description = PyList_GET_ITEM(descriptions.get(), i);
        PyRef name = NB_TRY(required_item(description, "name"));
        NB_TRY(to_str(name.get()));
        if (!call_method(coll, "drop_index", name.get())) PyErr_Clear();
      }
    } else {
      NB_CHECK(check_droppable(NB_TRY(descriptions_of(coll)).get(), index));
      NB_TRY(call_method(coll, "drop_index", index));
    }
  } else if (PyList_Check(index)) {
    PyRef names = NB_TRY(checked(PySequence_List(index)));
    PyRef descriptions = NB_TRY(descriptions_of(coll));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
      PyObject* name = PyList_GET_ITEM(names.get(), i);
      if (!PyUnicode_Check(name)) {
        return refuse("TypeMismatch",
                      "dropIndexes.index names must be strings, not " + wire_type_name(name));
      }
      NB_CHECK(check_droppable(descriptions.get(), name));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
      PyObject* name = PyList_GET_ITEM(names.get(), i);
      if (PyUnicode_Check(name)) NB_TRY(call_method(coll, "drop_index", name));
    }
  } else if (PyDict_Check(index)) {
    const std::vector<std::string> wanted = NB_TRY(pattern_fields(index));
    if (wanted == std::vector<std::string>{"_id"}) return refuse_id_index_drop();
    PyRef descriptions = NB_TRY(descriptions_of(coll));
    bool dropped = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()) && !dropped; ++i) {
      PyObject* description = PyList_GET_ITEM(descriptions.get(), i);
      if (NB_TRY(description_fields(description)) != wanted) continue;
      NB_CHECK(drop_named(coll, description));
      dropped = true;
    }
    if (!dropped) {
      PyRef text = NB_TRY(checked(PyObject_Repr(index)));
      return refuse("IndexNotFound",
                    "can't find index with key: " + std::string(NB_TRY(to_str(text.get()))));
    }
  } else {
    return refuse("TypeMismatch",
                  "dropIndexes.index must be a name, a list of names or a key pattern, not " +
                      wire_type_name(index));
  }
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "nIndexesWas", new_int(before + 1)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

Fallible<PyRef> re_index(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "reIndex"))) return refused;
  CommandTarget target = NB_TRY(open_command_target(ctx, command, "reIndex"));
  PyRef rebuilt = NB_TRY(call_method(target.handle.get(), "rebuild_all_indexes"));
  const int64_t count = NB_TRY(to_i64(rebuilt.get()));
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "nIndexesWas", new_int(count + 1)) ||
      !put(reply.get(), "nIndexes", new_int(count + 1)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

}  // namespace

NB_HANDLER(handle_create_indexes, create_indexes)
NB_HANDLER(handle_list_indexes, list_indexes)
NB_HANDLER(handle_drop_indexes, drop_indexes)
NB_HANDLER(handle_re_index, re_index)

}  // namespace nimbat::py
