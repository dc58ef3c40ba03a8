// The bound on the values expressions build: an expression that grows a value step by step ends
// with an error naming the operator, never by running the process out of memory.
#include <gtest/gtest.h>

#include <string>

#include "engine/expr/expression.h"
#include "engine/expr/test_values.h"

namespace nimbat::engine {
namespace {

using namespace testing;

constexpr const char* TOO_LARGE =
    " would produce a value of more than 104857600 bytes, the most an "
    "expression may build";

// {"n": [0, 1, ... count-1], "s": a string of `string_bytes` bytes}
Document fixture(int count, size_t string_bytes) {
  Array n;
  for (int i = 0; i < count; ++i) n.push_back(Value(i));
  return Document{{"n", Value(std::move(n))}, {"s", Value(std::string(string_bytes, 'x'))}};
}

TEST(ExpressionSize, GrowingValuesFailWithTheOperatorsName) {
  struct Case {
    const char* expr;
    const char* builder;
  };
  const std::vector<Case> cases = {
      {R"({"$reduce": {"input": "$n", "initialValue": {"$map": {"input": [1], "in": "$s"}},
            "in": {"$concatArrays": ["$$value", "$$value"]}}})",
       "$concatArrays"},
      {R"({"$reduce": {"input": "$n", "initialValue": "$s",
            "in": {"$concat": ["$$value", "$$value"]}}})",
       "$concat"},
      {R"({"$reduce": {"input": "$n", "initialValue": "$s",
            "in": {"a": "$$value", "b": "$$value"}}})",
       "a document expression"},
      {R"({"$map": {"input": "$n", "in": "$s"}})", "$map"},
      // Every argument is a copy of its own, so many references to one value add up.
      {R"({"$mergeObjects": ["$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT",
            "$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT", "$$ROOT"]})",
       "$mergeObjects"},
  };
  const Document doc = fixture(64, 8 << 20);
  for (const auto& c : cases) {
    auto r = eval_expression(J(c.expr), doc);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().to_string(), std::string(c.builder) + TOO_LARGE) << c.expr;
  }
}

TEST(ExpressionSize, ValuesBelowTheBoundAreBuilt) {
  const Document doc = fixture(12, 8 << 20);
  auto r = eval_expression(J(R"({"$concat": ["$s", "$s", "$s", "$s", "$s", "$s", "$s", "$s",
                                             "$s", "$s", "$s", "$s"]})"),
                           doc);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->as<std::string>().size(), size_t{12} * (8 << 20));
  auto m = eval_expression(J(R"({"$map": {"input": "$n", "in": "$s"}})"), doc);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->as<Array>().size(), 12u);
}

// A value nested past the depth any document may have is refused where it would be built, so
// later walks over it (copies, comparisons, encoding) never recurse without bound.
TEST(ExpressionSize, NestingPastTheBsonDepthFails) {
  const Document doc = fixture(300, 0);
  auto r = eval_expression(
      J(R"({"$reduce": {"input": "$n", "initialValue": 0, "in": {"a": "$$value"}}})"), doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "a document expression would produce a value nested more than 200 levels deep");
  auto wrapped = eval_expression(
      J(R"({"$reduce": {"input": "$n", "initialValue": 0, "in": {"$map": {"input": [1], "in": "$$value"}}}})"),
      doc);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().to_string(),
            "$map would produce a value nested more than 200 levels deep");
  // As deep as a document may be.
  const Document shallow = fixture(200, 0);
  auto ok = eval_expression(
      J(R"({"$reduce": {"input": "$n", "initialValue": 0, "in": {"a": "$$value"}}})"), shallow);
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

}  // namespace
}  // namespace nimbat::engine
