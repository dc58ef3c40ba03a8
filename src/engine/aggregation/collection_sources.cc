/*
 * Answers what pipeline stages ask of stored collections: plain reads, equality lookups, and
 * vector, distance, sorted and text searches. The plain reads open the collection and run a find.
 * The others open it together with its index definitions under one snapshot and look for an index
 * or plan that fits. When none does they return nullopt, which differs from an empty list: nullopt
 * means the question was not answered this way, an empty list that nothing was found. Engine
 * errors leave here as QueryError.
 */
#include "engine/aggregation/collection_sources.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "engine/geo/shape.h"
#include "engine/index/catalogue.h"
#include "engine/index/key_ranges.h"
#include "engine/index/key_spec.h"
#include "engine/index/vector_index.h"
#include "engine/planner/executor.h"
#include "engine/planner/find.h"
#include "engine/planner/plan_streams.h"
#include "engine/planner/planner.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// Only the error's text survives the change of layer; its kind does not.
QueryError engine_failure(const EngineError& error) { return QueryError::other(error.to_string()); }

// Lets NB_TRY be used on engine calls inside functions that return QueryError, by changing the
// error type first.
template <class T>
Result<T, QueryError> or_query_error(Result<T, EngineError> r) {
  if (!r) return fail(engine_failure(r.error()));
  return std::move(*r);
}

// The collection with its index definitions, both read in one snapshot that the operation's plan
// then reads too, so the definitions, key rows and documents agree.
struct Opened {
  Collection collection;
  IndexSpecList specs;
};

Result<Opened, QueryError> open_with_specs(const Database& database, std::string_view name) {
  Collection collection = NB_TRY(read_stage_collection(database, name));
  auto snapshot = collection.backend().read_snapshot();
  if (!snapshot) return fail(engine_failure(EngineError(std::move(snapshot).error())));
  // The snapshot must be on the collection before load_index_specs runs, or the definitions could
  // come from another state than the rows read later.
  collection.set_read_snapshot(std::make_shared<ReadSnapshot>(std::move(*snapshot)));
  IndexSpecList specs = NB_TRY(or_query_error(load_index_specs(collection)));
  return Opened{std::move(collection), std::move(specs)};
}

// A null filter becomes an empty one, which matches every document.
Document filter_or_empty(const Document* filter) { return filter ? *filter : Document(); }

// The index an equality probe on `field` can use: an ordered index led by the field that holds a
// row for every document (no partial filter) under the plain value order (no collation).
const IndexSpec* equality_index(const std::vector<IndexSpec>& specs, std::string_view field) {
  for (const IndexSpec& spec : specs) {
    if (effective_index_type(spec.keys, spec.options.index_type) != IndexType::BTree) continue;
    // Only the leading field counts: an index on {a: 1, b: 1} serves a probe on "a" but not one on
    // "b". The empty check has to come before at(0).
    if (spec.keys.empty() || spec.keys.at(0).key != field) continue;
    if (spec.options.partial_filter_expression || spec.options.collation) continue;
    return &spec;
  }
  return nullptr;
}

// Documents in the order of the collection table's rows (their `_id` key texts), repeats dropped.
Result<std::vector<Document>, QueryError> in_row_order(std::vector<Document> docs) {
  // Sorts key texts paired with positions, so the documents themselves move only once. Among equal
  // keys the lower position sorts first, so the earliest copy is the one kept.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    keys.emplace_back(NB_TRY(or_query_error(id_to_key_string(docs[i]))), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Document> out;
  out.reserve(docs.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Compares key texts, not documents, because the previous document may already have been moved
    // out.
    if (i > 0 && keys[i].first == keys[i - 1].first) continue;
    out.push_back(std::move(docs[keys[i].second]));
  }
  return out;
}

// `_id` is the collection's own key: a document whose `_id` equals a value is stored under that
// value's key text (which other values may share: the caller sorts them out).
Result<std::optional<std::vector<Document>>, QueryError> by_id_keys(const Collection& collection,
                                                                    std::span<const Value> values) {
  // Sorting and removing repeated keys means each row is fetched once and the result comes in row
  // order, the same order in_row_order gives the index path.
  std::vector<std::string> keys;
  keys.reserve(values.size());
  for (const Value& value : values) keys.push_back(id_value_to_key_string(value));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Document> docs;
  for (const std::string& key : keys) {
    // Dereferences the collection's snapshot, so the collection must come from open_with_specs,
    // which sets it.
    auto found =
        NB_TRY(or_query_error(collection.get_document(*collection.read_snapshot(), as_bytes(key))));
    // A value with no stored document adds nothing. The result is a list even when empty, never
    // nullopt, since the key lookup needs no index.
    if (found) docs.push_back(std::move(*found));
  }
  return docs;
}

