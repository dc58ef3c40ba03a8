#include "engine/planner/index_count.h"

#include <climits>
#include <string>
#include <string_view>
#include <utility>

#include "engine/index/catalogue.h"
#include "engine/index/key_encoding.h"
#include "engine/index/key_spec.h"
#include "engine/planner/plan_streams.h"
#include "engine/planner/scan_ranges.h"
#include "engine/values/value_compare.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Kind;
using bson::Value;

// A bound whose place among the stored values the index order gives exactly: a binary number or
// a String.
bool is_exact_bound(const Value& v) {
  switch (v.kind()) {
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Double:
    case Kind::String:
      return true;
    default:
      return false;
  }
}

// The values one condition selects, in the matcher's order: an equality (both ends the value,
// inclusive) or up to one lower and one upper comparison.
struct Interval {
  std::optional<PartBound> lower;
  std::optional<PartBound> upper;
};

std::optional<Interval> interval_of(const Value& condition) {
  Interval out;
  const Document* d = condition.as_document();
  if (!d) {
    out.lower = out.upper = PartBound{&condition, true};
  } else if (d->size() == 1 && d->at(0).key == "$eq") {
    out.lower = out.upper = PartBound{&d->at(0).value, true};
  } else {
    for (const auto& entry : *d) {
      const bool lower = entry.key == "$gt" || entry.key == "$gte";
      const bool upper = entry.key == "$lt" || entry.key == "$lte";
      // Another operator (or a literal document) is beyond the interval; a repeated bound is
      // two conditions.
      if ((!lower && !upper) || (lower && out.lower) || (upper && out.upper)) return std::nullopt;
      std::optional<PartBound>& side = lower ? out.lower : out.upper;
      side = PartBound{&entry.value, entry.key == "$gte" || entry.key == "$lte"};
    }
  }
  if (!out.lower && !out.upper) return std::nullopt;
  for (const auto* bound : {&out.lower, &out.upper}) {
    if (*bound && !is_exact_bound(*(*bound)->value)) return std::nullopt;
  }
  return out;
}

// An index whose rows are one per document, ordered by the leading field's value.
bool counts_one_row_per_document(const IndexSpec& spec) {
  if (spec.keys.empty()) return false;
  if (spec.options.index_type && *spec.options.index_type != IndexType::BTree) return false;
  if (effective_index_type(spec.keys, spec.options.index_type) != IndexType::BTree) return false;
  if (is_single_geo_key(spec.keys)) return false;
  if (spec.options.sparse || spec.options.partial_filter_expression || spec.options.collation) {
    return false;
  }
  const Value& direction = spec.keys.at(0).value;
  return direction.is<int32_t>() || direction.is<int64_t>() || direction.is<double>();
}

// Whether the class of leading parts of `kind` holds values of one rank of the matcher's type
// order only: every class but those of Decimal128 and Symbol values (below). Binary numbers and
// Strings are ordered within their class as the matcher orders them; the other classes hold
// values the bounds above never fall between.
bool has_pure_class(Kind kind) { return kind != Kind::Decimal128 && kind != Kind::Symbol; }

enum class Share : uint8_t { None, All, Some };

// How much of a rank the interval selects: the ranks strictly between the bounds' ranks wholly,
// a bound's own rank in part.
Share share_of_rank(int rank, const Interval& interval) {
  const int low = interval.lower ? query_type_order(interval.lower->value->kind()) : INT_MIN;
  const int high = interval.upper ? query_type_order(interval.upper->value->kind()) : INT_MAX;
  if (rank < low || rank > high) return Share::None;
  if (rank == low || rank == high) return Share::Some;
  return Share::All;
}

Result<ExactCountRanges, EngineError> ranges_for(const IndexSpec& spec, const Interval& interval) {
  const bool descending = is_descending_direction(spec.keys.at(0).value);
  ExactCountRanges out;
  out.index_name = spec.name;
  for (Kind kind : bson::ALL_KINDS) {
    if (!has_pure_class(kind)) continue;
    const int rank = query_type_order(kind);
    for (uint8_t tag : NB_TRY(class_bytes(kind, nullptr))) {
      switch (share_of_rank(rank, interval)) {
        case Share::None:
          break;
        case Share::All:
          out.counted.push_back(class_range(tag, descending));
          break;
        case Share::Some: {
          // Only a bound of this class's own rank narrows it, and bounds are numbers or strings.
          auto own = [&](const std::optional<PartBound>& b) -> std::optional<PartBound> {
            if (b && query_type_order(b->value->kind()) == rank) return b;
            return std::nullopt;
          };
          const KeyRange within = NB_TRY(part_interval_range(
              "", own(interval.lower), own(interval.upper), descending, nullptr));
          if (auto r = intersect_key_ranges(within, class_range(tag, descending))) {
            out.counted.push_back(std::move(*r));
          }
          break;
        }
      }
    }
  }
  // Decimal128 values rank with the numbers and Symbols with the Strings, but each sorts in a
  // class of its own, which a bound of their rank does not narrow.
  for (Kind kind : {Kind::Decimal128, Kind::Symbol}) {
    const Share share = share_of_rank(query_type_order(kind), interval);
    for (uint8_t tag : NB_TRY(class_bytes(kind, nullptr))) {
      if (share == Share::All) out.counted.push_back(class_range(tag, descending));
      if (share == Share::Some) out.must_be_empty.push_back(class_range(tag, descending));
    }
  }
  out.counted = merge_key_ranges(std::move(out.counted));
  out.must_be_empty = merge_key_ranges(std::move(out.must_be_empty));
  return out;
}

}  // namespace

