// The base layer: the type of a command's table entry, the parse of a command's generic
// arguments, readers of a request's fields, refusals of its arguments, error replies, BSON
// conversion, the operation context and the command running on a thread.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/base/ is internal to it.
#pragma once

#include "bindings/wire/base/command_spec.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/python_codec.h"
#include "bindings/wire/base/refusals.h"
#include "bindings/wire/base/request_fields.h"
#include "bindings/wire/base/running_command.h"
#include "bindings/wire/base/service_objects.h"
