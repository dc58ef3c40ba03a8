#include "engine/aggregation/pipeline.h"

#include <string>

#include "engine/aggregation/blocking_stages.h"
#include "engine/aggregation/facet.h"
#include "engine/aggregation/group.h"
#include "engine/aggregation/join_stages.h"
#include "engine/aggregation/source_stages.h"
#include "engine/aggregation/stage_values.h"
#include "engine/aggregation/stream_stages.h"
#include "engine/expr/sort_spec.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// Pipelines nest through $facet (and the join stages' sub-pipelines); stage documents built in
// memory are not bounded by the BSON depth limit, so the recursion is bounded here.
constexpr int MAX_PIPELINE_NESTING = 100;
thread_local int pipeline_nesting = 0;

// Each streaming stage wraps the stream before it, and a document is pulled through the whole
// chain by nested calls (and the chain is torn down the same way), so the stack a pipeline needs
// grows with its stages: thousands of them overran a thread's stack. The bound counts the stages
// of the pipelines nested in stages too, which run within the same chain.
constexpr size_t MAX_PIPELINE_STAGES = 1000;

struct NestingGuard {
  NestingGuard() { ++pipeline_nesting; }
  ~NestingGuard() { --pipeline_nesting; }
};

bool first_stage_only(std::string_view key) { return key == "$geoNear" || key == "$vectorSearch"; }

bool is_write_stage(std::string_view key) { return key == "$out" || key == "$merge"; }

// The stage lists a stage runs as pipelines of their own: every facet of $facet, and the
// "pipeline" of $lookup and $unionWith.
std::vector<const bson::Array*> nested_pipelines(const bson::Element& stage) {
  std::vector<const bson::Array*> out;
  const Document* spec = stage.value.as_document();
  if (!spec) return out;
  if (stage.key == "$facet") {
    for (const auto& facet : *spec) {
      if (const auto* stages = facet.value.as_array()) out.push_back(stages);
    }
  } else if (stage.key == "$lookup" || stage.key == "$unionWith") {
    if (const Value* pipeline = spec->get("pipeline")) {
      if (const auto* stages = pipeline->as_array()) out.push_back(stages);
    }
  }
  return out;
}

// The stages of `stages` and of every pipeline nested in them, counted until `limit` is passed.
size_t count_stages(std::span<const Document> stages, size_t limit, int depth) {
  size_t count = stages.size();
  if (depth >= MAX_PIPELINE_NESTING) return count;
  for (const Document& stage : stages) {
    if (count > limit) break;
    if (stage.empty()) continue;
    for (const bson::Array* nested : nested_pipelines(stage.at(0))) {
      count += count_stages(stage_documents(*nested), limit, depth + 1);
    }
  }
  return count;
}

// Refuses a $out or $merge anywhere the executor would meet it. Only the callers write, and only
// with a final write stage they have split off; one left in the stages (not the last, or inside a
// stage's own pipeline) would run without writing, and the caller would report success over
// writes that never happened. `within` is the stage whose pipeline `stages` is, empty at the top.
Status<QueryError> refuse_write_stages(std::span<const Document> stages, std::string_view within,
                                       int depth) {
  if (depth >= MAX_PIPELINE_NESTING) return fail(QueryError::other("pipeline nested too deeply"));
  for (const Document& stage : stages) {
    if (stage.empty()) continue;
    const bson::Element& first = stage.at(0);
    if (is_write_stage(first.key)) {
      if (within.empty()) {
        return fail(
            QueryError::invalid_stage(first.key + " can only be the final stage in the pipeline"));
      }
      return fail(QueryError::invalid_stage(first.key + " is not allowed within a " +
                                            std::string(within) + " stage"));
    }
    for (const bson::Array* nested : nested_pipelines(first)) {
      NB_CHECK(refuse_write_stages(stage_documents(*nested), first.key, depth + 1));
    }
  }
  return {};
}

using ListStage = Result<DocumentList, QueryError> (*)(DocumentList, const Value&, HeldBytes*);

// The blocking stages that drain their whole input under the memory check and then compute their
// output list from it; those that build from many documents count what they build in the budget
// (their input has passed the memory check already, and they let it go as they use it up).
ListStage list_stage(std::string_view key) {
  if (key == "$count") {
    return [](DocumentList docs, const Value& v, HeldBytes*) {
      return run_count_stage(std::move(docs), v);
    };
  }
  if (key == "$sample") {
    return [](DocumentList docs, const Value& v, HeldBytes*) {
      return run_sample_stage(std::move(docs), v);
    };
  }
  if (key == "$sortByCount") {
    return [](DocumentList docs, const Value& v, HeldBytes*) {
      return run_sort_by_count_stage(std::move(docs), v);
    };
  }
  if (key == "$bucket") return run_bucket_stage;
  if (key == "$bucketAuto") return run_bucket_auto_stage;
  if (key == "$setWindowFields") return run_set_window_fields_stage;
  return nullptr;
}

