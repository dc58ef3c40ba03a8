// Search index commands: createSearchIndex, createSearchIndexes and listSearchIndexes. A search
// index is a vector-search index of the engine; a definition's last "vector" field gives its path,
// dimensions, similarity and indexing method. Search indexes are dropped like any other index.
#include "bindings/wire/commands/search_indexes.h"

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

// What a definition's fields say about the vector index to build. The initial values stand for
// absent keys, except that `dimensions` 0 means none was given and create_search_index refuses it,
// as it does an empty `path`.
struct VectorField {
  std::optional<std::string> path;
  int64_t dimensions = 0;
  std::string similarity = "cosine";
  std::string indexing_method = "hnsw";
};

// Reads one field of a definition into `out` when its type is "vector".
FallibleVoid read_field(PyObject* field, VectorField& out) {
  // A field that is no dict fails the whole definition, while a dict of another type is passed
  // over without touching `out`.
  NB_TRY(expect_dict(field));
  PyObject* type = NB_TRY(command_field(field, "type"));
  // The string check has to come first: PyUnicode_CompareWithASCIIString may only be given a str
  // object.
  if (type == nullptr || !PyUnicode_Check(type) ||
      PyUnicode_CompareWithASCIIString(type, "vector") != 0) {
    return {};
  }
  PyObject* path = NB_TRY(command_field(field, "path"));
  // The path is assigned even when the field has no string path, so `out.path` speaks for the last
  // vector field read and stays empty when there was none.
  out.path = path != nullptr && PyUnicode_Check(path)
                 ? std::optional<std::string>(std::string(NB_TRY(to_str(path))))
                 : std::nullopt;
  PyObject* dimensions = NB_TRY(command_field(field, "numDimensions"));
  // From here on an absent key leaves `out` as it is, which is how the defaults "cosine" and
  // "hnsw" survive. A value of the wrong type is not skipped like a path that is no string: a
  // failed conversion ends the command.
  if (dimensions != nullptr) out.dimensions = NB_TRY(to_i64(dimensions));
  PyObject* similarity = NB_TRY(command_field(field, "similarity"));
  if (similarity != nullptr) out.similarity = std::string(NB_TRY(to_str(similarity)));
  PyObject* method = NB_TRY(command_field(field, "indexingMethod"));
  if (method != nullptr) out.indexing_method = std::string(NB_TRY(to_str(method)));
  return {};
}

// Creates the index a search index definition describes; returns its name.
Fallible<PyRef> create_search_index(PyObject* coll, PyObject* spec) {
  PyObject* given_name = NB_TRY(command_field(spec, "name"));
  // A missing name and one that is not a string both become "default". The reference is an owned
  // one in either case, because the name is returned after the index is made.
  PyRef name = given_name != nullptr && PyUnicode_Check(given_name)
                   ? PyRef::borrow(given_name)
                   : NB_TRY(checked(new_str("default")));
  PyObject* definition = NB_TRY(command_field(spec, "definition"));
  if (definition == nullptr) return raise(PyExc_ValueError, "search index requires 'definition'");
  NB_TRY(expect_dict(definition));
  PyObject* fields = NB_TRY(command_field(definition, "fields"));
  if (fields == nullptr)
    return raise(PyExc_ValueError, "search index definition requires 'fields'");
  // One VectorField goes through the whole loop, and it is judged only after the last field, so
  // other kinds of field may stand before or after the vector one.
  VectorField vector;
  PyRef iter = NB_TRY(checked(PyObject_GetIter(fields)));
  // PyIter_Next returns null both at the end and on an error. The loop stops the same way for
  // both, and the PyErr_Occurred() check after it tells them apart; without it a broken iterator
  // would pass for a short list.
  while (PyRef field = PyRef::steal(PyIter_Next(iter.get()))) {
    NB_CHECK(read_field(field.get(), vector));
  }
  if (PyErr_Occurred()) return error_set();
  if (!vector.path)
    return raise(PyExc_ValueError, "no vector field found in search index definition");
  // This also catches a missing numDimensions, which left the initial 0.
  if (vector.dimensions < 1)
    return raise(PyExc_ValueError, "numDimensions must be a positive integer");

  // A field {type: "vector", path: "emb", numDimensions: 3} becomes the keys {emb: "vectorSearch"}
  // and the vector options {dimensions: 3, metric: "cosine", indexing_method: "hnsw"}. The
  // similarity and the method are passed on as given, without a check here.
  PyRef keys = NB_TRY(checked(PyDict_New()));
  if (!put(keys.get(), vector.path->c_str(), new_str("vectorSearch"))) return error_set();
  PyRef vector_options = NB_TRY(checked(PyDict_New()));
  if (!put(vector_options.get(), "dimensions", new_int(vector.dimensions)) ||
      !put(vector_options.get(), "metric", new_str(vector.similarity)) ||
      !put(vector_options.get(), "indexing_method", new_str(vector.indexing_method))) {
    return error_set();
  }
  PyRef options = NB_TRY(checked(PyDict_New()));
  // `name` is set with PyDict_SetItemString, which adds its own reference, because it is still to
  // be returned; put() takes over the reference it is handed. The index_type "vectorSearch" is
  // what search_index_entries later looks for, so the two must stay equal.
  if (PyDict_SetItemString(options.get(), "name", name.get()) < 0 ||
      !put(options.get(), "unique", new_bool(false)) ||
      !put(options.get(), "sparse", new_bool(false)) ||
      !put(options.get(), "background", new_bool(false)) ||
      !put(options.get(), "vectorSearchOptions", vector_options.release()) ||
      !put(options.get(), "index_type", new_str("vectorSearch"))) {
    return error_set();
  }
  PyRef method = NB_TRY(checked(new_str("create_index")));
  // Only failure matters here; what create_index returns is dropped, and the caller gets the name
  // that was asked for. The final nullptr ends the argument list.
  NB_TRY(
      checked(PyObject_CallMethodObjArgs(coll, method.get(), keys.get(), options.get(), nullptr)));
  return name;
}

