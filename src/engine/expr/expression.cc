/*
 * Evaluates an expression against one document, and checks an expression's form without any
 * document. eval_expression sends strings to eval_string and documents to eval_document, which
 * looks up an operator by the first key and hands it the raw argument. Operator bodies call back
 * into eval_expression or eval_arguments, so evaluation is recursive; a per-thread depth count
 * limits it, and size tallies bound the values collected on the way. expression_problem walks an
 * expression with the same operator table but runs no operator.
 */
#include "engine/expr/expression.h"

#include <string>
#include <unordered_map>

#include "engine/expr/expr_internal.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Value;

// Decoded documents nest at most 200 levels, so real expressions stay far below this; it guards
// the stack against expressions built in memory.
constexpr int MAX_EVAL_DEPTH = 512;
// Kept per thread because operator bodies re-enter eval_expression, and their signature has no
// parameter to carry a depth.
thread_local int eval_depth = 0;

// The destructor lowers the count on every way out, early error returns included. A missed
// decrement would leave the thread refusing ever shallower expressions.
struct DepthGuard {
  DepthGuard() { ++eval_depth; }
  ~DepthGuard() { --eval_depth; }
};

// The keys are views of string literals, which live as long as the program, so the map can hold
// them without copies. eval_document and walk_problem both look operators up here, so one entry
// makes an operator known to both.
const std::unordered_map<std::string_view, expr::OperatorFn>& operator_table() {
  using namespace expr;
  static const std::unordered_map<std::string_view, OperatorFn> table = {
      {"$add", op_add},
      {"$subtract", op_subtract},
      {"$multiply", op_multiply},
      {"$divide", op_divide},
      {"$mod", op_mod},
      {"$round", op_round},
      {"$abs", op_abs},
      {"$ceil", op_ceil},
      {"$floor", op_floor},
      {"$sum", op_sum},
      {"$eq", op_eq},
      {"$ne", op_ne},
      {"$gt", op_gt},
      {"$gte", op_gte},
      {"$lt", op_lt},
      {"$lte", op_lte},
      {"$in", op_in},
      {"$and", op_and},
      {"$or", op_or},
      {"$not", op_not},
      {"$cond", op_cond},
      {"$switch", op_switch},
      {"$ifNull", op_if_null},
      {"$concat", op_concat},
      {"$substr", op_substr},
      {"$substrBytes", op_substr},
      {"$toUpper", op_to_upper},
      {"$toLower", op_to_lower},
      {"$type", op_type},
      {"$toString", op_to_string},
      {"$toInt", op_to_int},
      {"$toDouble", op_to_double},
      {"$toBool", op_to_bool},
      {"$year", op_year},
      {"$month", op_month},
      {"$dayOfMonth", op_day_of_month},
      {"$hour", op_hour},
      {"$minute", op_minute},
      {"$second", op_second},
      {"$dayOfWeek", op_day_of_week},
      {"$dayOfYear", op_day_of_year},
      {"$meta", op_meta},
      {"$bsonSize", op_bson_size},
      {"$arrayElemAt", op_array_elem_at},
      {"$mergeObjects", op_merge_objects},
      {"$size", op_size},
      {"$isArray", op_is_array},
      {"$reverseArray", op_reverse_array},
      {"$objectToArray", op_object_to_array},
      {"$arrayToObject", op_array_to_object},
      {"$slice", op_slice},
      {"$concatArrays", op_concat_arrays},
      {"$map", op_map},
      {"$filter", op_filter},
      {"$reduce", op_reduce},
      {"$let", op_let},
      {"$literal", op_literal},
  };
  return table;
}

// A path that does not resolve and a stored Null give the same result, so callers cannot tell them
// apart.
Value path_or_null(const bson::Document& doc, std::string_view path) {
  const Value* v = read_path_value(doc, path);
  return v ? *v : Value(bson::Null{});
}

ExprResult eval_string(const std::string& s, const bson::Document& doc) {
  if (s.size() >= 2 && s[0] == '$' && s[1] == '$') {
    // These names are tested before the path lookup below, which would otherwise read a field
    // called "ROOT" or "CURRENT".
    if (s == "$$ROOT" || s == "$$CURRENT") return Value(doc);
    if (s == "$$REMOVE") return Value(bson::Null{});
    return path_or_null(doc, std::string_view(s).substr(2));
  }
  if (!s.empty() && s[0] == '$') return path_or_null(doc, std::string_view(s).substr(1));
  return Value(s);
}

ExprResult eval_document(const bson::Document& d, const bson::Document& doc) {
  if (d.empty()) return Value(bson::Document{});
  const auto& first = d.at(0);
  // Only the first key decides: {a: 1, $add: [1, 2]} builds a plain document with a field named
  // "$add".
  if (!first.key.empty() && first.key[0] == '$') {
    const auto& table = operator_table();
    auto it = table.find(first.key);
    if (it == table.end()) {
      return fail(QueryError::invalid_operator("Unknown expression operator: " + first.key));
    }
    // Has to be in place before the call, because a tally made inside the operator takes its name
    // from the scope when it is constructed.
    OperatorNameScope name(first.key);
    return it->second(first.value, doc);
  }
  // The builder is named outright, since the tally would otherwise name whichever operator
  // encloses this document.
  expr::SizeTally tally("a document expression", expr::SizeTally::Holds::Elements);
  bson::Document out;
  for (const auto& f : d) {
    Value v = NB_TRY(eval_expression(f.value, doc));
    NB_CHECK(tally.add(f.key, v));
    out.append(f.key, std::move(v));
  }
  return Value(std::move(out));
}

