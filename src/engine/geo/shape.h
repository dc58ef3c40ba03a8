// Geometry of 2dsphere queries: stored points, query shapes, great-circle distances, the
// point-in-shape test on the sphere and the S2 cell covering of a shape.
//
// Points are (longitude, latitude) in degrees; distances are great-circle metres on a sphere of
// radius 6371000 m. Only points are matched; query shapes are points, polygons and multipolygons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bson/value.h"
#include "common/result.h"

namespace nimbat::engine {

inline constexpr double EARTH_RADIUS_METRES = 6371000.0;
inline constexpr double DEFAULT_NEAR_MAX_DISTANCE = 2e7;
inline constexpr double POINT_SHAPE_TOLERANCE_METRES = 1.0;
inline constexpr double EDGE_TOLERANCE_RADIANS = 1e-7;
inline constexpr double SAME_VERTEX_TOLERANCE_RADIANS = 1e-14;
inline constexpr double COVERING_MARGIN_DEGREES = 1e-4;
inline constexpr int COVERING_MAX_CELLS = 512;

struct GeoPoint {
  double lon = 0;
  double lat = 0;
};

struct UnitVector {
  double x = 0, y = 0, z = 0;
};

// The unit vector of a point: latitude clamped to [-90, 90], longitude reduced modulo 360.
UnitVector unit_vector(double lon_degrees, double lat_degrees);

// A ring of a polygon: its vertices in order (closing vertex included). The ring encloses the
// smaller of the two regions its boundary divides the sphere into; `holds_reference` records
// whether that region holds the fixed reference point of the crossing test, which the test then
// accounts for.
struct GeoRing {
  std::vector<UnitVector> vertices;
  bool holds_reference = false;
};

// Ring 0 is the shell, later rings are holes (kept with their vertices reversed).
using GeoPolygon = std::vector<GeoRing>;

struct GeoShape {
  std::variant<GeoPoint, std::vector<GeoPolygon>> value;

  bool is_point() const { return std::holds_alternative<GeoPoint>(value); }
  const GeoPoint& point() const { return std::get<GeoPoint>(value); }
  const std::vector<GeoPolygon>& polygons() const {
    return std::get<std::vector<GeoPolygon>>(value);
  }
};

// Great-circle distance in metres (haversine) from a stored point to a query point, in degrees.
double geo_distance_metres(double lon1, double lat1, double lon0, double lat0);

// A stored field as a point: a legacy pair whose first two elements are numbers (Double, Int32 or
// Int64, read as doubles), or a GeoJSON {type: "Point", coordinates: [lon, lat]} with valid
// coordinates. Anything else is not a point. `value` may be null (a missing field).
std::optional<GeoPoint> parse_geo_point(const bson::Value* value);

// [longitude, latitude] as numbers (Double, Int32 or Int64) within range; extra elements ignored.
Result<GeoPoint, std::string> parse_point_coordinates(const bson::Value& coordinates);

// The coordinates of one polygon: closed rings of at least four positions.
Result<GeoPolygon, std::string> parse_polygon(const bson::Value& coordinates);

// A `$geometry` document: Point, Polygon or MultiPolygon.
Result<GeoShape, std::string> parse_geo_shape(const bson::Document& geometry);

bool shape_ring_contains(const GeoRing& ring, const UnitVector& p);
bool shape_contains_point(const GeoShape& shape, double lon, double lat);

// Normalized S2 cell ids (sorted, none inside another) that together contain every point of the
// shape: a point's leaf cell, or a covering of a latitude-longitude rectangle that bounds every
// polygon (geodesic edges and enclosed poles included) with a small margin.
std::vector<uint64_t> shape_covering(const GeoShape& shape);

// The level-30 S2 cell id of a point.
uint64_t geo_leaf_cell_id(double lon_degrees, double lat_degrees);

}  // namespace nimbat::engine
