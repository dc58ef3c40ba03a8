#include "engine/planner/executor.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "engine/index/catalogue.h"
#include "engine/index/key_encoding.h"
#include "engine/index/key_spec.h"
#include "engine/planner/bitmap_index.h"
#include "engine/planner/geo_scan.h"
#include "engine/planner/scan_ranges.h"
#include "engine/planner/text_index.h"
#include "engine/planner/vector_scan.h"
#include "engine/query/matcher.h"
#include "engine/values/document_keys.h"
#include "engine/values/projection.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// The filter a plan was made from (its bounds and probes come from there) and the filter every
// document must pass. They differ only for the branches of a union, which are planned from their
// branch's filter and checked against the whole one.
struct Filters {
  const Document& planned;
  const Document& residual;
};

Result<std::vector<Document>, EngineError> run_plan(Collection& collection, const QueryPlan& plan,
                                                    Filters filters);

// The collation of a B-tree index's key rows, when the index has one.
Result<std::optional<Collation>, EngineError> btree_collation(Collection& collection,
                                                              std::string_view index_name) {
  IndexSpecList specs = NB_TRY(load_index_specs(collection));
  for (const IndexSpec& spec : *specs) {
    if (spec.name != index_name) continue;
    if (!spec.options.collation) return std::nullopt;
    if (effective_index_type(spec.keys, spec.options.index_type) != IndexType::BTree) {
      return std::nullopt;
    }
    return parse_collation(*spec.options.collation);
  }
  return std::nullopt;
}

const Collation* ptr(const std::optional<Collation>& c) { return c ? &*c : nullptr; }

// The rows an equality document {first field: value} selects.
Result<std::vector<KeyRange>, EngineError> equality_seek_ranges(const Document& keys,
                                                                const Document& equality,
                                                                const Collation* collation) {
  if (equality.empty()) return whole_table_ranges();
  return first_field_equality_ranges(keys, equality.at(0).value, collation);
}

// The rows the planned filter's range condition on the first key field selects.
Result<std::vector<KeyRange>, EngineError> range_scan_ranges(const Document& keys,
                                                             const Document& planned,
                                                             const Collation* collation) {
  if (keys.empty()) return whole_table_ranges();
  const Value* condition = planned.get(keys.at(0).key);
  const Document* d = condition ? condition->as_document() : nullptr;
  if (!d) return whole_table_ranges();
  return first_field_range_condition_ranges(keys, *d, collation);
}

Result<std::vector<Document>, EngineError> drain(std::unique_ptr<MatchStream> stream,
                                                 std::optional<size_t> limit = std::nullopt) {
  return collect_matches(*stream, limit);
}

Result<std::vector<Document>, EngineError> scan_index_range(Collection& collection,
                                                            const IndexRangeScan& plan,
                                                            Filters filters) {
  auto collation = NB_TRY(btree_collation(collection, plan.index_name));
  auto ranges = NB_TRY(range_scan_ranges(plan.keys, filters.planned, ptr(collation)));
  return drain(index_fetch_stream(collection,
                                  btree_key_table_name(collection.table_name(), plan.index_name),
                                  std::move(ranges), tarn::Direction::Forward, filters.residual));
}

Result<std::vector<Document>, EngineError> seek_index_equality(Collection& collection,
                                                               const IndexEqualitySeek& plan,
                                                               Filters filters) {
  auto collation = NB_TRY(btree_collation(collection, plan.index_name));
  auto ranges = NB_TRY(equality_seek_ranges(plan.keys, plan.equality, ptr(collation)));
  return drain(index_fetch_stream(collection,
                                  btree_key_table_name(collection.table_name(), plan.index_name),
                                  std::move(ranges), tarn::Direction::Forward, filters.residual));
}

// Answers from the index rows alone: each row key decodes to the key fields' stored values and the
// stored `_id`, which stand in for the document.
Result<std::vector<Document>, EngineError> scan_covering_index(Collection& collection,
                                                               const CoveringIndexScan& plan,
                                                               Filters filters) {
  auto collation = NB_TRY(btree_collation(collection, plan.index_name));
  std::vector<KeyRange> ranges =
      plan.equality ? NB_TRY(equality_seek_ranges(plan.keys, *plan.equality, ptr(collation)))
                    : NB_TRY(range_scan_ranges(plan.keys, filters.planned, ptr(collation)));
  KeyRowWalker walker = KeyRowWalker::for_collection(
      collection, btree_key_table_name(collection.table_name(), plan.index_name),
      std::move(ranges));
  const CompiledFilter filter = CompiledFilter::compile(filters.residual);
  const bool with_id =
      !projection_flag_is_zero(plan.projection.get("_id"), DoubleZero::IsExpression);
  std::vector<Document> out;
  while (NB_TRY(walker.advance())) {
    auto key = walker.key_view();
    if (!key) break;
    DecodedRowKey decoded = NB_TRY(decode_index_key(as_text(*key), plan.keys));
    Document candidate;
    if (!decoded.values.contains("_id")) candidate.append("_id", decoded.id);
    for (const auto& field : decoded.values) candidate.append(field.key, field.value);
    auto matched = filter.matches(candidate);
    if (!matched) return fail(EngineError::query(std::move(matched).error()));
    if (!*matched) continue;
    Document projected = simple_projection(decoded.values, plan.projection);
    if (with_id) projected.set("_id", std::move(decoded.id));
    out.push_back(std::move(projected));
  }
  return out;
}

