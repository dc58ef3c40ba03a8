// Arithmetic, comparison, logical and conditional operators.
//
// Integers stay exact: $add, $subtract, $multiply and $mod on Int32 operands give an Int32, widened
// to Int64 when the result does not fit; an Int64 operand gives an Int64; a result past the Int64
// range gives the Double computed from the operands. A Double operand makes the result a Double.
// $ceil, $floor and $round keep an integer's kind; $round rounds halves to even.
#include <cmath>
#include <string>

#include "engine/expr/accumulators.h"
#include "engine/expr/expr_internal.h"
#include "engine/values/decimal_number.h"
#include "engine/values/value_order.h"

namespace nimbat::engine::expr {

namespace {

using bson::Value;

enum class Op { Add, Subtract, Multiply };

double apply_double(Op op, double a, double b) {
  switch (op) {
    case Op::Add:
      return a + b;
    case Op::Subtract:
      return a - b;
    case Op::Multiply:
      return a * b;
  }
  return 0.0;
}

// The value of an Int32 or Int64.
int64_t integer_of(const Value& v) { return v.is<int32_t>() ? v.as<int32_t>() : v.as<int64_t>(); }

bool fits_int32(__int128 v) { return v >= INT32_MIN && v <= INT32_MAX; }

// An integer result: Int32 when both operands were Int32 and it fits, else Int64.
Value integer_result(int64_t r, const Value& a, const Value& b) {
  if (a.is<int32_t>() && b.is<int32_t>() && fits_int32(r)) return Value(static_cast<int32_t>(r));
  return Value(r);
}

// a op b for two numeric values.
Value apply(Op op, const Value& a, const Value& b) {
  if (a.is<double>() || b.is<double>()) return Value(apply_double(op, to_double(a), to_double(b)));
  int64_t x = integer_of(a), y = integer_of(b), r = 0;
  bool overflow = false;
  switch (op) {
    case Op::Add:
      overflow = __builtin_add_overflow(x, y, &r);
      break;
    case Op::Subtract:
      overflow = __builtin_sub_overflow(x, y, &r);
      break;
    case Op::Multiply:
      overflow = __builtin_mul_overflow(x, y, &r);
      break;
  }
  if (overflow) {
    return Value(apply_double(op, static_cast<double>(x), static_cast<double>(y)));
  }
  return integer_result(r, a, b);
}

// Folds all arguments with `op` from the Int32 `start`; Null when any argument is not numeric.
ExprResult fold_numeric(const Value& arg, const bson::Document& doc, int32_t start, Op op) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  Value acc(start);
  for (const auto& v : args) {
    if (!is_numeric(v)) return null_value();
    acc = apply(op, acc, v);
  }
  return acc;
}

// Evaluates the list and hands the two values to `body` when there are exactly two, both numeric.
template <class Body>
ExprResult binary_numeric(const Value& arg, const bson::Document& doc, Body body) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.size() != 2 || !is_numeric(args[0]) || !is_numeric(args[1])) return null_value();
  return body(args[0], args[1]);
}

template <class Pred>
ExprResult compare(const Value& arg, const bson::Document& doc, Pred pred) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.size() != 2) return Value(false);
  return Value(pred(cmp_bson_values(args[0], args[1])));
}

// x rounded to `places` decimal places (negative places round to tens, hundreds ...), halves to
// even, decided on the exact value of the double: 2.5 gives 2, 3.5 gives 4, and 2.675 (just below
// 2.675 in binary) gives 2.67.
double round_double(double x, int32_t places) {
  if (!std::isfinite(x) || x == 0.0) return x;
  DecimalNumber n = exact_decimal_of(x);              // x = 0.<digits> x 10^exponent
  const int64_t keep = int64_t{n.exponent} + places;  // digits worth at least 10^-places
  const auto length = static_cast<int64_t>(n.digits.size());
  if (keep >= length) return x;
  std::string kept;
  bool up = false;
  if (keep >= 0) {
    kept = n.digits.substr(0, static_cast<size_t>(keep));
    const char next = n.digits[static_cast<size_t>(keep)];
    const bool more = length > keep + 1;  // the digits have no trailing zeros
    const bool odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
    up = next > '5' || (next == '5' && (more || odd));
  }
  if (up) {
    size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
      ++n.exponent;
    } else {
      ++kept[i - 1];
    }
  }
  while (!kept.empty() && kept.back() == '0') kept.pop_back();
  if (kept.empty()) return std::copysign(0.0, x);
  n.digits = std::move(kept);
  return nearest_double(n);
}

