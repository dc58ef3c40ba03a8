// The read commands find, getMore, killCursors, count, distinct and estimatedDocumentCount.
//
// find streams when it can: without a sort (and not single-batch) the collection's find iterator
// is wrapped lazily (skip, limit, projection, outbound normalisation) and handed to the cursor
// registry, which pulls only the first batch now and each later batch at its getMore. A sort
// reads every match first (find_sort.h): with a limit it keeps only the best skip + limit of them,
// and it keeps at most internalQueryExecMaxBlockingSortBytes of BSON, spilling past that unless
// the command says allowDiskUse: false (as the wire aggregate does), and refused then. Its result
// waits for getMore as BSON, counted by the registry, and is projected and normalised as each
// batch is handed out. An unsorted plan that cannot stream (an index union, a text or geo search)
// has read its matches when it opens, and the registry counts them too. An unsorted single batch
// (singleBatch, or a negative limit: one batch of at most that many documents) reads its matches
// at once. A batchSize of 0 answers with an empty first batch and leaves every document to
// getMore. Batches stop at the batch size and at 16 MiB of BSON (the registry's cap), so every
// reply fits a wire message.
//
// Arguments are checked before anything runs: a wrongly typed one is refused as TypeMismatch, a
// value no reading makes sense of (a negative skip or batchSize, a sort direction that is not a
// number) as BadValue, instead of being passed over as if it were absent.
//
// getMore continues any cursor of the registry; change-stream cursors (tailable) go through the
// registry's waiting getMore, which polls its stream with the GIL released between polls.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/stream_iterator.h"
#include "bindings/closures.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/convert.h"
#include "bindings/values/normalize.h"
#include "bindings/values/paths.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_support.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/find_sort.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "engine/aggregation/pipeline.h"

