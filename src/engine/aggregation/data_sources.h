// How a pipeline reaches documents outside its input stream.
//
// CollectionResolver reads other collections of the same database ($lookup, $graphLookup,
// $unionWith; $facet passes it on). IndexedCollectionSource answers index-backed stages over the
// collection being aggregated ($sort directly followed by $limit, $geoNear, $vectorSearch) and
// text search. An absent answer (nullopt) means no index can serve the request, and the stage
// then works on its input stream; an empty list means the index exists and nothing matched.
// Both only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

class CollectionResolver {
 public:
  virtual ~CollectionResolver() = default;
  // Every document of the named collection that matches the filter (all of them without one).
  virtual Result<std::vector<bson::Document>, QueryError> resolve(std::string_view collection,
                                                                  const bson::Document* filter) = 0;

  // Every document of the named collection, as resolve gives them without a filter, read as the
  // stream is pulled: for the stages that count what they keep as they read.
  virtual Result<DocumentStreamPtr, QueryError> resolve_stream(std::string_view collection) {
    return vec_stream(NB_TRY(resolve(collection, nullptr)));
  }

  // The documents of the named collection whose `field` may equal one of `values`, read through
  // an index on that field, in the order resolve gives them. The list may hold documents that are
  // not equal (an index does not tell Int32 1 from 1.0): the caller keeps only the ones it wants.
  // Absent when no index can serve it; the caller then reads the whole collection with resolve.
  virtual Result<std::optional<std::vector<bson::Document>>, QueryError> resolve_equal(
      std::string_view /*collection*/, std::string_view /*field*/,
      std::span<const bson::Value> /*values*/) {
    return std::nullopt;
  }
};

// A document with its similarity score (vector search) or its distance in metres (near search).
struct ScoredResult {
  bson::Document document;
  double score = 0.0;
};

template <class T>
using SourceAnswer = Result<std::optional<std::vector<T>>, QueryError>;

class IndexedCollectionSource {
 public:
  virtual ~IndexedCollectionSource() = default;

  // Up to `limit` documents nearest to the query vector at `path`, best first.
  virtual SourceAnswer<ScoredResult> vector_search(std::string_view collection,
                                                   std::string_view path,
                                                   const std::vector<float>& query_vector,
                                                   uint64_t limit, uint64_t num_candidates,
                                                   std::string_view metric,
                                                   const bson::Document* filter, bool exact) = 0;

  // Documents with a point at `key` between the two distances (both inclusive), nearest first,
  // with their distance in metres.
  virtual SourceAnswer<ScoredResult> near_search(std::string_view collection, std::string_view key,
                                                 std::optional<uint64_t> limit,
                                                 std::optional<double> max_distance,
                                                 std::optional<double> min_distance,
                                                 double longitude, double latitude,
                                                 const bson::Document* filter) = 0;

  // The first `limit` documents in the order of `sort`, when an index yields that order.
  virtual SourceAnswer<bson::Document> find_sorted(std::string_view collection,
                                                   const bson::Document& sort, uint64_t limit,
                                                   const bson::Document* filter) = 0;

  // The documents a text index finds for `text`.
  virtual SourceAnswer<bson::Document> text_search(std::string_view collection,
                                                   std::string_view text,
                                                   const bson::Document* filter) = 0;
};

}  // namespace nimbat::engine
