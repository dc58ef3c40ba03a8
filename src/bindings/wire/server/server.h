// The NativeWireServer class (server.cc).
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

PyTypeObject* native_wire_server_type();

}  // namespace nimbat::py
