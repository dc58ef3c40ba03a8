// The query matcher's order of BSON values, used by $eq, $ne, $gt, $gte, $lt, $lte, $in, $nin and
// implicit equality. It is not the sort order of the aggregation pipeline (cmp_bson_values).
//
// Values are ranked by a type-order table first:
//   MinKey < Null = Undefined < numbers < String = Symbol < Document < Array < Binary < ObjectId
//   < Boolean < DateTime < Timestamp < Regex < code (with or without scope) < DbPointer < MaxKey
// Within one rank every value compares by its value, so two values compare equal only when they
// are the same value (possibly held in two kinds, as Int32 5 and 5.0 are):
//   numbers   by exact value, whatever the kinds: Int32/Int64 as integers, an integer against a
//             Double without rounding either, a Decimal128 by its decimal value; NaN equals only
//             NaN and sorts below every other number; -0.0 equals 0.
//   strings   a String or Symbol by the UTF-8 bytes of its text.
//   documents field by field: the name (bytes), then the value; a prefix sorts first.
//   arrays    element by element; a prefix sorts first.
//   Binary    by length, then subtype, then bytes (value_contents.h).
//   booleans  false < true; ObjectIds by their bytes; dates by milliseconds.
//   Timestamp by time, then increment; Regex by pattern, then options.
//   code      code without a scope before code with one; then the code text; then the scope.
//   DbPointer by namespace, then ObjectId.
//   Null, Undefined, MinKey, MaxKey: one value each (Null and Undefined the same one).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bson/value.h"

namespace nimbat::engine {

// -1, 0 or 1. Swapping the arguments negates the result. Never fails.
int compare_query_values(const bson::Value& a, const bson::Value& b);

inline bool query_values_equal(const bson::Value& a, const bson::Value& b) {
  return compare_query_values(a, b) == 0;
}

// The type-order number of a kind (MinKey -128 ... MaxKey 127).
int query_type_order(bson::Kind kind);

// Equality of the BSON encodings of two values: same kinds, doubles and Decimal128s bit for bit
// (0.0 and -0.0 differ), documents with the same fields in the same order. Values nested deeper
// than any stored document can be are not looked into.
bool encoded_equal(const bson::Value& a, const bson::Value& b);

// A fixed list of values prepared once for repeated "is some element equal to v" questions under
// compare_query_values (the operand of $in). Values that can be hashed are bucketed by a key that
// equal values always share; the rest (documents, arrays, code with scope) are compared one by one.
class ValueSet {
 public:
  ValueSet() = default;
  explicit ValueSet(std::vector<bson::Value> values);

  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  bool contains(const bson::Value& v) const;

 private:
  std::vector<bson::Value> values_;
  std::unordered_map<std::string, std::vector<size_t>> buckets_;
  std::vector<size_t> unhashed_;  // indices compared against every probe
};

}  // namespace nimbat::engine