namespace nimbat::py {
namespace {

OnceCell g_islice("itertools.islice");
OnceCell g_chain("itertools.chain");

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

// A query filter: absent gives {} and None stays None (every document); anything that is not a
// dict is refused. A filter that asks for JavaScript is refused too.
Fallible<PyRef> read_filter(PyObject* command, const char* key, std::string_view command_name) {
  PyRef filter = NB_TRY(optional_entry(command, key));
  if (!filter) return checked(PyDict_New());
  if (filter.get() != Py_None && !PyDict_Check(filter.get())) {
    return refuse("TypeMismatch", std::string(command_name) + "." + key +
                                      " must be an object, not " + wire_type_name(filter.get()));
  }
  NB_CHECK(refuse_javascript_filter(filter.get()));
  return filter;
}

// |value|, saturated at the largest int64.
int64_t magnitude(int64_t value) {
  if (value == INT64_MIN) return INT64_MAX;
  return value < 0 ? -value : value;
}

// How the first batch of a find is cut.
enum class FirstBatch {
  CURSOR,  // up to the batch size; the rest waits in the cursor registry
  SINGLE,  // everything that fits one reply, and no cursor
  EMPTY,   // nothing; everything waits for getMore
};

struct FindRequest {
  std::string ns;
  PyRef coll;
  PyRef filter;  // None: every document
  PyRef projection;
  PyRef sort;
  int64_t skip = 0;   // never negative
  int64_t limit = 0;  // 0: no limit; never negative
  int64_t batch_size = 101;
  FirstBatch first = FirstBatch::CURSOR;
  bool allow_disk_use = true;
  uint64_t sort_memory_limit = engine::DEFAULT_MEMORY_LIMIT_BYTES;
};

// The options nothing reads still have to be of a type they could have: a wrong one is refused
// rather than passed over in silence. Index bounds (min, max) would narrow the result, and are
// refused.
FallibleVoid check_unread_find_options(PyObject* command) {
  NB_CHECK(check_hint(command, "find"));
  NB_TRY(optional_non_negative(command, "maxTimeMS", "find"));
  for (const char* key : {"min", "max"}) {
    if (NB_TRY(optional_document(command, key, "find"))) {
      return refuse("InvalidOptions", std::string("find.") + key +
                                          " (index bounds) is not supported; use a range filter");
    }
  }
  return {};
}

// The hint and the filter of a read, checked against the collection and the engine's matcher.
FallibleVoid check_read(PyObject* coll, PyObject* command, PyObject* filter) {
  NB_CHECK(check_filter(filter));
  return check_hint_names_index(coll, NB_TRY(command_field(command, "hint")));
}

Fallible<FindRequest> read_find(PyObject* ctx, PyObject* command) {
  FindRequest find;
  CommandTarget target = NB_TRY(open_command_target(ctx, command, "find"));
  find.ns = target.db + "." + target.coll;
  find.coll = std::move(target.handle);
  find.filter = NB_TRY(read_filter(command, "filter", "find"));
  find.projection = NB_TRY(optional_document(command, "projection", "find"));
  NB_CHECK(check_projection(find.projection.get()));
  find.sort = NB_TRY(entry_or_null(command, "sort"));
  if (find.sort) {
    if (!PyDict_Check(find.sort.get()) && !PyList_Check(find.sort.get())) {
      return refuse("TypeMismatch",
                    "find.sort must be an object, not " + wire_type_name(find.sort.get()));
    }
    NB_CHECK(check_sort_spec(find.sort.get()));
  }
  find.skip = NB_TRY(optional_non_negative(command, "skip", "find")).value_or(0);
  const int64_t limit = NB_TRY(optional_count(command, "limit", "find")).value_or(0);
  const auto batch_size = NB_TRY(optional_non_negative(command, "batchSize", "find"));
  const bool single_batch = NB_TRY(optional_flag(command, "singleBatch", "find", false));
  find.allow_disk_use = NB_TRY(optional_flag(command, "allowDiskUse", "find", true));
  NB_CHECK(check_unread_find_options(command));
  NB_CHECK(check_read(find.coll.get(), command, find.filter.get()));
  const int64_t sort_memory_limit =
      context_int_parameter(ctx, "internalQueryExecMaxBlockingSortBytes",
                            static_cast<int64_t>(engine::DEFAULT_MEMORY_LIMIT_BYTES));
  find.sort_memory_limit = static_cast<uint64_t>(std::max<int64_t>(sort_memory_limit, 0));

  // A negative limit asks for one batch of at most that many documents, and no cursor.
  find.limit = magnitude(limit);
  if (single_batch || limit < 0) {
    find.first = FirstBatch::SINGLE;
  } else if (batch_size && *batch_size == 0) {
    find.first = FirstBatch::EMPTY;
  } else if (batch_size) {
    find.batch_size = *batch_size;
  }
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

// (id, batch) from a registry's (id, batch) tuple, or (id, batch, position) from a change
// stream's; a None id is returned as nullopt.
struct RegistryAnswer {
  std::optional<int64_t> id;
  PyRef batch;
  PyRef position;  // the stream's postBatchResumeToken, when it has one
};

Fallible<RegistryAnswer> registry_answer(PyObject* tuple) {
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) < 2 || PyTuple_GET_SIZE(tuple) > 3) {
    return raise(PyExc_TypeError, "cursor registry answered with an unexpected value");
  }
  RegistryAnswer answer;
  PyObject* id = PyTuple_GET_ITEM(tuple, 0);
  if (id != Py_None) answer.id = NB_TRY(to_i64(id));
  PyObject* batch = PyTuple_GET_ITEM(tuple, 1);
  answer.batch = batch == Py_None ? NB_TRY(checked(PyList_New(0))) : PyRef::borrow(batch);
  if (PyTuple_GET_SIZE(tuple) == 3) answer.position = PyRef::borrow(PyTuple_GET_ITEM(tuple, 2));
  return answer;
}

// Cursors opened with an empty first batch (find with batchSize 0). The registry always fills a
// first batch, so such a cursor is created with a batch size of 1 over a placeholder that the
// reply leaves out; its getMores that name no batch size are given the find default instead of
// the registry's 1. Ids leave the set when the cursor ends or is killed; ones the reaper removes
// stay until the set is cleared at its bound (later getMores of their cursors, if any, then get
// batches of one). Used only with the GIL held.
class DeferredCursors {
 public:
  void remember(int64_t id) {
    if (ids_.size() >= MAX_IDS) ids_.clear();
    ids_.insert(id);
  }
  bool contains(int64_t id) const { return ids_.contains(id); }
  void forget(int64_t id) { ids_.erase(id); }

