// The pipeline driver: a whole pipeline over a list of Python documents, run by the engine's
// executor.
//
// The documents and stages are converted to BSON first, the results collected whole and converted
// back to new dicts; nothing streams. With a TarnLocalCollection as handle the executor reads
// other collections of that collection's database, and a trailing $out or $merge writes the
// collected results there before they are returned. A write stage that cannot run (no handle,
// or not the last stage) is refused before anything runs: it is never passed over.
//
// The executor runs with no memory limit and without disk use, so a driver call keeps everything
// in memory and no blocking stage fails for size; the wire server's calls give the limit and the
// flag its own pipelines run with, and a budget that bounds the results they collect.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/client/collection_validation.h"
#include "bindings/engine_errors.h"
#include "bindings/pyagg/functions.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/values/convert.h"
#include "bson/codec.h"
#include "engine/aggregation/collection_sources.h"
#include "engine/aggregation/facet.h"
#include "engine/aggregation/out_merge.h"
#include "engine/aggregation/pipeline.h"

namespace nimbat::py {

namespace {

// The database of a TarnLocalCollection handle, or null for any other value.
Fallible<std::shared_ptr<engine::Database>> handle_database(PyObject* db_handle) {
  if (db_handle == nullptr || db_handle == Py_None) return nullptr;
  PyTypeObject* collection_type = tarn_local_collection_type();
  if (collection_type == nullptr) return error_set();
  if (!PyObject_TypeCheck(db_handle, collection_type)) return nullptr;
  CollectionObject* collection = CollectionObject::of(db_handle);
  SharedBorrow borrow(collection->borrow);
  if (!borrow) return error_set();
  NB_CHECK(require_open_client(*collection->data.txn_slot));
  return collection->data.database;
}

// Whether a stage document is a write stage ("$out" or "$merge" as its first key).
bool is_write_stage(const bson::Document& stage) {
  if (stage.empty()) return false;
  const std::string& name = stage.at(0).key;
  return name == "$out" || name == "$merge";
}

Fallible<std::vector<bson::Document>> documents_from(PyObject* docs) {
  std::vector<bson::Document> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(docs)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(docs, i));
    out.push_back(NB_TRY(py_mapping_to_document(item.get())));
  }
  return out;
}

// Refuses a write stage that would otherwise be passed over without effect.
FallibleVoid check_write_stages(const std::vector<bson::Document>& stages, bool has_handle) {
  for (size_t i = 0; i < stages.size(); ++i) {
    if (!is_write_stage(stages[i])) continue;
    const std::string& name = stages[i].at(0).key;
    if (i + 1 != stages.size()) {
      return raise(PyExc_ValueError, name + " is only allowed as the last stage of a pipeline");
    }
    if (!has_handle) {
      return raise(PyExc_ValueError,
                   name + " needs a collection handle (db_handle) to write its results");
    }
  }
  return {};
}

// The failure of a run: an exception, or a memory error kept for a caller that asked for it. A
// document the write stage's target refused is a refused write, as from any other write.
std::unexpected<PyErrorSet> query_failure(const engine::QueryError& error,
                                          const PipelineLimits& limits) {
  if (limits.over_limit != nullptr &&
      error.kind() == engine::QueryError::Kind::MemoryLimitExceeded) {
    *limits.over_limit = error;
    return std::unexpected(PyErrorSet{});
  }
  if (const engine::EngineError* refused = error.engine();
      refused != nullptr && refused->kind() == engine::EngineError::Kind::Validation) {
    collection_error_to_pyerr(*refused, "aggregate");
    return error_set();
  }
  return raise(PyExc_RuntimeError, error.to_string());
}

engine::PipelineOptions options_within(const PipelineLimits& limits,
                                       engine::CollectionResolver* resolver) {
  engine::PipelineOptions options;
  options.resolver = resolver;
  if (limits.over_limit != nullptr) options.memory_limit_bytes = limits.memory_limit_bytes;
  options.allow_disk_use = limits.allow_disk_use;
  // The wire server's runs (those that count their results) share the server's pool.
  if (limits.results != nullptr) options.pool = &server_stage_pool();
  return options;
}

Fallible<std::vector<bson::Document>> run_stages(std::vector<bson::Document> docs,
                                                 const std::vector<bson::Document>& stages,
                                                 const engine::PipelineOptions& options,
                                                 const PipelineLimits& limits) {
  auto stream = engine::execute_pipeline(engine::vec_stream(std::move(docs)), stages, options);
  if (!stream) return query_failure(stream.error(), limits);
  std::vector<bson::Document> results;
  while (auto item = (*stream)->next()) {
    if (!*item) return query_failure(item->error(), limits);
    // Refused results stop the run here: nothing more is computed, and nothing is written.
    if (limits.results != nullptr &&
        !limits.results->take(bson::encoded_size(**item).value_or(0))) {
      return std::unexpected(PyErrorSet{});
    }
    results.push_back(std::move(**item));
  }
  return results;
}

Fallible<std::vector<bson::Document>> run_with_handle(std::vector<bson::Document> docs,
                                                      std::vector<bson::Document> stages,
                                                      const engine::Database& database,
                                                      const PipelineLimits& limits) {
  std::optional<bson::Document> write;
  if (!stages.empty() && is_write_stage(stages.back())) {
    write = std::move(stages.back());
    stages.pop_back();
  }
  engine::DatabaseContext context(database);
  auto results =
      NB_TRY(run_stages(std::move(docs), stages, options_within(limits, &context), limits));
  if (write) {
    const bson::Value& argument = write->at(0).value;
    const bool bypass = bypassing_validation();
    auto written = write->at(0).key == "$out"
                       ? engine::run_out_stage(argument, results, database, bypass)
                       : engine::run_merge_stage(argument, results, database, bypass);
    if (!written) {
      return query_failure(written.error(), limits);
    }
  }
  return results;
}

}  // namespace

PyObject* run_aggregate_pipeline(PyObject* docs, PyObject* pipeline, PyObject* db_handle) {
  return run_aggregate_pipeline(docs, pipeline, db_handle, PipelineLimits{});
}

PyObject* run_aggregate_pipeline(PyObject* docs, PyObject* pipeline, PyObject* db_handle,
                                 const PipelineLimits& limits) {
  // Holding our own reference keeps the database open for the call, whatever happens to the
  // handle meanwhile.
  const std::shared_ptr<engine::Database> database = NB_TRY_PY(handle_database(db_handle));
  std::vector<bson::Document> input = NB_TRY_PY(documents_from(docs));
  std::vector<bson::Document> stages = NB_TRY_PY(pipeline_from_py_list(pipeline));
  if (!check_write_stages(stages, database != nullptr)) return nullptr;
  auto results =
      database ? run_with_handle(std::move(input), std::move(stages), *database, limits)
               : run_stages(std::move(input), stages, options_within(limits, nullptr), limits);
  if (!results) return nullptr;
  return documents_to_py_list(*results);
}

PyObject* aggregate_pipeline_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* pipeline = NB_TRY_PY(args.list(1));
  // collection_getter (2) is accepted and not used; the three limits are checked and not used:
  // joins resolve only through db_handle, and the executor gets no memory limit and no disk use.
  if (args.given(4)) NB_TRY_PY(args.u64(4));
  if (args.given(5)) NB_TRY_PY(args.boolean(5));
  if (args.given(6)) NB_TRY_PY(args.u64(6));
  return run_aggregate_pipeline(docs, pipeline, args[3]);
}

}  // namespace nimbat::py
