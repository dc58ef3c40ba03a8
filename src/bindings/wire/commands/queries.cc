// The read commands find, getMore, killCursors, count, distinct and estimatedDocumentCount.
//
// find streams when it can: without a sort (and not single-batch) the collection's find iterator
// is wrapped lazily (skip, limit, projection, outbound normalisation) and handed to the cursor
// registry, which pulls only the first batch now and each later batch at its getMore. A sort, or a
// single batch, reads every match first. Batches stop at the batch size and at 16 MiB of BSON
// (the registry's cap), so every reply fits a wire message.
//
// getMore continues any cursor of the registry; change-stream cursors (tailable) go through the
// registry's waiting getMore, which polls its stream with the GIL released between polls.
#include <string>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/closures.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/normalize.h"
#include "bindings/values/paths.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/context.h"
#include "bindings/wire/dispatch.h"
#include "bindings/wire/error_reply.h"
#include "bindings/wire/service_support.h"

namespace nimbat::py {
namespace {

OnceCell g_islice("itertools.islice");
OnceCell g_map("builtins.map");

PyObject* module_attribute(OnceCell& cell, const char* module, const char* name) {
  return cell.get([module, name]() -> PyObject* {
    PyRef mod = PyRef::steal(import_module(module));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
  });
}

Fallible<PyRef> islice(PyObject* iter, PyObject* start, PyObject* stop) {
  PyObject* fn = module_attribute(g_islice, "itertools", "islice");
  if (fn == nullptr) return error_set();
  return checked(PyObject_CallFunctionObjArgs(fn, iter, start, stop, nullptr));
}

Fallible<PyRef> map_over(PyObject* callable, PyObject* iter) {
  PyObject* fn = module_attribute(g_map, "builtins", "map");
  if (fn == nullptr) return error_set();
  return checked(PyObject_CallFunctionObjArgs(fn, callable, iter, nullptr));
}

// The matching documents as an iterator: the collection's streaming find iterator, or, inside an
// open wire transaction (whose writes only the routed reads see), the routed find's list.
Fallible<PyRef> matching_documents(PyObject* coll, PyObject* filter) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  if (transaction_open(*data.txn_slot)) {
    PyRef all_filter;
    if (filter == nullptr || filter == Py_None) {
      all_filter = NB_TRY(checked(PyDict_New()));
      filter = all_filter.get();
    }
    PyRef docs = NB_TRY(checked(find_body(coll, filter, nullptr)));
    return checked(PyObject_GetIter(docs.get()));
  }
  return checked(find_iter_body(coll, filter));
}

// The entry under `key`; absent and None both give nullptr.
Fallible<PyRef> entry_or_null(PyObject* command, const char* key) {
  PyRef value = NB_TRY(optional_entry(command, key));
  if (value.get() == Py_None) return PyRef();
  return value;
}

struct FindRequest {
  std::string ns;
  PyRef coll;
  PyRef filter;  // None: every document
  PyRef projection;
  PyRef sort;
  int64_t skip = 0;
  int64_t limit = 0;
  int64_t batch_size = 101;
  bool single_batch = false;
};

Fallible<FindRequest> read_find(PyObject* ctx, PyObject* command) {
  FindRequest find;
  CommandTarget target = NB_TRY(open_command_target(ctx, command, "find"));
  find.ns = target.db + "." + target.coll;
  find.coll = std::move(target.handle);
  find.filter = NB_TRY(optional_entry(command, "filter"));
  if (!find.filter) find.filter = NB_TRY(checked(PyDict_New()));
  find.projection = NB_TRY(entry_or_null(command, "projection"));
  find.sort = NB_TRY(entry_or_null(command, "sort"));
  find.skip = NB_TRY(get_int_or_default(command, "skip", 0));
  find.limit = NB_TRY(get_int_or_default(command, "limit", 0));
  find.batch_size = NB_TRY(get_int_or_default(command, "batchSize", 101));
  find.single_batch = NB_TRY(get_bool_or_default(command, "singleBatch", false));
  return find;
}

// The one-line plan summary the profiler keeps, when profiling is on.
FallibleVoid record_plan_summary(PyObject* ctx, PyObject* coll, PyObject* filter) {
  PyRef profiler = NB_TRY(context_profiler(ctx));
  PyRef level_obj = PyRef::steal(PyObject_GetAttrString(profiler.get(), "level"));
  int64_t level = 0;
  if (level_obj) {
    auto value = to_i64(level_obj.get());
    if (value) level = *value;
  }
  PyErr_Clear();
  if (level < 1) return {};

  PyRef explain_filter = filter != Py_None ? PyRef::borrow(filter) : NB_TRY(checked(PyDict_New()));
  PyRef explained = NB_TRY(checked(explain_body(coll, explain_filter.get())));
  auto text_entry = [&](const char* key) -> std::string {
    PyObject* value = PyDict_GetItemString(explained.get(), key);
    if (value == nullptr || !PyUnicode_Check(value)) return {};
    const char* utf8 = PyUnicode_AsUTF8(value);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return {};
    }
    return utf8;
  };
  std::string summary = text_entry("plan");
  if (summary.empty()) summary = "COLLSCAN";
  // An index plan names its index under "index" (a transaction's explain) or "index_used".
  PyObject* index = PyDict_GetItemString(explained.get(), "index");
  const char* index_key = "index";
  if (index == nullptr || index == Py_None) {
    index = PyDict_GetItemString(explained.get(), "index_used");
    index_key = "index_used";
  }
  if (index != nullptr && index != Py_None) summary = "IXSCAN { " + text_entry(index_key) + " }";
  return set_context_last_plan_summary(ctx, std::move(summary));
}

