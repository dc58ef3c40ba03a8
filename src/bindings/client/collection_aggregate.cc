// TarnLocalCollection.aggregate_engine: a whole aggregation pipeline over the collection, run in
// the engine.
//
// The `filter` argument and the pipeline's leading $match stages become the filter of a streaming
// find, so the planner can serve them from an index; the rest of the pipeline runs over that
// stream, with a DatabaseContext for the joins and the index-backed stages. Those stages are
// given the find's filter too, so whatever answers them, the pipeline sees only the documents the
// filter selects. A trailing $out or $merge is written after the results are collected, and the
// results are returned either way.
//
// A wire cursor opens the same run as a source (open_aggregate_source): a pipeline of streaming
// stages only is pulled as the cursor's batches ask, reading through a PipelineRun the cursor
// keeps; any other is run to its end at once, within the server's memory limit for blocking
// stages, and its results kept as BSON.
//
// The pipeline reads the committed state; inside a transaction it takes part in it is refused.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_reads.h"
#include "bindings/client/collection_validation.h"
#include "bindings/client/native_aggregate_run.h"
#include "bindings/client/stream_iterator.h"
#include "bindings/values/convert.h"
#include "bson/codec.h"
#include "engine/aggregation/collection_sources.h"
#include "engine/aggregation/out_merge.h"
#include "engine/aggregation/pipeline.h"
#include "engine/aggregation/pipeline_checks.h"
#include "engine/aggregation/stream_stages.h"
#include "engine/planner/find.h"
#include "engine/query/matcher.h"

namespace nimbat::py {
namespace {

// A document a $out or $merge target's validator refused is raised as any refused write is
// (ValidationError); every other failure as RuntimeError with its text.
PyObject* query_error_to_pyerr(const engine::QueryError& error) {
  if (const engine::EngineError* refused = error.engine();
      refused != nullptr && refused->kind() == engine::EngineError::Kind::Validation) {
    return collection_error_to_pyerr(*refused, "aggregate");
  }
  raise(PyExc_RuntimeError, error.to_string());
  return nullptr;
}

bool is_match_stage(const bson::Document& stage) {
  return !stage.empty() && stage.at(0).key == "$match" && stage.at(0).value.is<bson::Document>();
}

bool shares_a_key(const bson::Document& a, const bson::Document& b) {
  for (const auto& field : b) {
    if (a.contains(field.key)) return true;
  }
  return false;
}

bson::Document both(bson::Document first, bson::Document second) {
  bson::Array clauses{bson::Value(std::move(first)), bson::Value(std::move(second))};
  return bson::Document{{"$and", bson::Value(std::move(clauses))}};
}

// Takes the leading $match stages off `stages` and returns the find filter they make with the
// base filter. Consecutive stages with disjoint keys merge into one document; otherwise they are
// joined under $and.
bson::Document take_find_filter(bson::Document base, std::vector<bson::Document>& stages) {
  size_t taken = 0;
  std::optional<bson::Document> pushed;
  for (; taken < stages.size() && is_match_stage(stages[taken]); ++taken) {
    const bson::Document& match = stages[taken].at(0).value.as<bson::Document>();
    if (!pushed) {
      pushed = match;
    } else if (!shares_a_key(*pushed, match)) {
      for (const auto& field : match) pushed->append(field.key, field.value);
    } else {
      pushed = both(std::move(*pushed), match);
    }
  }
  stages.erase(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(taken));
  if (!pushed) return base;
  if (base.empty()) return std::move(*pushed);
  return both(std::move(base), std::move(*pushed));
}

// The direction of a {$sort: {$natural: n}} stage (n positive: forward), else none.
std::optional<tarn::Direction> natural_sort_of(const bson::Document& stage) {
  if (stage.size() != 1 || stage.at(0).key != "$sort") return std::nullopt;
  const bson::Document* spec = stage.at(0).value.as_document();
  if (spec == nullptr || spec->size() != 1 || spec->at(0).key != "$natural") return std::nullopt;
  const bson::Value& n = spec->at(0).value;
  double direction = 0;
  if (const auto* i32 = n.get_if<int32_t>()) direction = *i32;
  if (const auto* i64 = n.get_if<int64_t>()) direction = static_cast<double>(*i64);
  if (const auto* f64 = n.get_if<double>()) direction = *f64;
  if (direction == 0) return std::nullopt;
  return direction < 0 ? tarn::Direction::Reverse : tarn::Direction::Forward;
}

// Takes a {$sort: {$natural: n}} stage off the leading $match stages (or right after them): the
// collection's natural order, or its reverse, which the find over the collection gives by itself.
std::optional<tarn::Direction> take_natural_sort(std::vector<bson::Document>& stages) {
  for (size_t i = 0; i < stages.size(); ++i) {
    if (auto natural = natural_sort_of(stages[i])) {
      stages.erase(stages.begin() + static_cast<std::ptrdiff_t>(i));
      return natural;
    }
    if (!is_match_stage(stages[i])) break;
  }
  return std::nullopt;
}

// What a pipeline's stream reads through, kept for as long as the stream: the database, the
// context that answers the joins and the index-backed stages, the find filter they are given, the
// stages and the options the stages were built from. Not moved once made.
struct PipelineRun {
  explicit PipelineRun(std::shared_ptr<engine::Database> db)
      : database(std::move(db)), context(*database) {}

