// The geo layer: geometry: GeoJSON and legacy shapes and the predicates between them.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/geo/ is internal to it.
#pragma once

#include "engine/geo/predicates.h"
#include "engine/geo/shape.h"
