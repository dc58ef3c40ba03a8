// Projection flags and the plain projection of key fields.
//
// Which values of a projection document say "leave this field out" differs between the places
// that read projections, on one point only: a Double 0 (or -0.0). The planner's covering test and
// the plain projection take it as exclusion; find's projection, the aggregation `$project` and the
// covering scan's `_id` take only Int32 0, Int64 0 and false, and a Double 0 there is an
// expression (the literal 0). Both rules live here, chosen by name at each call.
#pragma once

#include "bson/value.h"

namespace nimbat::engine {

enum class DoubleZero : bool {
  Excludes,      // a Double equal to 0 is a zero flag
  IsExpression,  // a Double equal to 0 is not a flag at all
};

// Int32 0, Int64 0, false, and (with DoubleZero::Excludes) a Double equal to 0.
bool projection_flag_is_zero(const bson::Value& flag, DoubleZero double_zero);
inline bool projection_flag_is_zero(const bson::Value* flag, DoubleZero double_zero) {
  return flag != nullptr && projection_flag_is_zero(*flag, double_zero);
}

// Int32 1, Int64 1 or true: the flag that copies a field as it is.
bool projection_flag_is_one(const bson::Value& flag);

// The projection's included top-level fields, in projection order; `_id` never appears. A field
// is left out when its flag is zero (DoubleZero::Excludes).
bson::Document simple_projection(const bson::Document& doc, const bson::Document& projection);

}  // namespace nimbat::engine