using JoinStage = Result<DocumentList, QueryError> (*)(DocumentList, const Value&,
                                                       const PipelineOptions&);

JoinStage join_stage(std::string_view key) {
  if (key == "$lookup") return run_lookup_stage;
  if (key == "$graphLookup") return run_graph_lookup_stage;
  if (key == "$unionWith") return run_union_with_stage;
  return nullptr;
}

class Executor {
 public:
  explicit Executor(const PipelineOptions& options) : options_(options) {}

  Result<DocumentStreamPtr, QueryError> apply(std::string_view key, const Value& value,
                                              DocumentStreamPtr input) {
    if (is_streaming_stage(key)) return wrap_streaming_stage(key, value, std::move(input));
    if (key == "$sort") {
      if (options_.allow_disk_use) {
        return run_spilling_sort(std::move(input), value, options_.effective_memory_limit(),
                                 options_.pool);
      }
      DocumentList sorted;
      {
        PoolShare drained(options_.pool, key);
        auto docs = NB_TRY(drain(std::move(input), key, drained));
        sorted = NB_TRY(sort_documents(std::move(docs), value));
      }
      return held_stream(std::move(sorted), options_.pool, key);
    }
    if (key == "$group") {
      if (options_.allow_disk_use) {
        return run_spilling_group(std::move(input), value, options_.effective_memory_limit(),
                                  options_.pool);
      }
      return group(std::move(input), value);
    }
    if (key == "$facet") {
      return run_facet_stage(std::move(input), value, options_);
    }
    // The stage's input is held (and taken from the pool) until the stage is done with it, its
    // output from then on until the next stage has taken it.
    DocumentList out;
    if (auto stage = list_stage(key)) {
      PoolShare drained(options_.pool, key);
      auto docs = NB_TRY(drain(std::move(input), key, drained));
      HeldBytes held(options_.budget, std::string(key));
      out = NB_TRY(stage(std::move(docs), value, &held));
    } else if (auto join = join_stage(key)) {
      PoolShare drained(options_.pool, key);
      auto docs = NB_TRY(drain(std::move(input), key, drained));
      out = NB_TRY(join(std::move(docs), value, options_));
    } else if (key == "$geoNear") {
      return run_geo_near_stage(std::move(input), value, options_);
    } else if (key == "$vectorSearch") {
      return run_vector_search_stage(std::move(input), value, options_);
    } else {
      return fail(QueryError::invalid_stage("Unknown stage: " + std::string(key)));
    }
    return held_stream(std::move(out), options_.pool, key);
  }

  // A $sort directly followed by a $limit. As the first stage, an index of the source collection
  // may give the order without reading the input.
  Result<DocumentStreamPtr, QueryError> sort_with_limit(const Value& sort, const Value& limit,
                                                        bool first, DocumentStreamPtr input) {
    auto count = stage_count(limit);
    if (first && options_.source && sort.is<Document>() && count && *count != 0) {
      auto served = NB_TRY(
          options_.source->find_sorted(options_.source_collection, sort.as<Document>(),
                                       static_cast<uint64_t>(*count), options_.source_filter));
      if (served) return vec_stream(std::move(*served));
    }
    return run_sort_with_limit(std::move(input), sort, limit, options_.memory_limit_bytes,
                               options_.allow_disk_use, options_.pool);
  }

 private:
  // $group in memory. When its accumulators run as documents arrive, no document is kept: the
  // memory check only measures the input, and an error of the "_id" expression is held back until
  // the input has been read, because an error item or the memory error would have come first.
  Result<DocumentStreamPtr, QueryError> group(DocumentStreamPtr input, const Value& spec) {
    auto builder = GroupBuilder::create(spec);
    DocumentList out;
    {
      HeldBytes held(options_.budget, "$group");
      if (!builder || !builder->streaming()) {
        PoolShare drained(options_.pool, "$group");
        auto docs = NB_TRY(drain(std::move(input), "$group", drained));
        out = NB_TRY(run_group_stage(std::move(docs), spec, &held));
      } else {
        const auto& limit = options_.memory_limit_bytes;
        uint64_t total = 0;
        std::optional<QueryError> failed;
        while (auto item = input->next()) {
          if (!*item) return fail(std::move(item->error()));
          if (limit) total += document_bson_size(**item);
          if (failed || (limit && total > *limit)) continue;
          auto added = builder->add(std::move(**item));
          if (!added) failed = std::move(added.error());
        }
        input.reset();
        if (limit && total > *limit) {
          return fail(QueryError::memory_limit_exceeded("$group", total, *limit));
        }
        if (failed) return fail(std::move(*failed));
        out = NB_TRY(builder->finish(&held));
      }
    }
    return held_stream(std::move(out), options_.pool, "$group");
  }

