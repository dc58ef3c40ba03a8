#include "engine/aggregation/facet.h"

#include "engine/aggregation/pipeline.h"

namespace nimbat::engine {

std::vector<bson::Document> stage_documents(const bson::Array& stages) {
  std::vector<bson::Document> out;
  for (const auto& s : stages) {
    if (const auto* d = s.as_document()) out.push_back(*d);
  }
  return out;
}

Result<std::vector<bson::Document>, QueryError> run_sub_pipeline(
    std::vector<bson::Document> docs, std::span<const bson::Document> stages,
    CollectionResolver* resolver) {
  PipelineOptions nested;
  nested.resolver = resolver;
  auto out = NB_TRY(execute_pipeline(vec_stream(std::move(docs)), stages, nested));
  return collect_document_stream(std::move(out));
}

Result<DocumentStreamPtr, QueryError> run_facet_stage(DocumentStreamPtr input,
                                                      const bson::Value& spec,
                                                      CollectionResolver* resolver,
                                                      std::optional<uint64_t> memory_limit) {
  auto docs = NB_TRY(collect_with_memory_limit(std::move(input), "$facet", memory_limit));
  const auto* facets = spec.as_document();
  if (!facets) return fail(QueryError::invalid_stage("$facet requires document"));
  bson::Document out;
  for (const auto& facet : *facets) {
    const auto* stages = facet.value.as_array();
    if (!stages) {
      return fail(QueryError::invalid_stage("$facet." + facet.key + " must be an array"));
    }
    auto results = NB_TRY(run_sub_pipeline(docs, stage_documents(*stages), resolver));
    bson::Array array(std::make_move_iterator(results.begin()),
                      std::make_move_iterator(results.end()));
    out.set(facet.key, bson::Value(std::move(array)));
  }
  std::vector<bson::Document> single;
  single.push_back(std::move(out));
  return vec_stream(std::move(single));
}

}  // namespace nimbat::engine
