// The sessions layer: the connection context, the session and cursor registries, session
// transactions, durable session records and retryable writes.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/sessions/ is internal to it.
#pragma once

#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/native_cursor_source.h"
#include "bindings/wire/sessions/raw_projection.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_key.h"
#include "bindings/wire/sessions/transactions.h"