Result<std::vector<Document>, EngineError> scan_index_sorted(Collection& collection,
                                                             const SortedIndexScan& plan,
                                                             Filters filters) {
  if (plan.limit <= 0) return std::vector<Document>();
  return drain(
      index_fetch_stream(collection, btree_key_table_name(collection.table_name(), plan.index_name),
                         whole_table_ranges(),
                         plan.reverse ? tarn::Direction::Reverse : tarn::Direction::Forward,
                         filters.residual),
      static_cast<size_t>(plan.limit));
}

// The value an equality condition compares with, for probes: the value itself unless it is an
// operator document or a BSON regex (which selects the strings it matches); x of {$eq: x}.
const Value* probe_value(const Value& v) {
  const Document* d = v.as_document();
  if (!d) return v.is<bson::Regex>() ? nullptr : &v;
  if (d->size() == 1 && d->at(0).key == "$eq") return &d->at(0).value;
  for (const auto& field : *d) {
    if (field.key.starts_with('$')) return nullptr;
  }
  return &v;
}

// Prefix rows hold the encoded key (without collation) cut to the prefix length. The probe takes
// the leading key fields that the filter holds equality conditions for; the rows whose cut key can
// begin like the key of an equal value are read, and the residual filter decides.
Result<std::vector<Document>, EngineError> scan_prefix_index(Collection& collection,
                                                             const PrefixIndexScan& plan,
                                                             Filters filters) {
  std::vector<Value> values;
  for (const auto& field : plan.keys) {
    const Value* v = filters.planned.get(field.key);
    const Value* probe = v ? probe_value(*v) : nullptr;
    if (!probe) break;
    values.push_back(*probe);
  }
  std::vector<KeyRange> ranges = whole_table_ranges();
  if (!values.empty()) {
    ranges =
        truncated_ranges(NB_TRY(equality_ranges(plan.keys, values, nullptr)), plan.prefix_length);
  }
  return drain(index_fetch_stream(collection,
                                  prefix_key_table_name(collection.table_name(), plan.index_name),
                                  std::move(ranges), tarn::Direction::Forward, filters.residual));
}

// The filter each branch of a union was planned from: the entries outside $or with the branch's
// own entries set over them. Empty when the filter does not hold the branches the plan has.
std::vector<Document> union_branch_filters(const Document& filter, size_t branches) {
  const Value* or_value = filter.get("$or");
  const bson::Array* elements = or_value ? or_value->as_array() : nullptr;
  if (!elements || elements->size() != branches) return {};
  Document outer;
  for (const auto& entry : filter) {
    if (entry.key != "$or") outer.append(entry.key, entry.value);
  }
  std::vector<Document> out;
  for (const auto& element : *elements) {
    const Document* d = element.as_document();
    if (!d) return {};
    Document branch = outer;
    for (const auto& entry : *d) branch.set(entry.key, entry.value);
    out.push_back(std::move(branch));
  }
  return out;
}

// The filter with its $or cut down to the one branch: a document that matches it matches the
// filter, and one that matches the filter through another branch is that branch's to find.
// Checking each branch's documents against the whole $or instead would cost branches x hits
// clause evaluations, quadratic in the size of a long $or. Empty when the filter's $or is not the
// one the plan's branches came from.
std::vector<Document> union_branch_residuals(const Document& filter, size_t branches) {
  const Value* or_value = filter.get("$or");
  const bson::Array* elements = or_value ? or_value->as_array() : nullptr;
  if (!elements || elements->size() != branches) return {};
  std::vector<Document> out;
  out.reserve(branches);
  for (const auto& element : *elements) {
    Document residual;
    for (const auto& entry : filter) {
      if (entry.key == "$or") {
        residual.append(entry.key, Value(bson::Array{element}));
      } else {
        residual.append(entry.key, entry.value);
      }
    }
    out.push_back(std::move(residual));
  }
  return out;
}