 private:
  static constexpr size_t MAX_IDS = 100000;
  std::unordered_set<int64_t> ids_;
};

DeferredCursors& deferred_cursors() {
  static auto* cursors = new DeferredCursors();
  return *cursors;
}

constexpr int64_t FIND_DEFAULT_BATCH_SIZE = 101;

// A cursor over `iter` whose source keeps `held_bytes` until it ends; a single batch takes
// everything that fits one reply and leaves no cursor. `source`, the engine iterator under
// `iter`'s wrappers when there is one, is parked after each batch.
Fallible<RegistryAnswer> cursor_over(PyObject* registry, const std::string& ns, PyObject* iter,
                                     int64_t batch_size, size_t held_bytes, bool single = false,
                                     PyObject* source = nullptr) {
  if (single) {
    // The registry's first batch stops at the reply cap; a single batch ends there.
    batch_size = INT64_MAX;
    held_bytes = 0;  // nothing is kept
  }
  PyRef created = NB_TRY(checked(
      create_cursor_holding(registry, ns, iter, static_cast<uint64_t>(batch_size), held_bytes,
                            source, source != nullptr ? park_cursor_source : nullptr)));
  RegistryAnswer answer = NB_TRY(registry_answer(created.get()));
  if (single && answer.id && *answer.id != 0) {
    PyRef ids = NB_TRY(checked(Py_BuildValue("[L]", static_cast<long long>(*answer.id))));
    NB_TRY(checked(PyObject_CallMethod(registry, "kill", "O", ids.get())));
    answer.id = 0;
  }
  return answer;
}

// Skip and limit as lazy slices of the stream (zero leaves it as it is).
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

// Projection and outbound normalisation, applied lazily as each document is handed out. When
// the reply goes straight to the wire and needs no projection, the documents go from the engine
// into it as their BSON instead, with nothing to normalise.
Fallible<PyRef> shaped(const FindRequest& find, PyRef iter) {
  if (!find.projection && raw_replies_active() && hand_out_raw_documents(iter.get())) {
    return iter;
  }
  if (find.projection) {
    PyRef project = NB_TRY(checked(make_reply_projection_callable(find.projection)));
    iter = NB_TRY(map_over(project.get(), iter.get()));
  }
  PyRef normalize = NB_TRY(checked(make_normalize_outbound_callable()));
  return map_over(normalize.get(), iter.get());
}

// A find's documents as a lazy iterator, and what it keeps in memory until it ends.
struct FindDocuments {
  PyRef iter;
  size_t held_bytes = 0;
  PyRef source;  // the engine iterator under the lazy wrappers, when it streams
};

// The sorted way: every match read by the bounded sort, which keeps its result as BSON; skip and
// limit are applied by the sort.
Fallible<FindDocuments> sorted_documents(const FindRequest& find, PyObject* matches) {
  FindSortOptions options;
  options.skip = static_cast<uint64_t>(find.skip);
  options.limit = static_cast<uint64_t>(find.limit);
  options.memory_limit = find.sort_memory_limit;
  options.allow_disk_use = find.allow_disk_use;
  SortedFindResult sorted = NB_TRY(sort_find_results(matches, find.sort.get(), options));
  PyRef iter = NB_TRY(checked(new_stream_iterator(std::move(sorted.documents))));
  return FindDocuments{NB_TRY(shaped(find, std::move(iter))), sorted.held_bytes, PyRef()};
}

// The streaming way: lazy wrappers over the iterator; later batches are read at their getMore.
// Skip and limit cut the stream itself, so a single-batch find_one stops at its first match
// instead of reading the whole collection. A plan that cannot stream (an index union, a text or
// geo search) has read all its matches already, and the cursor keeps them until it ends.
Fallible<FindDocuments> streamed_documents(const FindRequest& find, PyRef iter) {
  const size_t held_bytes = find_iterator_held_bytes(iter.get());
  PyRef source = iter;
  iter = NB_TRY(skip_and_limit(std::move(iter), find));
  if (!find.projection && raw_replies_active() && hand_out_raw_documents(source.get())) {
    return FindDocuments{std::move(iter), held_bytes, std::move(source)};
  }
  return FindDocuments{NB_TRY(shaped(find, std::move(iter))), held_bytes, std::move(source)};
}

// A cursor over `iter` whose first batch is empty: every document waits for getMore (see
// DeferredCursors).
Fallible<RegistryAnswer> deferred_cursor(PyObject* registry, const std::string& ns, PyObject* iter,
                                         size_t held_bytes, PyObject* source = nullptr) {
  PyRef placeholder = NB_TRY(checked(Py_BuildValue("[O]", Py_None)));
  PyObject* chain = module_attribute(g_chain, "itertools", "chain");
  if (chain == nullptr) return error_set();
  PyRef chained =
      NB_TRY(checked(PyObject_CallFunctionObjArgs(chain, placeholder.get(), iter, nullptr)));
  RegistryAnswer answer =
      NB_TRY(cursor_over(registry, ns, chained.get(), 1, held_bytes, false, source));
  answer.batch = NB_TRY(checked(PyList_New(0)));
  if (answer.id && *answer.id != 0) deferred_cursors().remember(*answer.id);
  return answer;
}

Fallible<RegistryAnswer> run_find(PyObject* registry, const FindRequest& find, PyRef iter) {
  const FindDocuments docs = find.sort ? NB_TRY(sorted_documents(find, iter.get()))
                                       : NB_TRY(streamed_documents(find, std::move(iter)));
  switch (find.first) {
    case FirstBatch::SINGLE:
      return cursor_over(registry, find.ns, docs.iter.get(), 0, 0, true);
    case FirstBatch::EMPTY:
      return deferred_cursor(registry, find.ns, docs.iter.get(), docs.held_bytes,
                             docs.source.get());
    case FirstBatch::CURSOR:
      break;
  }
  return cursor_over(registry, find.ns, docs.iter.get(), find.batch_size, docs.held_bytes, false,
                     docs.source.get());
}

// getMore's batch size: absent, None or 0 give the cursor's own (nullopt); a negative one is
// refused.
Fallible<std::optional<int64_t>> get_more_batch_size(PyObject* command, int64_t id) {
  auto size = NB_TRY(optional_non_negative(command, "batchSize", "getMore"));
  if (size && *size == 0) size.reset();
  if (!size && deferred_cursors().contains(id)) size = FIND_DEFAULT_BATCH_SIZE;
  return size;
}

}  // namespace