// (id, batch) from a registry's (id, batch) tuple; a None id is returned as nullopt.
struct RegistryAnswer {
  std::optional<int64_t> id;
  PyRef batch;
};

Fallible<RegistryAnswer> registry_answer(PyObject* tuple) {
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != 2) {
    return raise(PyExc_TypeError, "cursor registry answered with an unexpected value");
  }
  RegistryAnswer answer;
  PyObject* id = PyTuple_GET_ITEM(tuple, 0);
  if (id != Py_None) answer.id = NB_TRY(to_i64(id));
  PyObject* batch = PyTuple_GET_ITEM(tuple, 1);
  answer.batch = batch == Py_None ? NB_TRY(checked(PyList_New(0))) : PyRef::borrow(batch);
  return answer;
}

// The first batch of a fully read result. Single: everything that fits one reply, no cursor.
Fallible<RegistryAnswer> first_batch_of_list(PyObject* registry, const FindRequest& find,
                                             PyObject* docs, bool single) {
  PyRef batch_size;
  if (single) {
    // The registry's first batch stops at the reply cap; a single batch ends there.
    batch_size = NB_TRY(checked(new_int(std::max<Py_ssize_t>(PyList_GET_SIZE(docs), 1))));
  } else {
    batch_size = NB_TRY(checked(new_int(find.batch_size)));
  }
  PyRef created = NB_TRY(checked(
      PyObject_CallMethod(registry, "create", "sOO", find.ns.c_str(), docs, batch_size.get())));
  RegistryAnswer answer = NB_TRY(registry_answer(created.get()));
  if (single && answer.id && *answer.id != 0) {
    PyRef ids = NB_TRY(checked(Py_BuildValue("[L]", static_cast<long long>(*answer.id))));
    NB_TRY(checked(PyObject_CallMethod(registry, "kill", "O", ids.get())));
    answer.id = 0;
  }
  return answer;
}

// A positive skip and limit as lazy slices of the stream (others leave it as it is).
Fallible<PyRef> skip_and_limit(PyRef iter, const FindRequest& find) {
  if (find.skip > 0) {
    PyRef start = NB_TRY(checked(new_int(find.skip)));
    iter = NB_TRY(islice(iter.get(), start.get(), Py_None));
  }
  if (find.limit > 0) {
    PyRef stop = NB_TRY(checked(new_int(find.limit)));
    iter = NB_TRY(islice(iter.get(), stop.get(), nullptr));
  }
  return iter;
}

