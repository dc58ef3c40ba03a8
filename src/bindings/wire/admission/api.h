// The admission layer: the transaction gate every command passes before its handler runs.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/admission/ is internal to it.
#pragma once

#include "bindings/wire/admission/transaction_gate.h"
