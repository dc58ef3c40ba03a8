// The aggregation expression language.
//
// An expression is a plain BSON value evaluated against one current document:
//   "$a.b"            the value at a dotted path of the document (Null when it does not resolve)
//   "$$ROOT"          a copy of the whole document ("$$CURRENT" likewise); "$$REMOVE" is Null;
//                     "$$name" reads the path "name" of the document (see variable binding below)
//   {$op: arg, ...}   an operator document: only the first field counts
//   {f: expr, ...}    a new document with every field evaluated
//   anything else     a literal (arrays are literals: their elements are not evaluated)
//
// Variables are bound by rewriting, not by a scope: an operator that binds `name` to a value copies
// the current document with the value in a temporary top-level field F, rewrites every string
// "$$name" (or "$$name.rest") in its body to "$F" (or "$F.rest") and evaluates the body against
// the copy. F is "__" + name for $map and $filter, "__let_" + name for $let, and "__value__" and
// "__this__" for $reduce.
//
// Operators report unusable arguments by returning Null (comparisons and $in return false);
// errors come only from unknown operators, from $meta with an unknown keyword, from $toInt of a
// value that has no Int32 of the same value, from expressions nested too deeply, and from values
// that would grow past 100 MiB of BSON or 200 levels of nesting (the error names the operator that
// would build it).
//
// Numbers keep their kind where they can: Int32 and Int64 arithmetic is exact, widening Int32 to
// Int64 on overflow and giving a Double only past the Int64 range, so distinct integers beyond
// 2^53 never merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"

namespace nimbat::engine {

using ExprResult = Result<bson::Value, QueryError>;

// The most encoded bytes a value built by an expression may take. Without a bound an expression
// that doubles a value step by step ($reduce over {$concatArrays: ["$$value", "$$value"]}) grows
// until memory runs out. The bound is the memory a blocking stage may use by default, so no value
// that a pipeline could still hold is refused. The Python-side evaluator keeps the same bound.
inline constexpr size_t MAX_VALUE_BYTES = 100 * 1024 * 1024;

// Names the operator being evaluated for as long as it lives, so that a refusal of a value its
// body builds names it (the bodies share one signature, which carries no name). Scopes nest with
// the evaluation; both evaluators, the engine's and the Python-side one, name through it.
class OperatorNameScope {
 public:
  explicit OperatorNameScope(std::string_view name);
  ~OperatorNameScope();
  OperatorNameScope(const OperatorNameScope&) = delete;
  OperatorNameScope& operator=(const OperatorNameScope&) = delete;

  // The innermost operator named, or "an expression" outside every scope.
  static std::string_view current();

 private:
  std::string_view outer_;
};

// The text of the refusal of a value past MAX_VALUE_BYTES that `builder` would build.
std::string value_too_large_text(std::string_view builder);

// The running size of a document a stage assembles from the values of expressions ($project,
// $addFields, the output of $group and the like). Each value is bounded where it is built, but one
// stage may add many, each just under the bound: the document as a whole is bounded by
// MAX_VALUE_BYTES too, counted as its fields are added so that the stage stops at the field that
// passes it instead of building them all. The refusal names `stage`.
class BuiltDocumentSize {
 public:
  explicit BuiltDocumentSize(std::string_view stage) : stage_(stage) {}

  Status<QueryError> add(std::string_view key, const bson::Value& value);
  // Every field of `doc`.
  Status<QueryError> add_fields(const bson::Document& doc);

 private:
  std::string_view stage_;
  size_t bytes_ = 5;
};

ExprResult eval_expression(const bson::Value& expr, const bson::Document& doc);

// An array argument gives one value per element, evaluated in order; any other argument gives
// a list of its one value. The first error ends the evaluation.
Result<std::vector<bson::Value>, QueryError> eval_arguments(const bson::Value& arg,
                                                            const bson::Document& doc);

// What an expression holds that fails it, or would answer something else than it asks for,
// whatever document it meets: found by walking it, without evaluating anything. Evaluation meets
// such a part only when a document reaches it, so a caller that refuses a malformed expression
// before it runs asks here: the expression then fails on an empty collection as on a full one.
struct ExpressionProblem {
  enum class Kind : uint8_t {
    Invalid,      // an unknown operator, an unknown $meta keyword (the evaluator's own texts)
    NotComputed,  // a form that evaluates to Null here instead of its value ($meta "textScore")
  };
  Kind kind = Kind::Invalid;
  std::string text;
};
std::optional<ExpressionProblem> expression_problem(const bson::Value& expr);

// A copy of `body` in which every string equal to `reference`, or starting with `reference`
// followed by ".", has that prefix replaced by `replacement`. Field names are never changed.
bson::Value rewrite_variable_refs(const bson::Value& body, std::string_view reference,
                                  std::string_view replacement);

// Null, false, 0, 0.0, -0.0 and "" are false; everything else (NaN, empty arrays and documents
// included) is true.
bool is_truthy(const bson::Value& value);

}  // namespace nimbat::engine
