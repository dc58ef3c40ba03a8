// The error layer: the error values of the engine's layers, each a closed set of kinds with fixed
// display texts.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/error/ is internal to it.
#pragma once

#include "engine/error/error.h"
#include "engine/error/query_error.h"
