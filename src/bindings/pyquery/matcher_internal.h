// Shared steps of the filter matcher (internal to pyquery/): the field operators, the field
// condition and the geometry operands.
//
// The matcher runs Python code between its steps (rich comparisons, __bool__, __float__,
// expression evaluation), and that code may change the filter or the document. So every step
// holds owned references to what it works on and re-reads list lengths, and dict walks go
// through DictWalk.
#pragma once

#include <optional>

#include "bindings/pyquery/py_values.h"
#include "bindings/pyquery/pyquery.h"
#include "engine/geo/shape.h"

namespace nimbat::py::match {

// One query operator of a field condition: `name` (a str, "$gt" ...) applied to the field value
// with `operand`. `doc` and `path` are those of the condition ($exists reads them); `flags` are
// the regular-expression flags of the operator document ($regex uses them). ValueError
// "unknown query operator: {}" for a name outside the operator set.
Fallible<bool> match_operators(PyObject* name, PyObject* value, PyObject* operand, PyObject* doc,
                               PyObject* path, long flags);

// A field condition whose condition is an operator document (a dict): its "$options", the
// geometry branch, then each operator in order. `value` is the field value read at `path` of
// `doc`.
Fallible<bool> match_condition(PyObject* doc, PyObject* path, PyObject* value, PyObject* condition);

// The rich-comparison op (Py_EQ ...) of "$eq", "$ne", "$gt", "$gte", "$lt" and "$lte".
std::optional<int> comparison_operator(PyObject* name);

// The regular-expression flags of an operator document's "$options" entry (0 when absent);
// TypeError when the entry is not a str.
Fallible<long> options_flags(PyObject* operators);

// --- geometry --------------------------------------------------------------------------------
// Coordinates are degrees (longitude, latitude); distances are metres on a sphere of radius
// 6371000 m. Every parse reads Python values with float() semantics (exact floats directly, other
// objects through __float__ / __index__, whose TypeError propagates). The geometry itself (unit
// vectors, the ring test with its edge tolerance, the side a ring encloses) is the engine's.

struct Point {
  double lon = 0;
  double lat = 0;
};

struct Sphere {
  Point center;
  double radius = 0;  // radians
};

struct Near {
  Point center;
  std::optional<double> max_distance;
  std::optional<double> min_distance;
};

inline constexpr double NEAR_DEFAULT_MAX_DISTANCE = engine::DEFAULT_NEAR_MAX_DISTANCE;

// A document's field value as a point: a GeoJSON Point dict or a list of at least two numbers;
// anything else is no point. A "Point" with missing or malformed coordinates raises.
Fallible<std::optional<Point>> parse_geojson_point(PyObject* value);
// The "$centerSphere" entry of `d`, or nothing when it has none.
Fallible<std::optional<Sphere>> parse_center_sphere(PyObject* d);
// The "$geometry" of a "$geoWithin" dict (nothing when it has none, or when it holds a
// "$centerSphere", which is tested on its own).
Fallible<std::optional<engine::GeoShape>> parse_geo_within_geometry(PyObject* d);
// The "$geometry" of a "$geoIntersects" dict, or nothing.
Fallible<std::optional<engine::GeoShape>> parse_geo_intersects_geometry(PyObject* d);
// The centre and distance limits of a "$near" / "$nearSphere" condition (the whole operator
// document), or nothing when it has neither.
Fallible<std::optional<Near>> parse_near_operand(PyObject* operators);

double haversine_distance_m(double lon1, double lat1, double lon2, double lat2);
bool polygon_contains_point(const engine::GeoShape& shape, const Point& p);
// The distance from the sphere's centre to the point, and the sphere's radius, in metres.
double distance_from_center(const Sphere& sphere, const Point& p);
inline double radius_metres(const Sphere& sphere) {
  return sphere.radius * engine::EARTH_RADIUS_METRES;
}

}  // namespace nimbat::py::match
