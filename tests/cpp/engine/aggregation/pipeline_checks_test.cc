// The checks of a pipeline made before it runs: what evaluation would meet only at a document.
#include "engine/aggregation/pipeline_checks.h"

#include <gtest/gtest.h>

#include "engine/aggregation/pipeline_fixture.h"

namespace nimbat::engine {
namespace {

using Kind = ExpressionProblem::Kind;
using testing::docs;

// Feeds pipelines written as Extended JSON to pipeline_problem and compares the answer with a
// table. Each row pairs a pipeline with the problem expected from it, or with none, and the single
// test walks the rows in order. No input documents are supplied, so whatever is reported comes
// from the stages alone.
struct Case {
  const char* pipeline;
  std::optional<Kind> kind;  // none: nothing to refuse
  // Left out by the rows that expect no problem, since the loop moves on before comparing texts.
  const char* text = "";
};

TEST(PipelineChecks, FindWhatEvaluationMeetsOnlyAtADocument) {
  // The same {"$bogus": 1} is refused or accepted by where it stands: as an operand of $add it is
  // Invalid, under $literal it is plain data and passes. In an accumulator's place the expected
  // text names an accumulator instead of an expression operator. The row with $unknownStage
  // expects no problem because execute_pipeline itself refuses unknown stages before it reads
  // anything.
  const std::vector<Case> cases = {
      {R"([{"$project": {"x": {"$bogus": 1}}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      // Inside a branch no document may take, and inside arguments.
      {R"([{"$addFields": {"x": {"$cond": [false, {"$bogus": 1}, 1]}}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      {R"([{"$set": {"x": {"$add": [1, {"$bogus": 1}]}}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      {R"([{"$project": {"x": {"y": {"$bogus": 1}}}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      {R"([{"$group": {"_id": null, "n": {"$bogus": 1}}}])", Kind::Invalid,
       "Unknown accumulator: $bogus"},
      {R"([{"$group": {"_id": {"$bogus": 1}}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      {R"([{"$group": {"_id": null, "n": {"$sum": {"$bogus": 1}}}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      {R"([{"$match": {"$expr": {"$bogus": 1}}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      {R"([{"$match": {"a": {"$bad": 1}}}])", Kind::Invalid, "Unknown operator: $bad"},
      {R"([{"$facet": {"f": [{"$replaceWith": {"$bogus": 1}}]}}])", Kind::Invalid,
       "Unknown expression operator: $bogus"},
      {R"([{"$lookup": {"from": "o", "as": "j", "pipeline": [{"$project": {"x": {"$bogus": 1}}}]}}])",
       Kind::Invalid, "Unknown expression operator: $bogus"},
      {R"([{"$bucket": {"groupBy": "$a", "boundaries": [0, 1], "output": {"n": {"$bogus": 1}}}}])",
       Kind::Invalid, "Unknown accumulator: $bogus"},
      {R"([{"$project": {"s": {"$meta": "nothing"}}}])", Kind::Invalid,
       "Unknown $meta keyword: nothing"},
      {R"([{"$project": {"s": {"$meta": "textScore"}}}])", Kind::NotComputed,
       "$meta \"textScore\" is not supported: text searches compute no score"},
      {R"([{"$sort": {"s": {"$meta": "textScore"}}}])", Kind::NotComputed,
       "$meta \"textScore\" is not supported: text searches compute no score"},
      // What evaluates well whatever the documents passes.
      {R"([{"$project": {"x": {"$literal": {"$bogus": 1}}}, "y": 1}])", std::nullopt},
      {R"([{"$group": {"_id": "$a", "n": {"$sum": 1}, "t": {"$top": {"sortBy": {"b": 1},
           "output": "$b"}}}}])",
       std::nullopt},
      {R"([{"$project": {"s": {"$meta": "vectorSearchScore"}, "a": 1}}, {"$sort": {"a": -1}}])",
       std::nullopt},
      {R"([{"$match": {"v": {"$gt": 1}}}, {"$unknownStage": {"x": {"$bogus": 1}}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    // The assertions below don't print the pipeline themselves; the trace adds it to their
    // failures.
    SCOPED_TRACE(c.pipeline);
    const std::optional<ExpressionProblem> problem = pipeline_problem(docs(c.pipeline));
    // Fails both on a missed problem and on an unexpected one, and ends the test there, so later
    // rows don't run. Past this line both optionals are set or both are empty, which makes *c.kind
    // valid below.
    ASSERT_EQ(problem.has_value(), c.kind.has_value());
    if (!problem) continue;
    EXPECT_EQ(problem->kind, *c.kind);
    EXPECT_EQ(problem->text, c.text);
  }
}

}  // namespace
}  // namespace nimbat::engine
