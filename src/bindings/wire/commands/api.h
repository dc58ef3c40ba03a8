// The commands layer: the command table and its handlers.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/commands/ is internal to it.
#pragma once

#include "bindings/wire/commands/find_sort.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/registry.h"
#include "bindings/wire/commands/request_checks.h"
