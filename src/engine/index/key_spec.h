// Readers of an index's key pattern (the `keys` document of an IndexSpec), the 2dsphere row
// key, index names, and the row keys of text indexes.
//
// A key pattern is an ordered list of field paths and values. A field is descending when
// its value is exactly the Int32 -1 or the Int64 -1; every other value (the Double -1.0 and every
// string included) is ascending. "2d" and "2dsphere" mark a geospatial field, "text" a text field.
//
// 2dsphere row key (the whole row key of a 2dsphere index):
//   16 uppercase hexadecimal digits of the level-30 S2 cell id of the document's point, "|", and
//   the document's `_id` key text. Geo scans read the cell id back from the text before "|".
// Text index row key, one per token of each text field:
//   the token, the byte 0xFE (never part of UTF-8 text), and the `_id` key text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/index/index_options.h"

namespace nimbat::engine {

bool is_descending_direction(const bson::Value& direction);

// The declared kind when there is one; else twoDSphere for a single "2d"/"2dsphere" field, text
// when any field is "text", and bTree otherwise (an empty definition included).
IndexType effective_index_type(const bson::Document& keys, std::optional<IndexType> declared);

// The paths whose value is the String "text", in key pattern order.
std::vector<std::string> text_index_fields(const bson::Document& keys);

// Exactly one field, whose value is the String "2d" or "2dsphere".
bool is_single_geo_key(const bson::Document& keys);
std::optional<std::string> geo_index_field(const bson::Document& keys);

// The 2dsphere row key of a document, or nullopt when the definition is not a single
// geospatial field, the field holds no point, or the document has no `_id`.
std::optional<std::string> geo_index_key(const bson::Document& doc, const bson::Document& keys);

inline constexpr char TEXT_ROW_SEPARATOR = '\xFE';
std::string text_row_key(std::string_view token, std::string_view id_text);

// Why a key pattern cannot be built as asked, or none: every value must be a direction (a non-zero
// Int32, Int64 or Double, descending when negative) or an index kind this engine builds ("text"
// on any field, "2d" or "2dsphere" as the only field). Anything else (zero, NaN, a bool, a
// document, an unknown kind such as "hashed") would otherwise be built as an ascending index
// nobody asked for. An index whose kind is declared as a vector, bitmap or prefix index reads
// only the fields of its pattern, so a string there is a label (as {v: "vectorSearch"}).
std::optional<std::string> key_pattern_error(const bson::Document& keys,
                                             std::optional<IndexType> declared = std::nullopt);

// Each field as "<path>_<value>" joined by "_": a String value as it is, "-1" for a descending
// field, "1" for any other value ({a: 1, b: -1} gives a_1_b_-1, {loc: "2dsphere"} loc_2dsphere).
std::string default_index_name(const bson::Document& keys);

// Refuses the empty name, names holding a NUL, "/" or a backslash, and the reserved "*" and "_id_".
// Dots are allowed.
Result<void, std::string> validate_index_name(std::string_view name);

}  // namespace nimbat::engine
