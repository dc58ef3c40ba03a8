// The join stages' checks up to the point where they need the other collection. Reading through a
// resolver is not built yet: with one the stages report that they are not available.
#include "engine/aggregation/join_stages.h"

namespace nimbat::engine {

namespace {

using bson::Value;

bool has_string(const bson::Document& spec, std::string_view key) {
  const Value* v = spec.get(key);
  return v && v->is<std::string>();
}

// The first of `keys` that `spec` lacks as a string, as MissingField "{prefix}{key} required".
Status<QueryError> require_strings(const bson::Document& spec, std::string_view prefix,
                                   std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (!has_string(spec, key)) {
      return fail(QueryError::missing_field(std::string(prefix) + std::string(key) + " required"));
    }
  }
  return {};
}

QueryError not_available(std::string_view stage) {
  return QueryError::other(std::string(stage) + " is not available yet");
}

}  // namespace

Result<DocumentList, QueryError> run_lookup_stage(DocumentList, const bson::Value& spec,
                                                  CollectionResolver* resolver) {
  const auto* d = spec.as_document();
  if (!d) return fail(QueryError::invalid_stage("$lookup requires document"));
  const Value* pipeline = d->get("pipeline");
  if (pipeline && pipeline->is<bson::Array>()) {
    NB_CHECK(require_strings(*d, "$lookup.", {"from", "as"}));
  } else {
    NB_CHECK(require_strings(*d, "$lookup.", {"from", "localField", "foreignField", "as"}));
  }
  if (!resolver) return fail(QueryError::other("$lookup requires a CollectionResolver"));
  return fail(not_available("$lookup"));
}

Result<DocumentList, QueryError> run_graph_lookup_stage(DocumentList, const bson::Value& spec,
                                                        CollectionResolver* resolver) {
  const auto* d = spec.as_document();
  if (!d) return fail(QueryError::invalid_stage("$graphLookup requires document"));
  NB_CHECK(require_strings(*d, "", {"from"}));
  if (!d->get("startWith")) return fail(QueryError::missing_field("startWith required"));
  NB_CHECK(require_strings(*d, "", {"connectFromField", "connectToField", "as"}));
  if (!resolver) return fail(QueryError::other("$graphLookup requires a CollectionResolver"));
  return fail(not_available("$graphLookup"));
}

Result<DocumentList, QueryError> run_union_with_stage(DocumentList, const bson::Value&,
                                                      CollectionResolver* resolver) {
  if (!resolver) return fail(QueryError::other("$unionWith requires a CollectionResolver"));
  return fail(not_available("$unionWith"));
}

}  // namespace nimbat::engine
