/*
 * Checks how GeoJSON geometries and stored coordinates are parsed, which points a shape contains,
 * which S2 cells cover it and how far apart two points are. Geometry text goes through the parser
 * into a GeoShape, which is then given both to the exact containment test and to the covering. The
 * two are checked against each other: a point inside the shape must have its leaf cell inside the
 * covering, while the covering may reach beyond the shape. Edges are geodesics, not lines of
 * constant latitude, and several expected values follow from that.
 */
#include "engine/geo/shape.h"

#include <gtest/gtest.h>
#include <s2/s2cell_id.h>
#include <s2/s2cell_union.h>

#include <cmath>
#include <random>

#include "../query/json.h"

namespace nimbat::engine {
namespace {

using testing::doc;
using testing::val;

// An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded with
// EXPECT and a default point is returned. The calling test then runs on with that point, so the
// first failure reported is the one to read.
GeoShape shape(std::string_view geometry_json) {
  auto s = parse_geo_shape(doc(geometry_json));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return s ? *s : GeoShape{GeoPoint{}};
}

// Wraps the raw 64-bit ids of shape_covering in an S2CellUnion. Its constructor sorts and merges
// the cells, which Contains relies on for its search.
S2CellUnion cover(const GeoShape& s) {
  std::vector<S2CellId> ids;
  for (uint64_t id : shape_covering(s)) ids.emplace_back(id);
  return S2CellUnion(std::move(ids));
}

// Success becomes "ok", so that geometries that parse and geometries that fail can share one
// table.
std::string parse_error(std::string_view geometry_json) {
  auto s = parse_geo_shape(doc(geometry_json));
  return s ? "ok" : s.error();
}

// A ring has to pass separate checks for length and closure. Three positions fail on the count
// although the first equals the last, and four positions fail on closure when the last differs
// from the first. A geometry without a type is reported as unsupported with an empty name, hence
// the two spaces in that message.
TEST(GeoShapeTest, ParseErrors) {
  struct Case {
    const char* geometry;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type": "Polygon", "coordinates": [[["0", 0], [1, 0], [1, 1], [0, 0]]]})",
       "longitude must be numeric"},
      {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]})", "ok"},
      {R"({"type": "Polygon", "coordinates": [[[0.0, 0.0], [1.0, 0.0], [0.0, 0.0]]]})",
       "each linear ring must have at least 4 positions (closed)"},
      {R"({"type": "Polygon", "coordinates": [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]]})",
       "linear ring must be closed (first position equals last)"},
      {R"({"type": "Polygon", "coordinates": []})", "Polygon must have at least one linear ring"},
      {R"({"type": "Polygon", "coordinates": 5})", "Polygon coordinates must be an array of rings"},
      {R"({"type": "Polygon", "coordinates": [5]})", "linear ring must be an array"},
      {R"({"type": "Polygon", "coordinates": [[[0.0], [1.0, 0.0], [1.0, 1.0], [0.0]]]})",
       "ring position must be [longitude, latitude]"},
      {R"({"type": "Polygon", "coordinates": [[[0.0, 0.0], [200.0, 0.0], [1.0, 1.0], [0.0, 0.0]]]})",
       "invalid lon/lat: (200, 0)"},
      {R"({"type": "LineString", "coordinates": []})",
       "unsupported $geometry type for 2dsphere query: LineString (expected Point, Polygon, or "
       "MultiPolygon)"},
      {R"({"coordinates": []})",
       "unsupported $geometry type for 2dsphere query:  (expected Point, Polygon, or "
       "MultiPolygon)"},
      {R"({"type": "Point"})", "$geometry requires coordinates"},
      {R"({"type": "Point", "coordinates": ["1", 2]})", "longitude must be numeric"},
      {R"({"type": "Point", "coordinates": [1.0, true]})", "latitude must be numeric"},
      {R"({"type": "Point", "coordinates": [1.0]})", "Point coordinates need [lon, lat]"},
      {R"({"type": "Point", "coordinates": 1.0})",
       "Point coordinates must be [longitude, latitude]"},
      {R"({"type": "Point", "coordinates": [10.5, 95.0]})", "invalid lon/lat: (10.5, 95)"},
      {R"({"type": "MultiPolygon", "coordinates": 1})",
       "MultiPolygon coordinates must be an array"},
      {R"({"type": "MultiPolygon", "coordinates": []})",
       "MultiPolygon coordinates must be non-empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.geometry), c.want) << c.geometry;
}

// The argument is a pointer to a stored value, and null gives no point. A value that cannot be
// read as a point gives an empty result rather than an error text.
TEST(GeoShapeTest, StoredPoints) {
  EXPECT_FALSE(parse_geo_point(nullptr));
  // Int32 and Int64 coordinates are read as doubles.
  bson::Value integer_pair = val(R"([10, {"$numberLong": "20"}])");
  ASSERT_TRUE(parse_geo_point(&integer_pair));
  EXPECT_EQ(parse_geo_point(&integer_pair)->lat, 20.0);
  // Numeric text is not converted: "10" makes the whole pair unreadable.
  bson::Value text_pair = val(R"(["10", 20.0])");
  EXPECT_FALSE(parse_geo_point(&text_pair));
  bson::Value pair = val("[200.0, 95.0]");  // legacy pairs are not range-checked
  ASSERT_TRUE(parse_geo_point(&pair));
  EXPECT_EQ(parse_geo_point(&pair)->lon, 200.0);
  // The longitude of 200 that passed in a pair is refused in a GeoJSON Point, whose range is
  // checked.
  bson::Value geojson = val(R"({"type": "Point", "coordinates": [200.0, 10.0]})");
  EXPECT_FALSE(parse_geo_point(&geojson));
  bson::Value integers = val(R"({"type": "Point", "coordinates": [1, 2]})");
  ASSERT_TRUE(parse_geo_point(&integers));
  EXPECT_EQ(parse_geo_point(&integers)->lon, 1.0);
  // A third coordinate is accepted and does not disturb the first two.
  bson::Value good = val(R"({"type": "Point", "coordinates": [1.5, 2.5, 7]})");
  ASSERT_TRUE(parse_geo_point(&good));
  EXPECT_EQ(parse_geo_point(&good)->lat, 2.5);
}

// The outer ring's edges and vertices count as inside, as (0, 5) and (10, 10) show. The hole takes
// its own edge with it, so (4, 5) is outside while (3.9, 5), just west of the hole, is inside.
TEST(GeoShapeTest, PolygonWithHoleEdgesAndVertices) {
  GeoShape s = shape(R"({"type": "Polygon", "coordinates": [
      [[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0], [0.0, 0.0]],
      [[4.0, 4.0], [6.0, 4.0], [6.0, 6.0], [4.0, 6.0], [4.0, 4.0]]]})");
  struct Case {
    double lon, lat;
    bool inside;
  };
  const Case cases[] = {
      {2, 2, true},   {5, 5, false},      {11, 5, false}, {0, 0, true},
      {10, 10, true}, {0, 5, true},       {5, 0, true},   {5, 4.5, false},
      {3.9, 5, true}, {-0.001, 5, false}, {4, 5, false},  // on the hole's edge: counted as in the
                                                          // hole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shape_contains_point(s, c.lon, c.lat), c.inside) << c.lon << "," << c.lat;
  }
}

