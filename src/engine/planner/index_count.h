// Counting the documents a filter selects by counting index rows, without reading a document or
// decoding a key, where the rows of some key ranges are provably one per matching document; and
// reading those documents without testing them against the filter.
//
// A B-tree index has exactly one row per document (an array value is one part, and the matcher
// compares it whole too), so for a filter that is a single equality or range condition on the
// leading key field, the matching documents are the rows whose leading part the condition selects,
// when:
//   - the index is a plain B-tree (no partial filter, not sparse, no collation, an ordering
//     direction on the leading field), so every document has its row and parts order by value;
//   - the bounds are Int32, Int64 or Double values (the parts order numbers by exact value, NaN
//     first, as the matcher does), or Strings (byte order, as the matcher compares them);
//   - the comparisons have no type bracketing, so a class of parts whose kinds rank between the
//     bounds' ranks is selected whole, one outside them not at all, and the number or string class
//     of a bound's own rank is cut at the bound. Decimal128 parts (a class of their own, ranked
//     with the numbers) and Symbol parts (ranked with the Strings) must hold no row unless the
//     interval selects their rank whole or not at all: one bounded seek checks both.
// Anything else is left to the planned count, which tests every candidate document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/index_spec.h"
#include "engine/index/key_ranges.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

struct ExactCountRanges {
  std::string index_name;
  std::vector<KeyRange> counted;        // ascending, disjoint: one row per matching document
  std::vector<KeyRange> must_be_empty;  // any row here makes the count inexact
};

// The ranges of the first index (catalogue order) that can count `filter` exactly, or nullopt.
Result<std::optional<ExactCountRanges>, EngineError> exact_count_ranges(
    const bson::Document& filter, std::span<const IndexSpec> specs);

// The number of documents matching `filter` counted from index rows alone, or nullopt when no
// index counts it exactly (the caller then counts through its plan).
Result<std::optional<uint64_t>, EngineError> count_by_index_rows(Collection& collection,
                                                                 const bson::Document& filter,
                                                                 std::span<const IndexSpec> specs);

// The stored bytes of the documents matching the filter `ranges` were made for, read through the
// index's rows in its key order (at most `limit` of them) in the collection's read snapshot;
// nullopt when a row lies where it spoils exactness, or when the collection has no read snapshot
// (the caller then finds through its plan). A row whose document the snapshot does not hold is a
// Corrupted storage error.
Result<std::optional<std::vector<Bytes>>, EngineError> read_by_index_rows(
    Collection& collection, ExactCountRanges ranges, std::optional<size_t> limit);

}  // namespace nimbat::engine
