// Geometry operands of the Python-side matcher: points read from documents, the operands of
// "$geoWithin", "$geoIntersects", "$near" and "$nearSphere", and the tests on them.
//
// Operands are parsed from Python values here, at every evaluation (nothing is cached); the
// geometry they are tested with is the engine's (engine/geo/shape.h): the same unit vectors,
// great-circle distance and ring test as the document engine's 2dsphere queries. A ring encloses
// the smaller of the two regions its boundary divides the sphere into, whichever side the fixed
// reference point of the crossing test lies on.
#include <charconv>
#include <cmath>
#include <string>

#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/matcher_internal.h"
#include "engine/geo/s2_util.h"

namespace nimbat::py::match {

namespace {

// Turns Python geometry operands into engine shapes and points, then passes the tests to the
// engine. Polygon operands go down through parse_query_geometry, parse_query_polygon and
// parse_ring, which converts each position to a unit vector. The public parsers have three
// outcomes: a value, nullopt when the geometry asked for is absent, and an error with a Python
// exception set when it is present but malformed. Coordinates are longitude first throughout.
// Converting a number can run Python code, so list sizes and items are read afresh instead of
// being kept across conversions.
expr::Key k_type("type"), k_coordinates("coordinates"), k_center_sphere("$centerSphere"),
    k_geometry("$geometry"), k_near("$near"), k_near_sphere("$nearSphere"),
    k_max_distance("$maxDistance"), k_min_distance("$minDistance");

constexpr double SAME_VERTEX_TOLERANCE = engine::SAME_VERTEX_TOLERANCE_RADIANS;

std::unexpected<PyErrorSet> value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return error_set();
}

// Item i of a list (owned), read after the caller checked the length; conversions of earlier
// items may have run Python code that shortened the list.
Fallible<PyRef> item(PyObject* list, Py_ssize_t i) { return expr::element(list, i); }

Fallible<double> float_item(PyObject* list, Py_ssize_t i) {
  PyRef v = NB_TRY(item(list, i));
  return as_float(v.get());
}

// The caller must have checked for two items. Longitude is item 0 and latitude item 1; further
// items, such as an altitude, are ignored.
Fallible<Point> point_of_pair(PyObject* list) {
  const double lon = NB_TRY(float_item(list, 0));
  const double lat = NB_TRY(float_item(list, 1));
  return Point{lon, lat};
}

// The "type" entry of a GeoJSON dict: nothing when absent, TypeError when not a str.
Fallible<PyRef> type_of(PyObject* d) {
  PyRef type = NB_TRY(expr::option(d, k_type));
  if (type && !PyUnicode_Check(type.get())) return not_instance_error(type.get(), "str");
  return type;
}

// An absent type (a null PyRef) equals no text, so callers can compare without a separate check.
bool is_text(const PyRef& s, const char* text) {
  return s && PyUnicode_CompareWithASCIIString(s.get(), text) == 0;
}

// A number in plain decimal notation with the fewest digits that read back to it (200.0 is
// "200", 0.1 is "0.1").
std::string plain_number(double v) {
  // The largest double has 309 digits before the point and the smallest need over 320 places after
  // it, so 400 characters hold the fixed form. The second call is a fallback to the shorter
  // notation.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The angle in radians, from 0 to pi, as atan2 of the cross product's length and the dot product.
// An arccosine of the dot product would lose precision near zero, which is just where parse_ring
// compares against a small tolerance.
double angle_between(const engine::UnitVector& u, const engine::UnitVector& v) {
  const double cx = u.y * v.z - u.z * v.y, cy = u.z * v.x - u.x * v.z, cz = u.x * v.y - u.y * v.x;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), u.x * v.x + u.y * v.y + u.z * v.z);
}

Fallible<engine::GeoRing> parse_ring(PyObject* ring) {
  if (!PyList_Check(ring)) return not_instance_error(ring, "list");
  // Four positions are a triangle plus its first corner repeated to close it.
  if (PyList_GET_SIZE(ring) < 4) {
    return value_error("each linear ring must have at least 4 positions (closed)");
  }
  engine::GeoRing out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ring); ++i) {
    PyRef position = NB_TRY(item(ring, i));
    if (!PyList_Check(position.get())) return not_instance_error(position.get(), "list");
    if (PyList_GET_SIZE(position.get()) < 2) {
      return value_error("ring position must be [longitude, latitude]");
    }
    const Point p = NB_TRY(point_of_pair(position.get()));
    // Written as a negated "within range" so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(std::fabs(p.lon) <= 180 && std::fabs(p.lat) <= 90)) {
      const std::string text =
          "invalid lon/lat: (" + plain_number(p.lon) + ", " + plain_number(p.lat) + ")";
      return raise(PyExc_ValueError, text);
    }
    out.vertices.push_back(engine::unit_vector(p.lon, p.lat));
  }
  // The emptiness test is needed despite the earlier size check: converting positions can run code
  // that empties the list, and front() on an empty vector is undefined. Closure is judged by angle
  // and not by equal numbers, so longitudes 180 and -180 at the same latitude close a ring.
  if (out.vertices.empty() ||
      angle_between(out.vertices.front(), out.vertices.back()) > SAME_VERTEX_TOLERANCE) {
    return value_error("linear ring must be closed (first position equals last)");
  }
  // Derived from the finished vertex list, so it has to be set after the last vertex is added and
  // again if the vertices ever change.
  out.holds_reference = engine::ring_holds_reference(out.vertices);
  return out;
}