Fallible<PyRef> projected_list(PyObject* docs, PyObject* projection) {
  if (projection == nullptr) return PyRef::borrow(docs);
  const Py_ssize_t n = PyList_GET_SIZE(docs);
  PyRef out = NB_TRY(checked(PyList_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* projected = project_document(PyList_GET_ITEM(docs, i), projection);
    if (projected == nullptr) return error_set();
    PyList_SET_ITEM(out.get(), i, projected);
  }
  return out;
}

// The sorted or single way: read everything, slice, project, normalise.
Fallible<RegistryAnswer> find_materialised(PyObject* registry, const FindRequest& find, PyRef iter,
                                           bool single) {
  PyRef docs;
  if (find.sort) {
    docs = NB_TRY(sort_documents_by_spec(iter.get(), find.sort.get()));
  } else if (find.skip < 0) {
    // A negative skip, taken as an unsigned count, passes over everything.
    docs = NB_TRY(checked(PyList_New(0)));
  } else {
    // Unsorted: skip and limit cut the stream itself, so a single-batch find_one stops at its
    // first match instead of reading the whole collection.
    iter = NB_TRY(skip_and_limit(std::move(iter), find));
    docs = NB_TRY(checked(PySequence_List(iter.get())));
  }
  if (find.sort && (find.skip != 0 || find.limit > 0)) {
    const auto length = static_cast<uint64_t>(PyList_GET_SIZE(docs.get()));
    const uint64_t start = std::min(length, static_cast<uint64_t>(find.skip));
    uint64_t end = length;
    if (find.limit > 0) end = std::min(length, start + static_cast<uint64_t>(find.limit));
    docs = NB_TRY(checked(
        PyList_GetSlice(docs.get(), static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end))));
  }
  docs = NB_TRY(projected_list(docs.get(), find.projection.get()));
  docs = NB_TRY(checked(normalize_outbound_doc_list(docs.get())));
  return first_batch_of_list(registry, find, docs.get(), single);
}

// The streaming way: lazy wrappers over the iterator; later batches are read at their getMore.
Fallible<RegistryAnswer> find_streaming(PyObject* registry, const FindRequest& find, PyRef iter) {
  iter = NB_TRY(skip_and_limit(std::move(iter), find));
  if (find.projection) {
    PyRef project = NB_TRY(checked(make_projection_callable(find.projection)));
    iter = NB_TRY(map_over(project.get(), iter.get()));
  }
  PyRef normalize = NB_TRY(checked(make_normalize_outbound_callable()));
  iter = NB_TRY(map_over(normalize.get(), iter.get()));
  PyRef batch_size = NB_TRY(checked(new_int(find.batch_size)));
  PyRef created = NB_TRY(checked(PyObject_CallMethod(
      registry, "create_from_iter", "sOO", find.ns.c_str(), iter.get(), batch_size.get())));
  return registry_answer(created.get());
}

}  // namespace

PyObject* handle_find(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  FindRequest find = NB_TRY_PY(read_find(ctx, command));
  SharedBorrow borrow(CollectionObject::of(find.coll.get())->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(record_plan_summary(ctx, find.coll.get(), find.filter.get()));
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));

  PyRef iter = NB_TRY_PY(matching_documents(find.coll.get(), find.filter.get()));
  const bool single = find.single_batch || find.batch_size < 1;
  RegistryAnswer answer =
      (single || find.sort)
          ? NB_TRY_PY(find_materialised(registry.get(), find, std::move(iter), single))
          : NB_TRY_PY(find_streaming(registry.get(), find, std::move(iter)));
  return NB_TRY_PY(cursor_reply(answer.id.value_or(0), find.ns, answer.batch.get())).release();
}

PyObject* handle_get_more(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("getmore");
  PyRef id_obj = NB_TRY_PY(optional_entry(command, "getMore"));
  if (!id_obj) {
    PyErr_SetString(PyExc_ValueError, "missing required field 'getMore'");
    return nullptr;
  }
  const int64_t id = NB_TRY_PY(to_i64(id_obj.get()));
  const std::string coll_name = NB_TRY_PY(get_str_or_default(command, "collection", ""));
  const std::string db = NB_TRY_PY(command_db(command));
  PyRef batch_size = NB_TRY_PY(entry_or_null(command, "batchSize"));
  if (batch_size) {
    batch_size = NB_TRY_PY(checked(new_int(NB_TRY_PY(to_i64(batch_size.get())))));
  } else {
    batch_size = PyRef::borrow(Py_None);
  }
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));

  PyRef tailable = NB_TRY_PY(
      checked(PyObject_CallMethod(registry.get(), "is_tailable", "L", static_cast<long long>(id))));
  PyRef answered;
  if (tailable.get() == Py_True) {
    const int64_t max_await =
        std::max<int64_t>(NB_TRY_PY(get_int_or_default(command, "maxTimeMS", 1000)), 0);
    answered = NB_TRY_PY(checked(PyObject_CallMethod(
        registry.get(), "get_more_change_stream", "LOL", static_cast<long long>(id),
        batch_size.get(), static_cast<long long>(max_await))));
  } else {
    answered = NB_TRY_PY(checked(PyObject_CallMethod(
        registry.get(), "get_more", "LO", static_cast<long long>(id), batch_size.get())));
  }
  RegistryAnswer answer = NB_TRY_PY(registry_answer(answered.get()));
  if (!answer.id) {
    return error_reply_for_code_name("CursorNotFound",
                                     "cursor id " + std::to_string(id) + " not found");
  }
  return NB_TRY_PY(cursor_reply(*answer.id, db + "." + coll_name, answer.batch.get(), "nextBatch"))
      .release();
}

