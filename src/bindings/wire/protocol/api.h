// The protocol layer: error codes and names, namespace rules and the limits the server
// announces, in plain C++ without Python.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/protocol/ is internal to it.
#pragma once

#include "bindings/wire/protocol/error_codes.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/protocol/namespace_rules.h"