// The rings keep their order in the operand. One bad ring fails the whole polygon, since the error
// leaves the loop at once.
Fallible<engine::GeoPolygon> parse_query_polygon(PyObject* coordinates) {
  if (!PyList_Check(coordinates)) return not_instance_error(coordinates, "list");
  if (PyList_GET_SIZE(coordinates) == 0) {
    return value_error("Polygon must have at least one linear ring");
  }
  engine::GeoPolygon polygon;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coordinates); ++i) {
    PyRef ring = NB_TRY(item(coordinates, i));
    polygon.push_back(NB_TRY(parse_ring(ring.get())));
  }
  return polygon;
}

// Missing coordinates are reported before the type is looked at. A Polygon becomes a shape with
// one polygon and a MultiPolygon one with several, so the tests that follow need not tell them
// apart.
Fallible<engine::GeoShape> parse_query_geometry(PyObject* g) {
  PyRef type = NB_TRY(type_of(g));
  PyRef coordinates = NB_TRY(expr::option(g, k_coordinates));
  if (!coordinates) return value_error("$geometry requires coordinates");
  std::vector<engine::GeoPolygon> polygons;
  if (is_text(type, "Polygon")) {
    polygons.push_back(NB_TRY(parse_query_polygon(coordinates.get())));
  } else if (is_text(type, "MultiPolygon")) {
    if (!PyList_Check(coordinates.get())) return not_instance_error(coordinates.get(), "list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coordinates.get()); ++i) {
      PyRef polygon = NB_TRY(item(coordinates.get(), i));
      polygons.push_back(NB_TRY(parse_query_polygon(polygon.get())));
    }
    // Checked after the loop, so it covers both a list that was empty from the start and one
    // emptied while it was being read.
    if (polygons.empty()) return value_error("MultiPolygon coordinates must be non-empty");
  } else {
    // The %U format needs a str object, so one is created when the type is absent. `empty` owns it
    // until the message is built, and `shown` is null only if that creation failed.
    PyRef empty = PyRef::steal(type ? nullptr : PyUnicode_FromString(""));
    PyObject* shown = type ? type.get() : empty.get();
    if (shown == nullptr) return error_set();
    PyErr_Format(PyExc_ValueError,
                 "unsupported $geometry type for 2dsphere query: %U (expected Polygon or "
                 "MultiPolygon)",
                 shown);
    return error_set();
  }
  return engine::GeoShape{std::move(polygons)};
}

// The "$geometry" dict of `d` (nothing when absent; TypeError when not a dict).
Fallible<PyRef> geometry_of(PyObject* d) {
  PyRef g = NB_TRY(expr::option(d, k_geometry));
  if (g && !PyDict_Check(g.get())) return not_instance_error(g.get(), "dict");
  return g;
}

// A distance limit that converts to a float; anything else is ignored, its error discarded.
Fallible<std::optional<double>> distance_limit(PyObject* d, expr::Key& key) {
  PyRef v = NB_TRY(expr::option(d, key));
  if (!v) return std::nullopt;
  auto limit = as_float(v.get());
  if (!limit) {
    // Drops the conversion error alone; a failure while looking up the key has already been
    // returned above.
    PyErr_Clear();
    return std::nullopt;
  }
  return *limit;
}

// Stricter than parse_geojson_point: here a missing or different type is an error in the query,
// where there it just means the document value is not a point.
Fallible<Point> near_geometry_center(PyObject* operand) {
  PyRef g = NB_TRY(geometry_of(operand));
  if (!g) return value_error("$near requires $geometry or legacy [lon, lat]");
  PyRef type = NB_TRY(type_of(g.get()));
  if (!is_text(type, "Point")) return value_error("only GeoJSON Point is supported for $near");
  PyRef coordinates = NB_TRY(expr::option(g.get(), k_coordinates));
  if (!coordinates) return value_error("Point.geometry requires coordinates");
  if (!PyList_Check(coordinates.get())) return not_instance_error(coordinates.get(), "list");
  if (PyList_GET_SIZE(coordinates.get()) < 2)
    return value_error("Point coordinates need [lon, lat]");
  return point_of_pair(coordinates.get());
}

}  // namespace

