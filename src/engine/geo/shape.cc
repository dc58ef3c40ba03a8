/*
 * Parses points and polygons from BSON and decides whether a point lies in a shape. Positions of
 * polygon rings become unit vectors, so edges are great-circle arcs and neither the poles nor the
 * 180th meridian needs special handling. Parsing also records for each ring whether it holds a
 * fixed reference point; the containment test counts the ring edges crossed between the tested
 * point and that reference, then combines the parity with the recorded answer. Point shapes are
 * compared by distance in metres instead.
 */
#include "engine/geo/shape.h"

#include <algorithm>
#include <cmath>

#include "engine/geo/s2_util.h"
#include "engine/values/number_format.h"
#include "engine/values/numbers.h"

namespace nimbat::engine {

namespace {

constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double DISTANCE_FACTOR = 12742000.0;  // twice the earth radius

// End of the crossing arc of the ring test.
constexpr UnitVector REFERENCE_POINT{-0.00999946643502502, 0.002592454260932412, 0.999946643502502};

UnitVector cross(const UnitVector& a, const UnitVector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const UnitVector& a, const UnitVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(const UnitVector& a) { return std::sqrt(dot(a, a)); }
UnitVector scale(const UnitVector& a, double k) { return {a.x * k, a.y * k, a.z * k}; }
UnitVector sub(const UnitVector& a, const UnitVector& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// atan2 stays accurate for tiny angles, where an arc cosine of the dot product would lose digits;
// the tolerance checks depend on that. The vectors need not have unit length.
double angle_between(const UnitVector& u, const UnitVector& v) {
  return std::atan2(norm(cross(u, v)), dot(u, v));
}

// The shortest angle from p to a point of the great-circle arc from a to b.
double distance_to_edge(const UnitVector& p, const UnitVector& a, const UnitVector& b) {
  UnitVector n = cross(a, b);
  double len = norm(n);
  double to_ends = std::min(angle_between(p, a), angle_between(p, b));
  // Equal or opposite ends define no single great circle, and dividing by len would blow up, so
  // the ends alone decide.
  if (len < 1e-300) return to_ends;
  n = scale(n, 1.0 / len);
  // The foot of p on the edge's great circle lies on the arc when it is between a and b.
  UnitVector foot = sub(p, scale(n, dot(p, n)));
  // Both signs hold when the foot lies past a and before b in the direction of the edge. Otherwise
  // the nearest point of the arc is one of its ends.
  if (dot(cross(a, foot), n) >= 0 && dot(cross(foot, b), n) >= 0) {
    // For a unit p, dot(p, n) is the sine and norm(foot) the cosine of its angle from the great
    // circle.
    return std::min(to_ends, std::atan2(std::fabs(dot(p, n)), norm(foot)));
  }
  return to_ends;
}

// A coordinate: a Double, Int32 or Int64 (a point written with whole numbers is a point), read as
// a double.
bool is_number(const bson::Value& v) { return number_as_double(v).has_value(); }
// Callers check is_number first, so the fallback 0.0 does not stand in for a bad coordinate.
double coordinate(const bson::Value& v) { return number_as_double(v).value_or(0.0); }

std::string invalid_lon_lat(double lon, double lat) {
  return "invalid lon/lat: (" + shortest_number_text(lon) + ", " + shortest_number_text(lat) + ")";
}

// Bounds are inclusive, and NaN fails both comparisons, so it is out of range.
bool in_range(double lon, double lat) { return std::fabs(lon) <= 180 && std::fabs(lat) <= 90; }

}  // namespace

UnitVector unit_vector(double lon_degrees, double lat_degrees) {
  constexpr double HALF_PI = 1.5707963267948966;
  double lat = std::clamp(lat_degrees * DEG_TO_RAD, -HALF_PI, HALF_PI);
  // Legacy points are not range-checked, so longitudes may exceed a full turn: 540 degrees becomes
  // 180.
  double lon = std::fmod(lon_degrees * DEG_TO_RAD, 2 * 3.141592653589793);
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

double geo_distance_metres(double lon1, double lat1, double lon0, double lat0) {
  constexpr double k = DEG_TO_RAD;
  double a = std::sin((lat1 - lat0) * k * 0.5);
  double b = std::sin((lon1 - lon0) * k * 0.5);
  // Haversine formula. Two points on the equator 90 degrees apart give h = 0.5, an arc sine of
  // pi/4 and about 10,007,543 metres.
  double h = a * a + std::cos(lat0 * k) * std::cos(lat1 * k) * b * b;
  // Rounding can lift h just above 1 for opposite points, where asin would return NaN.
  return DISTANCE_FACTOR * std::asin(std::sqrt(std::min(h, 1.0)));
}

std::optional<GeoPoint> parse_geo_point(const bson::Value* value) {
  if (!value) return std::nullopt;
  if (const auto* arr = value->as_array()) {
    // The legacy array form takes any numeric pair, while the document form below goes through the
    // range check of parse_point_coordinates.
    if (arr->size() >= 2 && is_number((*arr)[0]) && is_number((*arr)[1])) {
      return GeoPoint{coordinate((*arr)[0]), coordinate((*arr)[1])};
    }
    return std::nullopt;
  }
  if (const auto* doc = value->as_document()) {
    const bson::Value* type = doc->get("type");
    const bson::Value* coordinates = doc->get("coordinates");
    if (!type || !type->as_string() || *type->as_string() != "Point" || !coordinates) {
      return std::nullopt;
    }
    auto point = parse_point_coordinates(*coordinates);
    if (!point) return std::nullopt;
    return *point;
  }
  return std::nullopt;
}

Result<GeoPoint, std::string> parse_point_coordinates(const bson::Value& coordinates) {
  const auto* arr = coordinates.as_array();
  if (!arr) return fail(std::string("Point coordinates must be [longitude, latitude]"));
  if (arr->size() < 2) return fail(std::string("Point coordinates need [lon, lat]"));
  if (!is_number((*arr)[0])) return fail(std::string("longitude must be numeric"));
  if (!is_number((*arr)[1])) return fail(std::string("latitude must be numeric"));
  double lon = coordinate((*arr)[0]), lat = coordinate((*arr)[1]);
  if (!in_range(lon, lat)) return fail(invalid_lon_lat(lon, lat));
  return GeoPoint{lon, lat};
}

Result<GeoPolygon, std::string> parse_polygon(const bson::Value& coordinates) {
  const auto* rings = coordinates.as_array();
  if (!rings) return fail(std::string("Polygon coordinates must be an array of rings"));
  if (rings->empty()) return fail(std::string("Polygon must have at least one linear ring"));
  GeoPolygon polygon;
  for (const bson::Value& ring_value : *rings) {
    const auto* positions = ring_value.as_array();
    if (!positions) return fail(std::string("linear ring must be an array"));
    // The smallest ring is a triangle: three corners plus the first one repeated.
    if (positions->size() < 4) {
      return fail(std::string("each linear ring must have at least 4 positions (closed)"));
    }
    GeoRing ring;
    ring.vertices.reserve(positions->size());
    for (const bson::Value& position : *positions) {
      const auto* pair = position.as_array();
      if (!pair || pair->size() < 2) {
        return fail(std::string("ring position must be [longitude, latitude]"));
      }
      if (!is_number((*pair)[0])) return fail(std::string("longitude must be numeric"));
      if (!is_number((*pair)[1])) return fail(std::string("latitude must be numeric"));
      double lon = coordinate((*pair)[0]), lat = coordinate((*pair)[1]);
      if (!in_range(lon, lat)) return fail(invalid_lon_lat(lon, lat));
      ring.vertices.push_back(unit_vector(lon, lat));
    }
    // Closure is measured as an angle, so -180 and 180 degrees of longitude count as the same
    // position, as do all longitudes at a pole.
    if (angle_between(ring.vertices.front(), ring.vertices.back()) >
        SAME_VERTEX_TOLERANCE_RADIANS) {
      return fail(std::string("linear ring must be closed (first position equals last)"));
    }
    // The first ring is the outer boundary; later ones are holes and are stored in reverse order.
    if (!polygon.empty()) std::reverse(ring.vertices.begin(), ring.vertices.end());
    // shape_ring_contains needs this flag for its result, so a ring built elsewhere must set it
    // too.
    ring.holds_reference = ring_holds_reference(ring.vertices);
    polygon.push_back(std::move(ring));
  }
  return polygon;
}

Result<GeoShape, std::string> parse_geo_shape(const bson::Document& geometry) {
  std::string type;
  // A missing or non-string type is not reported here; it ends in the unsupported-type failure,
  // after the coordinates check.
  if (const bson::Value* t = geometry.get("type"); t && t->as_string()) type = *t->as_string();
  const bson::Value* coordinates = geometry.get("coordinates");
  if (!coordinates) return fail(std::string("$geometry requires coordinates"));
  if (type == "Point") return GeoShape{NB_TRY(parse_point_coordinates(*coordinates))};
  if (type == "Polygon") {
    std::vector<GeoPolygon> polygons;
    polygons.push_back(NB_TRY(parse_polygon(*coordinates)));
    return GeoShape{std::move(polygons)};
  }
  if (type == "MultiPolygon") {
    const auto* arr = coordinates->as_array();
    if (!arr) return fail(std::string("MultiPolygon coordinates must be an array"));
    if (arr->empty()) return fail(std::string("MultiPolygon coordinates must be non-empty"));
    std::vector<GeoPolygon> polygons;
    // One bad polygon fails the whole MultiPolygon.
    for (const bson::Value& p : *arr) polygons.push_back(NB_TRY(parse_polygon(p)));
    return GeoShape{std::move(polygons)};
  }
  return fail("unsupported $geometry type for 2dsphere query: " + type +
              " (expected Point, Polygon, or MultiPolygon)");
}

namespace {

// The crossing-parity test against the reference point, with points on or near an edge inside.
// Returns nullopt when the ring is degenerate (fewer than three distinct vertices).
std::optional<bool> literal_ring_test(const std::vector<UnitVector>& v, const UnitVector& p,
                                      bool* near_edge) {
  size_t a = v.size();
  if (a <= 2) return std::nullopt;
  // The closing duplicate is dropped because the modulo below already joins last to first: a
  // square stored as five positions has n = 4 and edges 0-1, 1-2, 2-3 and 3-0.
  size_t n = angle_between(v[0], v[a - 1]) <= SAME_VERTEX_TOLERANCE_RADIANS ? a - 1 : a;
  if (n <= 2) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    // This runs before the crossing count, whose signs are unreliable for a point on an edge.
    if (distance_to_edge(p, v[i], v[(i + 1) % n]) <= EDGE_TOLERANCE_RADIANS) {
      *near_edge = true;
      return true;
    }
  }
  // At the reference itself the arc has no length and its normal no direction. Zero crossings
  // means even parity, leaving the answer to holds_reference.
  if (angle_between(p, REFERENCE_POINT) <= SAME_VERTEX_TOLERANCE_RADIANS) return false;
  UnitVector normal = cross(p, REFERENCE_POINT);
  bool parity = false;
  for (size_t i = 0; i < n; ++i) {
    const UnitVector& u = v[i];
    const UnitVector& w = v[(i + 1) % n];
    double su = dot(u, normal), sw = dot(w, normal);
    // The edge's ends must lie on opposite sides of the plane through p and the reference.
    if (su * sw < 0) {
      UnitVector e = cross(u, w);
      // p and the reference must also lie on opposite sides of the edge's plane. Tying the signs
      // to su rejects a crossing on the far side of the sphere: negating u and w keeps e but flips
      // su.
      if (dot(e, REFERENCE_POINT) * su > 0 && dot(e, p) * (-su) > 0) parity = !parity;
    }
  }
  return parity;
}

}  // namespace

bool shape_ring_contains(const GeoRing& ring, const UnitVector& p) {
  bool near_edge = false;
  auto inside = literal_ring_test(ring.vertices, p, &near_edge);
  if (!inside) return false;
  if (near_edge) return true;
  // Odd parity means p and the reference are on different sides. If the ring holds the reference,
  // one crossing gives true != true, so p is outside; no crossing puts it inside.
  return *inside != ring.holds_reference;
}

bool shape_contains_point(const GeoShape& shape, double lon, double lat) {
  if (shape.is_point()) {
    const GeoPoint& q = shape.point();
    // A tolerance is needed because equal places can differ slightly after rounding.
    return geo_distance_metres(lon, lat, q.lon, q.lat) <= POINT_SHAPE_TOLERANCE_METRES;
  }
  UnitVector p = unit_vector(lon, lat);
  for (const GeoPolygon& polygon : shape.polygons()) {
    if (polygon.empty() || !shape_ring_contains(polygon[0], p)) continue;
    bool in_hole = false;
    for (size_t i = 1; i < polygon.size() && !in_hole; ++i) {
      // Points on a hole's edge count as inside the hole and so are excluded from the polygon.
      in_hole = shape_ring_contains(polygon[i], p);
    }
    // A point in one polygon's hole may still lie in a later polygon, so the loop goes on.
    if (!in_hole) return true;
  }
  return false;
}

}  // namespace nimbat::engine