Status<QueryError> check_stage_collection_name(std::string_view name) {
  if (is_reserved_collection_name(name)) {
    return fail(QueryError::other("Invalid collection name: " + std::string(name)));
  }
  return {};
}

}  // namespace

// Refuses reserved names before the database is asked for the collection.
Result<Collection, QueryError> open_stage_collection(const Database& database,
                                                     std::string_view name) {
  NB_CHECK(check_stage_collection_name(name));
  auto collection = database.collection(name);
  if (!collection) return fail(QueryError::other(collection.error().to_string()));
  return std::move(*collection);
}

// Applies the same name check as open_stage_collection but builds the handle with open_existing
// from the database's storage and table name. The reads and searches below all start here,
// directly or through open_with_specs.
Result<Collection, QueryError> read_stage_collection(const Database& database,
                                                     std::string_view name) {
  NB_CHECK(check_stage_collection_name(name));
  return Collection::open_existing(TarnBackend(database.storage()), std::string(name),
                                   database.table_name_for(name));
}

// Gathers all matches before returning, unlike resolve_stream, which hands out a cursor.
Result<std::vector<Document>, QueryError> DatabaseContext::resolve(std::string_view collection,
                                                                   const Document* filter) {
  Collection c = NB_TRY(read_stage_collection(database_, collection));
  return or_query_error(find_matching_documents(c, filter_or_empty(filter)));
}

Result<DocumentStreamPtr, QueryError> DatabaseContext::resolve_stream(std::string_view collection) {
  Collection c = NB_TRY(read_stage_collection(database_, collection));
  // The collection is moved into the cursor, so the stream does not depend on this function's
  // local.
  FindCursor cursor = NB_TRY(or_query_error(open_find_iterator(std::move(c), Document())));
  return find_cursor_stream(std::move(cursor));
}