Fallible<PyRef> deferred_cursor_reply(PyObject* ctx, const std::string& ns, PyObject* iter,
                                      size_t held_bytes, PyObject* source) {
  PyRef registry = NB_TRY(context_cursor_registry(ctx));
  RegistryAnswer answer = NB_TRY(deferred_cursor(registry.get(), ns, iter, held_bytes, source));
  return cursor_reply(answer.id.value_or(0), ns, answer.batch.get());
}

PyObject* handle_find(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  FindRequest find = NB_TRY_PY(read_find(ctx, command));
  SharedBorrow borrow(CollectionObject::of(find.coll.get())->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(record_plan_summary(ctx, find.coll.get(), find.filter.get()));
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));

  PyRef iter = NB_TRY_PY(matching_documents(find.coll.get(), find.filter.get()));
  RegistryAnswer answer = NB_TRY_PY(run_find(registry.get(), find, std::move(iter)));
  return NB_TRY_PY(cursor_reply(answer.id.value_or(0), find.ns, answer.batch.get())).release();
}

PyObject* handle_get_more(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("getmore");
  PyRef id_obj = NB_TRY_PY(optional_entry(command, "getMore"));
  if (!id_obj) {
    PyErr_SetString(PyExc_ValueError, "missing required field 'getMore'");
    return nullptr;
  }
  if (!PyLong_Check(id_obj.get()) || PyBool_Check(id_obj.get())) {
    refuse("TypeMismatch",
           "getMore.getMore must be a cursor id (a long), not " + wire_type_name(id_obj.get()));
    return nullptr;
  }
  const int64_t id = NB_TRY_PY(to_i64(id_obj.get()));
  PyObject* collection = NB_TRY_PY(command_field(command, "collection"));
  if (collection != nullptr && !PyUnicode_Check(collection)) {
    refuse("TypeMismatch",
           "getMore.collection must be a string, not " + wire_type_name(collection));
    return nullptr;
  }
  const std::string coll_name = NB_TRY_PY(get_str_or_default(command, "collection", ""));
  const std::string db = NB_TRY_PY(command_db(command));
  const std::optional<int64_t> size = NB_TRY_PY(get_more_batch_size(command, id));
  PyRef batch_size = size ? NB_TRY_PY(checked(new_int(*size))) : PyRef::borrow(Py_None);
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));
  // A cursor is continued only under the namespace it was opened on (the one its replies give,
  // which drivers send back), and one asked for under another is left as it is.
  const std::string asked = db + "." + coll_name;
  const std::optional<std::string> own =
      cursor_namespace(registry.get(), static_cast<uint64_t>(id));
  if (own && *own != asked) {
    return error_reply(wire::code::UNAUTHORIZED,
                       "Requested getMore on namespace '" + asked +
                           "', but cursor belongs to a different namespace " + *own);
  }
  if (cursor_of_another_login(registry.get(), static_cast<uint64_t>(id))) {
    return cursor_of_another_login_reply(static_cast<uint64_t>(id));
  }
  // A cursor of a transaction holds its uncommitted writes: only the transaction's own statements
  // continue it (and once the transaction has ended it is gone).
  if (cursor_outside_its_transaction(registry.get(), static_cast<uint64_t>(id))) {
    return cursor_outside_its_transaction_reply(static_cast<uint64_t>(id));
  }

  PyRef tailable = NB_TRY_PY(
      checked(PyObject_CallMethod(registry.get(), "is_tailable", "L", static_cast<long long>(id))));
  PyRef answered;
  if (tailable.get() == Py_True) {
    const int64_t max_await =
        NB_TRY_PY(optional_non_negative(command, "maxTimeMS", "getMore")).value_or(1000);
    answered = NB_TRY_PY(checked(PyObject_CallMethod(
        registry.get(), "get_more_change_stream", "LOL", static_cast<long long>(id),
        batch_size.get(), static_cast<long long>(max_await))));
  } else {
    answered = NB_TRY_PY(checked(PyObject_CallMethod(
        registry.get(), "get_more", "LO", static_cast<long long>(id), batch_size.get())));
  }
  RegistryAnswer answer = NB_TRY_PY(registry_answer(answered.get()));
  if (!answer.id || *answer.id == 0) deferred_cursors().forget(id);
  if (!answer.id) {
    return error_reply_for_code_name("CursorNotFound",
                                     "cursor id " + std::to_string(id) + " not found");
  }
  return NB_TRY_PY(cursor_reply(*answer.id, asked, answer.batch.get(), "nextBatch",
                                answer.position.get()))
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
  // Another user's cursor refuses the whole command, before any cursor of it is killed.
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t id = NB_TRY_PY(to_i64(PyList_GET_ITEM(ids.get(), i)));
    if (cursor_of_another_login(registry.get(), static_cast<uint64_t>(id))) {
      return cursor_of_another_login_reply(static_cast<uint64_t>(id));
    }
  }
  PyRef killed = NB_TRY_PY(checked(PyObject_CallMethod(registry.get(), "kill", "O", ids.get())));
  for (Py_ssize_t i = 0; i < n; ++i) {
    deferred_cursors().forget(NB_TRY_PY(to_i64(PyList_GET_ITEM(ids.get(), i))));
  }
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

