// Ranges of index row keys for seeks: every row whose leading parts hold given values, or whose
// next part lies between two bounds. Row keys and parts are laid out in key_encoding.h.
//
// A range is half-open, [start, end), over whole row keys; it maps onto a storage range with an
// included start and an excluded (or no) end.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/collation.h"

namespace nimbat::engine {

struct KeyRange {
  std::string start;           // included
  std::string end;             // excluded; meaningless when end_unbounded
  bool end_unbounded = false;  // to the end of the table

  bool contains(std::string_view row_key) const;
  bool operator==(const KeyRange&) const = default;
};

// Every row key that begins with `prefix`.
KeyRange prefix_range(std::string_view prefix);

// Sorts by start and joins overlapping or touching ranges.
std::vector<KeyRange> merge_key_ranges(std::vector<KeyRange> ranges);

// The rows in both ranges; nullopt when there are none.
std::optional<KeyRange> intersect_key_ranges(const KeyRange& a, const KeyRange& b);

// The smallest byte string above every string that begins with `prefix`; nullopt when there is
// none (a prefix of 0xFF bytes only, or the empty prefix).
std::optional<std::string> prefix_successor(std::string_view prefix);

// Rows whose leading parts hold values equal, under the query matcher, to `values` (one per
// leading field of the definition, in order). The index order and the matcher's equality do
// not line up everywhere (a Decimal128 equals the number of the same value but sorts after the
// dates; a Symbol equals the string of its text; Undefined equals Null), so a value may need
// several ranges: the result covers every such row, in ascending, non-overlapping order, and may
// hold rows that are not equal, which the residual filter removes. `collation` is the index's
// (may be null).
Result<std::vector<KeyRange>, EngineError> equality_ranges(const bson::Document& keys,
                                                           std::span<const bson::Value> values,
                                                           const Collation* collation);

// One end of an interval of values in the index's sort order (cmp_bson_values).
struct PartBound {
  const bson::Value* value = nullptr;  // null: a missing field
  bool inclusive = true;
};

// Rows whose leading parts are `prefix` (the encoded key of the fields before this one) and
// whose next part lies between `lower` and `upper` in sort order; an absent bound leaves that
// side open. `descending` is the direction of that next field.
Result<KeyRange, EngineError> part_interval_range(std::string_view prefix,
                                                  const std::optional<PartBound>& lower,
                                                  const std::optional<PartBound>& upper,
                                                  bool descending, const Collation* collation);

}  // namespace nimbat::engine
