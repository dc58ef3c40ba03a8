/*
 * Builds a geometry predicate from a filter's operator document and tests stored fields against
 * it. A builder checks the operand, returns a message at the first problem, and sets the kind
 * together with the members that kind needs. Afterwards matches reads the field as a point and
 * switches on the kind: the near and sphere kinds compare distances in metres, while $geoWithin
 * with $geometry and $geoIntersects share the shape test.
 */
#include "engine/geo/predicates.h"

#include "engine/values/numbers.h"

namespace nimbat::engine {

namespace {

// The geometry must already be known to be a document; both callers check as_document() first.
Result<GeoShape, std::string> shape_of(const bson::Value& geometry) {
  return parse_geo_shape(geometry.as<bson::Document>());
}

}  // namespace

Result<GeoPredicate, std::string> GeoPredicate::near(const bson::Document& operators) {
  const bson::Value* operand = operators.get("$near");
  // $near wins when both operators are present.
  if (!operand) operand = operators.get("$nearSphere");
  // Distances beside the operator are the only ones the legacy array form uses, and the fallback
  // for limits absent from the document form.
  std::optional<double> outer_max = number_as_double(operators.get("$maxDistance"));
  std::optional<double> outer_min = number_as_double(operators.get("$minDistance"));

  GeoPredicate p;
  p.kind_ = Kind::Near;
  // Legacy form: the first two elements are longitude and latitude, and further ones are ignored.
  if (const auto* arr = operand ? operand->as_array() : nullptr) {
    if (arr->size() < 2)
      return fail(std::string("legacy $near array must be [longitude, latitude]"));
    auto lon = number_as_double(&(*arr)[0]);
    if (!lon) return fail(std::string("longitude must be numeric"));
    auto lat = number_as_double(&(*arr)[1]);
    if (!lat) return fail(std::string("latitude must be numeric"));
    p.center_ = {*lon, *lat};
    p.max_distance_ = outer_max.value_or(DEFAULT_NEAR_MAX_DISTANCE);
    p.min_distance_ = outer_min;
    return p;
  }
  const auto* doc = operand ? operand->as_document() : nullptr;
  if (!doc) return fail(std::string("$near must be array or document"));
  std::optional<double> inner_max = number_as_double(doc->get("$maxDistance"));
  std::optional<double> inner_min = number_as_double(doc->get("$minDistance"));
  const bson::Value* geometry = doc->get("$geometry");
  if (!geometry || !geometry->as_document()) return fail(std::string("$near requires $geometry"));
  const bson::Document& g = geometry->as<bson::Document>();
  const bson::Value* type = g.get("type");
  if (!type) return fail(std::string("field is not present"));
  if (!type->as_string()) return fail(std::string("field does not have the expected type"));
  // A center is a single position, so polygons are refused here although the other two builders
  // accept them.
  if (*type->as_string() != "Point") {
    return fail(std::string("only GeoJSON Point is supported for $near"));
  }
  const bson::Value* coordinates = g.get("coordinates");
  if (!coordinates) return fail(std::string("$geometry requires coordinates"));
  const auto* arr = coordinates->as_array();
  if (!arr) return fail(std::string("Point coordinates must be array"));
  if (arr->size() < 2) return fail(std::string("Point coordinates need [lon, lat]"));
  auto lon = number_as_double(&(*arr)[0]);
  if (!lon) return fail(std::string("lon must be numeric"));
  auto lat = number_as_double(&(*arr)[1]);
  if (!lat) return fail(std::string("lat must be numeric"));
  p.center_ = {*lon, *lat};
  // Each limit is settled separately, the inner one first: an inner maximum of 500 beats an outer
  // 1000, while an outer minimum still applies if there is no inner one. Without a maximum the
  // default holds; without a minimum there is no lower limit.
  p.max_distance_ = inner_max ? *inner_max : outer_max.value_or(DEFAULT_NEAR_MAX_DISTANCE);
  p.min_distance_ = inner_min ? inner_min : outer_min;
  return p;
}

Result<GeoPredicate, std::string> GeoPredicate::within(const bson::Document& operators) {
  const bson::Value* operand = operators.get("$geoWithin");
  const auto* doc = operand ? operand->as_document() : nullptr;
  if (!doc) return fail(std::string("$geoWithin requires object"));
  GeoPredicate p;
  // $centerSphere is looked up first, so a $geometry next to it is not read.
  if (const bson::Value* sphere = doc->get("$centerSphere")) {
    const auto* arr = sphere->as_array();
    if (!arr) return fail(std::string("$centerSphere must be array"));
    if (arr->size() < 2)
      return fail(std::string("$centerSphere must be [ [lon, lat], radiusRadians ]"));
    const auto* center = (*arr)[0].as_array();
    if (!center || center->size() < 2) {
      return fail(std::string("$centerSphere center must be [lon, lat]"));
    }
    auto lon = number_as_double(&(*center)[0]);
    if (!lon) return fail(std::string("longitude must be numeric"));
    auto lat = number_as_double(&(*center)[1]);
    if (!lat) return fail(std::string("latitude must be numeric"));
    auto radius = number_as_double(&(*arr)[1]);
    if (!radius) return fail(std::string("radius must be numeric"));
    // Zero is allowed and matches points at distance zero from the center.
    if (*radius < 0) return fail(std::string("$centerSphere radius must be >= 0"));
    p.kind_ = Kind::CenterSphere;
    p.center_ = {*lon, *lat};
    // The operand is an angle in radians; multiplying by the earth radius gives the arc length in
    // metres, the unit geo_distance_metres returns. A radius of 0.5 reaches half an earth radius
    // along the surface.
    p.radius_metres_ = *radius * EARTH_RADIUS_METRES;
    return p;
  }
  const bson::Value* geometry = doc->get("$geometry");
  if (!geometry || !geometry->as_document()) {
    return fail(std::string("$geoWithin requires $centerSphere or $geometry"));
  }
  p.kind_ = Kind::Shape;
  // A parse error leaves the builder here, so a predicate of kind Shape has its shape_ filled.
  p.shape_ = NB_TRY(shape_of(*geometry));
  return p;
}

Result<GeoPredicate, std::string> GeoPredicate::intersects(const bson::Document& operators) {
  const bson::Value* operand = operators.get("$geoIntersects");
  const auto* doc = operand ? operand->as_document() : nullptr;
  if (!doc) return fail(std::string("$geoIntersects requires object"));
  const bson::Value* geometry = doc->get("$geometry");
  if (!geometry || !geometry->as_document()) {
    return fail(std::string("$geoIntersects requires $geometry"));
  }
  GeoPredicate p;
  p.kind_ = Kind::Shape;
  // Stored fields are read as points, so intersecting the geometry comes down to the same
  // containment test that within prepares.
  p.shape_ = NB_TRY(shape_of(*geometry));
  return p;
}

bool GeoPredicate::matches(const bson::Value* field) const {
  std::optional<GeoPoint> point = parse_geo_point(field);
  // A missing field or one that is not a point matches no kind, not even $near without a minimum.
  if (!point) return false;
  switch (kind_) {
    case Kind::Near: {
      double d = geo_distance_metres(point->lon, point->lat, center_.lon, center_.lat);
      // Both limits are inclusive: with a minimum of 100 and a maximum of 500, points at exactly
      // 100 and 500 metres match.
      return d <= max_distance_ && (!min_distance_ || d >= *min_distance_);
    }
    case Kind::CenterSphere:
      return radius_metres_ >=
             geo_distance_metres(point->lon, point->lat, center_.lon, center_.lat);
    case Kind::Shape:
      // Dereferencing shape_ relies on the builders setting it whenever they return the kind
      // Shape.
      return shape_contains_point(*shape_, point->lon, point->lat);
  }
  return false;
}

}  // namespace nimbat::engine
