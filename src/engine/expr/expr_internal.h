// Shared pieces of the expression operator bodies (not for use outside this folder).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "engine/expr/expression.h"
#include "engine/values/numbers.h"

namespace nimbat::engine::expr {

// Every operator body takes its argument as written and the current document.
using OperatorFn = ExprResult (*)(const bson::Value& arg, const bson::Document& doc);

// Double, Int32 or Int64 (Decimal128 is never numeric here).
inline bool is_numeric(const bson::Value& v) {
  return v.is<double>() || v.is<int32_t>() || v.is<int64_t>();
}

// Double, Int32 or Int64 as a double; 0.0 for any other kind.
inline double to_double(const bson::Value& v) { return number_as_double(v).value_or(0.0); }

// Truncation toward zero that saturates at the limits of the target; NaN gives 0.
template <class Int>
Int saturating_trunc(double d) {
  if (std::isnan(d)) return 0;
  // Both limits are powers of two (or one less), so the comparisons against their double
  // images are exact.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi_exclusive = -lo;
  if (d <= lo) return std::numeric_limits<Int>::min();
  if (d >= hi_exclusive) return std::numeric_limits<Int>::max();
  return static_cast<Int>(d);
}

inline bson::Value null_value() { return bson::Value(bson::Null{}); }

// The running size of a value being built, checked at every addition so that a value past
// MAX_VALUE_BYTES (or nested past the BSON depth limit) is refused before it is made. An error
// names the builder: the operator being evaluated unless given.
class SizeTally {
 public:
  enum class Holds {
    Elements,   // the fields or elements of one new document or array
    Arguments,  // the evaluated arguments of one operator, each a value of its own
  };
  explicit SizeTally(Holds holds);
  SizeTally(std::string_view builder, Holds holds);

  Status<QueryError> add(std::string_view key, const bson::Value& v);
  Status<QueryError> add(size_t index, const bson::Value& v);
  Status<QueryError> add_bytes(size_t n);
  size_t bytes() const { return bytes_; }

 private:
  QueryError too_large() const;

  std::string_view builder_;
  int levels_;  // documents and arrays an added value may nest
  size_t bytes_ = 0;
};

// The field `key` of an operator's document argument as an expression: a missing field counts as
// the expression Null.
inline const bson::Value& field_or_null(const bson::Document& d, std::string_view key) {
  static const bson::Value kNull;
  const bson::Value* v = d.get(key);
  return v ? *v : kNull;
}

// Arithmetic, comparison, logical and conditional operators.
ExprResult op_add(const bson::Value&, const bson::Document&);
ExprResult op_subtract(const bson::Value&, const bson::Document&);
ExprResult op_multiply(const bson::Value&, const bson::Document&);
ExprResult op_divide(const bson::Value&, const bson::Document&);
ExprResult op_mod(const bson::Value&, const bson::Document&);
ExprResult op_round(const bson::Value&, const bson::Document&);
ExprResult op_abs(const bson::Value&, const bson::Document&);
ExprResult op_ceil(const bson::Value&, const bson::Document&);
ExprResult op_floor(const bson::Value&, const bson::Document&);
ExprResult op_sum(const bson::Value&, const bson::Document&);
ExprResult op_eq(const bson::Value&, const bson::Document&);
ExprResult op_ne(const bson::Value&, const bson::Document&);
ExprResult op_gt(const bson::Value&, const bson::Document&);
ExprResult op_gte(const bson::Value&, const bson::Document&);
ExprResult op_lt(const bson::Value&, const bson::Document&);
ExprResult op_lte(const bson::Value&, const bson::Document&);
ExprResult op_in(const bson::Value&, const bson::Document&);
ExprResult op_and(const bson::Value&, const bson::Document&);
ExprResult op_or(const bson::Value&, const bson::Document&);
ExprResult op_not(const bson::Value&, const bson::Document&);
ExprResult op_cond(const bson::Value&, const bson::Document&);
ExprResult op_switch(const bson::Value&, const bson::Document&);
ExprResult op_if_null(const bson::Value&, const bson::Document&);

// String, conversion and metadata operators.
ExprResult op_concat(const bson::Value&, const bson::Document&);
ExprResult op_substr(const bson::Value&, const bson::Document&);
ExprResult op_to_upper(const bson::Value&, const bson::Document&);
ExprResult op_to_lower(const bson::Value&, const bson::Document&);
ExprResult op_type(const bson::Value&, const bson::Document&);
ExprResult op_to_string(const bson::Value&, const bson::Document&);
ExprResult op_to_int(const bson::Value&, const bson::Document&);
ExprResult op_to_double(const bson::Value&, const bson::Document&);
ExprResult op_to_bool(const bson::Value&, const bson::Document&);
ExprResult op_meta(const bson::Value&, const bson::Document&);
ExprResult op_bson_size(const bson::Value&, const bson::Document&);

// Calendar parts of dates.
ExprResult op_year(const bson::Value&, const bson::Document&);
ExprResult op_month(const bson::Value&, const bson::Document&);
ExprResult op_day_of_month(const bson::Value&, const bson::Document&);
ExprResult op_hour(const bson::Value&, const bson::Document&);
ExprResult op_minute(const bson::Value&, const bson::Document&);
ExprResult op_second(const bson::Value&, const bson::Document&);
ExprResult op_day_of_week(const bson::Value&, const bson::Document&);
ExprResult op_day_of_year(const bson::Value&, const bson::Document&);

// Array, object and variable-binding operators.
ExprResult op_array_elem_at(const bson::Value&, const bson::Document&);
ExprResult op_size(const bson::Value&, const bson::Document&);
ExprResult op_is_array(const bson::Value&, const bson::Document&);
ExprResult op_reverse_array(const bson::Value&, const bson::Document&);
ExprResult op_slice(const bson::Value&, const bson::Document&);
ExprResult op_concat_arrays(const bson::Value&, const bson::Document&);
ExprResult op_object_to_array(const bson::Value&, const bson::Document&);
ExprResult op_array_to_object(const bson::Value&, const bson::Document&);
ExprResult op_merge_objects(const bson::Value&, const bson::Document&);
ExprResult op_literal(const bson::Value&, const bson::Document&);
ExprResult op_map(const bson::Value&, const bson::Document&);
ExprResult op_filter(const bson::Value&, const bson::Document&);
ExprResult op_reduce(const bson::Value&, const bson::Document&);
ExprResult op_let(const bson::Value&, const bson::Document&);

}  // namespace nimbat::engine::expr