// An integer rounded to `places` (only negative places change it), halves to even, keeping its
// kind unless the result leaves it.
Value round_integer(const Value& v, int32_t places) {
  if (places >= 0) return v;
  const int64_t x = integer_of(v);
  // |x| < 10^19, so from 10^20 on every integer rounds to 0.
  if (places < -19) return v.is<int32_t>() ? Value(int32_t{0}) : Value(int64_t{0});
  __int128 unit = 1;
  for (int32_t i = 0; i < -places; ++i) unit *= 10;
  __int128 quotient = x / unit;
  const __int128 remainder = x % unit;
  const __int128 twice = 2 * (remainder < 0 ? -remainder : remainder);
  if (twice > unit || (twice == unit && quotient % 2 != 0)) quotient += x < 0 ? -1 : 1;
  const __int128 r = quotient * unit;
  if (v.is<int32_t>() && fits_int32(r)) return Value(static_cast<int32_t>(r));
  if (r >= INT64_MIN && r <= INT64_MAX) return Value(static_cast<int64_t>(r));
  return Value(static_cast<double>(r));
}

}  // namespace

ExprResult op_add(const Value& arg, const bson::Document& doc) {
  return fold_numeric(arg, doc, 0, Op::Add);
}

ExprResult op_multiply(const Value& arg, const bson::Document& doc) {
  return fold_numeric(arg, doc, 1, Op::Multiply);
}

ExprResult op_subtract(const Value& arg, const bson::Document& doc) {
  return binary_numeric(arg, doc, [](const Value& a, const Value& b) -> ExprResult {
    return apply(Op::Subtract, a, b);
  });
}

ExprResult op_divide(const Value& arg, const bson::Document& doc) {
  return binary_numeric(arg, doc, [](const Value& a, const Value& b) -> ExprResult {
    double divisor = to_double(b);
    if (divisor == 0.0) return null_value();
    return Value(to_double(a) / divisor);
  });
}

ExprResult op_mod(const Value& arg, const bson::Document& doc) {
  return binary_numeric(arg, doc, [](const Value& a, const Value& b) -> ExprResult {
    if (a.is<double>() || b.is<double>()) {
      double y = to_double(b);
      if (y == 0.0) return null_value();
      return Value(std::fmod(to_double(a), y));
    }
    int64_t x = integer_of(a), y = integer_of(b);
    if (y == 0) return null_value();
    // Any remainder by -1 is 0; computing it would trap for the smallest Int64.
    return integer_result(y == -1 ? 0 : x % y, a, b);
  });
}

ExprResult op_round(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.empty() || !is_numeric(args[0])) return null_value();
  int32_t places =
      args.size() > 1 && is_numeric(args[1]) ? saturating_trunc<int32_t>(to_double(args[1])) : 0;
  if (const auto* d = args[0].get_if<double>()) return Value(round_double(*d, places));
  return round_integer(args[0], places);
}

ExprResult op_abs(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  if (const auto* i = v.get_if<int32_t>()) {
    // The smallest Int32 has no Int32 absolute value; it widens to Int64.
    if (*i == std::numeric_limits<int32_t>::min()) return Value(-static_cast<int64_t>(*i));
    return Value(*i < 0 ? -*i : *i);
  }
  if (const auto* l = v.get_if<int64_t>()) {
    // Likewise the smallest Int64 becomes the Double 2^63.
    if (*l == std::numeric_limits<int64_t>::min()) return Value(-static_cast<double>(*l));
    return Value(*l < 0 ? -*l : *l);
  }
  if (const auto* d = v.get_if<double>()) return Value(std::fabs(*d));
  return null_value();
}

ExprResult op_ceil(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  if (!is_numeric(v)) return null_value();
  if (const auto* d = v.get_if<double>()) return Value(std::ceil(*d));
  return v;
}

ExprResult op_floor(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  if (!is_numeric(v)) return null_value();
  if (const auto* d = v.get_if<double>()) return Value(std::floor(*d));
  return v;
}

