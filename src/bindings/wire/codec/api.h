// The codec layer: framing, OP_MSG and OP_QUERY sections, CRC-32C and compression, in plain
// C++ without Python.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/codec/ is internal to it.
#pragma once

#include "bindings/wire/codec/compression.h"
#include "bindings/wire/codec/crc32c.h"
#include "bindings/wire/codec/message.h"
#include "bindings/wire/codec/wire_format.h"
