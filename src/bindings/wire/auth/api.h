// The auth layer: roles and their rights, SCRAM, the user store, the user and SASL commands
// and the authorization gate.
//
// The front of the layer: the headers below are what the layers above (and the rest of the
// module) may include (this header, or one of them). Every other header of
// src/bindings/wire/auth/ is internal to it.
#pragma once

#include "bindings/wire/auth/auth_commands.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/auth/auth_gate.h"
#include "bindings/wire/auth/roles.h"
#include "bindings/wire/auth/scram.h"