ExprResult op_sum(const Value& arg, const bson::Document& doc) {
  const auto* elements = arg.as_array();
  if (!elements) return eval_expression(arg, doc);
  double sum = 0.0;
  __int128 integers = 0;  // cannot overflow: it would take 2^64 Int64 elements
  bool any_double = false;
  bool any_int64 = false;
  for (const auto& e : *elements) {
    Value v = NB_TRY(eval_expression(e, doc));
    if (!is_numeric(v)) continue;
    sum += to_double(v);
    if (v.is<double>()) {
      any_double = true;
    } else {
      any_int64 |= v.is<int64_t>();
      integers += integer_of(v);
    }
  }
  if (!any_double) {
    if (integers >= INT64_MIN && integers <= INT64_MAX) {
      return narrowest_total(static_cast<int64_t>(integers), any_int64);
    }
    return Value(static_cast<double>(integers));
  }
  // A whole sum that survives the round trip through Int64 is reported as Int64.
  constexpr double two_63 = 9223372036854775808.0;
  if (std::isfinite(sum) && sum == std::trunc(sum) && sum >= -two_63 && sum < two_63) {
    return Value(static_cast<int64_t>(sum));
  }
  return Value(sum);
}

ExprResult op_eq(const Value& arg, const bson::Document& doc) {
  return compare(arg, doc, [](int c) { return c == 0; });
}
ExprResult op_ne(const Value& arg, const bson::Document& doc) {
  return compare(arg, doc, [](int c) { return c != 0; });
}
ExprResult op_gt(const Value& arg, const bson::Document& doc) {
  return compare(arg, doc, [](int c) { return c == 1; });
}
ExprResult op_gte(const Value& arg, const bson::Document& doc) {
  return compare(arg, doc, [](int c) { return c != -1; });
}
ExprResult op_lt(const Value& arg, const bson::Document& doc) {
  return compare(arg, doc, [](int c) { return c == -1; });
}
ExprResult op_lte(const Value& arg, const bson::Document& doc) {
  return compare(arg, doc, [](int c) { return c != 1; });
}

ExprResult op_in(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.size() != 2) return Value(false);
  const auto* haystack = args[1].as_array();
  if (!haystack) return Value(false);
  for (const auto& e : *haystack) {
    if (bson_equals(args[0], e)) return Value(true);
  }
  return Value(false);
}

ExprResult op_and(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  for (const auto& v : args) {
    if (!is_truthy(v)) return Value(false);
  }
  return Value(true);
}

ExprResult op_or(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  for (const auto& v : args) {
    if (is_truthy(v)) return Value(true);
  }
  return Value(false);
}

ExprResult op_not(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  return Value(args.empty() || !is_truthy(args[0]));
}

ExprResult op_cond(const Value& arg, const bson::Document& doc) {
  const Value *cond, *then_branch, *else_branch;
  if (const auto* a = arg.as_array()) {
    if (a->size() != 3) return null_value();
    cond = &(*a)[0];
    then_branch = &(*a)[1];
    else_branch = &(*a)[2];
  } else if (const auto* d = arg.as_document()) {
    cond = &field_or_null(*d, "if");
    then_branch = &field_or_null(*d, "then");
    else_branch = &field_or_null(*d, "else");
  } else {
    return null_value();
  }
  Value c = NB_TRY(eval_expression(*cond, doc));
  return eval_expression(is_truthy(c) ? *then_branch : *else_branch, doc);
}

ExprResult op_switch(const Value& arg, const bson::Document& doc) {
  const auto* spec = arg.as_document();
  if (!spec) return null_value();
  if (const Value* branches = spec->get("branches")) {
    if (const auto* list = branches->as_array()) {
      for (const auto& b : *list) {
        const auto* branch = b.as_document();
        if (!branch) continue;
        Value c = NB_TRY(eval_expression(field_or_null(*branch, "case"), doc));
        if (is_truthy(c)) return eval_expression(field_or_null(*branch, "then"), doc);
      }
    }
  }
  if (const Value* fallback = spec->get("default")) return eval_expression(*fallback, doc);
  return null_value();
}

ExprResult op_if_null(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.empty()) return null_value();
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (!args[i].is<bson::Null>()) return std::move(args[i]);
  }
  return std::move(args.back());
}

}  // namespace nimbat::engine::expr