PyObject* handle_kill_cursors(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  PyRef requested = NB_TRY_PY(optional_entry(command, "cursors"));
  if (!requested || !PyList_Check(requested.get())) {
    requested = NB_TRY_PY(checked(PyList_New(0)));
  }
  // A snapshot: converting an entry may run Python code.
  requested = NB_TRY_PY(checked(PyList_GetSlice(requested.get(), 0, PY_SSIZE_T_MAX)));
  const Py_ssize_t n = PyList_GET_SIZE(requested.get());
  PyRef ids = NB_TRY_PY(checked(PyList_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t id = NB_TRY_PY(to_i64(PyList_GET_ITEM(requested.get(), i)));
    PyObject* id_obj = new_int(id);
    if (id_obj == nullptr) return nullptr;
    PyList_SET_ITEM(ids.get(), i, id_obj);
  }
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));
  PyRef killed = NB_TRY_PY(checked(PyObject_CallMethod(registry.get(), "kill", "O", ids.get())));
  PyRef not_found = NB_TRY_PY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int present = PySequence_Contains(killed.get(), PyList_GET_ITEM(ids.get(), i));
    if (present < 0) return nullptr;
    if (present == 0 && PyList_Append(not_found.get(), PyList_GET_ITEM(requested.get(), i)) < 0) {
      return nullptr;
    }
  }
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "cursorsKilled", killed.release()) ||
      !put(reply.get(), "cursorsNotFound", not_found.release()) ||
      !put(reply.get(), "cursorsAlive", PyList_New(0)) ||
      !put(reply.get(), "cursorsUnknown", PyList_New(0)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

namespace {

PyObject* count_reply(uint64_t n) {
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply || !put(reply.get(), "n", new_uint(n)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace

PyObject* handle_count(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  PyRef coll = NB_TRY_PY(open_command_target(ctx, command, "count")).handle;
  PyRef query = NB_TRY_PY(optional_entry(command, "query"));
  if (!query) query = NB_TRY_PY(checked(PyDict_New()));
  NB_TRY_PY(expect_dict(query.get()));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;
  return count_reply(NB_TRY_PY(count_with_filter(coll.get(), query.get())));
}

PyObject* handle_estimated_document_count(PyObject* ctx, PyObject* command,
                                          PyObject* /*sequences*/) {
  inc_opcounter("query");
  PyRef coll = NB_TRY_PY(open_command_target(ctx, command, "estimatedDocumentCount")).handle;
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;
  return count_reply(NB_TRY_PY(count_all_documents(coll.get())));
}

PyObject* handle_distinct(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  PyRef coll = NB_TRY_PY(open_command_target(ctx, command, "distinct")).handle;
  const std::string key = NB_TRY_PY(get_str_or_default(command, "key", ""));
  PyRef query = NB_TRY_PY(optional_entry(command, "query"));
  if (!query) query = NB_TRY_PY(checked(PyDict_New()));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;

  PyRef iter = NB_TRY_PY(matching_documents(coll.get(), query.get()));
  PyRef values = NB_TRY_PY(checked(PyList_New(0)));
  PyRef seen = NB_TRY_PY(checked(PySet_New(nullptr)));
  while (PyRef doc = PyRef::steal(PyIter_Next(iter.get()))) {
    PyRef value = NB_TRY_PY(checked(get_path(doc.get(), key)));
    bool known = false;
    if (PyObject_Hash(value.get()) != -1) {
      const int contained = PySet_Contains(seen.get(), value.get());
      if (contained < 0) return nullptr;
      known = contained == 1;
      if (!known && PySet_Add(seen.get(), value.get()) < 0) return nullptr;
    } else {
      PyErr_Clear();
      const int contained = PySequence_Contains(values.get(), value.get());
      if (contained < 0) return nullptr;
      known = contained == 1;
    }
    if (!known && PyList_Append(values.get(), value.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "values", values.release()) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace nimbat::py
