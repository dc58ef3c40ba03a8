#include "bson/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nimbat::bson {
namespace {

TEST(Document, RemoveAndReplaceKeepOrder) {
  Document d{{"a", 1}, {"b", "x"}, {"c", 2.5}};
  d.set("b", Value(int64_t{7}));
  EXPECT_EQ(d.at(1).key, "b");
  EXPECT_EQ(d.get("b")->kind(), Kind::Int64);
  d.remove("a");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at(0).key, "b");
  EXPECT_EQ(d.at(1).key, "c");
  d.set("z", Null{});
  EXPECT_EQ(d.at(2).key, "z");
}

TEST(Value, EqualityIsStructural) {
  EXPECT_NE(Value(1), Value(int64_t{1}));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(Document{{"a", Array{1, 2}}}), Value(Document{{"a", Array{1, 2}}}));
}

}  // namespace
}  // namespace nimbat::bson