Result<std::optional<ExactCountRanges>, EngineError> exact_count_ranges(
    const Document& filter, std::span<const IndexSpec> specs) {
  if (filter.size() != 1) return std::nullopt;
  const std::string_view field = filter.at(0).key;
  // A dotted path can reach through arrays to values the row does not hold.
  if (field.starts_with('$') || field.find('.') != std::string_view::npos) return std::nullopt;
  const std::optional<Interval> interval = interval_of(filter.at(0).value);
  if (!interval) return std::nullopt;
  for (const IndexSpec& spec : specs) {
    if (!counts_one_row_per_document(spec) || spec.keys.at(0).key != field) continue;
    return NB_TRY(ranges_for(spec, *interval));
  }
  return std::nullopt;
}

namespace {

// Whether an index table's rows leave some key ranges empty: every indexed count and find asks
// the same of the same table until it is next written.
ContentKeyedCache<bool>& emptiness_cache() {
  static ContentKeyedCache<bool> cache;
  return cache;
}

// Whether no row lies where the exactness of `ranges` would be spoiled. In a read snapshot the
// answer is kept for the index table's contents as of that snapshot.
Result<bool, EngineError> exactly_answered(Collection& collection, const std::string& table,
                                           ExactCountRanges& ranges) {
  std::optional<std::string> fingerprint;
  std::string key;
  if (const std::shared_ptr<ReadSnapshot>& snapshot = collection.read_snapshot()) {
    auto read = snapshot->fingerprint(table);
    if (!read) return fail(EngineError(std::move(read).error()));
    fingerprint = std::move(*read);
    if (!fingerprint) return true;  // no index table: no rows at all
    key = table_cache_key(collection.backend(), table);
    auto append = [&key](std::string_view part) {
      key += std::to_string(part.size());
      key += ':';
      key += part;
    };
    for (const KeyRange& r : ranges.must_be_empty) {
      append(r.start);
      if (r.end_unbounded) key += '+';
      append(r.end_unbounded ? std::string_view() : std::string_view(r.end));
    }
    if (std::optional<bool> known = emptiness_cache().find(key, *fingerprint)) return *known;
  }
  KeyRowWalker spoilers =
      KeyRowWalker::for_collection(collection, table, std::move(ranges.must_be_empty));
  const bool empty = !NB_TRY(spoilers.advance());
  if (fingerprint) emptiness_cache().store(key, std::move(*fingerprint), empty);
  return empty;
}

}  // namespace

Result<std::optional<uint64_t>, EngineError> count_by_index_rows(Collection& collection,
                                                                 const Document& filter,
                                                                 std::span<const IndexSpec> specs) {
  std::optional<ExactCountRanges> ranges = NB_TRY(exact_count_ranges(filter, specs));
  if (!ranges) return std::nullopt;
  const std::string table = btree_key_table_name(collection.table_name(), ranges->index_name);
  if (!NB_TRY(exactly_answered(collection, table, *ranges))) return std::nullopt;
  KeyRowWalker rows = KeyRowWalker::for_collection(collection, table, std::move(ranges->counted));
  return NB_TRY(rows.count_rest());
}

Result<std::optional<std::vector<Bytes>>, EngineError> read_by_index_rows(
    Collection& collection, ExactCountRanges ranges, std::optional<size_t> limit) {
  const std::shared_ptr<ReadSnapshot>& snapshot = collection.read_snapshot();
  if (!snapshot) return std::nullopt;
  const std::string table = btree_key_table_name(collection.table_name(), ranges.index_name);
  if (!NB_TRY(exactly_answered(collection, table, ranges))) return std::nullopt;
  std::vector<Bytes> found;
  KeyRowWalker rows = KeyRowWalker::for_collection(collection, table, std::move(ranges.counted));
  while ((!limit || found.size() < *limit) && NB_TRY(rows.advance())) {
    const std::optional<ByteView> id_text = rows.value_view();
    if (!id_text) {
      return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
    }
    auto stored = NB_TRY(snapshot->get(collection.table_name(), *id_text));
    // The row and the documents are read in one snapshot, so a row without its document is damage.
    if (!stored) {
      return fail(EngineError(
          BackendError::corrupted("a row of index table '" + table + "' names the document '" +
                                  std::string(as_text(*id_text)) + "', which table '" +
                                  collection.table_name() + "' does not hold")));
    }
    found.emplace_back(stored->value().begin(), stored->value().end());
  }
  return std::optional<std::vector<Bytes>>(std::move(found));
}

}  // namespace nimbat::engine