// Accepts a GeoJSON Point dict or a bare pair, so [2.5, 48.0] is longitude 2.5, latitude 48.0.
// Other types and lists shorter than two give nullopt, which the callers treat as no match. A dict
// that calls itself a Point but has missing or short coordinates raises, as does an item that does
// not convert to a float.
Fallible<std::optional<Point>> parse_geojson_point(PyObject* value) {
  if (PyDict_Check(value)) {
    PyRef type = NB_TRY(type_of(value));
    if (!is_text(type, "Point")) return std::nullopt;
    PyRef coordinates = NB_TRY(expr::option(value, k_coordinates));
    if (!coordinates) return value_error("GeoJSON Point requires 'coordinates'");
    if (!PyList_Check(coordinates.get())) return not_instance_error(coordinates.get(), "list");
    if (PyList_GET_SIZE(coordinates.get()) < 2) {
      return value_error("Point.coordinates must have at least [longitude, latitude]");
    }
    return NB_TRY(point_of_pair(coordinates.get()));
  }
  if (PyList_Check(value)) {
    if (PyList_GET_SIZE(value) < 2) return std::nullopt;
    return NB_TRY(point_of_pair(value));
  }
  return std::nullopt;
}

// Returns nullopt only when the key is absent, which lets geo_within go on to "$geometry". The
// radius stays in radians; geo_within converts it with radius_metres before comparing.
Fallible<std::optional<Sphere>> parse_center_sphere(PyObject* d) {
  PyRef operand = NB_TRY(expr::option(d, k_center_sphere));
  if (!operand) return std::nullopt;
  if (!PyList_Check(operand.get())) return not_instance_error(operand.get(), "list");
  if (PyList_GET_SIZE(operand.get()) < 2) {
    return value_error("$centerSphere must be [ [longitude, latitude], radiusRadians ]");
  }
  PyRef center = NB_TRY(item(operand.get(), 0));
  if (!PyList_Check(center.get())) return not_instance_error(center.get(), "list");
  if (PyList_GET_SIZE(center.get()) < 2) {
    return value_error("$centerSphere center must be [longitude, latitude]");
  }
  const Point c = NB_TRY(point_of_pair(center.get()));
  const double radius = NB_TRY(float_item(operand.get(), 1));
  if (radius < 0) return value_error("$centerSphere radius must be >= 0");
  return Sphere{c, radius};
}

Fallible<std::optional<engine::GeoShape>> parse_geo_within_geometry(PyObject* d) {
  // Gives "$centerSphere" precedence for any caller: when it is present the result is nullopt even
  // if "$geometry" is there too, and a malformed one raises.
  if (NB_TRY(parse_center_sphere(d))) return std::nullopt;
  return parse_geo_intersects_geometry(d);
}

Fallible<std::optional<engine::GeoShape>> parse_geo_intersects_geometry(PyObject* d) {
  PyRef g = NB_TRY(geometry_of(d));
  // Absence is left to the caller to report, so that geo_within and geo_intersects can each name
  // their own operator in the message.
  if (!g) return std::nullopt;
  return NB_TRY(parse_query_geometry(g.get()));
}

Fallible<std::optional<Near>> parse_near_operand(PyObject* operators) {
  Near near;
  // Limits beside the operator are read first, as defaults that limits inside its dict may
  // replace. With "$maxDistance" 900 outside and 500 inside, the result is 500. The legacy array
  // form has no inner limits and keeps the outer ones.
  near.max_distance = NB_TRY(distance_limit(operators, k_max_distance));
  near.min_distance = NB_TRY(distance_limit(operators, k_min_distance));
  PyRef operand = NB_TRY(expr::option(operators, k_near));
  // "$nearSphere" is consulted when "$near" is absent; with both present it is ignored.
  if (!operand) operand = NB_TRY(expr::option(operators, k_near_sphere));
  if (!operand) return std::nullopt;
  if (PyList_Check(operand.get())) {
    if (PyList_GET_SIZE(operand.get()) < 2) {
      return value_error("legacy $near array must be [longitude, latitude]");
    }
    near.center = NB_TRY(point_of_pair(operand.get()));
  } else if (PyDict_Check(operand.get())) {
    // The condition tests whether a limit was found, not its size, so an inner limit of 0 still
    // replaces the outer one. An inner limit that does not convert leaves the outer one in place.
    if (auto max = NB_TRY(distance_limit(operand.get(), k_max_distance))) near.max_distance = max;
    if (auto min = NB_TRY(distance_limit(operand.get(), k_min_distance))) near.min_distance = min;
    near.center = NB_TRY(near_geometry_center(operand.get()));
  } else {
    return not_instance_error(operand.get(), "dict");
  }
  return near;
}

// Passes the second point first. The great-circle distance is the same in either direction, so
// this does not change its meaning.
double haversine_distance_m(double lon1, double lat1, double lon2, double lat2) {
  return engine::geo_distance_metres(lon2, lat2, lon1, lat1);
}

bool polygon_contains_point(const engine::GeoShape& shape, const Point& p) {
  return engine::shape_contains_point(shape, p.lon, p.lat);
}

// The result is in metres, so it must be compared with radius_metres(sphere) and not with the
// stored radius.
double distance_from_center(const Sphere& sphere, const Point& p) {
  return haversine_distance_m(sphere.center.lon, sphere.center.lat, p.lon, p.lat);
}

}  // namespace nimbat::py::match
