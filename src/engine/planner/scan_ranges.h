// Which rows of an index key table an index plan has to read.
//
// The key tables are ordered by the index's sort order (cmp_bson_values), while filters compare
// with the matcher's order (compare_query_values); the two differ in places (a Decimal128 equals
// the number of the same value but sorts after the dates, a Symbol equals the string of its text
// but sorts after the decimals, booleans rank above ObjectIds for the matcher and below them in
// the index). So a filter condition becomes a list of key ranges that holds every
// row the condition can select, and possibly some it cannot: every fetched document is tested
// against the whole filter anyway. Ranges are ascending and never overlap.
#pragma once

#include <cstdint>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/collation.h"
#include "engine/index/key_ranges.h"

namespace nimbat::engine {

// Every row whose first part has the class byte `class_byte` (its ascending form, key_order.h)
// for a first field in the given direction.
KeyRange class_range(uint8_t class_byte, bool descending);

// The class bytes (in ascending-field form) under which values of `kind` can be stored. Booleans
// have two; a string under numeric ordering may also be stored as a number.
Result<std::vector<uint8_t>, EngineError> class_bytes(bson::Kind kind, const Collation* collation);

// Every row of the table.
std::vector<KeyRange> whole_table_ranges();

// Rows whose first key field may hold a value the matcher finds equal to `value`.
Result<std::vector<KeyRange>, EngineError> first_field_equality_ranges(const bson::Document& keys,
                                                                       const bson::Value& value,
                                                                       const Collation* collation);

// Rows whose first key field may satisfy `condition`, a document of $gt/$gte/$lt/$lte operators
// (other operators in it are left to the residual filter). A condition without any bound reads
// every row.
Result<std::vector<KeyRange>, EngineError> first_field_range_condition_ranges(
    const bson::Document& keys, const bson::Document& condition, const Collation* collation);

// Rows whose first key field may hold a value equal to an element of a $in list: the element's
// equality ranges and, since $in also matches an array holding an equal element, every array.
Result<std::vector<KeyRange>, EngineError> first_field_in_ranges(const bson::Document& keys,
                                                                 const bson::Array& elements,
                                                                 const Collation* collation);

// The same ranges over a prefix index's rows, whose encoded keys are cut to `prefix_length`
// bytes: every row whose uncut key lies in one of `ranges`.
std::vector<KeyRange> truncated_ranges(const std::vector<KeyRange>& ranges, uint64_t prefix_length);

}  // namespace nimbat::engine
