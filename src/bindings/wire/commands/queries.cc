// The find command. getMore and killCursors are in cursor_commands.cc; count, distinct and
// estimatedDocumentCount in count_and_distinct.cc.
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
#include "bindings/wire/commands/queries.h"

#include <algorithm>
#include <optional>
#include <string>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/stream_iterator.h"
#include "bindings/closures.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/convert.h"
#include "bindings/values/normalize.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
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

// The entry under `key`; absent and None both give nullptr.
Fallible<PyRef> entry_or_null(PyObject* command, const char* key) {
  PyRef value = NB_TRY(optional_entry(command, key));
  if (value.get() == Py_None) return PyRef();
  return value;
}

// How the first batch of a find is cut.
enum class FirstBatch {
  CURSOR,  // up to the batch size; the rest waits in the cursor registry
  SINGLE,  // everything that fits one reply, and no cursor
  EMPTY,   // nothing; everything waits for getMore
};

struct FindRequest {
  std::string db;
  bool profile = false;  // a find on <db>.system.profile, served from the profiler's entries
  std::string ns;
  PyRef coll;
  PyRef filter;  // None: every document
  PyRef projection;
  PyRef sort;
  // The collection's natural order or its reverse, asked by a {$natural: ±1} sort or hint.
  std::optional<tarn::Direction> natural;
  int64_t skip = 0;   // never negative
  int64_t limit = 0;  // 0: no limit; never negative
  int64_t batch_size = 101;
  FirstBatch first = FirstBatch::CURSOR;
  bool allow_disk_use = true;
  uint64_t sort_memory_limit = engine::DEFAULT_MEMORY_LIMIT_BYTES;
};

// The options nothing reads still have to be of a type they could have: a wrong one is refused
// rather than passed over in silence. Index bounds (min, max) would narrow the result, and are
// refused; so are the flags that change what each document comes back as (index keys, record
// ids) and a tailable cursor, which only a capped collection has (and this server has none):
// answered as a plain find, each would hand back something else than was asked for.
FallibleVoid check_unread_find_options(PyObject* command) {
  NB_CHECK(check_hint(command, "find"));
  NB_TRY(optional_non_negative(command, "maxTimeMS", "find"));
  for (const char* key : {"min", "max"}) {
    if (NB_TRY(optional_document(command, key, "find"))) {
      return refuse("InvalidOptions", std::string("find.") + key +
                                          " (index bounds) is not supported; use a range filter");
    }
  }
  struct Unapplied {
    const char* flag;
    const char* why;
  };
  for (const Unapplied& option :
       {Unapplied{"returnKey", "documents come back whole, not as their index keys"},
        Unapplied{"showRecordId", "documents carry no record id"},
        Unapplied{"tailable", "collections are never capped, so no cursor can tail one"},
        Unapplied{"awaitData", "collections are never capped, so no cursor can tail one"}}) {
    if (NB_TRY(optional_flag(command, option.flag, "find", false))) {
      return refuse("InvalidOptions",
                    std::string("find.") + option.flag + " is not supported: " + option.why);
    }
  }
  return {};
}

// The direction a {$natural: n} sort or hint asks for: 1 (forward) for a positive n, -1 (reverse)
// for a negative one; 0 for any other spec. $natural beside other sort keys is refused: the
// scan's order cannot be sorted within.
Fallible<int> natural_order(PyObject* spec) {
  if (spec == nullptr || !PyDict_Check(spec)) return 0;
  PyObject* direction = NB_TRY(command_field(spec, "$natural"));
  if (direction == nullptr) return 0;
  if (PyDict_GET_SIZE(spec) != 1) {
    return refuse("BadValue", "$natural must be the only key of a sort or hint");
  }
  const double n = PyFloat_AsDouble(direction);
  if (PyErr_Occurred() || PyBool_Check(direction) || n == 0 || n != n) {
    PyErr_Clear();
    return refuse("BadValue", "$natural takes 1 or -1");
  }
  return n < 0 ? -1 : 1;
}

std::optional<tarn::Direction> direction_of(int natural) {
  if (natural == 0) return std::nullopt;
  return natural < 0 ? tarn::Direction::Reverse : tarn::Direction::Forward;
}

