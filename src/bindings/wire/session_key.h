// The text a logical session is filed under, in the session registry and in a connection's
// session-transaction map, so that one lsid names one session everywhere.
//
// A dict stands for its item "id" (the empty text when it has none); any other value for itself.
// A session id arrives in several forms for the same session: a uuid.UUID (from create()), 16
// bytes (BSON Binary from a driver, decoded as bytes or bson.Binary), or its text. All of them
// give the canonical UUID text, 8-4-4-4-12 lowercase hexadecimal digits; any other value gives
// its str().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

Fallible<std::string> session_key(PyObject* lsid);

// The longest session key a command may carry. Drivers send a UUID, 36 bytes as a key; the bound
// leaves room for hand-made ids of any reasonable kind, while the registry's 10,000 sessions,
// each kept for half an hour, can no longer be made to hold megabytes of id apiece.
inline constexpr size_t MAX_SESSION_KEY_BYTES = 256;

// The canonical text of a UUID written as 32 hexadecimal digits, with or without the hyphens of
// the 8-4-4-4-12 form, in either case; nullopt for any other text.
std::optional<std::string> canonical_uuid_text(std::string_view text);

// The error reply refusing `txn_number` as a command's txnNumber, or an empty PyRef when it is an
// integer (Int32 or Int64, not a bool) of at least 0: the dispatcher refuses any other before
// the command runs, as a number a command could not be held to would let a retryable write run
// again on each retry.
Fallible<PyRef> txn_number_refusal(PyObject* txn_number);

}  // namespace nimbat::py
