#include "engine/geo/s2_util.h"

#include <s2/s1interval.h>
#include <s2/s2cell_id.h>
#include <s2/s2cell_union.h>
#include <s2/s2error.h>
#include <s2/s2latlng.h>
#include <s2/s2latlng_rect.h>
#include <s2/s2latlng_rect_bounder.h>
#include <s2/s2loop.h>
#include <s2/s2region_coverer.h>

#include <cmath>

namespace nimbat::engine {

namespace {

constexpr double HALF_PI = 1.5707963267948966;

S2Point to_s2(const UnitVector& v) { return S2Point(v.x, v.y, v.z).Normalize(); }

// A rectangle that holds every point of the polygon bounded by `shell`: the bound of its geodesic
// edges (which bulge poleward between vertices), stretched over a pole the ring encloses. A region
// that holds neither pole lies within the bound of its boundary.
S2LatLngRect shell_bound(const GeoRing& shell) {
  S2LatLngRectBounder bounder;
  for (const UnitVector& v : shell.vertices) bounder.AddPoint(to_s2(v));
  S2LatLngRect rect = bounder.GetBound();
  if (shape_ring_contains(shell, UnitVector{0, 0, 1})) {
    rect = S2LatLngRect(R1Interval(rect.lat().lo(), HALF_PI), S1Interval::Full());
  }
  if (shape_ring_contains(shell, UnitVector{0, 0, -1})) {
    rect = S2LatLngRect(R1Interval(-HALF_PI, rect.lat().hi()), S1Interval::Full());
  }
  return rect;
}

}  // namespace

bool ring_holds_reference(const std::vector<UnitVector>& vertices) {
  std::vector<S2Point> points;
  points.reserve(vertices.size());
  for (const UnitVector& v : vertices) {
    S2Point p = to_s2(v);
    if (!points.empty() && S1Angle(points.back(), p).radians() <= SAME_VERTEX_TOLERANCE_RADIANS) {
      continue;
    }
    points.push_back(p);
  }
  while (points.size() > 1 &&
         S1Angle(points.front(), points.back()).radians() <= SAME_VERTEX_TOLERANCE_RADIANS) {
    points.pop_back();
  }
  if (points.size() < 3) return false;
  S2Loop loop(points, S2Debug::DISABLE);
  // A ring S2 cannot measure (a vertex repeated further on, crossing or antipodal edges) has no
  // side S2 could tell; the library's area computation even aborts on some of them. Such a ring
  // keeps the plain crossing test.
  S2Error invalid;
  if (loop.FindValidationError(&invalid)) return false;
  const S2Point reference(-0.00999946643502502, 0.002592454260932412, 0.999946643502502);
  // The loop's own region lies to the left of its edges; the ring means the smaller side.
  bool left_holds = loop.Contains(reference.Normalize());
  bool left_is_smaller = loop.GetArea() <= 2 * M_PI;
  return left_is_smaller ? left_holds : !left_holds;
}

uint64_t geo_leaf_cell_id(double lon_degrees, double lat_degrees) {
  UnitVector v = unit_vector(lon_degrees, lat_degrees);
  return S2CellId(S2Point(v.x, v.y, v.z)).id();
}

std::vector<uint64_t> shape_covering(const GeoShape& shape) {
  if (shape.is_point()) return {geo_leaf_cell_id(shape.point().lon, shape.point().lat)};
  S2RegionCoverer::Options options;
  options.set_max_cells(COVERING_MAX_CELLS);
  options.set_min_level(0);
  options.set_max_level(S2CellId::kMaxLevel);
  options.set_level_mod(1);
  S2RegionCoverer coverer(options);
  const S2LatLng margin = S2LatLng::FromDegrees(COVERING_MARGIN_DEGREES, COVERING_MARGIN_DEGREES);
  S2CellUnion covering;
  for (const GeoPolygon& polygon : shape.polygons()) {
    if (polygon.empty()) continue;
    S2LatLngRect rect = shell_bound(polygon[0]).Expanded(margin).PolarClosure();
    covering = covering.Union(coverer.GetCovering(rect));
  }
  std::vector<uint64_t> ids;
  ids.reserve(covering.num_cells());
  for (const S2CellId& id : covering.cell_ids()) ids.push_back(id.id());
  return ids;
}

}  // namespace nimbat::engine
