#include "engine/aggregation/facet.h"

#include <memory>

#include "engine/aggregation/pipeline.h"

namespace nimbat::engine {

std::vector<bson::Document> stage_documents(const bson::Array& stages) {
  std::vector<bson::Document> out;
  for (const auto& s : stages) {
    if (const auto* d = s.as_document()) out.push_back(*d);
  }
  return out;
}

PipelineOptions nested_options(const PipelineOptions& outer) {
  PipelineOptions nested;
  nested.resolver = outer.resolver;
  nested.memory_limit_bytes = outer.memory_limit_bytes;
  nested.allow_disk_use = outer.allow_disk_use;
  nested.budget = outer.budget;
  nested.pool = outer.pool;
  return nested;
}

namespace {

// Copies of borrowed documents, one per pull: a nested run over documents its stage keeps (a
// facet's input, a join's foreign documents) holds no second copy of them all.
class CopyingStream final : public DocumentStream {
 public:
  explicit CopyingStream(std::span<const bson::Document> docs) : docs_(docs) {}
  StreamItem next() override {
    if (next_ == docs_.size()) return std::nullopt;
    return StreamItem(docs_[next_++]);
  }
  SizeHint size_hint() const override {
    const size_t left = docs_.size() - next_;
    return {left, left};
  }

 private:
  std::span<const bson::Document> docs_;
  size_t next_ = 0;
};

}  // namespace

Result<std::vector<bson::Document>, QueryError> run_sub_pipeline(
    std::span<const bson::Document> docs, std::span<const bson::Document> stages,
    const PipelineOptions& outer, HeldBytes& held) {
  // The run's stream is drained here, while the borrowed documents are still there.
  auto out = NB_TRY(
      execute_pipeline(std::make_unique<CopyingStream>(docs), stages, nested_options(outer)));
  return collect_held(std::move(out), held);
}

Result<DocumentStreamPtr, QueryError> run_facet_stage(DocumentStreamPtr input,
                                                      const bson::Value& spec,
                                                      const PipelineOptions& options) {
  std::vector<bson::Document> single;
  {
    // The input and the facets' results are held (and counted) until the output is built; the
    // output from then on, until the next stage takes it.
    auto docs =
        NB_TRY(collect_with_memory_limit(std::move(input), "$facet", options.memory_limit_bytes));
    const auto* facets = spec.as_document();
    if (!facets) return fail(QueryError::invalid_stage("$facet requires document"));
    HeldBytes held(options.budget, "$facet");
    for (const auto& d : docs) NB_CHECK(held.add(d));
    bson::Document out;
    for (const auto& facet : *facets) {
      const auto* stages = facet.value.as_array();
      if (!stages) {
        return fail(QueryError::invalid_stage("$facet." + facet.key + " must be an array"));
      }
      auto results = NB_TRY(run_sub_pipeline(docs, stage_documents(*stages), options, held));
      bson::Array array(std::make_move_iterator(results.begin()),
                        std::make_move_iterator(results.end()));
      out.set(facet.key, bson::Value(std::move(array)));
    }
    single.push_back(std::move(out));
  }
  return held_stream(std::move(single), options.pool, "$facet");
}

}  // namespace nimbat::engine
