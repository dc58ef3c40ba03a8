// The geometry predicates of filters: $near / $nearSphere, $geoWithin and $geoIntersects. Each is
// prepared once from the operator document of a filter entry (where every operand error shows up,
// whether or not a document has the field) and then tested against field values.
#pragma once

#include <optional>
#include <string>

#include "bson/value.h"
#include "common/result.h"
#include "engine/geo/shape.h"

namespace nimbat::engine {

class GeoPredicate {
 public:
  // From an operator document holding "$near" or "$nearSphere" (distances in metres for both).
  static Result<GeoPredicate, std::string> near(const bson::Document& operators);
  // From an operator document holding "$geoWithin" ($centerSphere or $geometry).
  static Result<GeoPredicate, std::string> within(const bson::Document& operators);
  // From an operator document holding "$geoIntersects".
  static Result<GeoPredicate, std::string> intersects(const bson::Document& operators);

  // Whether the stored field (null when missing) is a point that satisfies the predicate.
  bool matches(const bson::Value* field) const;

 private:
  enum class Kind { Near, CenterSphere, Shape };

  Kind kind_ = Kind::Near;
  GeoPoint center_;  // Near, CenterSphere
  double max_distance_ = DEFAULT_NEAR_MAX_DISTANCE;
  std::optional<double> min_distance_;
  double radius_metres_ = 0;  // CenterSphere
  std::optional<GeoShape> shape_;
};

}  // namespace nimbat::engine
