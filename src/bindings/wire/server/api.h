// The server layer: connections, the handling of each message, the runtime and the server
// object.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/server/ is internal to it.
#pragma once

#include "bindings/wire/server/server.h"
