#include "bindings/wire/dispatch/native_aggregate.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "bindings/client/collection_access.h"
#include "bindings/client/native_aggregate_run.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/dispatch/native_finds.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bson/codec.h"
#include "engine/aggregation/pipeline.h"
#include "engine/index/catalogue.h"

namespace nimbat::py {
namespace {

// The command's own fields, one bit each (first_time).
enum FieldBit : uint32_t { PIPELINE = 1, CURSOR = 2, ALLOW_DISK_USE = 4 };

// The stages run here as the dispatcher runs them; any other is its to answer.
constexpr std::array<std::string_view, 23> SERVED_STAGES = {
    "$match",       "$project",     "$addFields",   "$set",       "$unset",          "$unwind",
    "$replaceRoot", "$replaceWith", "$redact",      "$skip",      "$limit",          "$sort",
    "$group",       "$count",       "$sortByCount", "$bucket",    "$bucketAuto",     "$facet",
    "$sample",      "$lookup",      "$graphLookup", "$unionWith", "$setWindowFields"};

// Below the depth at which the dispatcher stops checking nested pipelines.
constexpr int MAX_NESTED_PIPELINE_DEPTH = 50;

std::optional<int64_t> integer(const bson::Value& value) {
  if (const auto* i32 = value.get_if<int32_t>()) return *i32;
  if (const auto* i64 = value.get_if<int64_t>()) return *i64;
  return std::nullopt;
}

bool is_direction(const bson::Value& value) {
  if (const auto n = integer(value)) return *n == 1 || *n == -1;
  if (const auto* f64 = value.get_if<double>()) return *f64 == 1.0 || *f64 == -1.0;
  return false;
}

bool pipeline_served(const bson::Value& pipeline, int depth);

// Whether the dispatcher runs `stage` as it stands (its checks pass and change nothing of it).
bool stage_served(const bson::Document& stage, int depth) {
  if (stage.size() != 1) return false;
  const std::string_view name = stage.at(0).key;
  const bson::Value& argument = stage.at(0).value;
  if (std::find(SERVED_STAGES.begin(), SERVED_STAGES.end(), name) == SERVED_STAGES.end()) {
    return false;
  }
  if (name == "$match") {
    const bson::Document* filter = argument.as_document();
    return filter != nullptr && runs_as_it_stands(*filter);
  }
  if (name == "$sort") {
    const bson::Document* keys = argument.as_document();
    if (keys == nullptr || keys->empty()) return false;
    return std::all_of(keys->begin(), keys->end(), [](const bson::Element& key) {
      return !key.key.empty() && key.key[0] != '$' && is_direction(key.value);
    });
  }
  // The dispatcher hands a Double count on as an integer; other kinds it refuses.
  if (name == "$limit") return integer(argument).value_or(0) > 0;
  if (name == "$skip") return integer(argument).value_or(-1) >= 0;
  if (name == "$facet") {
    const bson::Document* facets = argument.as_document();
    if (facets == nullptr) return false;
    return std::all_of(facets->begin(), facets->end(), [&](const bson::Element& facet) {
      return pipeline_served(facet.value, depth + 1);
    });
  }
  if (name == "$lookup" || name == "$unionWith") {
    const bson::Document* options = argument.as_document();
    const bson::Value* nested = options != nullptr ? options->get("pipeline") : nullptr;
    return nested == nullptr || pipeline_served(*nested, depth + 1);
  }
  return true;
}

bool pipeline_served(const bson::Value& pipeline, int depth) {
  const bson::Array* stages = pipeline.as_array();
  if (stages == nullptr || depth > MAX_NESTED_PIPELINE_DEPTH) return false;
  return std::all_of(stages->begin(), stages->end(), [&](const bson::Value& stage) {
    const bson::Document* doc = stage.as_document();
    return doc != nullptr && stage_served(*doc, depth);
  });
}

// The request's stages when the dispatcher runs each as it stands, else nullopt.
std::optional<std::vector<bson::Document>> served_stages(const NativeAggregateRequest& request) {
  std::vector<bson::Document> stages;
  if (!request.pipeline) return stages;
  auto read = request.pipeline->to_document();
  if (!read) return std::nullopt;
  bson::Array listed;
  for (bson::Element& element : read->fields()) listed.push_back(std::move(element.value));
  const bson::Value pipeline(std::move(listed));
  if (!pipeline_served(pipeline, 0)) return std::nullopt;
  for (const bson::Value& stage : *pipeline.as_array()) {
    if (any_document(*stage.as_document(), has_repeated_key)) return std::nullopt;
    stages.push_back(*stage.as_document());
  }
  return stages;
}

// Whether the collection exists: over one that does not, the dispatcher runs the stages over no
// documents, without making it.
bool collection_exists(const CollectionData& coll) {
  auto names = engine::collection_names(*coll.database);
  return names && std::binary_search(names->begin(), names->end(), coll.name);
}

// The first batch of the pipeline's results, cut as the dispatcher's registry cuts it, or the
// refusal of results the budget would not hold or of stages the server's pool would not; nullopt
// when the run fails, is stopped, or hands out a document too large for a batch.
std::optional<NativeFirstBatch> read_first_batch(NativeReadTarget& target,
                                                 std::vector<bson::Document> stages,
                                                 uint64_t memory_limit, bool allow_disk_use,
                                                 uint64_t batch_size, ResultBudget& budget) {
  if (!collection_exists(target.coll)) return std::nullopt;
  std::optional<engine::QueryError> pool_refusal;
  std::optional<NativeAggregateRun> run =
      run_aggregate_natively(target.coll, engine_path_collection(target.coll, target.node_id),
                             std::move(stages), memory_limit, allow_disk_use, budget, pool_refusal);
  if (!run && (budget.refusal() != ResultRefusal::NONE || pool_refusal)) {
    // Refused as the dispatcher refuses it, without running it again: a rerun would compete for
    // the very room the refusal gave back.
    auto refused = bson::decode(
        error_reply_bson(wire::code::EXCEEDED_MEMORY_LIMIT,
                         pool_refusal ? pool_refusal->to_string() : budget.refusal_text()));
    if (!refused) return std::nullopt;
    NativeFirstBatch batch;
    batch.refusal = std::move(*refused);
    return batch;
  }
  if (!run) return std::nullopt;
  auto source = std::make_unique<cursors::NativeCursorSource>();
  source->held = std::move(run->results);
  source->keep = std::move(run->keep);
  source->stream = std::move(run->stream);
  source->park = std::move(run->park);
  NativeFirstBatch batch;
  const std::optional<bool> ended = pull_first_native_batch(*source, batch_size, batch.docs);
  if (!ended) return std::nullopt;
  if (!*ended) {
    batch.rest = std::move(source);
    batch.held_bytes = run->held_bytes;
  }
  return batch;
}

}  // namespace

std::optional<NativeAggregateRequest> native_aggregate_command(std::string_view name,
                                                               const bson::RawElement& command) {
  if (name != "aggregate") return std::nullopt;
  auto coll = name_text(command);
  if (!coll || coll->empty()) return std::nullopt;
  NativeAggregateRequest request;
  request.collection = *coll;
  return request;
}

bool read_native_aggregate_field(const bson::RawElement& field, NativeAggregateRequest& request) {
  if (field.key == "pipeline") {
    if (!first_time(request.fields_read, PIPELINE) || field.kind != bson::Kind::Array) {
      return false;
    }
    request.pipeline = field.as_document();
    return request.pipeline.has_value();
  }
  if (field.key == "cursor") {
    if (!first_time(request.fields_read, CURSOR) || field.kind != bson::Kind::Document) {
      return false;
    }
    const std::optional<bson::RawDocument> cursor = field.as_document();
    if (!cursor) return false;
    auto it = cursor->iter();
    bool sized = false;
    while (true) {
      auto element = it.next();
      if (!element) return false;
      if (!*element) break;
      // A batchSize of 0 leaves every result to getMore: a cursor, the dispatcher's to make.
      const bson::RawElement& option = **element;
      if (option.key != "batchSize" || sized) return false;
      std::optional<int64_t> size;
      if (option.kind == bson::Kind::Int32) size = option.as_int32();
      if (option.kind == bson::Kind::Int64) size = option.as_int64();
      if (!size || *size <= 0) return false;
      request.batch_size = size;
      sized = true;
    }
    return true;
  }
  if (field.key == "allowDiskUse") {
    const std::optional<bool> flag = field.as_bool();
    if (!first_time(request.fields_read, ALLOW_DISK_USE) || field.kind != bson::Kind::Boolean ||
        !flag) {
      return false;
    }
    request.allow_disk_use = *flag;
    return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> native_aggregate_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeAggregateRequest& request, const wire::OpMsg& msg) {
  if (!data.parameters) return std::nullopt;
  const std::optional<int64_t> memory_limit =
      data.parameters->get("internalQueryExecMaxBlockingSortBytes");
  if (!memory_limit) return std::nullopt;
  std::optional<std::vector<bson::Document>> stages = served_stages(request);
  if (!stages) return std::nullopt;
  std::optional<NativeReadTarget> target =
      native_read_target(data, db, request.collection, std::nullopt);
  if (!target) return std::nullopt;
  const std::string ns = db + "." + std::string(request.collection);
  const NativeFiling filing{"query", "query", "queries", "aggregate"};
  const auto batch_size = static_cast<uint64_t>(request.batch_size.value_or(101));
  // Computed results count against the server's bound until their cursor keeps them.
  ResultBudget budget;
  return native_first_batch_reply(data, session_key, ns, msg, filing, batch_size, [&] {
    return read_first_batch(*target, std::move(*stages),
                            static_cast<uint64_t>(std::max<int64_t>(*memory_limit, 0)),
                            request.allow_disk_use, batch_size, budget);
  });
}

}  // namespace nimbat::py
