// The dispatch layer: the steps the server takes around every command.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/dispatch/ is internal to it.
#pragma once

#include "bindings/wire/dispatch/dispatch.h"
#include "bindings/wire/dispatch/native_dispatch.h"