Result<std::vector<Document>, EngineError> union_or_branches(Collection& collection,
                                                             const OrUnion& plan, Filters filters) {
  const std::vector<Document> planned = union_branch_filters(filters.planned, plan.branches.size());
  // Only when the branches were planned from the very filter the results must match; a union
  // nested in a branch answers to the outer filter as a whole.
  const std::vector<Document> residuals =
      &filters.planned == &filters.residual && !planned.empty()
          ? union_branch_residuals(filters.residual, plan.branches.size())
          : std::vector<Document>{};
  std::unordered_set<std::string> seen;
  std::vector<Document> out;
  for (size_t i = 0; i < plan.branches.size(); ++i) {
    const Document& branch_filter = planned.empty() ? filters.residual : planned[i];
    const Document& residual = residuals.empty() ? filters.residual : residuals[i];
    auto docs = NB_TRY(run_plan(collection, plan.branches[i], {branch_filter, residual}));
    for (auto& doc : docs) {
      std::string key = NB_TRY(id_to_key_string(doc));
      if (seen.insert(std::move(key)).second) out.push_back(std::move(doc));
    }
  }
  return out;
}

Result<std::vector<Document>, EngineError> run_plan(Collection& collection, const QueryPlan& plan,
                                                    Filters filters) {
  return std::visit(
      [&](const auto& p) -> Result<std::vector<Document>, EngineError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CollectionScan>) {
          return scan_collection(collection, filters.residual);
        } else if constexpr (std::is_same_v<P, IndexRangeScan>) {
          return scan_index_range(collection, p, filters);
        } else if constexpr (std::is_same_v<P, IndexEqualitySeek>) {
          return seek_index_equality(collection, p, filters);
        } else if constexpr (std::is_same_v<P, CoveringIndexScan>) {
          return scan_covering_index(collection, p, filters);
        } else if constexpr (std::is_same_v<P, SortedIndexScan>) {
          return scan_index_sorted(collection, p, filters);
        } else if constexpr (std::is_same_v<P, VectorIndexSearch>) {
          return search_vector_index(collection, filters.residual, p);
        } else if constexpr (std::is_same_v<P, BitmapIndexScan>) {
          return scan_bitmap_index(collection, filters.planned, filters.residual, p.index_name,
                                   p.field);
        } else if constexpr (std::is_same_v<P, TextIndexSearch>) {
          return search_text_index(collection, filters.residual, p.fields);
        } else if constexpr (std::is_same_v<P, PrefixIndexScan>) {
          return scan_prefix_index(collection, p, filters);
        } else if constexpr (std::is_same_v<P, OrUnion>) {
          return union_or_branches(collection, p, filters);
        } else {
          return scan_geo_index(plan, collection, filters.residual);
        }
      },
      plan.value);
}

}  // namespace

Result<std::vector<Document>, EngineError> collect_matches(MatchStream& stream,
                                                           std::optional<size_t> limit) {
  std::vector<Document> out;
  while (!limit || out.size() < *limit) {
    auto doc = NB_TRY(stream.next());
    if (!doc) break;
    out.push_back(std::move(*doc));
  }
  return out;
}

Result<uint64_t, EngineError> count_matches(MatchStream& stream) {
  uint64_t count = 0;
  while (NB_TRY(stream.next())) ++count;
  return count;
}

Result<std::vector<Document>, EngineError> scan_collection(const Collection& collection,
                                                           const Document& filter) {
  return drain(collection_scan_stream(collection, filter));
}

Result<std::vector<Document>, EngineError> execute_plan(Collection& collection,
                                                        const QueryPlan& plan,
                                                        const Document& filter) {
  return run_plan(collection, plan, {filter, filter});
}

Result<std::unique_ptr<MatchStream>, EngineError> open_plan_stream(Collection& collection,
                                                                   const QueryPlan& plan,
                                                                   const Document& filter) {
  if (plan.get_if<CollectionScan>()) return collection_scan_stream(collection, filter);
  if (const auto* range = plan.get_if<IndexRangeScan>()) {
    auto collation = NB_TRY(btree_collation(collection, range->index_name));
    auto ranges = NB_TRY(range_scan_ranges(range->keys, filter, ptr(collation)));
    return index_fetch_stream(collection,
                              btree_key_table_name(collection.table_name(), range->index_name),
                              std::move(ranges), tarn::Direction::Forward, filter);
  }
  if (const auto* seek = plan.get_if<IndexEqualitySeek>()) {
    auto collation = NB_TRY(btree_collation(collection, seek->index_name));
    auto ranges = NB_TRY(equality_seek_ranges(seek->keys, seek->equality, ptr(collation)));
    return index_fetch_stream(collection,
                              btree_key_table_name(collection.table_name(), seek->index_name),
                              std::move(ranges), tarn::Direction::Forward, filter);
  }
  return std::unique_ptr<MatchStream>();
}

}  // namespace nimbat::engine