// Opens the collection named by the command's own field `key`. The message handed along reads, for
// example, "missing 'createSearchIndex'".
Fallible<CommandTarget> open_target(PyObject* ctx, PyObject* command, const char* key) {
  return open_command_target(ctx, command, key, std::string("missing '") + key + "'");
}

// Takes a single definition from `index` and answers with its name directly under `indexName`,
// where create_many gives a list of {name} documents.
Fallible<PyRef> create_one(PyObject* ctx, PyObject* command) {
  CommandTarget target = NB_TRY(open_target(ctx, command, "createSearchIndex"));
  PyObject* index = NB_TRY(command_field(command, "index"));
  if (index == nullptr) return raise(PyExc_ValueError, "missing 'index'");
  NB_TRY(expect_dict(index));
  PyRef name = NB_TRY(create_search_index(target.handle.get(), index));
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "indexName", name.release()) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

// Creates the indexes one at a time, in the order given. An error at the third ends the command
// without a reply, and nothing here undoes the first two. An empty `indexes` succeeds with an
// empty `indexesCreated`.
Fallible<PyRef> create_many(PyObject* ctx, PyObject* command) {
  CommandTarget target = NB_TRY(open_target(ctx, command, "createSearchIndexes"));
  PyObject* indexes = NB_TRY(command_field(command, "indexes"));
  if (indexes == nullptr) return raise(PyExc_ValueError, "missing 'indexes'");
  PyRef created = NB_TRY(checked(PyList_New(0)));
  PyRef iter = NB_TRY(checked(PyObject_GetIter(indexes)));
  while (PyRef spec = PyRef::steal(PyIter_Next(iter.get()))) {
    NB_TRY(expect_dict(spec.get()));
    PyRef name = NB_TRY(create_search_index(target.handle.get(), spec.get()));
    PyRef entry = NB_TRY(checked(PyDict_New()));
    // The entry takes over the name's reference, while PyList_Append adds its own to the entry, so
    // the local one is dropped at the end of each turn.
    if (!put(entry.get(), "name", name.release()) ||
        PyList_Append(created.get(), entry.get()) < 0) {
      return error_set();
    }
  }
  // As in create_search_index, the end of the loop may hide an iterator error.
  if (PyErr_Occurred()) return error_set();
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "indexesCreated", created.release()) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

// Only resolves the target; the reply is built by search_index_listing, with a namespace such as
// "shop.items".
Fallible<PyRef> list(PyObject* ctx, PyObject* command) {
  CommandTarget target = NB_TRY(open_target(ctx, command, "listSearchIndexes"));
  return search_index_listing(target.handle.get(), target.db + "." + target.coll);
}

