// Arithmetic, comparison, logical and conditional operators.
//
// Arithmetic works on doubles: $add, $subtract and $multiply give a Double when any argument is a
// Double, else an Int64 holding the double result truncated toward zero (saturating; NaN gives 0).
// So Int32 arguments never give an Int32 result.
#include <cmath>

#include "engine/expr/expr_internal.h"
#include "engine/values/value_order.h"

namespace nimbat::engine::expr {

namespace {

using bson::Value;

Value integral_or_double(double result, bool any_double) {
  if (any_double) return Value(result);
  return Value(saturating_trunc<int64_t>(result));
}

// Folds all arguments with `op` from `start`; Null when any argument is not numeric.
template <class Op>
ExprResult fold_numeric(const Value& arg, const bson::Document& doc, double start, Op op) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  double acc = start;
  bool any_double = false;
  for (const auto& v : args) {
    if (!is_numeric(v)) return null_value();
    any_double |= v.is<double>();
    acc = op(acc, to_double(v));
  }
  return integral_or_double(acc, any_double);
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

}  // namespace

ExprResult op_add(const Value& arg, const bson::Document& doc) {
  return fold_numeric(arg, doc, 0.0, [](double a, double b) { return a + b; });
}

ExprResult op_multiply(const Value& arg, const bson::Document& doc) {
  return fold_numeric(arg, doc, 1.0, [](double a, double b) { return a * b; });
}

ExprResult op_subtract(const Value& arg, const bson::Document& doc) {
  return binary_numeric(arg, doc, [](const Value& a, const Value& b) -> ExprResult {
    return integral_or_double(to_double(a) - to_double(b), a.is<double>() || b.is<double>());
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
    double x = to_double(a), y = to_double(b);
    if (y == 0.0) return null_value();
    if (a.is<double>() || b.is<double>()) return Value(std::fmod(x, y));
    int64_t dividend = saturating_trunc<int64_t>(x);
    int64_t divisor = saturating_trunc<int64_t>(y);
    // Any remainder by -1 is 0; computing it would trap for the smallest Int64.
    if (divisor == -1) return Value(int64_t{0});
    return Value(dividend % divisor);
  });
}

ExprResult op_round(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.empty() || !is_numeric(args[0])) return null_value();
  int32_t places =
      args.size() > 1 && is_numeric(args[1]) ? saturating_trunc<int32_t>(to_double(args[1])) : 0;
  double x = to_double(args[0]);
  double factor = std::pow(10.0, places);
  double scaled = x * factor;
  // Past the range of doubles the value is already as precise as asked (or rounds to zero).
  if (!std::isfinite(x) || !std::isfinite(scaled)) return Value(x);
  if (factor == 0.0) return Value(std::copysign(0.0, x));
  return Value(std::round(scaled) / factor);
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
  return Value(std::ceil(to_double(v)));
}

ExprResult op_floor(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  if (!is_numeric(v)) return null_value();
  return Value(std::floor(to_double(v)));
}

ExprResult op_sum(const Value& arg, const bson::Document& doc) {
  const auto* elements = arg.as_array();
  if (!elements) return eval_expression(arg, doc);
  double sum = 0.0;
  for (const auto& e : *elements) {
    Value v = NB_TRY(eval_expression(e, doc));
    if (is_numeric(v)) sum += to_double(v);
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
