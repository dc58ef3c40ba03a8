/*
 * Searches a pipeline depth first and stops at the first problem. The entry point hands each stage
 * document to a dispatcher, which picks a helper by the shape of that stage's argument; the
 * helpers pass single values to the expression, accumulator and filter checkers. Stages that carry
 * pipelines lead back to the dispatcher through the list walker. An empty result means only that
 * nothing was found: an argument of an unexpected shape gives one too. No state is kept between
 * calls.
 */
#include "engine/aggregation/pipeline_checks.h"

#include <string>
#include <vector>

#include "engine/expr/accumulators.h"
#include "engine/query/matcher.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using Problem = std::optional<ExpressionProblem>;

// Declared ahead because the recursion is mutual: a stage's helper walks a nested list, whose
// stages go through stage_problem again.
Problem stages_problem(const Value& stages);

// A spec that is no document is checked whole, as one expression.
Problem fields_problem(const Value& fields) {
  const Document* d = fields.as_document();
  if (d == nullptr) return expression_problem(fields);
  for (const auto& f : *d) {
    if (Problem p = expression_problem(f.value)) return p;
  }
  return std::nullopt;
}

// Takes a pointer so that callers can pass the result of a lookup directly; null, like a
// non-document, gives no problem.
Problem accumulators_problem(const Value* output) {
  const Document* d = output != nullptr ? output->as_document() : nullptr;
  if (d == nullptr) return std::nullopt;
  for (const auto& f : *d) {
    if (Problem p = accumulator_problem(f.value)) return p;
  }
  return std::nullopt;
}

Problem group_problem(const Value& spec) {
  const Document* d = spec.as_document();
  if (d == nullptr) return std::nullopt;
  for (const auto& f : *d) {
    // In {_id: "$a", n: {$sum: 1}}, "$a" is checked as an expression and {$sum: 1} as an
    // accumulator.
    if (Problem p = f.key == "_id" ? expression_problem(f.value) : accumulator_problem(f.value)) {
      return p;
    }
  }
  return std::nullopt;
}

Problem member_problem(const Value& spec, const char* key) {
  const Document* d = spec.as_document();
  const Value* member = d != nullptr ? d->get(key) : nullptr;
  return member != nullptr ? expression_problem(*member) : std::nullopt;
}

// "groupBy" is checked before "output", whichever the spec writes first.
Problem bucket_problem(const Value& spec) {
  if (Problem p = member_problem(spec, "groupBy")) return p;
  const Document* d = spec.as_document();
  return accumulators_problem(d != nullptr ? d->get("output") : nullptr);
}

// A sort key given as {$meta: <keyword>} sorts by what that $meta expression evaluates to.
Problem sort_problem(const Value& spec) {
  const Document* d = spec.as_document();
  if (d == nullptr) return std::nullopt;
  for (const auto& f : *d) {
    const Document* key = f.value.as_document();
    const Value* keyword = key != nullptr ? key->get("$meta") : nullptr;
    if (keyword == nullptr) continue;
    // The key is rebuilt with "$meta" alone, so other fields beside it do not reach the check.
    if (Problem p = expression_problem(Value(Document{{"$meta", *keyword}}))) return p;
  }
  return std::nullopt;
}

Problem nested_pipeline_problem(const Value& spec, const char* key) {
  const Document* d = spec.as_document();
  const Value* pipeline = d != nullptr ? d->get(key) : nullptr;
  return pipeline != nullptr ? stages_problem(*pipeline) : std::nullopt;
}

Problem facet_problem(const Value& spec) {
  const Document* d = spec.as_document();
  if (d == nullptr) return std::nullopt;
  for (const auto& f : *d) {
    if (Problem p = stages_problem(f.value)) return p;
  }
  return std::nullopt;
}

Problem stage_problem(const Document& stage) {
  // Must come before at(0); execute_pipeline refuses an empty stage itself.
  if (stage.empty()) return std::nullopt;
  const auto& [name, spec] = stage.at(0);
  if (name == "$match") {
    const Document* filter = spec.as_document();
    if (filter == nullptr) return std::nullopt;
    if (auto error = filter_error(*filter)) {
      return ExpressionProblem{ExpressionProblem::Kind::Invalid, std::move(*error)};
    }
    return std::nullopt;
  }
  if (name == "$project" || name == "$addFields" || name == "$set") return fields_problem(spec);
  if (name == "$replaceRoot") return member_problem(spec, "newRoot");
  if (name == "$replaceWith" || name == "$redact" || name == "$sortByCount") {
    return expression_problem(spec);
  }
  if (name == "$group") return group_problem(spec);
  if (name == "$bucket" || name == "$bucketAuto") return bucket_problem(spec);
  if (name == "$sort") return sort_problem(spec);
  if (name == "$facet") return facet_problem(spec);
  if (name == "$lookup" || name == "$unionWith") return nested_pipeline_problem(spec, "pipeline");
  // Names not matched above, unknown ones included, pass here; the executor refuses an unknown
  // stage.
  return std::nullopt;
}

Problem stages_problem(const Value& stages) {
  const bson::Array* list = stages.as_array();
  if (list == nullptr) return std::nullopt;
  for (const Value& stage : *list) {
    const Document* d = stage.as_document();
    if (d == nullptr) continue;
    if (Problem p = stage_problem(*d)) return p;
  }
  return std::nullopt;
}

}  // namespace

// A problem inside the first stage's $facet is returned before the second stage is looked at.
std::optional<ExpressionProblem> pipeline_problem(std::span<const bson::Document> stages) {
  for (const Document& stage : stages) {
    if (Problem p = stage_problem(stage)) return p;
  }
  return std::nullopt;
}

}  // namespace nimbat::engine
