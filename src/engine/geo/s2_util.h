// The parts of the geometry that rest on the S2 library.
#pragma once

#include <vector>

#include "engine/geo/shape.h"

namespace nimbat::engine {

// Whether the region a ring encloses holds the fixed reference point of the crossing test. The
// region enclosed is the smaller of the two sides of the ring's boundary, whatever the vertex
// order, so a ring around a pole means the polar cap even when the reference point lies in it.
bool ring_holds_reference(const std::vector<UnitVector>& vertices);

}  // namespace nimbat::engine