// count's query: absent or None count every document.
Fallible<PyRef> count_query(PyObject* command, const char* command_name) {
  PyRef query = NB_TRY(read_filter(command, "query", command_name));
  if (query.get() == Py_None) return checked(PyDict_New());
  return query;
}

// The matches that are left after passing over `skip` of them, at most |limit| of them when limit
// is not 0 (a negative limit counts as its magnitude, as for find).
uint64_t counted(uint64_t matches, int64_t skip, int64_t limit) {
  const uint64_t left = matches > static_cast<uint64_t>(skip) ? matches - skip : 0;
  if (limit == 0) return left;
  return std::min(left, static_cast<uint64_t>(magnitude(limit)));
}

// The tag objects of distinct_key, each a plain object no stored value can equal.
OnceCell g_dict_tag("distinct dict tag");
OnceCell g_list_tag("distinct list tag");
OnceCell g_bool_tag("distinct bool tag");
OnceCell g_nan_tag("distinct NaN tag");

PyObject* tag(OnceCell& cell) {
  return cell.get([]() -> PyObject* {
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  });
}

// A hashable stand-in for a distinct value: two values are the same distinct value exactly when
// their stand-ins are equal, which makes the search for a value seen before one hash lookup. Dicts
// and lists stand in as tagged frozensets of their (key, stand-in) pairs and tuples of their
// elements' stand-ins, so they compare as == compares them. Beyond ==, a bool stays apart from the
// number it equals, and every NaN is one value. Any other hashable value stands for itself. An
// empty PyRef (no exception set) when some part cannot be hashed.
Fallible<PyRef> distinct_key(PyObject* value) {
  if (PyBool_Check(value)) {
    PyObject* bool_tag = tag(g_bool_tag);
    if (bool_tag == nullptr) return error_set();
    return checked(PyTuple_Pack(2, bool_tag, value));
  }
  if (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value))) {
    PyObject* nan_tag = tag(g_nan_tag);
    if (nan_tag == nullptr) return error_set();
    return PyRef::borrow(nan_tag);
  }
  const bool is_dict = PyDict_Check(value);
  if (!is_dict && !PyList_Check(value)) {
    if (PyObject_Hash(value) == -1) {
      PyErr_Clear();
      return PyRef();
    }
    return PyRef::borrow(value);
  }
  if (Py_EnterRecursiveCall(" while collecting distinct values") != 0) return error_set();
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  PyRef items = NB_TRY(checked(is_dict ? PyDict_Items(value) : PySequence_List(value)));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  PyRef parts = NB_TRY(checked(PyTuple_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyRef part = NB_TRY(distinct_key(is_dict ? PyTuple_GET_ITEM(item, 1) : item));
    if (!part) return PyRef();
    if (is_dict) part = NB_TRY(checked(PyTuple_Pack(2, PyTuple_GET_ITEM(item, 0), part.get())));
    PyTuple_SET_ITEM(parts.get(), i, part.release());
  }
  PyObject* kind_tag = tag(is_dict ? g_dict_tag : g_list_tag);
  if (kind_tag == nullptr) return error_set();
  // Field order does not tell two dicts apart, as for ==.
  if (is_dict) parts = NB_TRY(checked(PyFrozenSet_New(parts.get())));
  return checked(PyTuple_Pack(2, kind_tag, parts.get()));
}