// The edge from 170 to -170 takes the short way, 20 degrees across the date line, not 340 degrees
// through longitude 0. Taken the long way, the polygon would hold (0, 0) and lose (180, 0).
TEST(GeoShapeTest, PolygonAcrossTheAntimeridian) {
  GeoShape s = shape(R"({"type": "Polygon", "coordinates": [
      [[170.0, -10.0], [-170.0, -10.0], [-170.0, 10.0], [170.0, 10.0], [170.0, -10.0]]]})");
  EXPECT_TRUE(shape_contains_point(s, 180.0, 0.0));
  EXPECT_TRUE(shape_contains_point(s, -175.0, 5.0));
  EXPECT_TRUE(shape_contains_point(s, 175.0, -5.0));
  EXPECT_FALSE(shape_contains_point(s, 0.0, 0.0));
  EXPECT_FALSE(shape_contains_point(s, 160.0, 0.0));
  // The covering hugs the date line instead of spanning the globe.
  S2CellUnion covering = cover(s);
  EXPECT_TRUE(covering.Contains(S2CellId(geo_leaf_cell_id(180.0, 0.0))));
  EXPECT_FALSE(covering.Contains(S2CellId(geo_leaf_cell_id(0.0, 0.0))));
}

// A ring around the north pole encloses the polar cap, also when the crossing test's reference
// point (near the pole) lies inside it; it must not turn into the rest of the globe.
TEST(GeoShapeTest, RingAroundAPole) {
  // The two rings visit the same vertices in opposite directions, and both must mean the polar
  // cap: the winding order does not choose the side.
  for (const char* geometry : {
           R"({"type": "Polygon", "coordinates": [[[0.0, 80.0], [90.0, 80.0], [180.0, 80.0],
               [-90.0, 80.0], [0.0, 80.0]]]})",
           R"({"type": "Polygon", "coordinates": [[[0.0, 80.0], [-90.0, 80.0], [180.0, 80.0],
               [90.0, 80.0], [0.0, 80.0]]]})",
       }) {
    GeoShape s = shape(geometry);
    EXPECT_TRUE(shape_contains_point(s, 0.0, 90.0));
    EXPECT_TRUE(shape_contains_point(s, 165.0, 89.5));  // next to the reference point
    // An edge between vertices 90 degrees apart at latitude 80 peaks halfway at atan(tan 80 / cos
    // 45), about 82.9 degrees. At longitude 45 latitude 84 is therefore inside and 82 is outside.
    EXPECT_TRUE(shape_contains_point(s, 45.0, 84.0));
    EXPECT_FALSE(shape_contains_point(s, 45.0, 82.0));  // the edges arc poleward of 80 degrees
    EXPECT_FALSE(shape_contains_point(s, 45.0, 60.0));
    EXPECT_FALSE(shape_contains_point(s, 0.0, 0.0));
    S2CellUnion covering = cover(s);
    EXPECT_TRUE(covering.Contains(S2CellId(geo_leaf_cell_id(0.0, 90.0))));
    EXPECT_TRUE(covering.Contains(S2CellId(geo_leaf_cell_id(-120.0, 85.0))));
  }
  GeoShape south = shape(R"({"type": "Polygon", "coordinates": [[[0.0, -80.0], [120.0, -80.0],
      [-120.0, -80.0], [0.0, -80.0]]]})");
  EXPECT_TRUE(shape_contains_point(south, 10.0, -89.0));
  EXPECT_FALSE(shape_contains_point(south, 10.0, 0.0));
}

