// Bitmap index search: equality and $in lookups on a bitmap index's field.
//
// A bitmap index keeps one key row per document in "{collection}.idx_{index}" (key: the encoded
// key without collation, then the `_id` key text; value: the `_id` key text; see key_encoding.h).
// A lookup reads only the rows whose key can hold a queried value: the posting list of a value is
// the run of rows under its encoded key, so equal values (Int32 5, Int64 5, 5.0) share one list.
// The documents behind the rows are fetched and tested against the whole filter.
#pragma once

#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// The filter's value for `field` (the exact top-level key) selects the rows:
//   - a String, Boolean, Int32 or Int64: the rows of that value;
//   - a document holding "$in" with an array: the rows of every element (and rows holding an
//     array, which $in also matches through an equal element), each document once;
//   - anything else: no lookup; the whole filter is answered by a collection scan.
// Documents come in index key order (for one value, by `_id` key text). A row whose document is
// gone is skipped.
Result<std::vector<bson::Document>, EngineError> scan_bitmap_index(Collection& collection,
                                                                   const bson::Document& filter,
                                                                   std::string_view index_name,
                                                                   std::string_view field);

// The same, with the lookup values read from `lookup_filter` and the documents tested against
// `residual` (a branch of a $or union is looked up by its own conditions and tested against the
// whole filter).
Result<std::vector<bson::Document>, EngineError> scan_bitmap_index(
    Collection& collection, const bson::Document& lookup_filter, const bson::Document& residual,
    std::string_view index_name, std::string_view field);

}  // namespace nimbat::engine