// With reference "$$item" and replacement "$__item", "$$item.qty" becomes "$__item.qty", while
// "$$items" stays as it is, because the prefix must end the string or be followed by ".". Arrays
// and documents are rebuilt level by level, leaving `body` unchanged.
Value rewrite(const Value& body, std::string_view reference, std::string_view replacement) {
  if (const auto* s = body.as_string()) {
    if (s->size() >= reference.size() &&
        std::string_view(*s).substr(0, reference.size()) == reference &&
        (s->size() == reference.size() || (*s)[reference.size()] == '.')) {
      std::string out(replacement);
      out.append(*s, reference.size());
      return Value(std::move(out));
    }
    return body;
  }
  if (const auto* a = body.as_array()) {
    bson::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(rewrite(e, reference, replacement));
    return Value(std::move(out));
  }
  if (const auto* d = body.as_document()) {
    bson::Document out;
    for (const auto& f : *d) out.append(f.key, rewrite(f.value, reference, replacement));
    return Value(std::move(out));
  }
  return body;
}

// The $meta keywords op_meta reads, and whether a value stands behind each here: no stage
// computes a text score, so "textScore" would read Null for every document.
std::optional<ExpressionProblem> meta_problem(const Value& keyword) {
  const auto* name = keyword.as_string();
  if (name == nullptr) return std::nullopt;  // evaluates to Null, as documented
  if (*name == "textScore") {
    return ExpressionProblem{ExpressionProblem::Kind::NotComputed,
                             "$meta \"textScore\" is not supported: text searches compute no "
                             "score"};
  }
  for (std::string_view known :
       {"searchScore", "vectorSearchScore", "geoNearDistance", "indexKey"}) {
    if (*name == known) return std::nullopt;
  }
  return ExpressionProblem{ExpressionProblem::Kind::Invalid, "Unknown $meta keyword: " + *name};
}

std::optional<ExpressionProblem> walk_problem(const Value& expr, int depth) {
  // Deeper than evaluation goes: evaluation reports it when it gets there.
  if (depth >= MAX_EVAL_DEPTH) return std::nullopt;
  // Arrays are entered because operators take their argument lists as arrays.
  if (const auto* a = expr.as_array()) {
    for (const Value& element : *a) {
      if (auto problem = walk_problem(element, depth + 1)) return problem;
    }
    return std::nullopt;
  }
  const auto* d = expr.as_document();
  if (d == nullptr || d->empty()) return std::nullopt;
  const auto& first = d->at(0);
  if (!first.key.empty() && first.key[0] == '$') {
    if (!operator_table().contains(first.key)) {
      return ExpressionProblem{ExpressionProblem::Kind::Invalid,
                               "Unknown expression operator: " + first.key};
    }
    // What $literal holds is not walked: {$literal: {$foo: 1}} reports no problem, although "$foo"
    // is no operator.
    if (first.key == "$literal") return std::nullopt;
    if (first.key == "$meta") return meta_problem(first.value);
    // Fields after the first are left out, as eval_document ignores them too.
    return walk_problem(first.value, depth + 1);
  }
  for (const auto& f : *d) {
    if (auto problem = walk_problem(f.value, depth + 1)) return problem;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExpressionProblem> expression_problem(const bson::Value& expr) {
  return walk_problem(expr, 0);
}

ExprResult eval_expression(const bson::Value& expr, const bson::Document& doc) {
  // Tested before the guard raises the count, so a refused call leaves it unchanged. 512 nested
  // calls run and the 513th fails.
  if (eval_depth >= MAX_EVAL_DEPTH) return fail(QueryError::other("expression nested too deeply"));
  DepthGuard guard;
  if (const auto* s = expr.as_string()) return eval_string(*s, doc);
  if (const auto* d = expr.as_document()) return eval_document(*d, doc);
  // Arrays arrive here too and come back unevaluated; operators that need the elements evaluated
  // use eval_arguments.
  return expr;
}

Result<std::vector<bson::Value>, QueryError> eval_arguments(const bson::Value& arg,
                                                            const bson::Document& doc) {
  std::vector<Value> out;
  if (const auto* a = arg.as_array()) {
    // Each argument is a fresh copy, so many references to one large value add up.
    expr::SizeTally tally(expr::SizeTally::Holds::Arguments);
    out.reserve(a->size());
    for (const auto& e : *a) {
      Value v = NB_TRY(eval_expression(e, doc));
      // out.size() is the index the value is about to take, whose length as a key counts toward
      // the size. The value has to be measured before it is moved from.
      NB_CHECK(tally.add(out.size(), v));
      out.push_back(std::move(v));
    }
  } else {
    out.push_back(NB_TRY(eval_expression(arg, doc)));
  }
  return out;
}

bson::Value rewrite_variable_refs(const bson::Value& body, std::string_view reference,
                                  std::string_view replacement) {
  return rewrite(body, reference, replacement);
}

// Kinds without a case are true, so Undefined counts as true although Null is false.
bool is_truthy(const bson::Value& value) {
  switch (value.kind()) {
    case bson::Kind::Null:
      return false;
    case bson::Kind::Boolean:
      return value.as<bool>();
    case bson::Kind::Double:
      return value.as<double>() != 0.0;  // NaN != 0.0 holds
    case bson::Kind::Int32:
      return value.as<int32_t>() != 0;
    case bson::Kind::Int64:
      return value.as<int64_t>() != 0;
    case bson::Kind::String:
      return !value.as<std::string>().empty();
    default:
      return true;
  }
}

}  // namespace nimbat::engine
