// $vectorSearch: the documents whose vector at "path" is nearest to "queryVector", best first,
// each with its score in the top-level field "scoreField".
//
// With a source, the collection's vectorSearch index answers without reading the input stream;
// the source is given the stage's filter together with the filter the input was read with, so its
// candidates are the documents the stream holds. Otherwise the stage searches its input.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "engine/aggregation/source_filter.h"
#include "engine/aggregation/source_stages.h"
#include "engine/index/vector_index.h"
#include "engine/query/matcher.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

uint64_t count_or_zero(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

std::optional<std::vector<Document>> from_source(const VectorSearchStage& stage,
                                                 const PipelineOptions& options) {
  const Document* own = stage.filter ? &*stage.filter : nullptr;
  const std::optional<Document> filter = combined_source_filter(options.source_filter, own);
  auto answer = options.source->vector_search(
      options.source_collection, stage.path, stage.query_vector, count_or_zero(stage.limit),
      count_or_zero(stage.num_candidates), stage.metric, filter ? &*filter : nullptr, stage.exact);
  if (!answer || !*answer) return std::nullopt;
  std::vector<Document> out;
  out.reserve((*answer)->size());
  for (auto& [doc, score] : **answer) {
    doc.set(stage.score_field, Value(score));
    out.push_back(std::move(doc));
  }
  return out;
}

Result<DocumentStreamPtr, QueryError> in_stream(DocumentStreamPtr input,
                                                const VectorSearchStage& stage) {
  std::vector<Document> docs = NB_TRY(collect_document_stream(std::move(input)));
  if (stage.filter) {
    const CompiledFilter filter = CompiledFilter::compile(*stage.filter);
    std::vector<Document> kept;
    for (auto& d : docs) {
      auto matched = filter.matches(d);
      if (!matched) return fail(QueryError::other(std::move(matched).error()));
      if (*matched) kept.push_back(std::move(d));
    }
    docs = std::move(kept);
  }
  const uint64_t limit = count_or_zero(stage.limit);
  const uint64_t k = std::max(limit, count_or_zero(stage.num_candidates));
  auto hits = NB_TRY(
      vector_search_collection(docs, stage.path, stage.query_vector, k, stage.metric, stage.exact));
  if (hits.size() > limit) hits.resize(limit);
  std::vector<Document> out;
  out.reserve(hits.size());
  for (auto& hit : hits) {
    hit.document.set(stage.score_field, Value(static_cast<double>(hit.score)));
    out.push_back(std::move(hit.document));
  }
  return vec_stream(std::move(out));
}

}  // namespace

Result<DocumentStreamPtr, QueryError> run_vector_search_stage(DocumentStreamPtr input,
                                                              const bson::Value& spec,
                                                              const PipelineOptions& options) {
  const Document* d = spec.as_document();
  if (options.source && d) {
    auto parsed = parse_vector_search_stage(*d);
    if (parsed && !parsed->path.empty() && !parsed->query_vector.empty()) {
      if (auto served = from_source(*parsed, options)) return vec_stream(std::move(*served));
    }
  }
  if (!d) return fail(QueryError::invalid_stage("$vectorSearch requires document"));
  const VectorSearchStage stage = NB_TRY(parse_vector_search_stage(*d));
  return in_stream(std::move(input), stage);
}

}  // namespace nimbat::engine
