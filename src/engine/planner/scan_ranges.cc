#include "engine/planner/scan_ranges.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "engine/index/key_encoding.h"
#include "engine/index/key_spec.h"
#include "engine/values/value_compare.h"

namespace nimbat::engine {

namespace {

using bson::Kind;
using bson::Value;

// A value of the kind, to learn which class byte the index gives the kind.
Value representative(Kind kind) {
  switch (kind) {
    case Kind::Double:
      return Value(0.0);
    case Kind::String:
      return Value(std::string());
    case Kind::Document:
      return Value(bson::Document());
    case Kind::Array:
      return Value(bson::Array());
    case Kind::Binary:
      return Value(bson::Binary());
    case Kind::Undefined:
      return Value(bson::Undefined());
    case Kind::ObjectId:
      return Value(bson::ObjectId());
    case Kind::Boolean:
      return Value(false);
    case Kind::DateTime:
      return Value(bson::DateTime());
    case Kind::Null:
      return Value(bson::Null());
    case Kind::RegularExpression:
      return Value(bson::Regex());
    case Kind::DbPointer:
      return Value(bson::DbPointer());
    case Kind::JavaScriptCode:
      return Value(bson::JavaScriptCode());
    case Kind::Symbol:
      return Value(bson::Symbol());
    case Kind::JavaScriptCodeWithScope:
      return Value(bson::JavaScriptCodeWithScope());
    case Kind::Int32:
      return Value(int32_t{0});
    case Kind::Timestamp:
      return Value(bson::Timestamp());
    case Kind::Int64:
      return Value(int64_t{0});
    case Kind::Decimal128:
      return Value(bson::Decimal128());
    case Kind::MaxKey:
      return Value(bson::MaxKey());
    case Kind::MinKey:
      return Value(bson::MinKey());
  }
  return Value();
}

}  // namespace

namespace {

Result<std::vector<uint8_t>, EngineError> compute_class_bytes(Kind kind, bool numeric_strings) {
  std::vector<uint8_t> out;
  auto first_byte = [&](const Value& v) -> Status<EngineError> {
    std::string part = NB_TRY(encode_key_part(&v, false, nullptr));
    if (!part.empty()) out.push_back(static_cast<uint8_t>(part[0]));
    return {};
  };
  NB_CHECK(first_byte(representative(kind)));
  if (kind == Kind::Boolean) NB_CHECK(first_byte(Value(true)));
  if (kind == Kind::String && numeric_strings) NB_CHECK(first_byte(Value(0.0)));
  return out;
}

}  // namespace

Result<std::vector<uint8_t>, EngineError> class_bytes(Kind kind, const Collation* collation) {
  const bool numeric_strings = kind == Kind::String && collation && collation->numeric_ordering;
  if (numeric_strings) return compute_class_bytes(kind, true);
  // Every plan asks for these, and they follow from the key encoding alone.
  static const auto by_kind = [] {
    std::array<std::optional<std::vector<uint8_t>>, 256> table;
    for (Kind k : bson::ALL_KINDS) {
      if (auto bytes = compute_class_bytes(k, false)) table[static_cast<uint8_t>(k)] = *bytes;
    }
    return table;
  }();
  if (const auto& known = by_kind[static_cast<uint8_t>(kind)]) return *known;
  return compute_class_bytes(kind, false);
}

namespace {

bool is_binary_number(Kind k) { return k == Kind::Double || k == Kind::Int32 || k == Kind::Int64; }

// Whether a bound of kind `bound` can narrow the rows of kind `stored` within their class: both
// are stored with the same class byte, and the index orders them the way the matcher does.
bool bound_narrows(Kind bound, Kind stored, const Collation* collation) {
  if (is_binary_number(bound) && is_binary_number(stored)) {
    return !(collation && collation->numeric_ordering);
  }
  if (bound != stored) return false;
  switch (bound) {
    case Kind::String:
      return collation == nullptr;
    case Kind::ObjectId:
    case Kind::DateTime:
    case Kind::Symbol:
    case Kind::Binary:
    case Kind::Timestamp:
    case Kind::RegularExpression:
    case Kind::JavaScriptCode:
    case Kind::DbPointer:
      return true;
    default:
      // Code with scope: its scope's values are ordered by the sort order, not the matcher's.
      return false;
  }
}

struct Bound {
  const Value* value;
  bool inclusive;
};

}  // namespace

KeyRange class_range(uint8_t class_byte, bool descending) {
  uint8_t b = descending ? static_cast<uint8_t>(~class_byte) : class_byte;
  return prefix_range(std::string(1, static_cast<char>(b)));
}

std::vector<KeyRange> whole_table_ranges() {
  KeyRange all;
  all.end_unbounded = true;
  return {all};
}

Result<std::vector<KeyRange>, EngineError> first_field_equality_ranges(const bson::Document& keys,
                                                                       const Value& value,
                                                                       const Collation* collation) {
  return equality_ranges(keys, std::span<const Value>(&value, 1), collation);
}

Result<std::vector<KeyRange>, EngineError> first_field_range_condition_ranges(
    const bson::Document& keys, const bson::Document& condition, const Collation* collation) {
  if (keys.empty()) return whole_table_ranges();
  const bool descending = is_descending_direction(keys.at(0).value);
  std::optional<Bound> lower;
  std::optional<Bound> upper;
  for (const auto& entry : condition) {
    if (!lower && (entry.key == "$gt" || entry.key == "$gte")) {
      lower = Bound{&entry.value, entry.key == "$gte"};
    } else if (!upper && (entry.key == "$lt" || entry.key == "$lte")) {
      upper = Bound{&entry.value, entry.key == "$lte"};
    }
  }
  if (!lower && !upper) return whole_table_ranges();
  const int low_rank = lower ? query_type_order(lower->value->kind()) : -1000;
  const int high_rank = upper ? query_type_order(upper->value->kind()) : 1000;

  // A bound narrows the rows of its own class where the index orders them like the matcher.
  auto narrowing = [&](const std::optional<Bound>& bound, Kind stored) -> std::optional<PartBound> {
    if (!bound) return std::nullopt;
    if (!bound_narrows(bound->value->kind(), stored, collation)) return std::nullopt;
    return PartBound{bound->value, bound->inclusive};
  };

  std::vector<KeyRange> ranges;
  for (Kind kind : bson::ALL_KINDS) {
    const int rank = query_type_order(kind);
    if (rank < low_rank || rank > high_rank) continue;
    const auto bytes = NB_TRY(class_bytes(kind, collation));
    std::optional<PartBound> lo = rank == low_rank ? narrowing(lower, kind) : std::nullopt;
    std::optional<PartBound> hi = rank == high_rank ? narrowing(upper, kind) : std::nullopt;
    for (uint8_t b : bytes) {
      KeyRange whole = class_range(b, descending);
      if (!lo && !hi) {
        ranges.push_back(std::move(whole));
        continue;
      }
      KeyRange interval = NB_TRY(part_interval_range("", lo, hi, descending, collation));
      if (auto r = intersect_key_ranges(whole, interval)) ranges.push_back(std::move(*r));
    }
  }
  return merge_key_ranges(std::move(ranges));
}

Result<std::vector<KeyRange>, EngineError> first_field_in_ranges(const bson::Document& keys,
                                                                 const bson::Array& elements,
                                                                 const Collation* collation) {
  std::vector<KeyRange> ranges;
  if (elements.empty() || keys.empty()) return ranges;
  for (const Value& element : elements) {
    auto r = NB_TRY(first_field_equality_ranges(keys, element, collation));
    for (auto& range : r) ranges.push_back(std::move(range));
  }
  const auto array_bytes = NB_TRY(class_bytes(Kind::Array, collation));
  for (uint8_t b : array_bytes) {
    ranges.push_back(class_range(b, is_descending_direction(keys.at(0).value)));
  }
  return merge_key_ranges(std::move(ranges));
}

std::vector<KeyRange> truncated_ranges(const std::vector<KeyRange>& ranges,
                                       uint64_t prefix_length) {
  // A stored row is its key's first bytes, 0x00 and the `_id` text. Cutting both ends of a range
  // keeps every such row of a key inside it: a key at or above `start` begins with bytes at or
  // above start's first bytes, and a key below `end` begins with bytes no greater than end's, so
  // its row sorts below the successor of end's first bytes.
  std::vector<KeyRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    KeyRange cut;
    cut.start = truncate_key(r.start, prefix_length);
    if (r.end_unbounded) {
      cut.end_unbounded = true;
    } else if (auto end = prefix_successor(truncate_key(r.end, prefix_length))) {
      cut.end = std::move(*end);
    } else {
      cut.end_unbounded = true;
    }
    out.push_back(std::move(cut));
  }
  return merge_key_ranges(std::move(out));
}

}  // namespace nimbat::engine