// Rings that S2 cannot measure (here the north pole three times over) parse and test like any
// other, without reaching the library's checks on degenerate loops.
TEST(GeoShapeTest, DegenerateRingsAreTestedNotMeasured) {
  // At latitude 90 the longitude has no effect, so the positions there are one and the same point
  // on the sphere.
  GeoShape s = shape(R"({"type": "Polygon", "coordinates": [[[0.0, 1e-7], [-90.0, 90.0],
      [89.9999999, 1e-7], [0.0, 90.0], [1e-7, 1e-7], [-180.0, 90.0], [-169.4, -2.2],
      [-180.0, 90.0], [0.0, 1e-7]]]})");
  EXPECT_TRUE(shape_contains_point(s, 0.0, 90.0));  // a vertex
  // The answer is not checked here; the call only has to return.
  shape_contains_point(s, 47.7, 11.7);
  EXPECT_FALSE(shape_covering(s).empty());
}

TEST(GeoShapeTest, CoveringOfAPointIsItsLeafCell) {
  std::vector<uint64_t> cells =
      shape_covering(shape(R"({"type": "Point", "coordinates": [2.5, 48.0]})"));
  ASSERT_EQ(cells.size(), 1u);
  // Level 30 is the finest S2 level, so the covering adds no area around the point.
  EXPECT_EQ(S2CellId(cells[0]).level(), 30);
  EXPECT_EQ(cells[0], geo_leaf_cell_id(2.5, 48.0));
}