  Result<DocumentList, QueryError> drain(DocumentStreamPtr input, std::string_view stage,
                                         PoolShare& share) {
    return collect_with_memory_limit(std::move(input), stage, options_.memory_limit_bytes, &share);
  }

  const PipelineOptions& options_;
};

// A memory error of a stage that cannot spill, told that the caller allowed disk use already.
QueryError noting_disk_use(QueryError error, const PipelineOptions& options) {
  if (!options.allow_disk_use || error.kind() != QueryError::Kind::MemoryLimitExceeded ||
      error.pool_exhausted()) {
    return error;
  }
  return QueryError::memory_limit_exceeded(error.text(), error.required_bytes(),
                                           error.limit_bytes(), true);
}

const bson::Element* stage_at(std::span<const Document> stages, size_t i) {
  return i < stages.size() && !stages[i].empty() ? &stages[i].at(0) : nullptr;
}

}  // namespace

Result<std::vector<bson::Document>, QueryError> collect_with_memory_limit(
    DocumentStreamPtr stream, std::string_view stage, std::optional<uint64_t> limit,
    PoolShare* share) {
  if (share != nullptr && !share->counting()) share = nullptr;
  DocumentList docs;
  uint64_t total = 0;
  bool over = false;
  while (auto item = stream->next()) {
    if (!*item) return fail(std::move(item->error()));
    const uint64_t size = limit || share != nullptr ? document_bson_size(**item) : 0;
    if (limit) {
      total += size;
      if (total > *limit && !over) {
        // Past the limit the stage is bound to fail; the documents are let go at once and the
        // rest is only measured.
        over = true;
        docs = DocumentList();
        if (share != nullptr) share->give_back_all();
      }
    }
    if (over) continue;
    if (share != nullptr) NB_CHECK(share->add(size));
    docs.push_back(std::move(**item));
  }
  if (over) return fail(QueryError::memory_limit_exceeded(std::string(stage), total, *limit));
  return docs;
}

Result<DocumentStreamPtr, QueryError> execute_pipeline(DocumentStreamPtr input,
                                                       std::span<const bson::Document> stages,
                                                       const PipelineOptions& options) {
  if (stages.empty()) return input;
  if (pipeline_nesting >= MAX_PIPELINE_NESTING) {
    return fail(QueryError::other("pipeline nested too deeply"));
  }
  NestingGuard nesting;
  if (count_stages(stages, MAX_PIPELINE_STAGES, 0) > MAX_PIPELINE_STAGES) {
    return fail(QueryError::other("Pipeline length must be no longer than " +
                                  std::to_string(MAX_PIPELINE_STAGES) + " stages"));
  }
  NB_CHECK(refuse_write_stages(stages, "", 0));
  for (size_t i = 1; i < stages.size(); ++i) {
    const auto* stage = stage_at(stages, i);
    if (stage && first_stage_only(stage->key)) {
      return fail(
          QueryError::invalid_stage(stage->key + " must be the first stage in the pipeline"));
    }
  }
  // One budget for the whole run, nested runs included; they get the pointer.
  std::optional<MemoryBudget> budget;
  PipelineOptions run = options;
  if ((run.memory_limit_bytes || run.pool != nullptr) && run.budget == nullptr) {
    budget.emplace(run.memory_limit_bytes.value_or(UINT64_MAX), run.pool);
    run.budget = &*budget;
  }
  Executor executor(run);
  DocumentStreamPtr current = std::move(input);
  for (size_t i = 0; i < stages.size();) {
    const auto* stage = stage_at(stages, i);
    if (!stage) return fail(QueryError::invalid_stage("Empty stage"));
    // Each stage's input is where a request that must stop stops: between documents, also those
    // a blocking stage holds in memory.
    current = interruptible(std::move(current));
    const auto* next = stage_at(stages, i + 1);
    if (stage->key == "$sort" && next && next->key == "$limit") {
      current =
          NB_TRY(executor.sort_with_limit(stage->value, next->value, i == 0, std::move(current)));
      i += 2;
      continue;
    }
    auto applied = executor.apply(stage->key, stage->value, std::move(current));
    if (!applied) return fail(noting_disk_use(std::move(applied.error()), options));
    current = std::move(*applied);
    ++i;
  }
  // The last stage's output too: its caller may pull a great many documents from it.
  return interruptible(std::move(current));
}

}  // namespace nimbat::engine
