// The services layer: the operation tracker, profiler, top statistics, parameter store,
// connection counter, opcounters and the clock, the reaper thread the registries use, and the
// server's log.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/services/ is internal to it.
#pragma once

#include "bindings/wire/services/audit_switch.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/reaper.h"
#include "bindings/wire/services/server_log.h"
#include "bindings/wire/services/service_types.h"