// The distinct values in the order they are first met.
class DistinctValues {
 public:
  FallibleVoid init() {
    values_ = NB_TRY(checked(PyList_New(0)));
    seen_ = NB_TRY(checked(PySet_New(nullptr)));
    unhashed_ = NB_TRY(checked(PyList_New(0)));
    return {};
  }

  FallibleVoid add(PyObject* value) {
    PyRef key = NB_TRY(distinct_key(value));
    if (key) {
      const int contained = PySet_Contains(seen_.get(), key.get());
      if (contained < 0) return error_set();
      if (contained == 1) return {};
      if (PySet_Add(seen_.get(), key.get()) < 0) return error_set();
    } else {
      // Values with a part that cannot be hashed are rare; they are compared one by one.
      const int contained = PySequence_Contains(unhashed_.get(), value);
      if (contained < 0) return error_set();
      if (contained == 1) return {};
      if (PyList_Append(unhashed_.get(), value) < 0) return error_set();
    }
    if (PyList_Append(values_.get(), value) < 0) return error_set();
    return {};
  }

  PyRef take() { return std::move(values_); }

 private:
  PyRef values_;
  PyRef seen_;
  PyRef unhashed_;
};

}  // namespace

PyObject* handle_count(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  PyRef coll = NB_TRY_PY(open_command_target(ctx, command, "count")).handle;
  PyRef query = NB_TRY_PY(count_query(command, "count"));
  const int64_t skip = NB_TRY_PY(optional_non_negative(command, "skip", "count")).value_or(0);
  const int64_t limit = NB_TRY_PY(optional_count(command, "limit", "count")).value_or(0);
  NB_TRY_PY(check_hint(command, "count"));
  NB_TRY_PY(optional_non_negative(command, "maxTimeMS", "count"));
  NB_TRY_PY(check_read(coll.get(), command, query.get()));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;
  const uint64_t matches = NB_TRY_PY(count_with_filter(coll.get(), query.get()));
  return count_reply(counted(matches, skip, limit));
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
  PyObject* key_obj = NB_TRY_PY(command_field(command, "key"));
  if (key_obj != nullptr && !PyUnicode_Check(key_obj)) {
    refuse("TypeMismatch", "distinct.key must be a string, not " + wire_type_name(key_obj));
    return nullptr;
  }
  const std::string key = NB_TRY_PY(get_str_or_default(command, "key", ""));
  PyRef query = NB_TRY_PY(count_query(command, "distinct"));
  NB_TRY_PY(check_hint(command, "distinct"));
  NB_TRY_PY(check_read(coll.get(), command, query.get()));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;

  PyRef iter = NB_TRY_PY(matching_documents(coll.get(), query.get()));
  DistinctValues values;
  NB_TRY_PY(values.init());
  while (PyRef doc = PyRef::steal(PyIter_Next(iter.get()))) {
    PyRef value = NB_TRY_PY(checked(get_path(doc.get(), key)));
    if (value.get() == Py_None) {
      // A document without the field has no value to report; a stored null is one.
      const int present = path_exists(doc.get(), key);
      if (present < 0) return nullptr;
      if (present == 0) continue;
    }
    NB_TRY_PY(values.add(value.get()));
  }
  if (PyErr_Occurred()) return nullptr;
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "values", values.take().release()) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace nimbat::py
