// The streaming stages, each as a table of (input, stage, output) in Extended JSON.
#include "engine/aggregation/stream_stages.h"

#include <gtest/gtest.h>

#include "engine/aggregation/pipeline_fixture.h"

namespace nimbat::engine {
namespace {

using namespace testing;

TEST(StreamStages, Unwind) {
  run_cases({
      {R"([{"_id": 1, "t": [1, 2, 3]}])", R"([{"$unwind": "$t"}])",
       R"([{"_id": 1, "t": 1}, {"_id": 1, "t": 2}, {"_id": 1, "t": 3}])"},
      {R"([{"t": [1, 2]}])", R"([{"$unwind": "t"}])", R"([{"t": 1}, {"t": 2}])"},
      {R"([{"t": ["a", "b", "c"]}])", R"([{"$unwind": {"path": "$t", "includeArrayIndex": "i"}}])",
       R"([{"t": "a", "i": {"$numberLong": "0"}}, {"t": "b", "i": {"$numberLong": "1"}},
           {"t": "c", "i": {"$numberLong": "2"}}])"},
      // An existing index field keeps its place.
      {R"([{"i": 7, "t": ["a"]}])", R"([{"$unwind": {"path": "$t", "includeArrayIndex": "i"}}])",
       R"([{"i": {"$numberLong": "0"}, "t": "a"}])"},
      {R"([{"k": 1, "t": []}, {"k": 2, "t": null}, {"k": 3}])", R"([{"$unwind": "$t"}])", "[]"},
      {R"([{"k": 1, "t": []}, {"k": 2, "t": null}, {"k": 3}])",
       R"([{"$unwind": {"path": "$t", "preserveNullAndEmptyArrays": true,
                        "includeArrayIndex": "i"}}])",
       R"([{"k": 1, "i": null}, {"k": 2, "t": null, "i": null}, {"k": 3, "i": null}])"},
      // A flag that is not a Boolean counts as false.
      {R"([{"t": []}])", R"([{"$unwind": {"path": "$t", "preserveNullAndEmptyArrays": 1}}])", "[]"},
      // A scalar passes whatever the flag; the index field is Null.
      {R"([{"t": "s"}])", R"([{"$unwind": {"path": "$t", "includeArrayIndex": "i"}}])",
       R"([{"t": "s", "i": null}])"},
      {R"([{"a": {"b": [1, 2], "c": 0}}])", R"([{"$unwind": "$a.b"}])",
       R"([{"a": {"b": 1, "c": 0}}, {"a": {"b": 2, "c": 0}}])"},
      // A numeric segment selects an element when reading, never when writing.
      {R"([{"a": [[1, 2], 5]}])", R"([{"$unwind": "$a.0"}])",
       R"([{"a": {"0": 1}}, {"a": {"0": 2}}])"},
      {R"([{"t": [1]}])", R"([{"$unwind": {"path": "$t", "includeArrayIndex": "x.y"}}])",
       R"([{"t": 1, "x.y": {"$numberLong": "0"}}])"},
      {R"([{"t": [{"u": [1]}, [2, 3]]}])", R"([{"$unwind": "$t"}])",
       R"([{"t": {"u": [1]}}, {"t": [2, 3]}])"},
  });
}

