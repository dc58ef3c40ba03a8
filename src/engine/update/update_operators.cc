#include "engine/update/update_operators.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "bson/debug.h"
#include "common/interrupt.h"
#include "engine/query/matcher.h"
#include "engine/update/array_operators.h"
#include "engine/update/update_paths.h"
#include "engine/values/clock.h"
#include "engine/values/document_paths.h"
#include "engine/values/numbers.h"

namespace nimbat::engine {

namespace {

using bson::Value;

constexpr std::string_view OPERATOR_ORDER[] = {
    "$set",         "$setOnInsert", "$unset",    "$inc",  "$mul",  "$min", "$max",
    "$currentDate", "$rename",      "$addToSet", "$push", "$pull", "$pop"};

std::optional<int64_t> integer(const Value& v) {
  if (const auto* i = v.get_if<int32_t>()) return *i;
  if (const auto* l = v.get_if<int64_t>()) return *l;
  return std::nullopt;
}

// The result of integer arithmetic on two integer values: an Int32 when both were Int32 and the
// exact result fits, else an Int64 (Int32 results widen rather than lose digits).
Value integer_result(const Value& a, const Value& b, int64_t exact) {
  if (a.is<int32_t>() && b.is<int32_t>() && exact >= std::numeric_limits<int32_t>::min() &&
      exact <= std::numeric_limits<int32_t>::max()) {
    return Value(static_cast<int32_t>(exact));
  }
  return Value(exact);
}

// $inc and $mul on two numbers. Integers are computed exactly (an Int64 overflow is an error, never
// a rounded or saturated value); a Double on either side gives a Double.
Result<Value, std::string> arithmetic(const Value& current, const Value& operand, char op) {
  const auto c = integer(current);
  const auto x = integer(operand);
  if (!c || !x) {
    const double a = *number_as_double(current), b = *number_as_double(operand);
    return Value(op == '+' ? a + b : a * b);
  }
  int64_t exact = 0;
  const bool overflow =
      op == '+' ? __builtin_add_overflow(*c, *x, &exact) : __builtin_mul_overflow(*c, *x, &exact);
  if (overflow) {
    return fail(std::string(op == '+' ? "$inc" : "$mul") +
                " overflows Int64: " + bson::debug_string(current) + (op == '+' ? " + " : " * ") +
                bson::debug_string(operand));
  }
  return integer_result(current, operand, exact);
}

Status<std::string> apply_min_max(bson::Document& target, const std::string& path,
                                  const Value& operand, bool is_min, ArrayPadding& padding) {
  const Value* current = read_path_value(target, path);
  if (!current) return write_update_path(target, path, operand, padding);
  if (!number_as_double(operand) || !number_as_double(*current)) return {};
  const int order = compare_binary_numbers(operand, *current);
  if (is_min ? order < 0 : order > 0) return write_update_path(target, path, operand, padding);
  return {};
}

// $rename moves a value, so both ends must be places a value can be taken from and put to: never
// `_id` (the row is stored under it) and never an array element (removal does not reach into
// arrays, so the value would be copied instead of moved).
Status<std::string> apply_rename(bson::Document& target, const std::string& path,
                                 const Value& operand, ArrayPadding& padding) {
  const auto* to = operand.as_string();
  if (!to) return fail("$rename target must be a string, got: " + bson::debug_string(operand));
  NB_CHECK(check_plain_update_path(*to));
  if (is_id_path(path) || is_id_path(*to)) return fail(std::string(IMMUTABLE_ID_TEXT));
  const Value* current = read_path_value(target, path);
  if (!current) return {};
  if (path_crosses_array(target, path)) {
    return fail("The source field for $rename may not be an array element: '" + path + "'");
  }
  if (path_crosses_array(target, *to)) {
    return fail("The destination field for $rename may not be an array element: '" + *to + "'");
  }
  std::optional<Value> moved = take_path_value(target, path);
  if (!moved) return {};
  return write_update_path(target, *to, std::move(*moved), padding);
}

Status<std::string> apply_pair(bson::Document& target, std::string_view op, const std::string& path,
                               const Value& operand, ArrayPadding& padding) {
  if (op == "$set" || op == "$setOnInsert")
    return write_update_path(target, path, operand, padding);
  if (op == "$unset") {
    take_path_value(target, path);
    return {};
  }
  if (op == "$inc") {
    return write_update_path(target, path,
                             NB_TRY(inc_value(read_path_value(target, path), operand)), padding);
  }
  if (op == "$mul") {
    return write_update_path(target, path,
                             NB_TRY(mul_value(read_path_value(target, path), operand)), padding);
  }
  if (op == "$min" || op == "$max")
    return apply_min_max(target, path, operand, op == "$min", padding);
  if (op == "$currentDate") {
    return write_update_path(target, path, Value(bson::DateTime{now_millis_signed()}), padding);
  }
  if (op == "$rename") return apply_rename(target, path, operand, padding);
  if (op == "$addToSet") return apply_add_to_set(target, path, operand, padding);
  if (op == "$push") return apply_push(target, path, operand, padding);
  if (op == "$pull") return apply_pull(target, path, operand, padding);
  if (op == "$pop") return apply_pop(target, path, operand, padding);
  return {};
}

Status<std::string> check_numeric_operand(const Value& operand, std::string_view op) {
  if (!number_as_double(operand)) {
    return fail(std::string(op) + " value must be numeric, got: " + bson::debug_string(operand));
  }
  return {};
}

}  // namespace

Result<Value, std::string> inc_value(const Value* current, const Value& operand) {
  NB_CHECK(check_numeric_operand(operand, "$inc"));
  if (!current) return operand;
  if (!number_as_double(*current)) {
    return fail("Cannot apply numeric operation to non-numeric field: " +
                bson::debug_string(*current));
  }
  return arithmetic(*current, operand, '+');
}

Result<Value, std::string> mul_value(const Value* current, const Value& operand) {
  NB_CHECK(check_numeric_operand(operand, "$mul"));
  if (!current) return Value(int32_t{0});
  if (!number_as_double(*current)) {
    return fail("Cannot apply $mul to non-numeric field: " + bson::debug_string(*current));
  }
  return arithmetic(*current, operand, '*');
}

Status<std::string> apply_update_operator(bson::Document& target, std::string_view op,
                                          const bson::Document& pairs, bool upsert_insert,
                                          ArrayPadding& padding) {
  if (op == "$setOnInsert" && !upsert_insert) return {};
  // An update of many fields is long work of its own: it stops between fields when asked.
  for (const auto& pair : pairs) {
    if (interrupted()) return fail(std::string(INTERRUPTED_TEXT));
    NB_CHECK(check_plain_update_path(pair.key));
  }
  Status<std::string> applied;
  for (const auto& pair : pairs) {
    if (interrupted()) {
      applied = fail(std::string(INTERRUPTED_TEXT));
      break;
    }
    applied = apply_pair(target, op, pair.key, pair.value, padding);
    if (!applied) break;
  }
  // The fields these two took are only hidden until the operator is done (take_path_value).
  if (op == "$unset" || op == "$rename") drop_hidden_fields(target);
  return applied;
}

namespace {

Status<std::string> apply_operators(bson::Document& target, const bson::Document& update,
                                    bool upsert_insert, ArrayPadding& padding) {
  for (const auto& field : update) {
    if (field.key.empty() || field.key[0] != '$') {
      return fail("Update keys must be operators starting with $, found: " + field.key);
    }
    // An operator this engine does not know would otherwise be skipped while the update reports
    // the document as matched: the caller asked for a change that was never made.
    if (std::find(std::begin(OPERATOR_ORDER), std::end(OPERATOR_ORDER), field.key) ==
        std::end(OPERATOR_ORDER)) {
      return fail("Unknown modifier: " + field.key +
                  ". Expected a valid update modifier or pipeline-style update specified as an "
                  "array");
    }
  }
  for (std::string_view op : OPERATOR_ORDER) {
    const Value* pairs = update.get(op);
    if (!pairs) continue;
    const auto* doc = pairs->as_document();
    if (!doc) return fail(std::string(op) + " must be a document");
    NB_CHECK(apply_update_operator(target, op, *doc, upsert_insert, padding));
  }
  return {};
}

}  // namespace

Status<UpdateFailure> apply_update_document(bson::Document& target, const bson::Document& update,
                                            bool upsert_insert) {
  ArrayPadding padding;
  auto applied = apply_operators(target, update, upsert_insert, padding);
  if (!applied) return fail(UpdateFailure{std::move(applied).error(), padding.over_limit()});
  return {};
}

}  // namespace nimbat::engine
