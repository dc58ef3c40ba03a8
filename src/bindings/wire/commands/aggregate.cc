// aggregate and the mapReduce refusal.
//
// A pipeline runs on the engine over the collection (aggregate_engine, which also writes a
// trailing $out or $merge), unless its first stage is one the handler answers itself from the
// collection's statistics ($collStats), index list ($indexStats, $listSearchIndexes) or change
// stream ($changeStream); the stages after such a first stage run over its output in the
// engine's executor. Results that do not fit the first batch wait in the cursor registry: a
// pipeline of streaming stages only is read from the collection as getMores ask for it, any
// other is run to its end (and its $out or $merge written) at once and its results kept as BSON.
// Each blocking stage holds at most internalQueryExecMaxBlockingSortBytes of input, as a sorted
// find does: past it $sort and $group spill to disk unless the command says allowDiskUse: false
// (true when not given), and the stages that cannot spill are refused. Results computed whole are
// counted as they are computed (result_budget.h): past what one cursor may keep, or past what the
// server holds for all requests at once, the command is refused with ExceededMemoryLimit before
// anything is kept or written.
//
// A pipeline over a collection that does not exist runs over no documents without creating it.
//
// A $changeStream stage with resumeAfter or startAfter (a token its events carried) or
// startAtOperationTime resumes from the collection's oplog: the stored events after that point
// first, then the live ones. When the oplog no longer holds that point the aggregate fails with
// ChangeStreamHistoryLost rather than open a stream with a silent gap; a token this server never
// made is BadValue. Every batch of the stream carries its position as postBatchResumeToken, a
// token of the same kind that resumeAfter and startAfter take: an oplog key, or the key form with
// the nil UUID for a point that is no row (a time, which needs an older row as
// startAtOperationTime does, or the origin before every row, which needs none).
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/cached.h"
#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_validation.h"
#include "bindings/closures.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/values/convert.h"
#include "bindings/values/normalize.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/change_stream.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/find_sort.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/commands/search_indexes.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "engine/aggregation/pipeline.h"
#include "engine/aggregation/pipeline_checks.h"
#include "engine/oplog/oplog_key.h"
#include "engine/values/clock.h"

