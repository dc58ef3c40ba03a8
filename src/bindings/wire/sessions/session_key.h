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

// The canonical text of a UUID written as 32 hexadecimal digits, with or without the hyphens of
// the 8-4-4-4-12 form, in either case; nullopt for any other text.
std::optional<std::string> canonical_uuid_text(std::string_view text);

// ---- the session fields a command arrives with --------------------------------------------------
//
// A command names its session and its place in the session's history by `lsid` and `txnNumber`,
// and these checks decide what may: every path that reads them from a wire command (the
// dispatcher for every command, endSessions and refreshSessions for their lists) refuses the same
// values. session_key itself stays lenient, as in-process callers hand it the id's other forms.

// The error reply refusing `lsid` as a wire command's session, or an empty PyRef when it may name
// one: a document whose `id` is a UUID, BSON Binary of subtype 4 and 16 bytes (of any subtype
// when PyMongo's Binary is missing, as the decoder then keeps no subtype). Other fields of the
// document pass, as drivers add some (`uid`). A UUID is a key of 36 bytes: the registry's
// sessions, each kept for half an hour, cannot be made to hold long ids.
Fallible<PyRef> lsid_refusal(PyObject* lsid);

// The error reply refusing `txn_number` as a command's txnNumber, or an empty PyRef when it is an
// integer (Int32 or Int64, not a bool) of at least 0: the dispatcher refuses any other before
// the command runs, as a number a command could not be held to would let a retryable write run
// again on each retry.
Fallible<PyRef> txn_number_refusal(PyObject* txn_number);

}  // namespace nimbat::py