// The `latestDefinition` of a vector-search description: {fields: [{type, path?, numDimensions?,
// similarity?}]}; nullptr reference when its options hold no vector_options.
Fallible<PyRef> latest_definition(PyObject* description, PyObject* options) {
  // A description holds these settings under `vector_options`, not under the `vectorSearchOptions`
  // that create_search_index passes to create_index.
  PyObject* vector_options = NB_TRY(command_field(options, "vector_options"));
  if (vector_options == nullptr) return PyRef();
  PyRef field = NB_TRY(checked(PyDict_New()));
  if (!put(field.get(), "type", new_str("vector"))) return error_set();
  PyObject* keys = NB_TRY(command_field(description, "keys"));
  if (keys != nullptr) {
    PyRef pattern = NB_TRY(key_document(keys));
    Py_ssize_t pos = 0;
    PyObject* path = nullptr;
    PyObject* direction = nullptr;
    // Only the first key of the pattern is read, as the path; an empty pattern leaves `path` out.
    // The references from PyDict_Next are borrowed, so `pattern` must live until the path is
    // stored.
    if (PyDict_Next(pattern.get(), &pos, &path, &direction) &&
        PyDict_SetItemString(field.get(), "path", path) < 0) {
      return error_set();
    }
  }
  // Turns the engine's option names back into those of a definition, the reverse of
  // create_search_index. The indexing method is not reported.
  const char* reads[][2] = {{"dimensions", "numDimensions"}, {"metric", "similarity"}};
  for (const auto& [from, to] : reads) {
    PyRef key = NB_TRY(checked(new_str(from)));
    PyRef value = PyRef::steal(PyObject_GetItem(vector_options, key.get()));
    if (!value) {
      // Any failed lookup counts as a missing setting. The error must be cleared, or the Python
      // calls that follow would run with an exception pending.
      PyErr_Clear();
      continue;
    }
    if (PyDict_SetItemString(field.get(), to, value.get()) < 0) return error_set();
  }
  PyRef fields = NB_TRY(checked(PyList_New(0)));
  if (PyList_Append(fields.get(), field.get()) < 0) return error_set();
  PyRef definition = NB_TRY(checked(PyDict_New()));
  if (!put(definition.get(), "fields", fields.release())) return error_set();
  return definition;
}

// The listing's entries for `descriptions` (a list from list_indexes).
Fallible<PyRef> search_index_entries(PyObject* descriptions) {
  // Copying into a list makes the unchecked PyList_GET_SIZE and PyList_GET_ITEM macros valid
  // whatever sequence came in, and keeps the items alive during the loop.
  PyRef listed = NB_TRY(checked(PySequence_List(descriptions)));
  PyRef entries = NB_TRY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
    PyObject* description = NB_TRY(expect_dict(PyList_GET_ITEM(listed.get(), i)));
    PyObject* options = NB_TRY(command_field(description, "options"));
    // Ordinary indexes are left out quietly: those without an options dict here, those with
    // another index_type just below.
    if (options == nullptr || !PyDict_Check(options)) continue;
    PyObject* type = NB_TRY(command_field(options, "index_type"));
    if (type == nullptr || !PyUnicode_Check(type) ||
        PyUnicode_CompareWithASCIIString(type, "vectorSearch") != 0) {
      continue;
    }
    PyObject* name = NB_TRY(command_field(description, "name"));
    PyRef entry = NB_TRY(checked(PyDict_New()));
    // The index name serves as both `id` and `name`; there is no separate identifier.
    if (name != nullptr && (PyDict_SetItemString(entry.get(), "id", name) < 0 ||
                            PyDict_SetItemString(entry.get(), "name", name) < 0)) {
      return error_set();
    }
    // The status and the queryable flag are constants, not read from the index.
    if (!put(entry.get(), "type", new_str("vectorSearch")) ||
        !put(entry.get(), "status", new_str("READY")) ||
        !put(entry.get(), "queryable", new_bool(true))) {
      return error_set();
    }
    PyRef definition = NB_TRY(latest_definition(description, options));
    // An empty reference means the description had no vector options; the entry is then listed
    // without `latestDefinition`.
    if (definition && PyDict_SetItemString(entry.get(), "latestDefinition", definition.get()) < 0) {
      return error_set();
    }
    if (PyList_Append(entries.get(), entry.get()) < 0) return error_set();
  }
  return entries;
}

}  // namespace

Fallible<PyRef> search_index_listing(PyObject* coll, std::string_view ns) {
  PyRef descriptions = NB_TRY(call_method(coll, "list_indexes"));
  PyRef entries = NB_TRY(search_index_entries(descriptions.get()));
  PyRef cursor = NB_TRY(checked(PyDict_New()));
  // A cursor id of 0 tells a driver that the cursor is exhausted, so it sends no getMore; this
  // holds because every entry is in the first batch.
  PyRef id = NB_TRY(to_bson_int64(0));
  if (!put(cursor.get(), "firstBatch", entries.release()) ||
      !put(cursor.get(), "id", id.release()) || !put(cursor.get(), "ns", new_str(ns))) {
    return error_set();
  }
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "cursor", cursor.release()) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

NB_HANDLER(handle_create_search_index, create_one)
NB_HANDLER(handle_create_search_indexes, create_many)
NB_HANDLER(handle_list_search_indexes, list)

}  // namespace nimbat::py
