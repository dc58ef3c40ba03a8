// Helpers shared by the engine's test suites: documents and values written as (relaxed) Extended
// JSON, so a table of cases reads like the queries and documents it is about.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "bson/extjson.h"

namespace nimbat::engine::testing {

inline bson::Document doc(std::string_view json) {
  auto d = bson::parse_extjson(json);
  EXPECT_TRUE(d.has_value()) << "bad test JSON: " << json;
  return d ? *d : bson::Document();
}

inline bson::Value val(std::string_view json) {
  auto v = bson::parse_extjson_value(json);
  EXPECT_TRUE(v.has_value()) << "bad test JSON: " << json;
  return v ? *v : bson::Value();
}

}  // namespace nimbat::engine::testing
