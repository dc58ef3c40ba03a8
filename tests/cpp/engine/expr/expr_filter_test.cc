// $expr inside query filters evaluates an aggregation expression and tests its truth.
#include <gtest/gtest.h>

#include "engine/expr/test_values.h"
#include "engine/query/matcher.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// Truth here is not emptiness in general: an empty string is false but an empty array is true, and
// a missing field is false. The last two rows show that $expr joins its sibling conditions by AND,
// since n = 2 fails the filter although $in holds.
TEST(ExprInFilters, ComparesFieldsOfOneDocument) {
  struct Case {
    const char* filter;
    const char* doc;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"$expr": {"$gt": ["$spent", "$budget"]}})", R"({"spent": 120, "budget": 100})",
            true},
           {R"({"$expr": {"$gt": ["$spent", "$budget"]}})", R"({"spent": 80, "budget": 100})",
            false},
           {R"({"$expr": {"$eq": [{"$add": ["$a", "$b"]}, 3]}})", R"({"a": 1, "b": 2})", true},
           {R"({"$expr": "$flag"})", R"({"flag": ""})", false},
           {R"({"$expr": "$flag"})", R"({"flag": []})", true},
           {R"({"$expr": "$missing"})", "{}", false},
           {R"({"$expr": {"$in": ["x", "$tags"]}, "n": 1})", R"({"tags": ["x"], "n": 1})", true},
           {R"({"$expr": {"$in": ["x", "$tags"]}, "n": 1})", R"({"tags": ["x"], "n": 2})", false},
       }) {
    // The document goes first and the filter second, the reverse of the order in the table.
    auto r = matches_filter(JD(c.doc), JD(c.filter));
    ASSERT_TRUE(r.has_value()) << c.filter << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.filter << " on " << c.doc;
  }
}

TEST(ExprInFilters, UnknownOperatorIsReported) {
  // An operator the evaluator does not know makes the whole match fail with an error, so it cannot
  // pass for a document that merely does not match.
  auto r = matches_filter(Document{{"a", 1}}, JD(R"({"$expr": {"$pow": ["$a", 2]}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid operator: Unknown expression operator: $pow");
}

}  // namespace
}  // namespace nimbat::engine