namespace nimbat::py {
namespace {

constexpr const char* SPECIAL_STAGES[] = {"$collStats", "$indexStats", "$listSearchIndexes",
                                          "$changeStream"};

// Whether `aggregate` names the database rather than a collection: an integer value of 1 (true
// included) or the text "1".
bool database_level(PyObject* value) {
  if (PyUnicode_Check(value)) return PyUnicode_CompareWithASCIIString(value, "1") == 0;
  auto number = to_i64(value);
  if (!number) {
    PyErr_Clear();
    return false;
  }
  return *number == 1;
}

struct Request {
  std::string db;
  std::string coll;
  std::string ns;
  PyRef handle;
  PyRef pipeline;
  int64_t batch_size = 101;
  // What the blocking stages may hold, as for a sorted find; $sort and $group spill past it
  // unless the command says allowDiskUse: false.
  uint64_t memory_limit = engine::DEFAULT_MEMORY_LIMIT_BYTES;
  bool allow_disk_use = true;
  PyRef hint;  // the command's hint, or null
};

// pipeline[1:].
Fallible<PyRef> later_stages(const Request& request) {
  return checked(
      PyList_GetSlice(request.pipeline.get(), 1, PyList_GET_SIZE(request.pipeline.get())));
}

// The cursor reply over a pipeline's results (a list); a batch size of 0 leaves them all to
// getMore.
Fallible<PyRef> results_reply(PyObject* ctx, const Request& request, PyObject* results) {
  if (request.batch_size != 0) {
    return list_cursor_reply(ctx, request.ns, results, request.batch_size);
  }
  PyRef iter = NB_TRY(checked(PyObject_GetIter(results)));
  return deferred_cursor_reply(ctx, request.ns, iter.get(), 0);
}

Fallible<PyRef> refuse_over_memory_limit(const engine::QueryError& error);

// Results the server would not hold: too many for one request, or for the server at that moment.
std::unexpected<PyErrorSet> refuse_results(const ResultBudget& budget) {
  return refuse("ExceededMemoryLimit", budget.refusal_text());
}

// `pipeline` over `docs` in the pipeline driver, under the request's memory limit and
// allowDiskUse, as the engine path runs: its list of results, counted in `budget`; a stage over
// the limit, and results the budget refuses, are refused as on the engine path.
Fallible<PyRef> run_within_limits(const Request& request, PyObject* docs, PyObject* pipeline,
                                  PyObject* handle, ResultBudget& budget) {
  std::optional<engine::QueryError> over_limit;
  const PipelineLimits limits{request.memory_limit, request.allow_disk_use, &over_limit, &budget};
  PyObject* results = run_aggregate_pipeline(docs, pipeline, handle, limits);
  if (over_limit) return refuse_over_memory_limit(*over_limit);
  if (budget.refusal() != ResultRefusal::NONE) return refuse_results(budget);
  return checked(results);
}

// The answer for the documents a special first stage produced: the remaining stages run over
// them and the result is stored like any other. Joins read, and $out or $merge write, the
// collections of the request's database, as on the engine path.
Fallible<PyRef> continue_pipeline(PyObject* ctx, const Request& request, PyObject* docs) {
  if (PyList_GET_SIZE(request.pipeline.get()) == 1 && request.batch_size != 0) {
    return cursor_reply(0, request.ns, docs);
  }
  PyRef rest = NB_TRY(later_stages(request));
  ResultBudget budget;
  PyRef results =
      NB_TRY(run_within_limits(request, docs, rest.get(), request.handle.get(), budget));
  return results_reply(ctx, request, results.get());
}

// Whether the collection exists: the engine opens (and so creates) the collection it runs over,
// and a read must not leave a collection behind (shells probe collections with aggregates).
Fallible<bool> collection_exists(PyObject* ctx, const Request& request) {
  PyRef db = NB_TRY(context_get_db(ctx, request.db));
  PyRef names = NB_TRY(call_method(db.get(), "list_collection_names"));
  PyRef name = NB_TRY(checked(new_str(request.coll)));
  const int found = PySequence_Contains(names.get(), name.get());
  if (found < 0) return error_set();
  return found == 1;
}

// A blocking stage that passed the memory limit: a $sort or $group that was not let spill is
// refused as a sorted find is, any other stage as over the limit, with a text that does not send
// the client to allowDiskUse, which cannot help it.
Fallible<PyRef> refuse_over_memory_limit(const engine::QueryError& error) {
  if (error.pool_exhausted()) return refuse("ExceededMemoryLimit", error.to_string());
  if (!error.disk_use_allowed() && (error.text() == "$sort" || error.text() == "$group")) {
    return refuse("QueryExceededMemoryLimitNoDiskUseAllowed", error.to_string());
  }
  const engine::QueryError cannot_spill = engine::QueryError::memory_limit_exceeded(
      error.text(), error.required_bytes(), error.limit_bytes(), true);
  return refuse("ExceededMemoryLimit", cannot_spill.to_string());
}

// The engine's results as the cursor's source: pulled at each getMore when every stage streams,
// else kept as BSON (open_aggregate_source).
Fallible<PyRef> engine_cursor(PyObject* ctx, const Request& request) {
  PyObject* coll = request.handle.get();
  SharedBorrow borrow(CollectionObject::of(coll)->borrow);
  if (!borrow) return error_set();
  NB_CHECK(require_opening_process(CollectionObject::of(coll)->data.database.get()));
  ResultBudget budget;
  AggregateSource source = NB_TRY(open_aggregate_source(
      coll, request.pipeline.get(), request.memory_limit, request.allow_disk_use, &budget));
  if (source.over_memory_limit) return refuse_over_memory_limit(*source.over_memory_limit);
  if (budget.refusal() != ResultRefusal::NONE) return refuse_results(budget);
  // Straight to the wire, the results go as the engine's BSON; otherwise as normalised dicts.
  PyRef iter = source.iter;
  if (!raw_replies_active() || !hand_out_raw_documents(iter.get())) {
    PyRef normalize = NB_TRY(checked(make_normalize_outbound_callable()));
    iter = NB_TRY(map_over(normalize.get(), source.iter.get()));
  }
  if (request.batch_size == 0) {
    return deferred_cursor_reply(ctx, request.ns, iter.get(), source.held_bytes, source.iter.get());
  }
  PyRef registry = NB_TRY(context_cursor_registry(ctx));
  PyRef created = NB_TRY(checked(create_cursor_holding(
      registry.get(), request.ns, iter.get(), static_cast<uint64_t>(request.batch_size),
      source.held_bytes, source.iter.get(), park_cursor_source)));
  const int64_t id = NB_TRY(to_i64(PyTuple_GET_ITEM(created.get(), 0)));
  return cursor_reply(id, request.ns, PyTuple_GET_ITEM(created.get(), 1));
}

// A {$natural: n} hint orders the collection's documents as a leading {$sort: {$natural: n}}
// stage does (the engine reads the collection in that order); the pipeline is left as it is
// otherwise.
FallibleVoid apply_natural_hint(Request& request) {
  if (!request.hint || !PyDict_Check(request.hint.get()) ||
      PyDict_GET_SIZE(request.hint.get()) != 1 ||
      NB_TRY(command_field(request.hint.get(), "$natural")) == nullptr) {
    return {};
  }
  PyRef stage = NB_TRY(checked(PyDict_New()));
  if (PyDict_SetItemString(stage.get(), "$sort", request.hint.get()) < 0) return error_set();
  PyRef pipeline = NB_TRY(checked(PySequence_List(request.pipeline.get())));
  if (PyList_Insert(pipeline.get(), 0, stage.get()) < 0) return error_set();
  request.pipeline = std::move(pipeline);
  return {};
}

Fallible<PyRef> engine_path(PyObject* ctx, Request& request) {
  NB_CHECK(apply_natural_hint(request));
  PyRef results;
  // Held until the results are answered or kept by a cursor.
  ResultBudget budget;
  if (NB_TRY(collection_exists(ctx, request))) {
    PyTypeObject* collection_type = tarn_local_collection_type();
    if (collection_type == nullptr) return error_set();
    if (Py_IS_TYPE(request.handle.get(), collection_type)) return engine_cursor(ctx, request);
    results = NB_TRY(call_method(request.handle.get(), "aggregate_engine", request.pipeline.get()));
  } else {
    // No documents to read; the stages still run (joins, $out, $merge).
    PyRef none_yet = NB_TRY(checked(PyList_New(0)));
    results = NB_TRY(run_within_limits(request, none_yet.get(), request.pipeline.get(),
                                       request.handle.get(), budget));
  }
  NB_TRY(expect_list(results.get()));
  PyRef normalized = NB_TRY(checked(normalize_outbound_reply_docs(results.get())));
  return results_reply(ctx, request, normalized.get());
}

Fallible<int64_t> strict_stat(PyObject* stats, const char* key) {
  auto value = NB_TRY(stat_int(stats, key));
  if (!value) {
    PyObject* given = PyDict_GetItemString(stats, key);
    return not_instance_error(given != nullptr ? given : Py_None, "int");
  }
  return *value;
}

Fallible<PyRef> storage_stats_document(PyObject* stats, int64_t scale) {
  const int64_t count = NB_TRY(strict_stat(stats, "count"));
  const int64_t size = NB_TRY(strict_stat(stats, "dataSize"));
  const int64_t storage = NB_TRY(strict_stat(stats, "storageSize"));
  const int64_t nindexes = NB_TRY(strict_stat(stats, "nindexes"));
  const int64_t index_size = NB_TRY(strict_stat(stats, "totalIndexSize"));
  PyObject* index_sizes = NB_TRY(command_field(stats, "indexSizes"));
  PyObject* engine = NB_TRY(command_field(stats, "storageEngine"));
  PyRef doc = NB_TRY(checked(PyDict_New()));
  PyRef sizes = index_sizes != nullptr ? NB_TRY(scaled_sizes(index_sizes, scale))
                                       : NB_TRY(checked(PyDict_New()));
  if (!put(doc.get(), "count", new_int(count)) || !put(doc.get(), "size", scaled(size, scale)) ||
      !put(doc.get(), "avgObjSize", new_int(count >= 1 ? size / count : 0)) ||
      !put(doc.get(), "storageSize", scaled(storage, scale)) ||
      !put(doc.get(), "freeStorageSize", new_int(0)) ||
      !put(doc.get(), "nindexes", new_int(nindexes)) ||
      !put(doc.get(), "totalIndexSize", scaled(index_size, scale)) ||
      !put(doc.get(), "totalSize", scaled(index_size + storage, scale)) ||
      !put(doc.get(), "indexSizes", sizes.release())) {
    return error_set();
  }
  PyRef engine_doc;
  if (engine != nullptr) {
    engine_doc = PyRef::borrow(engine);
  } else {
    engine_doc = NB_TRY(checked(PyDict_New()));
    if (!put(engine_doc.get(), "name", new_str("tarn"))) return error_set();
  }
  if (!put(doc.get(), "scaleFactor", new_int(scale)) ||
      !put(doc.get(), "storageEngine", engine_doc.release())) {
    return error_set();
  }
  return doc;
}

Fallible<PyRef> coll_stats_stage(PyObject* ctx, const Request& request, PyObject* argument) {
  PyRef stats = NB_TRY(call_method(request.handle.get(), "storage_stats"));
  NB_TRY(expect_dict(stats.get()));
  PyRef out = NB_TRY(checked(PyDict_New()));
  if (!put(out.get(), "ns", new_str(request.ns))) return error_set();
  if (PyDict_Check(argument)) {
    if (PyObject* options = NB_TRY(command_field(argument, "storageStats"))) {
      PyRef held = PyRef::borrow(options);
      PyRef doc = NB_TRY(storage_stats_document(stats.get(), NB_TRY(stats_scale(held.get()))));
      if (!put(out.get(), "storageStats", doc.release())) return error_set();
    }
    if (NB_TRY(command_field(argument, "count")) != nullptr) {
      const int64_t count = NB_TRY(strict_stat(stats.get(), "count"));
      if (!put(out.get(), "count", new_int(count))) return error_set();
    }
  }
  PyRef docs = NB_TRY(checked(PyList_New(0)));
  if (PyList_Append(docs.get(), out.get()) < 0) return error_set();
  return continue_pipeline(ctx, request, docs.get());
}

Fallible<PyRef> index_stats_document(PyObject* description) {
  NB_TRY(expect_dict(description));
  PyRef out = NB_TRY(checked(PyDict_New()));
  PyObject* name = NB_TRY(command_field(description, "name"));
  if (name != nullptr && PyDict_SetItemString(out.get(), "name", name) < 0) return error_set();
  PyObject* keys = NB_TRY(command_field(description, "keys"));
  PyRef key = keys != nullptr ? NB_TRY(key_document(keys)) : NB_TRY(checked(PyDict_New()));
  PyRef accesses = NB_TRY(checked(PyDict_New()));
  PyRef ops = NB_TRY(to_bson_int64(0));
  if (!put(accesses.get(), "ops", ops.release()) ||
      !put(accesses.get(), "since", new_str("2026-01-01T00:00:00.000Z")) ||
      !put(out.get(), "key", key.release()) ||
      !put(out.get(), "host", new_str("localhost:embedded")) ||
      !put(out.get(), "accesses", accesses.release()) ||
      !put(out.get(), "shard", new_str("embedded")) ||
      PyDict_SetItemString(out.get(), "spec", description) < 0) {
    return error_set();
  }
  return out;
}

Fallible<PyRef> index_stats_stage(PyObject* ctx, const Request& request) {
  PyRef descriptions = NB_TRY(call_method(request.handle.get(), "list_indexes"));
  PyRef listed = NB_TRY(checked(PySequence_List(descriptions.get())));
  PyRef docs = NB_TRY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
    PyRef doc = NB_TRY(index_stats_document(PyList_GET_ITEM(listed.get(), i)));
    if (PyList_Append(docs.get(), doc.get()) < 0) return error_set();
  }
  return continue_pipeline(ctx, request, docs.get());
}

Fallible<PyRef> list_search_indexes_stage(const Request& request) {
  return search_index_listing(request.handle.get(), request.ns);
}

// Where a resumed change stream starts: after the oplog row a resume token names, or at a time
// (the first 20 characters of the oplog keys written from then on).
struct ResumePoint {
  std::string position;
  bool is_row = true;
};

// How far a position may lie ahead of this host's clock: the clock may be stepped back a little.
constexpr uint64_t POSITION_CLOCK_SLACK_NANOS = uint64_t{1'000'000'000};

// A resume token this server handed out: {_data: an oplog key, or a position key}. Anything else
// is refused as BadValue: it names no point the oplog could find.
Fallible<ResumePoint> token_point(PyObject* token, const char* option) {
  const std::string refusal = std::string("$changeStream.") + option +
                              " is not a resume token of this server's change streams";
  if (!PyDict_Check(token)) return refuse("BadValue", refusal);
  PyObject* data = NB_TRY(command_field(token, "_data"));
  if (data == nullptr || !PyUnicode_Check(data)) return refuse("BadValue", refusal);
  const std::string_view key = NB_TRY(to_str(data));
  if (key.size() != engine::OPLOG_KEY_LENGTH || key[20] != '-' || !engine::oplog_key_time(key)) {
    return refuse("BadValue", refusal);
  }
  if (engine::is_oplog_position_key(key) && key != engine::OPLOG_ORIGIN_KEY) {
    // A position is handed out for a time already past; one still to come would let the stream
    // pass over every write until then, the writes of its caller included, without a word.
    const uint64_t at = *engine::oplog_key_time(key);
    if (at > engine::now_nanos() + POSITION_CLOCK_SLACK_NANOS) return refuse("BadValue", refusal);
    return ResumePoint{engine::oplog_time_prefix(at), false};
  }
  return ResumePoint{std::string(key), true};
}

// startAtOperationTime, a BSON Timestamp: the stream starts with the writes after that cluster
// time, exactly (logical_clock.h): given a reply's operationTime, with the writes after that
// reply.
Fallible<ResumePoint> time_point(PyObject* value) {
  PyObject* timestamp_type = cached_bson_timestamp();
  if (timestamp_type == nullptr) return error_set();
  const int is_timestamp = PyObject_IsInstance(value, timestamp_type);
  if (is_timestamp < 0) return error_set();
  if (is_timestamp == 0) {
    return refuse("TypeMismatch", "$changeStream.startAtOperationTime must be a timestamp, not " +
                                      wire_type_name(value));
  }
  PyRef time = NB_TRY(checked(PyObject_GetAttrString(value, "time")));
  PyRef inc = NB_TRY(checked(PyObject_GetAttrString(value, "inc")));
  const uint64_t tick = tick_of_timestamp(NB_TRY(to_i64(time.get())), NB_TRY(to_i64(inc.get())));
  return ResumePoint{engine::oplog_time_prefix(tick + 1), false};
}

// The resume options of the $changeStream stage (resumeAfter, startAfter, startAtOperationTime),
// at most one of them; its other options are not read.
Fallible<std::optional<ResumePoint>> resume_point(PyObject* options) {
  if (!PyDict_Check(options)) return std::optional<ResumePoint>();
  PyObject* after = NB_TRY(command_field(options, "resumeAfter"));
  PyObject* start_after = NB_TRY(command_field(options, "startAfter"));
  PyObject* at_time = NB_TRY(command_field(options, "startAtOperationTime"));
  const int given = (after != nullptr) + (start_after != nullptr) + (at_time != nullptr);
  if (given == 0) return std::optional<ResumePoint>();
  if (given > 1) {
    return refuse("BadValue",
                  "$changeStream takes only one of resumeAfter, startAfter and "
                  "startAtOperationTime");
  }
  if (after != nullptr) return std::optional(NB_TRY(token_point(after, "resumeAfter")));
  if (start_after != nullptr) return std::optional(NB_TRY(token_point(start_after, "startAfter")));
  return std::optional(NB_TRY(time_point(at_time)));
}

// A stream that first hands out the stored events after `point`. The oplog must still hold them:
// a resume that would skip events is refused, never accepted.
Fallible<PyRef> resumed_stream(const Request& request, ResumePoint point) {
  PyTypeObject* collection_type = tarn_local_collection_type();
  if (collection_type == nullptr) return error_set();
  if (!Py_IS_TYPE(request.handle.get(), collection_type)) {
    return refuse("ChangeStreamHistoryLost",
                  "this collection keeps no oplog a change stream could resume from");
  }
  std::optional<engine::ChangeStreamEnded> refused;
  PyRef stream = PyRef::steal(
      watch_after_body(request.handle.get(), std::move(point.position), point.is_row, &refused));
  if (refused) {
    if (refused->kind == engine::ChangeStreamEnded::Kind::HistoryLost) {
      return refuse("ChangeStreamHistoryLost", refused->message);
    }
    return raise(PyExc_RuntimeError, refused->message);
  }
  return checked(stream.release());
}

// The stages a change stream's pipeline may hold after $changeStream: those that reshape or drop
// one event at a time. The stream runs its pipeline over each event alone, so a stage that counts,
// groups, skips or limits across events would act on every event by itself (a $skip of 1 dropped
// them all), and one that reads or writes collections fails only at the first read.
constexpr std::array<std::string_view, 8> CHANGE_STREAM_STAGES = {
    "$match", "$project",     "$addFields",   "$set",
    "$unset", "$replaceRoot", "$replaceWith", "$redact"};

FallibleVoid check_change_stream_stages(PyObject* options, PyObject* rest) {
  if (!PyDict_Check(options)) {
    return refuse("TypeMismatch", "the $changeStream stage takes a document of options, not " +
                                      wire_type_name(options));
  }
  for (Py_ssize_t i = 0; rest != Py_None && i < PyList_GET_SIZE(rest); ++i) {
    PyObject* stage = PyList_GET_ITEM(rest, i);
    std::string name = "a stage that is not a document of one field";
    if (PyDict_Check(stage) && PyDict_GET_SIZE(stage) == 1) {
      Py_ssize_t at = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      PyDict_Next(stage, &at, &key, &value);
      if (PyUnicode_Check(key)) {
        name = NB_TRY(to_str(key));
        if (std::find(CHANGE_STREAM_STAGES.begin(), CHANGE_STREAM_STAGES.end(), name) !=
            CHANGE_STREAM_STAGES.end()) {
          continue;
        }
      }
    }
    return refuse("IllegalOperation", name + " is not permitted in a $changeStream pipeline");
  }
  return {};
}

Fallible<PyRef> change_stream_stage(PyObject* ctx, const Request& request, PyObject* options) {
  const bool alone = PyList_GET_SIZE(request.pipeline.get()) == 1;
  PyRef rest = alone ? PyRef::borrow(Py_None) : NB_TRY(later_stages(request));
  NB_CHECK(check_change_stream_stages(options, rest.get()));
  const bool update_lookup = NB_TRY(read_full_document_options(options));
  std::optional<ResumePoint> point = NB_TRY(resume_point(options));
  PyRef inner = point ? NB_TRY(resumed_stream(request, std::move(*point)))
                      : NB_TRY(call_method(request.handle.get(), "watch", rest.get()));
  PyRef stream = NB_TRY(new_wire_change_stream(inner.get(), alone ? nullptr : rest.get(),
                                               update_lookup ? request.handle.get() : nullptr));
  PyRef registry = NB_TRY(context_cursor_registry(ctx));
  PyRef ns = NB_TRY(checked(new_str(request.ns)));
  PyRef size = NB_TRY(checked(new_uint(static_cast<uint64_t>(request.batch_size))));
  PyRef id = NB_TRY(
      call_method(registry.get(), "create_change_stream", ns.get(), stream.get(), size.get()));
  const int64_t cursor_id = NB_TRY(to_i64(id.get()));
  PyRef empty = NB_TRY(checked(PyList_New(0)));
  PyRef position = NB_TRY(call_method(stream.get(), "resume_token"));
  return cursor_reply(cursor_id, request.ns, empty.get(), "firstBatch", position.get());
}

// How deep the checks below follow nested pipelines.
constexpr int MAX_CHECKED_PIPELINE_DEPTH = 50;

// The first stage among `stages` (and the pipelines of their $facet stages) that reads or writes
// a collection, or nullptr.
Fallible<const char*> collection_stage(PyObject* stages, int depth) {
  if (depth > MAX_CHECKED_PIPELINE_DEPTH || !PyList_Check(stages)) return nullptr;
  PyRef snapshot = NB_TRY(checked(PySequence_List(stages)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    PyObject* stage = PyList_GET_ITEM(snapshot.get(), i);
    if (!PyDict_Check(stage)) continue;
    for (const char* name : {"$lookup", "$graphLookup", "$unionWith", "$out", "$merge"}) {
      if (NB_TRY(command_field(stage, name)) != nullptr) return name;
    }
    PyObject* facets = NB_TRY(command_field(stage, "$facet"));
    if (facets == nullptr || !PyDict_Check(facets)) continue;
    PyRef pipelines = NB_TRY(checked(PyDict_Values(facets)));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(pipelines.get()); ++j) {
      const char* found = NB_TRY(collection_stage(PyList_GET_ITEM(pipelines.get(), j), depth + 1));
      if (found != nullptr) return found;
    }
  }
  return nullptr;
}

// The operations currentOp lists, as the first stage's output: every connection's with allUsers
// or idleConnections true, else the connection's own (as currentOp without $all). The list belongs
// to no database, so a later stage that would read or write a collection is refused up front.
Fallible<PyRef> current_op_stage(PyObject* ctx, Request request, PyObject* options) {
  if (!PyDict_Check(options)) {
    return refuse("TypeMismatch", "$currentOp must be an object, not " + wire_type_name(options));
  }
  if (const char* stage = NB_TRY(collection_stage(request.pipeline.get(), 0))) {
    return refuse("CommandNotSupported",
                  std::string(stage) +
                      " after $currentOp is not supported: the operations it "
                      "lists belong to no database");
  }
  const bool all = NB_TRY(optional_flag(options, "allUsers", "$currentOp", false)) ||
                   NB_TRY(optional_flag(options, "idleConnections", "$currentOp", false));
  PyRef ops = NB_TRY(current_operations(ctx, all));
  request.ns = request.db + ".$cmd.aggregate";
  return continue_pipeline(ctx, request, ops.get());
}

// ---- arguments the stages would misread -------------------------------------------------------

FallibleVoid check_stages(PyObject* pipeline, int depth);

// A nested pipeline under `key` of a stage's argument, when there is a list there.
FallibleVoid check_nested(PyObject* argument, const char* key, int depth) {
  if (!PyDict_Check(argument)) return {};
  PyObject* nested = NB_TRY(command_field(argument, key));
  if (nested != nullptr && PyList_Check(nested)) NB_CHECK(check_stages(nested, depth + 1));
  return {};
}

// A $limit or $skip count: a whole number, which the stage gets as an integer even when it came
// as a Double (the stage itself counts only integers).
Fallible<std::optional<int64_t>> stage_count(PyObject* stage, const char* name) {
  PyObject* value = NB_TRY(command_field(stage, name));
  if (value == nullptr) return std::optional<int64_t>();
  if (value == Py_None) {
    return refuse("TypeMismatch", std::string(name) + " must be a number, not null");
  }
  auto count = NB_TRY(optional_count(stage, name, ""));
  if (PyFloat_Check(value)) {
    PyRef whole = NB_TRY(checked(new_int(*count)));
    if (PyDict_SetItemString(stage, name, whole.get()) < 0) return error_set();
  }
  return count;
}

FallibleVoid check_stage(PyObject* stage, int depth) {
  if (!PyDict_Check(stage)) {
    return refuse("TypeMismatch",
                  "a pipeline stage must be an object, not " + wire_type_name(stage));
  }
  if (PyObject* sort = NB_TRY(command_field(stage, "$sort"))) {
    if (!PyDict_Check(sort)) {
      return refuse("TypeMismatch", "$sort must be an object, not " + wire_type_name(sort));
    }
    NB_CHECK(check_sort_spec(sort));
  }
  if (PyObject* match = NB_TRY(command_field(stage, "$match"))) {
    NB_CHECK(refuse_javascript_filter(match));
    NB_CHECK(check_filter(match));
  }
  if (auto limit = NB_TRY(stage_count(stage, "$limit")); limit && *limit <= 0) {
    return refuse("BadValue", "$limit must be positive, not " + std::to_string(*limit));
  }
  if (auto skip = NB_TRY(stage_count(stage, "$skip")); skip && *skip < 0) {
    return refuse("BadValue", "$skip must not be negative, not " + std::to_string(*skip));
  }
  if (PyObject* facets = NB_TRY(command_field(stage, "$facet")); facets && PyDict_Check(facets)) {
    PyRef pipelines = NB_TRY(checked(PyDict_Values(facets)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pipelines.get()); ++i) {
      PyObject* nested = PyList_GET_ITEM(pipelines.get(), i);
      if (PyList_Check(nested)) NB_CHECK(check_stages(nested, depth + 1));
    }
  }
  for (const char* joining : {"$lookup", "$unionWith"}) {
    PyObject* argument = NB_TRY(command_field(stage, joining));
    if (argument != nullptr) NB_CHECK(check_nested(argument, "pipeline", depth));
  }
  return {};
}

// Refuses, before anything runs, what the stages would read as something the sender did not ask
// for: a $sort direction that is not a non-zero number (or a {$meta} document), a $limit that is
// not a positive whole number, a $skip that is not a non-negative one, a $match that asks for
// JavaScript. The pipelines of $facet, $lookup and $unionWith stages are checked too.
FallibleVoid check_stages(PyObject* pipeline, int depth) {
  if (depth > MAX_CHECKED_PIPELINE_DEPTH) return {};
  // A snapshot: reading a stage may run Python code.
  PyRef stages = NB_TRY(checked(PySequence_List(pipeline)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stages.get()); ++i) {
    NB_CHECK(check_stage(PyList_GET_ITEM(stages.get(), i), depth));
  }
  return {};
}

// What the stages would meet only at a document: an unknown operator in an expression, an
// accumulator or a filter is BadValue, and a value the stages answer as Null ($meta "textScore")
// InvalidOptions, on an empty collection as on a full one.
FallibleVoid check_stage_expressions(PyObject* pipeline) {
  const std::vector<bson::Document> stages = NB_TRY(pipeline_from_py_list(pipeline));
  std::optional<engine::ExpressionProblem> problem = engine::pipeline_problem(stages);
  if (!problem) return {};
  return refuse(
      problem->kind == engine::ExpressionProblem::Kind::Invalid ? "BadValue" : "InvalidOptions",
      problem->text);
}

// `cursor.batchSize`: 101 when `cursor` or its batchSize is absent. A `cursor` that is not a
// document, or a batch size that is not a number, is refused as TypeMismatch, a negative batch size
// as BadValue: read as an unsigned count it would hand over everything at once.
Fallible<int64_t> aggregate_batch_size(PyObject* command) {
  PyRef cursor = NB_TRY(optional_document(command, "cursor", "aggregate"));
  if (!cursor) return int64_t{101};
  return NB_TRY(optional_non_negative(cursor.get(), "batchSize", "aggregate.cursor")).value_or(101);
}

Fallible<PyRef> aggregate(PyObject* ctx, PyObject* command) {
  inc_opcounter("query");
  Request request;
  request.db = NB_TRY(command_db(command));
  PyObject* target = NB_TRY(command_field(command, "aggregate"));
  if (target == nullptr) return raise(PyExc_ValueError, "missing required field 'aggregate'");
  const bool db_level = database_level(target);
  PyObject* pipeline = NB_TRY(command_field(command, "pipeline"));
  if (pipeline != nullptr && !PyList_Check(pipeline)) {
    return refuse("TypeMismatch",
                  "aggregate.pipeline must be an array, not " + wire_type_name(pipeline));
  }
  request.pipeline = pipeline != nullptr ? PyRef::borrow(pipeline) : NB_TRY(checked(PyList_New(0)));
  NB_CHECK(check_stages(request.pipeline.get(), 0));
  NB_CHECK(check_stage_expressions(request.pipeline.get()));
  request.batch_size = NB_TRY(aggregate_batch_size(command));
  request.allow_disk_use = NB_TRY(optional_flag(command, "allowDiskUse", "aggregate", true));
  const int64_t memory_limit =
      context_int_parameter(ctx, "internalQueryExecMaxBlockingSortBytes",
                            static_cast<int64_t>(engine::DEFAULT_MEMORY_LIMIT_BYTES));
  request.memory_limit = static_cast<uint64_t>(std::max<int64_t>(memory_limit, 0));
  if (db_level) {
    // Events are published per collection: a stream over a whole database or deployment would
    // open and then never hand out one, which its caller could not tell from a quiet database.
    if (PyList_GET_SIZE(request.pipeline.get()) > 0) {
      PyObject* first = PyList_GET_ITEM(request.pipeline.get(), 0);
      if (PyDict_Check(first) && NB_TRY(command_field(first, "$changeStream")) != nullptr) {
        return refuse("CommandNotSupported",
                      "$changeStream over a whole database or deployment is not supported; watch "
                      "a collection");
      }
    }
    // $currentOp on admin lists what the currentOp command lists (the gate asks the same right).
    if (PyList_GET_SIZE(request.pipeline.get()) > 0) {
      PyRef first = PyRef::borrow(PyList_GET_ITEM(request.pipeline.get(), 0));
      if (PyDict_Check(first.get())) {
        if (PyObject* options = NB_TRY(command_field(first.get(), "$currentOp"))) {
          if (request.db != "admin") {
            return refuse("InvalidNamespace",
                          "$currentOp must be run against the 'admin' database with "
                          "{aggregate: 1}");
          }
          PyRef held = PyRef::borrow(options);
          return current_op_stage(ctx, std::move(request), held.get());
        }
      }
    }
    // The other stages that read no collection ($documents ...) are not run: an empty answer
    // would pass for their result.
    return refuse("CommandNotSupported",
                  "aggregate over a whole database is not supported; aggregate a collection");
  }
  request.coll = std::string(NB_TRY(to_str(target)));
  // A name the engine keeps for its own tables lists as no collection, so the engine path would
  // answer it as an empty one: refuse it as every other reach for it is refused.
  NB_CHECK(check_collection_name(request.coll));
  request.handle = NB_TRY(context_get_collection(ctx, request.db, request.coll));
  request.ns = request.db + "." + request.coll;
  // Read by the $out or $merge stage that writes the results.
  ValidationBypassMark bypassing(
      NB_TRY(requested_validation_bypass(ctx, command, "aggregate", request.db)));
  PyObject* hint = NB_TRY(command_field(command, "hint"));
  NB_CHECK(check_hint_names_index(request.handle.get(), hint));
  if (hint != nullptr) request.hint = PyRef::borrow(hint);
  // The plan instead of the documents: the find the leading $match stages become, and the stages
  // run after it.
  if (NB_TRY(optional_flag(command, "explain", "aggregate", false))) {
    PyRef plan =
        NB_TRY(checked(explain_aggregate_body(request.handle.get(), request.pipeline.get())));
    return explain_reply(PyDict_GetItemString(plan.get(), "find"),
                         PyDict_GetItemString(plan.get(), "stages"));
  }

  PyObject* first = PyList_GET_SIZE(request.pipeline.get()) > 0
                        ? PyList_GET_ITEM(request.pipeline.get(), 0)
                        : nullptr;
  if (first == nullptr || !PyDict_Check(first)) return engine_path(ctx, request);
  PyRef stage = PyRef::borrow(first);  // the pipeline list may change while stages run
  for (const char* name : SPECIAL_STAGES) {
    PyObject* argument = NB_TRY(command_field(stage.get(), name));
    if (argument == nullptr) continue;
    const std::string_view which(name);
    if (which == "$collStats") return coll_stats_stage(ctx, request, argument);
    if (which == "$indexStats") return index_stats_stage(ctx, request);
    if (which == "$listSearchIndexes") return list_search_indexes_stage(request);
    return change_stream_stage(ctx, request, argument);
  }
  return engine_path(ctx, request);
}

}  // namespace

NB_HANDLER(handle_aggregate, aggregate)

PyObject* handle_map_reduce(PyObject* /*ctx*/, PyObject* /*command*/, PyObject* /*sequences*/) {
  return error_reply(wire::code::COMMAND_NOT_SUPPORTED,
                     "mapReduce is deprecated and not supported by nimbat. Use aggregation "
                     "instead.");
}

}  // namespace nimbat::py