TEST(StreamStages, Project) {
  const char* d = R"([{"_id": 7, "a": 1, "b": {"c": 2, "d": 3}, "x": 5}])";
  run_cases({
      {d, R"([{"$project": {"_id": 0}}])", "[{}]"},
      {d, R"([{"$project": {"a": 1}}])", R"([{"_id": 7, "a": 1}])"},
      {d, R"([{"$project": {"x": true, "a": 1}}])", R"([{"_id": 7, "x": 5, "a": 1}])"},
      {d, R"([{"$project": {"_id": false, "a": 1}}])", R"([{"a": 1}])"},
      {d, R"([{"$project": {"a": 0}}])", R"([{"_id": 7, "b": {"c": 2, "d": 3}, "x": 5}])"},
      {d, R"([{"$project": {"a": {"$numberLong": "0"}, "_id": 0}}])",
       R"([{"b": {"c": 2, "d": 3}, "x": 5}])"},
      // Double 0.0 and 1.0 are expressions.
      {d, R"([{"$project": {"a": 0.0}}])", R"([{"_id": 7, "a": 0.0}])"},
      {d, R"([{"$project": {"a": 1.0}}])", R"([{"_id": 7, "a": 1.0}])"},
      // Mixing in exclusion mode: removal and computed fields; 1 and true are expressions there.
      {d, R"([{"$project": {"a": 0, "y": "$x", "x": 1, "t": true}}])",
       R"([{"_id": 7, "b": {"c": 2, "d": 3}, "x": 1, "y": 5, "t": true}])"},
      // Dotted names: inclusion copies the nested value to a top-level field named with the dot;
      // exclusion removes only a top-level field of that name.
      {d, R"([{"$project": {"b.c": 1}}])", R"([{"_id": 7, "b.c": 2}])"},
      {d, R"([{"$project": {"b.c": 0}}])", d},
      {d, R"([{"$project": {"missing": 1}}])", R"([{"_id": 7}])"},
      // The _id entry is never evaluated.
      {d, R"([{"$project": {"_id": "$x", "a": 1}}])", R"([{"_id": 7, "a": 1}])"},
      {d, R"([{"$project": {"_id": "$x", "a": 0}}])",
       R"([{"_id": 7, "b": {"c": 2, "d": 3}, "x": 5}])"},
      // Output order: _id first, then the stage document's order.
      {R"([{"b": 2, "a": 1, "_id": 0}])", R"([{"$project": {"b": 1, "a": 1}}])",
       R"([{"_id": 0, "b": 2, "a": 1}])"},
      {d, R"([{"$project": {"z": {"$add": ["$x", 1]}}}])", R"([{"_id": 7, "z": 6}])"},
      {d, R"([{"$project": {"z": {"$nope": 1}}}])",
       "Invalid operator: Unknown expression operator: $nope"},
  });
}

TEST(StreamStages, MatchSkipLimit) {
  const char* d = R"([{"a": 1}, {"a": 2}, {"a": 3}])";
  run_cases({
      {d, R"([{"$match": {"a": {"$gte": 2}}}])", R"([{"a": 2}, {"a": 3}])"},
      {d, R"([{"$skip": 0}])", d},
      {d, R"([{"$skip": {"$numberLong": "2"}}])", R"([{"a": 3}])"},
      {d, R"([{"$limit": {"$numberLong": "5"}}])", d},
      {d, R"([{"$skip": 1}, {"$limit": 1}])", R"([{"a": 2}])"},
  });
}

TEST(StreamStages, ReplaceRootAndReplaceWith) {
  const char* d = R"([{"a": {"b": 1}, "n": 5, "arr": [1]}])";
  run_cases({
      {d, R"([{"$replaceRoot": {"newRoot": "$a"}}])", R"([{"b": 1}])"},
      {d, R"([{"$replaceWith": {"newRoot": "$a"}}])", R"([{"b": 1}])"},
      {d, R"([{"$replaceWith": "$a"}])", R"([{"b": 1}])"},
      {d, R"([{"$replaceWith": {"x": "$n"}}])", R"([{"x": 5}])"},
      {d, R"([{"$replaceRoot": {"newRoot": "$n"}}])",
       "Type error: $replaceRoot expression must evaluate to a document"},
      {d, R"([{"$replaceWith": "$arr"}])",
       "Type error: $replaceRoot expression must evaluate to a document"},
      {d, R"([{"$replaceWith": "$missing"}])",
       "Type error: $replaceRoot expression must evaluate to a document"},
  });
}

