// The aggregation value order and structural equality.
//
// cmp_bson_values is the one order used wherever the engine sorts or picks a smallest or largest
// value outside the query matcher (which has its own order). Values rank by kind first:
//   Null < numbers (Double, Int32, Int64) < String < Document < Array < Boolean < ObjectId
//   < DateTime < every other kind.
// Within a rank: numbers by exact value (Int32 and Int64 as integers, an integer against a
// Double without rounding either), NaN equal only to NaN and below every other number; strings by
// bytes; documents field by field (name, then value); arrays element by element (a prefix sorts
// first); false < true; ObjectIds by bytes; dates by milliseconds. In the last rank Decimal128
// values come first, ordered by decimal value (NaN lowest), then the other kinds in the matcher's
// type order (MinKey, Undefined, Symbol, Binary, Timestamp, Regex, code, code with scope,
// DbPointer, MaxKey), each by its contents as value_contents.h orders them (code with scope by
// its code, then its scope). No two different values of one kind compare equal. Every comparison
// is consistent (a strict weak order), which the sorting code relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bson/value.h"

namespace nimbat::engine {

// -1, 0 or 1. A null pointer is an absent value (a path that did not resolve); it sorts before
// every present value, Null included. Never fails, never allocates.
int cmp_bson_values(const bson::Value* a, const bson::Value* b);
inline int cmp_bson_values(const bson::Value& a, const bson::Value& b) {
  return cmp_bson_values(&a, &b);
}

// Structural equality: kinds must match (Int32 1, Int64 1 and Double 1.0 all differ); doubles by
// value (0.0 equals -0.0, NaN equals NaN only); Decimal128 by decimal value; arrays element by
// element; documents by the same set of keys with equal values, in any field order.
bool bson_equals(const bson::Value& a, const bson::Value& b);

// A hash that values bson_equals finds equal always share, so that equal values can be looked up
// in buckets instead of by a comparison with every value. Nullopt for the values whose equality
// it does not follow: a document with a repeated field name (there bson_equals depends on which
// side has the repeat), code with scope, and values nested as deep as bson_equals stops looking.
// Such values must be compared with every value by bson_equals itself.
std::optional<uint64_t> bson_equality_hash(const bson::Value& v);

// Order of two Decimal128 values by their decimal value: NaN (of any sign or payload) lowest,
// then -Infinity, finite values, +Infinity; 1.0 equals 1.00 and -0 equals 0.
int cmp_decimal128(const bson::Decimal128& a, const bson::Decimal128& b);

// A text that two Decimal128 values share exactly when cmp_decimal128 finds them equal: "NaN",
// "Infinity", "-Infinity", "0", else the coefficient without trailing zeros, "E" and the exponent
// (1.0 and 1.00 both give "1E0").
std::string decimal128_value_text(const bson::Decimal128& d);

}  // namespace nimbat::engine