// The vertices' own bounding box misses the bulge of a long geodesic edge toward the pole.
TEST(GeoShapeTest, CoveringBoundsGeodesicEdges) {
  // Halfway along an edge that spans 120 degrees of longitude, the latitude is atan(tan(lat) / cos
  // 60). This gives 73.9 for the edge at 60 and 67.2 for the edge at 50.
  GeoShape s = shape(R"({"type": "Polygon", "coordinates": [
      [[-60.0, 60.0], [60.0, 60.0], [60.0, 50.0], [-60.0, 50.0], [-60.0, 60.0]]]})");
  // At longitude 0 both long edges arc north, so the polygon spans latitudes 67.2 to 73.9 there,
  // all above the vertices' 60 degrees.
  ASSERT_TRUE(shape_contains_point(s, 0.0, 70.0));
  // Latitude 55 lies between the vertices' latitudes and is still outside, because the southern
  // edge passes north of it.
  ASSERT_FALSE(shape_contains_point(s, 0.0, 55.0));
  S2CellUnion covering = cover(s);
  EXPECT_TRUE(covering.Contains(S2CellId(geo_leaf_cell_id(0.0, 70.0))));
  // Just below the northern edge's peak, where a covering that is cut too tight would fail first.
  EXPECT_TRUE(covering.Contains(S2CellId(geo_leaf_cell_id(0.0, 73.8))));
}

// Random points inside random polygons always fall inside the polygons' covering.
TEST(GeoShapeTest, CoveringContainsEveryPointOfRandomPolygons) {
  // The seed is fixed, so runs with the same standard library repeat the same polygons. The
  // distributions' algorithms are left to the implementation, so another library may draw others.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> lon_d(-180, 180), lat_d(-85, 85), radius_d(0.5, 40);
  int checked = 0;
  for (int trial = 0; trial < 60; ++trial) {
    double clon = lon_d(rng), clat = lat_d(rng), radius = radius_d(rng);
    // Gives 3 to 8 vertices; the smallest ring has the required 4 positions once it is closed.
    int n = 3 + static_cast<int>(rng() % 6);
    bson::Array ring;
    for (int i = 0; i < n; ++i) {
      double angle = 2 * M_PI * i / n;
      // The radius varies between half and all of the drawn value while the angle only grows, so
      // the ring is irregular but goes round its centre once.
      double r = radius * (0.5 + 0.5 * std::uniform_real_distribution<double>(0, 1)(rng));
      double lat = std::clamp(clat + r * std::sin(angle), -89.0, 89.0);
      // Degrees of longitude shrink toward the poles, so the offset is stretched by 1 /
      // cos(latitude): twofold at 60 degrees. The floor of 0.2 limits the stretch to fivefold.
      double lon = clon + r * std::cos(angle) / std::max(0.2, std::cos(clat * M_PI / 180));
      // Brings the longitude back into -180 to 180, for example 190 to -170; the parser refuses
      // values outside that range.
      lon = std::remainder(lon, 360.0);
      ring.push_back(bson::Array{bson::Value(lon), bson::Value(lat)});
    }
    ring.push_back(ring.front());
    bson::Document geometry{{"type", bson::Value("Polygon")},
                            {"coordinates", bson::Array{bson::Value(ring)}}};
    auto s = parse_geo_shape(geometry);
    ASSERT_TRUE(s.has_value()) << s.error();
    S2CellUnion covering = cover(*s);
    for (int i = 0; i < 400; ++i) {
      double lon =
          std::remainder(clon + std::uniform_real_distribution<double>(-60, 60)(rng), 360.0);
      double lat =
          std::clamp(clat + std::uniform_real_distribution<double>(-45, 45)(rng), -90.0, 90.0);
      // Nothing is claimed about points outside the polygon, since a covering may contain them
      // too.
      if (!shape_contains_point(*s, lon, lat)) continue;
      ++checked;
      EXPECT_TRUE(covering.Contains(S2CellId(geo_leaf_cell_id(lon, lat))))
          << "trial " << trial << " point " << lon << "," << lat;
    }
  }
  // Keeps the test from passing emptily: of the 24000 sampled points, more than 500 must have been
  // inside a polygon and so really compared.
  EXPECT_GT(checked, 500);
}

// Arguments are longitude then latitude for each point. Opposite points are half a circumference
// apart, pi times the radius of 6371000 m, and one degree is 111194.93 m. Equal points must give
// exactly zero, so that check allows no tolerance.
TEST(GeoShapeTest, DistanceIsHaversineOnTheEarthSphere) {
  EXPECT_NEAR(geo_distance_metres(180.0, 0.0, 0.0, 0.0), M_PI * 6371000.0, 1e-6);
  EXPECT_NEAR(geo_distance_metres(0.0, 1.0, 0.0, 0.0), 6371000.0 * M_PI / 180, 1e-6);
  EXPECT_EQ(geo_distance_metres(3.0, 4.0, 3.0, 4.0), 0.0);
}

}  // namespace
}  // namespace nimbat::engine