TEST(StreamStages, Redact) {
  const char* d = R"([{"level": 1, "sub": {"level": 5, "x": 1},
                       "list": [{"level": 1, "y": 2}, {"level": 9}, [{"level": 9}], 4]}])";
  // A "$$" string inside an expression reads a field; $literal gives the verdict itself.
  const char* descend_low = R"([{"$redact": {"$cond": [{"$lte": ["$level", 3]},
      {"$literal": "$$DESCEND"}, {"$literal": "$$PRUNE"}]}}])";
  run_cases({
      {d, R"([{"$redact": "$$KEEP"}])", d},
      {d, R"([{"$redact": "$$PRUNE"}])", "[]"},
      // Documents in arrays are redacted one by one; arrays nested in arrays are copied as they
      // are.
      {d, descend_low, R"([{"level": 1, "list": [{"level": 1, "y": 2}, [{"level": 9}], 4]}])"},
      {d, R"([{"$redact": "$$ROOT"}])",
       "Invalid stage: $redact expression must resolve to $$KEEP, $$PRUNE, or $$DESCEND"},
      {d, R"([{"$redact": 1}])",
       "Invalid stage: $redact expression must resolve to $$KEEP, $$PRUNE, or $$DESCEND"},
      {d, R"([{"$redact": {"$cond": [true, {"$literal": "$$KEEP"}, "x"]}}])", d},
      {d, R"([{"$redact": {"$cond": [true, "$$KEEP", "$$PRUNE"]}}])",
       "Invalid stage: $redact expression must resolve to $$KEEP, $$PRUNE, or $$DESCEND"},
  });
}

TEST(StreamStages, UnsetAndAddFields) {
  const char* d = R"([{"a": {"b": 1, "c": 2}, "arr": [{"b": 1}], "x": 3}])";
  run_cases({
      {d, R"([{"$unset": "x"}])", R"([{"a": {"b": 1, "c": 2}, "arr": [{"b": 1}]}])"},
      {d, R"([{"$unset": ["a.b", 1, "x"]}])", R"([{"a": {"c": 2}, "arr": [{"b": 1}]}])"},
      {d, R"([{"$unset": []}])", d},
      {d, R"([{"$unset": ["arr.b", "arr.0", "missing", "x.y"]}])", d},
      // Values are computed against the document as it arrived.
      {R"([{"a": 5}])", R"([{"$addFields": {"a": 1, "b": "$a"}}])", R"([{"a": 1, "b": 5}])"},
      {R"([{}])", R"([{"$set": {"a": 1, "b": "$a"}}])", R"([{"a": 1, "b": null}])"},
      {R"([{"x": 1}])", R"([{"$set": {"x.y": 2}}])", R"([{"x": {"y": 2}}])"},
      {R"([{"x": {"z": 0}, "w": 1}])", R"([{"$set": {"x.y": 2, "w": 3}}])",
       R"([{"x": {"z": 0, "y": 2}, "w": 3}])"},
      {R"([{"x": 1}])", R"([{"$set": {"a": {"$bad": 1}}}])",
       "Invalid operator: Unknown expression operator: $bad"},
  });
}

TEST(StreamStages, SizeHints) {
  auto input = [] { return vec_stream(docs(R"([{"a": 1}, {"a": 2}, {"a": 3}, {"a": 4}])")); };
  auto skip = skip_stream(input(), 3);
  EXPECT_EQ(skip->size_hint().lower, 1u);
  EXPECT_EQ(skip->size_hint().upper, std::optional<size_t>(1));
  auto limit = limit_stream(input(), 2);
  EXPECT_EQ(limit->size_hint().lower, 2u);
  EXPECT_EQ(limit->size_hint().upper, std::optional<size_t>(2));
  auto match = match_stream(input(), Document{});
  EXPECT_EQ(match->size_hint().lower, 0u);
  EXPECT_EQ(match->size_hint().upper, std::optional<size_t>(4));
  auto unset = unset_stream(input(), {"a"});
  EXPECT_EQ(unset->size_hint().lower, 4u);
  // Advancing runs the stage's work for each discarded item.
  auto filtered = match_stream(input(), JD(R"({"a": {"$gt": 1}})"));
  EXPECT_EQ(filtered->advance_by(2), 0u);
  auto third = filtered->next();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, JD(R"({"a": 4})"));
  EXPECT_EQ(filtered->advance_by(2), 2u);
}

}  // namespace
}  // namespace nimbat::engine