Fallible<FindRequest> read_find(PyObject* ctx, PyObject* command) {
  FindRequest find;
  CommandTarget target = NB_TRY(open_command_target(ctx, command, "find"));
  find.db = target.db;
  find.profile = target.coll == "system.profile";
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
  find.natural = direction_of(NB_TRY(natural_order(find.sort.get())));
  if (find.natural) {
    // The scan gives the order: nothing is left to sort.
    find.sort = PyRef();
  } else if (!find.sort) {
    find.natural = direction_of(NB_TRY(natural_order(NB_TRY(command_field(command, "hint")))));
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

  std::string summary = NB_TRY(plan_summary(coll, filter));
  return set_context_last_plan_summary(ctx, std::move(summary));
}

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
  // A sort's results held in the server's pool until the reply or the cursor has them.
  std::optional<engine::PoolShare> room;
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
  return FindDocuments{NB_TRY(shaped(find, std::move(iter))), sorted.held_bytes, PyRef(),
                       std::move(sorted.room)};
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
    return FindDocuments{std::move(iter), held_bytes, std::move(source), std::nullopt};
  }
  return FindDocuments{NB_TRY(shaped(find, std::move(iter))), held_bytes, std::move(source),
                       std::nullopt};
}

// A cursor over `iter` whose first batch is empty: every document waits for getMore. The registry
// always fills a first batch, so the cursor is made with a batch size of 1 over a placeholder that
// the reply leaves out.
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
}  // namespace

Fallible<PyRef> matching_documents(PyObject* coll, PyObject* filter,
                                   std::optional<tarn::Direction> natural) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  if (transaction_open(*data.txn_slot)) {
    PyRef all_filter;
    if (filter == nullptr || filter == Py_None) {
      all_filter = NB_TRY(checked(PyDict_New()));
      filter = all_filter.get();
    }
    PyRef docs = NB_TRY(checked(find_body(coll, filter, nullptr)));
    // The transaction's find gives the natural order.
    if (natural == tarn::Direction::Reverse && PyList_Check(docs.get()) &&
        PyList_Reverse(docs.get()) < 0) {
      return error_set();
    }
    return checked(PyObject_GetIter(docs.get()));
  }
  return checked(find_iter_body(coll, filter, natural));
}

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

int64_t magnitude(int64_t value) {
  if (value == INT64_MIN) return INT64_MAX;
  return value < 0 ? -value : value;
}

FallibleVoid check_read(PyObject* coll, PyObject* command, PyObject* filter) {
  NB_CHECK(check_filter(filter));
  return check_hint_names_index(coll, NB_TRY(command_field(command, "hint")));
}

FallibleVoid check_find_command(PyObject* ctx, PyObject* command) {
  NB_TRY(read_find(ctx, command));
  return {};
}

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

Fallible<PyRef> deferred_cursor_reply(PyObject* ctx, const std::string& ns, PyObject* iter,
                                      size_t held_bytes, PyObject* source) {
  PyRef registry = NB_TRY(context_cursor_registry(ctx));
  RegistryAnswer answer = NB_TRY(deferred_cursor(registry.get(), ns, iter, held_bytes, source));
  return cursor_reply(answer.id.value_or(0), ns, answer.batch.get());
}

// The profiler's entries of the database that match the find's filter, as an iterator: the
// operations the profiler recorded are the documents of <db>.system.profile.
Fallible<PyRef> profile_documents(PyObject* ctx, const FindRequest& find) {
  PyRef entries = NB_TRY(profile_entries(ctx, find.db, 0));
  PyRef matching = NB_TRY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyRef entry = PyRef::borrow(PyList_GET_ITEM(entries.get(), i));
    const bool matched =
        find.filter.get() == Py_None || NB_TRY(match_filter(entry.get(), find.filter.get()));
    if (matched && PyList_Append(matching.get(), entry.get()) < 0) return error_set();
  }
  return checked(PyObject_GetIter(matching.get()));
}

PyObject* handle_find(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("query");
  FindRequest find = NB_TRY_PY(read_find(ctx, command));
  if (find.profile) {
    PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));
    PyRef iter = NB_TRY_PY(profile_documents(ctx, find));
    RegistryAnswer answer = NB_TRY_PY(run_find(registry.get(), find, std::move(iter)));
    return NB_TRY_PY(cursor_reply(answer.id.value_or(0), find.ns, answer.batch.get())).release();
  }
  SharedBorrow borrow(CollectionObject::of(find.coll.get())->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(record_plan_summary(ctx, find.coll.get(), find.filter.get()));
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));

  PyRef iter = NB_TRY_PY(matching_documents(find.coll.get(), find.filter.get(), find.natural));
  RegistryAnswer answer = NB_TRY_PY(run_find(registry.get(), find, std::move(iter)));
  return NB_TRY_PY(cursor_reply(answer.id.value_or(0), find.ns, answer.batch.get())).release();
}

}  // namespace nimbat::py
