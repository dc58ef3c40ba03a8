// $unionWith: the stage's input followed by the documents of another collection, optionally run
// through a sub-pipeline first.
#include <string>
#include <utility>
#include <vector>

#include "engine/aggregation/facet.h"
#include "engine/aggregation/join_stages.h"
#include "engine/aggregation/memory_budget.h"

namespace nimbat::engine {

Result<DocumentList, QueryError> run_union_with_stage(DocumentList docs, const bson::Value& spec,
                                                      const PipelineOptions& options) {
  CollectionResolver* resolver = options.resolver;
  if (!resolver) return fail(QueryError::other("$unionWith requires a CollectionResolver"));
  std::string collection;
  std::vector<bson::Document> stages;
  if (const auto* name = spec.as_string()) {
    collection = *name;
  } else if (const auto* d = spec.as_document()) {
    const bson::Value* coll = d->get("coll");
    if (!coll || !coll->is<std::string>()) {
      return fail(QueryError::missing_field("$unionWith.coll required"));
    }
    collection = coll->as<std::string>();
    if (const bson::Value* pipeline = d->get("pipeline")) {
      if (const auto* array = pipeline->as_array()) stages = stage_documents(*array);
    }
  } else {
    return fail(QueryError::invalid_stage("$unionWith requires string or document"));
  }
  // The input, the other collection's documents and what the sub-pipeline makes of them all count
  // in the run's budget until the stage hands them on.
  HeldBytes held(options.budget, "$unionWith");
  for (const auto& d : docs) NB_CHECK(held.add(d));
  DocumentList other = NB_TRY(collect_held(NB_TRY(resolver->resolve_stream(collection)), held));
  if (!stages.empty()) other = NB_TRY(run_sub_pipeline(other, stages, options, held));
  docs.reserve(docs.size() + other.size());
  for (auto& d : other) docs.push_back(std::move(d));
  return docs;
}

}  // namespace nimbat::engine
