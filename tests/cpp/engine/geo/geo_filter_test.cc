// The geometry operators as the filter matcher sees them.
#include <gtest/gtest.h>

#include "../query/json.h"
#include "engine/query/matcher.h"

namespace nimbat::engine {
namespace {

using testing::doc;

// One row of a table: filter and document are JSON text, and want is "true", "false" or the exact
// error message. The pointers are borrowed, so text built at run time must outlive the row.
struct Case {
  const char* filter;
  const char* document;
  const char* want;
};

// Folds the three results of matches_filter into one string, so that matches and errors fit the
// same table. The error is returned before *r is read, since a failed result holds no value. The
// document comes first here, while Case lists the filter first.
std::string outcome(const char* document, const char* filter) {
  auto r = matches_filter(doc(document), doc(filter));
  if (!r) return r.error();
  return *r ? "true" : "false";
}

// The distance bounds are metres and lie on either side of one degree: 111195 as $maxDistance lets
// the point at 111194.93 in and 111194 keeps it out, and $minDistance gives the reverse. Where
// $maxDistance stands both inside $near and beside it, the inner one decides: 200000 accepts a
// point that 1000 would reject. The malformed filters run against an empty document, so a bad
// filter must be reported even when loc is absent, rather than count as a plain mismatch.
TEST(GeoFilterTest, Near) {
  // One degree of latitude is 111194.93 m.
  const Case cases[] = {
      {R"({"loc": {"$near": [0, 0]}})", R"({"loc": [180.0, 0.0]})", "false"},
      {R"({"loc": {"$near": [0, 0]}})", R"({"loc": [90.0, 0.0]})", "true"},
      // Whole numbers are coordinates too.
      {R"({"loc": {"$near": [0, 0]}})", R"({"loc": [10, 0]})", "true"},
      {R"({"loc": {"$near": [0, 0]}})", R"({})", "false"},
      {R"({"loc": {"$near": [0, 0], "$maxDistance": 111195}})", R"({"loc": [0.0, 1.0]})", "true"},
      {R"({"loc": {"$near": [0, 0], "$maxDistance": 111194}})", R"({"loc": [0.0, 1.0]})", "false"},
      {R"({"loc": {"$near": [0, 0], "$minDistance": 111194}})", R"({"loc": [0.0, 1.0]})", "true"},
      {R"({"loc": {"$near": [0, 0], "$minDistance": 111195}})", R"({"loc": [0.0, 1.0]})", "false"},
      {R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [0, 0]}}, "$maxDistance": 1000}})",
       R"({"loc": {"type": "Point", "coordinates": [0.0, 1.0]}})", "false"},
      {R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [0, 0]}, "$maxDistance": 200000}, "$maxDistance": 1000}})",
       R"({"loc": {"type": "Point", "coordinates": [0.0, 1.0]}})", "true"},
      {R"({"loc": {"$nearSphere": [0, 0], "$maxDistance": 1}})", R"({"loc": [0.0, 0.0]})", "true"},
      {R"({"loc": {"$near": "x"}})", R"({})", "$near must be array or document"},
      {R"({"loc": {"$near": [1]}})", R"({})", "legacy $near array must be [longitude, latitude]"},
      {R"({"loc": {"$near": ["a", 1]}})", R"({})", "longitude must be numeric"},
      {R"({"loc": {"$near": [1, "b"]}})", R"({})", "latitude must be numeric"},
      {R"({"loc": {"$near": {}}})", R"({})", "$near requires $geometry"},
      {R"({"loc": {"$near": {"$geometry": {"coordinates": []}}}})", R"({})",
       "field is not present"},
      {R"({"loc": {"$near": {"$geometry": {"type": 1}}}})", R"({})",
       "field does not have the expected type"},
      {R"({"loc": {"$near": {"$geometry": {"type": "LineString", "coordinates": []}}}})", R"({})",
       "only GeoJSON Point is supported for $near"},
      {R"({"loc": {"$near": {"$geometry": {"type": "Point"}}}})", R"({})",
       "$geometry requires coordinates"},
      {R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": 1}}}})", R"({})",
       "Point coordinates must be array"},
      {R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [1]}}}})", R"({})",
       "Point coordinates need [lon, lat]"},
      {R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": ["x", 1]}}}})", R"({})",
       "lon must be numeric"},
      {R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [1, "y"]}}}})", R"({})",
       "lat must be numeric"},
  };
  // EXPECT_EQ lets the loop go on after a failure, and the printed filter helps to find the row.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.document, c.filter), c.want) << c.filter;
}

