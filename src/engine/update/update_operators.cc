#include "engine/update/update_operators.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "bson/debug.h"
#include "engine/query/matcher.h"
#include "engine/update/array_operators.h"
#include "engine/values/clock.h"
#include "engine/values/document_paths.h"
#include "engine/values/numbers.h"

namespace nimbat::engine {

namespace {

using bson::Value;

bool is_whole(double s) { return std::isfinite(s) && std::trunc(s) == s; }

// The result of an arithmetic update on `current` (a number) giving `s`, typed after `current`.
Value typed_result(const Value& current, double s) {
  if (current.is<int32_t>()) {
    if (is_whole(s) && s >= -2147483648.0 && s <= 2147483647.0) {
      return Value(static_cast<int32_t>(s));
    }
    return Value(s);
  }
  if (current.is<int64_t>()) {
    constexpr double TWO_POW_63 = 9223372036854775808.0;
    if (is_whole(s) && std::fabs(s) <= TWO_POW_63) {
      if (s >= TWO_POW_63) return Value(std::numeric_limits<int64_t>::max());
      return Value(static_cast<int64_t>(s));
    }
    return Value(s);
  }
  return Value(s);
}

Status<std::string> apply_min_max(bson::Document& target, const std::string& path,
                                  const Value& operand, bool is_min) {
  const Value* current = read_path_value(target, path);
  if (!current) {
    set_path_value(target, path, operand);
    return {};
  }
  auto o = number_as_double(operand), c = number_as_double(*current);
  if (!o || !c) return {};
  if (is_min ? *o < *c : *o > *c) set_path_value(target, path, operand);
  return {};
}

Status<std::string> apply_pair(bson::Document& target, std::string_view op, const std::string& path,
                               const Value& operand) {
  if (op == "$set" || op == "$setOnInsert") {
    set_path_value(target, path, operand);
  } else if (op == "$unset") {
    remove_path_value(target, path);
  } else if (op == "$inc") {
    set_path_value(target, path, NB_TRY(inc_value(read_path_value(target, path), operand)));
  } else if (op == "$mul") {
    set_path_value(target, path, NB_TRY(mul_value(read_path_value(target, path), operand)));
  } else if (op == "$min" || op == "$max") {
    return apply_min_max(target, path, operand, op == "$min");
  } else if (op == "$currentDate") {
    set_path_value(target, path, Value(bson::DateTime{now_millis_signed()}));
  } else if (op == "$rename") {
    const auto* to = operand.as_string();
    if (!to) return fail("$rename target must be a string, got: " + bson::debug_string(operand));
    const Value* current = read_path_value(target, path);
    if (!current) return {};
    Value moved = *current;
    remove_path_value(target, path);
    set_path_value(target, *to, std::move(moved));
  } else if (op == "$addToSet") {
    return apply_add_to_set(target, path, operand);
  } else if (op == "$push") {
    return apply_push(target, path, operand);
  } else if (op == "$pull") {
    apply_pull(target, path, operand);
  } else if (op == "$pop") {
    return apply_pop(target, path, operand);
  }
  return {};
}

Result<double, std::string> numeric_operand(const Value& operand, std::string_view op) {
  auto x = number_as_double(operand);
  if (!x) {
    return fail(std::string(op) + " value must be numeric, got: " + bson::debug_string(operand));
  }
  return *x;
}

}  // namespace

Result<Value, std::string> inc_value(const Value* current, const Value& operand) {
  double x = NB_TRY(numeric_operand(operand, "$inc"));
  if (!current) return operand;
  auto c = number_as_double(*current);
  if (!c) {
    return fail("Cannot apply numeric operation to non-numeric field: " +
                bson::debug_string(*current));
  }
  return typed_result(*current, *c + x);
}

Result<Value, std::string> mul_value(const Value* current, const Value& operand) {
  double x = NB_TRY(numeric_operand(operand, "$mul"));
  if (!current) return Value(int32_t{0});
  auto c = number_as_double(*current);
  if (!c) return fail("Cannot apply $mul to non-numeric field: " + bson::debug_string(*current));
  return typed_result(*current, *c * x);
}

Status<std::string> apply_update_operator(bson::Document& target, std::string_view op,
                                          const bson::Document& pairs, bool upsert_insert) {
  if (op == "$setOnInsert" && !upsert_insert) return {};
  for (const auto& pair : pairs) NB_CHECK(apply_pair(target, op, pair.key, pair.value));
  return {};
}

Status<std::string> apply_update_document(bson::Document& target, const bson::Document& update,
                                          bool upsert_insert) {
  for (const auto& field : update) {
    if (field.key.empty() || field.key[0] != '$') {
      return fail("Update keys must be operators starting with $, found: " + field.key);
    }
  }
  static constexpr std::string_view ORDER[] = {
      "$set",         "$setOnInsert", "$unset",    "$inc",  "$mul",  "$min", "$max",
      "$currentDate", "$rename",      "$addToSet", "$push", "$pull", "$pop"};
  for (std::string_view op : ORDER) {
    const Value* pairs = update.get(op);
    if (!pairs) continue;
    const auto* doc = pairs->as_document();
    if (!doc) return fail(std::string(op) + " must be a document");
    NB_CHECK(apply_update_operator(target, op, *doc, upsert_insert));
  }
  return {};
}

}  // namespace nimbat::engine
