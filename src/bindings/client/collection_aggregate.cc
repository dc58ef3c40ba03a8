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
// The pipeline reads the committed state; inside a transaction it takes part in it is refused.
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_reads.h"
#include "bindings/values/convert.h"
#include "engine/aggregation/collection_sources.h"
#include "engine/aggregation/out_merge.h"
#include "engine/aggregation/pipeline.h"
#include "engine/planner/find.h"

namespace nimbat::py {
namespace {

PyObject* query_error_to_pyerr(const engine::QueryError& error) {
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

}  // namespace

PyObject* aggregate_engine_body(PyObject* coll, PyObject* pipeline, PyObject* filter,
                                std::optional<uint64_t> memory_limit_bytes, bool allow_disk_use) {
  bson::Document base;
  if (filter != nullptr && filter != Py_None) base = NB_TRY_PY(dict_to_document(filter));
  std::vector<bson::Document> stages = NB_TRY_PY(pipeline_from_py_list(pipeline));
  const bson::Document find_filter = take_find_filter(std::move(base), stages);

  const CollectionData& data = CollectionObject::of(coll)->data;
  engine::SplitPipeline split = engine::split_output_stage(stages);
  // A pipeline that stores its results is a write: it waits for a transaction it does not take
  // part in to end, and holds the slot until it is done.
  RouteGuard route =
      NB_TRY_PY(RouteGuard::enter(*data.txn_slot, split.output ? Access::WRITE : Access::READ));
  if (route.transaction() != nullptr) {
    raise(PyExc_RuntimeError, ENGINE_ACCESS_IN_TRANSACTION_TEXT);
    return nullptr;
  }
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data, route));
  auto cursor = engine::open_find_iterator(std::move(collection), find_filter);
  if (!cursor) {
    return collection_error_to_pyerr(std::move(cursor).error(), "aggregate_engine find_into_iter");
  }

  engine::DatabaseContext context(*data.database);
  engine::PipelineOptions options;
  options.resolver = &context;
  options.source = &context;
  options.source_collection = data.name;
  options.source_filter = find_filter.empty() ? nullptr : &find_filter;
  options.memory_limit_bytes = memory_limit_bytes;
  options.allow_disk_use = allow_disk_use;
  // The stages run in the engine alone (the joins and the index-backed stages read the store
  // through `context`), so a long pipeline does not stop other Python threads, nor the wire
  // server's other connections, for as long as it runs.
  auto results = without_gil([&]() -> Result<std::vector<bson::Document>, engine::QueryError> {
    auto stream = NB_TRY(engine::execute_pipeline(engine::find_cursor_stream(std::move(*cursor)),
                                                  split.stages, options));
    std::vector<bson::Document> collected =
        NB_TRY(engine::collect_document_stream(std::move(stream)));
    if (split.output) {
      const bson::Element& write = split.output->at(0);
      NB_CHECK(write.key == "$out"
                   ? engine::run_out_stage(write.value, collected, *data.database)
                   : engine::run_merge_stage(write.value, collected, *data.database));
    }
    return collected;
  });
  if (!results) return query_error_to_pyerr(results.error());
  return documents_to_py_list(*results);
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
