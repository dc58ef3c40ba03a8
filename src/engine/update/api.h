// The update layer: the update operators applied to one document.
//
// The front of the layer: the headers below are what the layers above may include (this header,
// or one of them). Every other header of src/engine/update/ is internal to it.
#pragma once

#include "engine/update/update_operators.h"
#include "engine/update/update_paths.h"