// Looks the values up by `_id` key or through an ordered index. No filter is applied to what the
// lookup yields, so the caller must still compare the documents with its values.
Result<std::optional<std::vector<Document>>, QueryError> DatabaseContext::resolve_equal(
    std::string_view collection, std::string_view field, std::span<const Value> values) {
  Opened opened = NB_TRY(open_with_specs(database_, collection));
  if (field == "_id") return by_id_keys(opened.collection, values);
  const IndexSpec* index = equality_index(*opened.specs, field);
  if (!index) return std::nullopt;
  std::vector<KeyRange> ranges;
  for (const Value& value : values) {
    // Each value is probed alone as a prefix of one key field, so a compound index works as well.
    auto found = NB_TRY(or_query_error(equality_ranges(index->keys, {&value, 1}, nullptr)));
    ranges.insert(ranges.end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
  }
  // With no ranges, as for an empty list of values, the answer is known to be empty; nullopt would
  // wrongly say that no index could serve it.
  if (ranges.empty()) return std::vector<Document>();
  const Document no_filter;
  auto stream = index_fetch_stream(
      opened.collection, btree_key_table_name(opened.collection.table_name(), index->name),
      merge_key_ranges(std::move(ranges)), tarn::Direction::Forward, no_filter);
  std::vector<Document> docs = NB_TRY(or_query_error(collect_matches(*stream)));
  // The index yields documents in key order and may reach one through several values, for instance
  // an array holding two of them; this restores row order and drops the repeats.
  return in_row_order(std::move(docs));
}

// The index definition supplies only the metric and the search method here; the vectors compared
// are those of the documents that match the filter.
SourceAnswer<ScoredResult> DatabaseContext::vector_search(std::string_view collection,
                                                          std::string_view path,
                                                          const std::vector<float>& query_vector,
                                                          uint64_t limit, uint64_t num_candidates,
                                                          std::string_view metric,
                                                          const Document* filter, bool exact) {
  Opened opened = NB_TRY(open_with_specs(database_, collection));
  const IndexSpec* index = nullptr;
  for (const IndexSpec& spec : *opened.specs) {
    if (spec.options.index_type == IndexType::VectorSearch) {
      index = &spec;
      break;
    }
  }
  if (!index) return std::nullopt;
  // The index's own options, when it has them, decide the metric and the search.
  std::string used_metric(metric);
  bool flat = exact;
  if (const auto& options = index->options.vector_options) {
    used_metric = options->metric;
    flat = exact || options->indexing_method == "flat";
  }
  // Filtering comes before the search, so documents that fail the filter cannot take up places
  // among the k hits.
  std::vector<Document> candidates =
      NB_TRY(or_query_error(find_matching_documents(opened.collection, filter_or_empty(filter))));
  // Searches at least as wide as the limit: limit 10 with 100 candidates asks for 100 hits and
  // keeps the first 10, while limit 10 with 5 candidates still asks for 10.
  const uint64_t k = std::max(limit, num_candidates);
  auto hits =
      NB_TRY(vector_search_collection(candidates, path, query_vector, k, used_metric, flat));
  if (hits.size() > limit) hits.resize(limit);
  std::vector<ScoredResult> out;
  out.reserve(hits.size());
  for (auto& hit : hits) out.push_back({std::move(hit.document), static_cast<double>(hit.score)});
  return out;
}

// Runs a geo scan on the index over `key`, then works out each document's distance again to use as
// its score.
SourceAnswer<ScoredResult> DatabaseContext::near_search(
    std::string_view collection, std::string_view key, std::optional<uint64_t> limit,
    std::optional<double> max_distance, std::optional<double> min_distance, double longitude,
    double latitude, const Document* filter) {
  Opened opened = NB_TRY(open_with_specs(database_, collection));
  const IndexSpec* index = nullptr;
  for (const IndexSpec& spec : *opened.specs) {
    if (geo_index_field(spec.keys) == key) {
      index = &spec;
      break;
    }
  }
  if (!index) return std::nullopt;
  // Without maxDistance the scan covers the whole sphere, as the stage's scan of the collection
  // does: the farthest points (near the antipode, up to half the circumference away) included.
  const QueryPlan plan{GeoNearScan{index->name, std::string(key), longitude, latitude,
                                   max_distance.value_or(std::numeric_limits<double>::infinity()),
                                   min_distance}};
  std::vector<Document> docs =
      NB_TRY(or_query_error(execute_plan(opened.collection, plan, filter_or_empty(filter))));
  std::vector<ScoredResult> out;
  out.reserve(docs.size());
  for (auto& doc : docs) {
    // A document whose value at `key` does not parse as a single point has no distance to report
    // and is left out.
    const std::optional<GeoPoint> point = parse_geo_point(get_path_value(doc, key));
    if (!point) continue;
    // Computed before the document is moved into the result.
    const double d = geo_distance_metres(point->lon, point->lat, longitude, latitude);
    out.push_back({std::move(doc), d});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ScoredResult& a, const ScoredResult& b) { return a.score < b.score; });
  // The plan carries no limit, so the cut must follow the sort to keep the nearest documents.
  // Equal distances keep the scan's order.
  if (limit && out.size() > *limit) out.resize(*limit);
  return out;
}

SourceAnswer<Document> DatabaseContext::find_sorted(std::string_view collection,
                                                    const Document& sort, uint64_t limit,
                                                    const Document* filter) {
  Opened opened = NB_TRY(open_with_specs(database_, collection));
  const Document query = filter_or_empty(filter);
  // Keeps the unsigned limit from turning negative as an int64 and leaves room for additions to
  // it: the largest uint64 becomes 4611686018427387903.
  const auto capped = static_cast<int64_t>(
      std::min<uint64_t>(limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2));
  PlannedQuery planned = plan_sort_order(query, *opened.specs, nullptr, &sort, capped);
  // Only a plan that walks an index in the sort order is run; with another plan nothing is read
  // from the documents and the caller gets nullopt.
  if (!planned.plan.get_if<SortedIndexScan>()) return std::nullopt;
  return or_query_error(execute_plan(opened.collection, planned.plan, query));
}

SourceAnswer<Document> DatabaseContext::text_search(std::string_view collection,
                                                    std::string_view text, const Document* filter) {
  Document query = filter_or_empty(filter);
  // Adds the search text to a copy, so the caller's filter stays unchanged and the planner sees
  // both conditions as one query.
  query.set("$text", Value(Document{{"$search", Value(text)}}));
  Opened opened = NB_TRY(open_with_specs(database_, collection));
  PlannedQuery planned = plan_query(query, *opened.specs, nullptr);
  // The same query is planned and then executed, so the rest of the filter goes along with the
  // text search; any other plan means nullopt.
  if (!planned.plan.get_if<TextIndexSearch>()) return std::nullopt;
  return or_query_error(execute_plan(opened.collection, planned.plan, query));
}

}  // namespace nimbat::engine
