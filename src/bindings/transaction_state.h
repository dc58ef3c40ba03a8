// TransactionState: the four states of a wire transaction, each a single object for the life of
// the process (identity comparison works), comparable with ints by `==`/`!=`, unhashable.
#pragma once

#include <cstdint>

#include "bindings/kit/kit.h"

namespace nimbat::py {

enum class TxnState : uint8_t { NONE = 0, ACTIVE = 1, COMMITTED = 2, ABORTED = 3 };

PyTypeObject* transaction_state_type();

// The member object for `state` (borrowed, lives forever), building the class on first use;
// nullptr with an exception set when it cannot be built.
PyObject* transaction_state_member(TxnState state);

}  // namespace nimbat::py