// The square includes its border, so [10.0, 5.0] on the east edge is within. $centerSphere takes
// its radius in radians: 0.02 is about 1.146 degrees and reaches a point one degree away, while a
// radius of 0 matches the centre but not a point 0.001 degrees off. A Point as the $geoWithin
// geometry matches with a small tolerance: 0.000005 degrees of latitude, about 0.56 m, is accepted
// and 0.0001 degrees, about 11 m, is not.
TEST(GeoFilterTest, WithinAndIntersects) {
  const char* square =
      R"({"type": "Polygon", "coordinates": [[[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0], [0.0, 0.0]]]})";
  // The three closing braces end the $geoWithin object, the loc object and the filter itself. Both
  // finished strings have to stay alive and unchanged while cases is in use, because its rows hold
  // only their c_str() pointers.
  std::string within = std::string(R"({"loc": {"$geoWithin": {"$geometry": )") + square + "}}}";
  std::string intersects =
      std::string(R"({"loc": {"$geoIntersects": {"$geometry": )") + square + "}}}";
  const Case cases[] = {
      {within.c_str(), R"({"loc": [5.0, 5.0]})", "true"},
      {within.c_str(), R"({"loc": [15.0, 5.0]})", "false"},
      {within.c_str(), R"({"loc": [5, 5]})", "true"},
      {within.c_str(), R"({"loc": [10.0, 5.0]})", "true"},
      {intersects.c_str(), R"({"loc": {"type": "Point", "coordinates": [1.0, 1.0]}})", "true"},
      {intersects.c_str(), R"({"loc": {"type": "Point", "coordinates": [-1.0, 1.0]}})", "false"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0]}}})", R"({"loc": [0.0, 0.0]})",
       "true"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0]}}})", R"({"loc": [0.0, 0.001]})",
       "false"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0.02]}}})", R"({"loc": [0.0, 1.0]})",
       "true"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], -1]}}})", R"({})",
       "$centerSphere radius must be >= 0"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": 1}}})", R"({})", "$centerSphere must be array"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [1]}}})", R"({})",
       "$centerSphere must be [ [lon, lat], radiusRadians ]"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [1, 1]}}})", R"({})",
       "$centerSphere center must be [lon, lat]"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], "r"]}}})", R"({})",
       "radius must be numeric"},
      {R"({"loc": {"$geoWithin": 1}})", R"({})", "$geoWithin requires object"},
      {R"({"loc": {"$geoWithin": {"$box": [[0, 0], [1, 1]]}}})", R"({})",
       "$geoWithin requires $centerSphere or $geometry"},
      {R"({"loc": {"$geoIntersects": 1}})", R"({})", "$geoIntersects requires object"},
      {R"({"loc": {"$geoIntersects": {}}})", R"({})", "$geoIntersects requires $geometry"},
      {R"({"loc": {"$geoWithin": {"$geometry": {"type": "Point", "coordinates": [1.0, 1.0]}}}})",
       R"({"loc": [1.0, 1.000005]})", "true"},
      {R"({"loc": {"$geoWithin": {"$geometry": {"type": "Point", "coordinates": [1.0, 1.0]}}}})",
       R"({"loc": [1.0, 1.0001]})", "false"},
      // Through $not a geometry operator always holds.
      {R"({"loc": {"$not": {"$near": [0, 0]}}})", R"({"loc": [0.0, 0.0]})", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.document, c.filter), c.want) << c.filter;
}

}  // namespace
}  // namespace nimbat::engine