  std::shared_ptr<engine::Database> database;
  engine::DatabaseContext context;
  bson::Document find_filter;
  std::vector<bson::Document> stages;
  std::optional<bson::Document> output;  // a trailing $out or $merge
  bool bypass_validation = false;        // of the output's target (bypassing_validation)
  engine::PipelineOptions options;
};

// A run read from the pipeline and opened over the collection, not yet started.
struct PreparedRun {
  std::shared_ptr<PipelineRun> run;
  std::optional<engine::FindCursor> cursor;
  // Held until the results are written when the pipeline writes them; a run of a read ends it
  // with its first batch (it reads the committed state, as find_iter does).
  std::optional<RouteGuard> route;
};

// The run of `split` over collection `data`, reading through `find_filter`; its blocking stages
// hold room of `pool` while they run (none: the run's limit alone bounds them).
std::shared_ptr<PipelineRun> make_run(const CollectionData& data, bson::Document find_filter,
                                      engine::SplitPipeline split,
                                      std::optional<uint64_t> memory_limit_bytes,
                                      bool allow_disk_use, engine::MemoryPool* pool) {
  auto run = std::make_shared<PipelineRun>(data.database);
  run->find_filter = std::move(find_filter);
  run->stages = std::move(split.stages);
  run->output = std::move(split.output);
  run->options.resolver = &run->context;
  run->options.source = &run->context;
  run->options.source_collection = data.name;
  run->options.source_filter = run->find_filter.empty() ? nullptr : &run->find_filter;
  run->options.memory_limit_bytes = memory_limit_bytes;
  run->options.allow_disk_use = allow_disk_use;
  run->options.pool = pool;
  return run;
}

// Opens the find a pipeline reads: the collection in its natural order (or its reverse) when the
// pipeline began with {$sort: {$natural: n}}, else through the plan the filter gets.
Result<engine::FindCursor, engine::EngineError> open_pipeline_find(
    engine::Collection collection, const bson::Document& find_filter,
    std::optional<tarn::Direction> natural) {
  if (natural)
    return engine::open_natural_find_iterator(std::move(collection), find_filter, *natural);
  return engine::open_find_iterator(std::move(collection), find_filter);
}

Fallible<PreparedRun> prepare_run(PyObject* coll, PyObject* pipeline, PyObject* filter,
                                  std::optional<uint64_t> memory_limit_bytes, bool allow_disk_use,
                                  engine::MemoryPool* pool) {
  bson::Document base;
  if (filter != nullptr && filter != Py_None) base = NB_TRY(dict_to_document(filter));
  std::vector<bson::Document> stages = NB_TRY(pipeline_from_py_list(pipeline));
  // Refused before anything runs, whatever the documents: evaluated, an unknown operator fails
  // only once a document reaches it, and an empty collection answers as if it were fine.
  if (auto error = engine::filter_error(base)) {
    return raise(PyExc_RuntimeError, engine::QueryError::invalid_operator(*error).to_string());
  }
  if (auto problem = engine::pipeline_problem(stages)) {
    return raise(PyExc_RuntimeError,
                 problem->kind == engine::ExpressionProblem::Kind::Invalid
                     ? engine::QueryError::invalid_operator(problem->text).to_string()
                     : problem->text);
  }
  const std::optional<tarn::Direction> natural = take_natural_sort(stages);
  bson::Document find_filter = take_find_filter(std::move(base), stages);

  const CollectionData& data = CollectionObject::of(coll)->data;
  engine::SplitPipeline split = engine::split_output_stage(stages);
  // A pipeline that stores its results is a write: it waits for a transaction it does not take
  // part in to end, and holds the slot until it is done.
  PreparedRun prepared;
  prepared.route.emplace(
      NB_TRY(RouteGuard::enter(*data.txn_slot, split.output ? Access::WRITE : Access::READ)));
  if (prepared.route->transaction() != nullptr) {
    return raise(PyExc_RuntimeError, ENGINE_ACCESS_IN_TRANSACTION_TEXT);
  }
  engine::Collection collection = NB_TRY(collection_with_oplog(data, *prepared.route));
  // Opening runs a plan that cannot stream (a union, a text or geo search) to its end: without
  // the GIL, as the stages later run.
  auto opened =
      without_gil([&] { return open_pipeline_find(std::move(collection), find_filter, natural); });
  if (!opened) {
    collection_error_to_pyerr(std::move(opened).error(), "aggregate_engine find_into_iter");
    return error_set();
  }
  prepared.cursor.emplace(std::move(*opened));

  prepared.run = make_run(data, std::move(find_filter), std::move(split), memory_limit_bytes,
                          allow_disk_use, pool);
  prepared.run->bypass_validation = bypassing_validation();
  return prepared;
}

// Starts the stages over the collection's documents; blocking stages run here. No GIL needed.
Result<engine::DocumentStreamPtr, engine::QueryError> start_run(
    PipelineRun& run, std::shared_ptr<engine::FindCursor> cursor) {
  return engine::execute_pipeline(engine::find_cursor_stream(std::move(cursor)), run.stages,
                                  run.options);
}

// Writes the collected results to the run's $out or $merge target, if it has one. No GIL needed.
Status<engine::QueryError> write_output(const PipelineRun& run, const CollectionData& data,
                                        const std::vector<bson::Document>& collected) {
  if (!run.output) return {};
  const bson::Element& write = run.output->at(0);
  return write.key == "$out"
             ? engine::run_out_stage(write.value, collected, *data.database, run.bypass_validation)
             : engine::run_merge_stage(write.value, collected, *data.database,
                                       run.bypass_validation);
}

bool streams_throughout(const PipelineRun& run) {
  if (run.output) return false;
  return std::all_of(run.stages.begin(), run.stages.end(), [](const bson::Document& stage) {
    return !stage.empty() && engine::is_streaming_stage(stage.at(0).key);
  });
}

}  // namespace

PyObject* aggregate_engine_body(PyObject* coll, PyObject* pipeline, PyObject* filter,
                                std::optional<uint64_t> memory_limit_bytes, bool allow_disk_use) {
  PreparedRun prepared =
      NB_TRY_PY(prepare_run(coll, pipeline, filter, memory_limit_bytes, allow_disk_use, nullptr));
  PipelineRun* run = prepared.run.get();
  const CollectionData& data = CollectionObject::of(coll)->data;
  // The stages run in the engine alone (the joins and the index-backed stages read the store
  // through the run's context), so a long pipeline does not stop other Python threads, nor the
  // wire server's other connections, for as long as it runs.
  auto results = without_gil([&]() -> Result<std::vector<bson::Document>, engine::QueryError> {
    auto stream =
        NB_TRY(start_run(*run, std::make_shared<engine::FindCursor>(std::move(*prepared.cursor))));
    std::vector<bson::Document> collected =
        NB_TRY(engine::collect_document_stream(std::move(stream)));
    NB_CHECK(write_output(*run, data, collected));
    return collected;
  });
  if (!results) return query_error_to_pyerr(results.error());
  return documents_to_py_list(*results);
}

Fallible<AggregateSource> open_aggregate_source(PyObject* coll, PyObject* pipeline,
                                                uint64_t memory_limit_bytes, bool allow_disk_use,
                                                ResultBudget* budget) {
  PreparedRun prepared =
      NB_TRY(prepare_run(coll, pipeline, nullptr, memory_limit_bytes, allow_disk_use,
                         budget != nullptr ? &server_stage_pool() : nullptr));
  std::shared_ptr<PipelineRun> run = prepared.run;
  const CollectionData& data = CollectionObject::of(coll)->data;
  const bool lazy = streams_throughout(*run);
  size_t held_bytes = 0;
  auto cursor = std::make_shared<engine::FindCursor>(std::move(*prepared.cursor));
  // Streaming stages keep no document they have not handed on, so the documents of a lazy
  // pipeline follow its source's position: the source may park between pulls. The stream owns the
  // cursor; the hook only reaches it while the stream lives.
  std::function<void()> park;
  if (lazy) {
    park = [weak = std::weak_ptr<engine::FindCursor>(cursor)] {
      if (auto live = weak.lock()) live->park();
    };
  }
  auto source = without_gil([&]() -> Result<engine::DocumentStreamPtr, engine::QueryError> {
    auto stream = NB_TRY(start_run(*run, std::move(cursor)));
    if (lazy) return stream;
    // Run to its end: what the cursor keeps is the results' BSON, not the stages' documents.
    auto kept = std::make_unique<EncodedDocuments>();
    std::vector<bson::Document> collected;
    while (auto item = stream->next()) {
      if (!*item) return fail(std::move(item->error()));
      const size_t before = kept->bytes();
      if (run->output) {
        if (budget != nullptr && !budget->take(bson::encoded_size(**item).value_or(0))) break;
        collected.push_back(std::move(**item));
      } else if (!kept->append(**item)) {
        return fail(engine::QueryError::other("aggregate: a result cannot be encoded as BSON"));
      } else if (budget != nullptr && !budget->take(kept->bytes() - before)) {
        // Refused whatever follows: the rest is not computed (streaming stages after the last
        // blocking one, $unwind say, may multiply its output without bound).
        break;
      }
    }
    stream.reset();
    // Refused results are neither written nor kept: the caller answers the refusal.
    if (budget != nullptr && budget->refusal() != ResultRefusal::NONE) {
      return engine::DocumentStreamPtr();
    }
    if (run->output) {
      NB_CHECK(write_output(*run, data, collected));
      for (const bson::Document& doc : collected) {
        if (!kept->append(doc)) {
          return fail(engine::QueryError::other("aggregate: a result cannot be encoded as BSON"));
        }
      }
    }
    held_bytes = kept->bytes();
    return engine::DocumentStreamPtr(std::move(kept));
  });
  if (!source && source.error().kind() == engine::QueryError::Kind::MemoryLimitExceeded) {
    return AggregateSource{PyRef(), 0, std::move(source).error()};
  }
  if (!source) {
    query_error_to_pyerr(source.error());
    return error_set();
  }
  if (!*source) return AggregateSource{};
  PyRef iter = NB_TRY(
      checked(new_stream_iterator(std::move(*source), lazy ? run : nullptr, std::move(park))));
  return AggregateSource{std::move(iter), held_bytes, std::nullopt};
}

std::optional<NativeAggregateRun> run_aggregate_natively(
    const CollectionData& data, engine::Collection collection, std::vector<bson::Document> stages,
    uint64_t memory_limit_bytes, bool allow_disk_use, ResultBudget& budget,
    std::optional<engine::QueryError>& pool_refusal) {
  const auto refused_by_pool = [&](const engine::QueryError& error) {
    if (error.pool_exhausted()) pool_refusal = error;
    return std::nullopt;
  };
  try {
    if (engine::pipeline_problem(stages)) return std::nullopt;
    const std::optional<tarn::Direction> natural = take_natural_sort(stages);
    bson::Document find_filter = take_find_filter(bson::Document(), stages);
    engine::SplitPipeline split = engine::split_output_stage(stages);
    if (split.output) return std::nullopt;
    auto opened = open_pipeline_find(std::move(collection), find_filter, natural);
    if (!opened) return std::nullopt;
    std::shared_ptr<PipelineRun> run =
        make_run(data, std::move(find_filter), std::move(split), memory_limit_bytes, allow_disk_use,
                 &server_stage_pool());
    auto cursor = std::make_shared<engine::FindCursor>(std::move(*opened));
    NativeAggregateRun out;
    const bool lazy = streams_throughout(*run);
    if (lazy) {
      out.park = [weak = std::weak_ptr<engine::FindCursor>(cursor)] {
        if (auto live = weak.lock()) live->park();
      };
    }
    auto stream = start_run(*run, std::move(cursor));
    if (!stream) return refused_by_pool(stream.error());
    if (lazy) {
      out.keep = std::move(run);
      out.stream = std::move(*stream);
      return out;
    }
    // Run to its end, as the dispatcher's cursor runs it; results the budget refuses the
    // dispatcher refuses too, so they are not computed further here.
    while (auto item = (*stream)->next()) {
      if (!*item) return refused_by_pool(item->error());
      auto encoded = bson::encode(**item);
      if (!encoded || !budget.take(encoded->size())) return std::nullopt;
      out.held_bytes += encoded->size();
      out.results.push_back(std::move(*encoded));
    }
    return out;
  } catch (const std::bad_alloc&) {
    // Running out of memory fails this run alone; the dispatcher answers the request.
    return std::nullopt;
  }
}

PyObject* explain_aggregate_body(PyObject* coll, PyObject* pipeline) {
  std::vector<bson::Document> stages = NB_TRY_PY(pipeline_from_py_list(pipeline));
  const bson::Document find_filter = take_find_filter(bson::Document(), stages);
  PyRef filter = PyRef::steal(document_to_py_dict(find_filter));
  if (!filter) return nullptr;
  PyRef find = PyRef::steal(explain_body(coll, filter.get()));
  if (!find) return nullptr;
  PyRef rest = PyRef::steal(documents_to_py_list(stages));
  if (!rest) return nullptr;
  PyRef plan = PyRef::steal(PyDict_New());
  if (!plan || PyDict_SetItemString(plan.get(), "find", find.get()) < 0 ||
      PyDict_SetItemString(plan.get(), "stages", rest.get()) < 0) {
    return nullptr;
  }
  return plan.release();
}

PyObject* tarn_local_collection_aggregate_engine(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* pipeline = NB_TRY_PY(args.list(0));
  PyObject* filter = NB_TRY_PY(args.optional_dict(1));
  std::optional<uint64_t> memory_limit_bytes;
  if (args.given(2) && args[2] != Py_None) memory_limit_bytes = NB_TRY_PY(args.u64(2));
  const bool allow_disk_use = NB_TRY_PY(args.boolean(3, false));
  // Running out of memory fails this call alone: an exception that left the module would
  // terminate the process (and with it a server's every connection).
  try {
    return aggregate_engine_body(self, pipeline, filter, memory_limit_bytes, allow_disk_use);
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "aggregate_engine ran out of memory");
    return nullptr;
  }
}

}  // namespace nimbat::py
