// The pipeline's data sources over an engine Database: DatabaseContext serves both as the
// CollectionResolver of the join stages and as the IndexedCollectionSource of the index-backed
// stages.
//
// Every operation opens the collection it needs by name (creating its table when missing, the
// only write any of them makes), loads the collection's index definitions afresh and reads the
// last commit. Nothing is cached between calls. Engine failures become QueryError Other with the
// engine error's display text; the vector search's own errors pass through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/data_sources.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// Opens the named collection of `database` for a stage, creating its table when missing. Refuses
// the names of the engine's own tables (internal "__..." tables such as oplogs and users, index
// catalogues and key tables), which are never user collections: a stage naming one would read or
// overwrite what the engine keeps there. Other "Invalid collection name: {}", or Other with the
// engine error's display text.
Result<Collection, QueryError> open_stage_collection(const Database& database,
                                                     std::string_view name);
// The same for a stage that only reads it ($lookup, $unionWith, $graphLookup ...): nothing is
// made, and a missing collection reads as an empty one.
Result<Collection, QueryError> read_stage_collection(const Database& database,
                                                     std::string_view name);

class DatabaseContext final : public CollectionResolver, public IndexedCollectionSource {
 public:
  // Borrows the database for the context's lifetime.
  explicit DatabaseContext(const Database& database) : database_(database) {}

  // Every matching document (all without a filter), planned over the collection's indexes, in the
  // plan's order.
  Result<std::vector<bson::Document>, QueryError> resolve(std::string_view collection,
                                                          const bson::Document* filter) override;

  // The same documents as resolve without a filter, read from the collection as they are pulled.
  Result<DocumentStreamPtr, QueryError> resolve_stream(std::string_view collection) override;

  // Through the collection's own keys for `_id`, else the first ordered (B-tree) index whose
  // leading field is `field` and which holds a row for every document with an equal value: no
  // partial filter and no collation. The documents come in `_id` key-text order, the order of
  // resolve without a filter.
  Result<std::optional<std::vector<bson::Document>>, QueryError> resolve_equal(
      std::string_view collection, std::string_view field,
      std::span<const bson::Value> values) override;

  // Through the first vectorSearch index of the collection (its key is not compared with `path`):
  // the candidates are the documents matching the filter; the index's options choose the metric
  // and an exact or graph search; the best `limit` hits of max(limit, num_candidates).
  SourceAnswer<ScoredResult> vector_search(std::string_view collection, std::string_view path,
                                           const std::vector<float>& query_vector, uint64_t limit,
                                           uint64_t num_candidates, std::string_view metric,
                                           const bson::Document* filter, bool exact) override;

  // Through the first 2d/2dsphere index on exactly `key`.
  SourceAnswer<ScoredResult> near_search(std::string_view collection, std::string_view key,
                                         std::optional<uint64_t> limit,
                                         std::optional<double> max_distance,
                                         std::optional<double> min_distance, double longitude,
                                         double latitude, const bson::Document* filter) override;

  // When the planner answers the sort with a sorted index scan; none otherwise, without reading.
  SourceAnswer<bson::Document> find_sorted(std::string_view collection, const bson::Document& sort,
                                           uint64_t limit, const bson::Document* filter) override;

  // When the query {filter..., $text: {$search: text}} is planned as a text index search.
  SourceAnswer<bson::Document> text_search(std::string_view collection, std::string_view text,
                                           const bson::Document* filter) override;

 private:
  const Database& database_;
};

}  // namespace nimbat::engine
