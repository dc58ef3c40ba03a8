// The generic arguments of a command: the fields any command may carry beside its own, read once
// by the dispatcher and handed to every step that acts on them (the authorization gate, the
// session registry, the transaction gate, the retryable-write claim, the checks of options, the
// instrumentation and the reply's error labels).
//
//   $db               the database the command runs in ("test" when absent or not a str)
//   lsid              the logical session: a document whose `id` is a UUID
//   txnNumber         the command's place in its session's history: an integer of at least 0
//   autocommit        false on each statement of a transaction (its truth value)
//   startTransaction  true on the statement that starts one (its truth value)
//   maxTimeMS         a limit on the command's work: an integer (or a whole double, as shells
//                     send every number as one) from 0 to 2^31-1
//   readConcern, writeConcern   what the command asks of its reads and writes
//
// Values the server cannot hold a command to are refused before it runs: a txnNumber it could
// not read would leave a retryable write free to run again, and the session registry keeps only
// UUID ids. Everything here needs the GIL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

struct GenericArgs {
  PyRef db;                      // `$db` as sent (any type); empty when absent
  std::string db_name = "test";  // `$db` when it is a str
  PyRef lsid;                    // empty when absent or None
  std::optional<int64_t> txn_number;
  std::optional<bool> autocommit;  // the field's truth value when present
  bool start_transaction = false;
  std::optional<int64_t> max_time_ms;  // when present and valid
  PyRef read_concern;                  // empty when absent
  PyRef write_concern;                 // empty when absent

  // The refusal of the session fields (txnNumber first, then lsid), answered before anything
  // runs; empty when they may stand.
  PyRef session_refusal;
  // The refusal of maxTimeMS, answered once the command is known to exist; empty when it may
  // stand.
  PyRef max_time_refusal;

  // Whether the command says it is a statement of a transaction (`autocommit: false`).
  bool marks_statement() const { return autocommit.has_value() && !*autocommit; }
};

// Reads the generic arguments of `command` (a dict); a failing lookup is the error.
Fallible<GenericArgs> parse_generic_args(PyObject* command);

// The txnNumber of `command` (a dict) as the dispatcher's parse read it (read from the document
// when no dispatch parsed it): nullopt when absent, an error when it is no integer in the range
// of int64.
Fallible<std::optional<int64_t>> generic_txn_number(PyObject* command);

// What handlers read of their command's generic arguments: the dispatcher's parse when the
// running command is `command` (current_operation), else the field itself, as a handler called
// directly from Python or a test has no parse to read.
//
// The command's `$db` when it is a str, else `dflt` (each handler keeps its own default).
Fallible<std::string> command_db_or(PyObject* command, std::string_view dflt);
// The command's lsid (borrowed), nullptr when absent or None.
Fallible<PyObject*> command_lsid(PyObject* command);

// The error reply refusing `lsid` as a wire command's session, or an empty PyRef when it may name
// one: a document whose `id` is a UUID, BSON Binary of subtype 4 and 16 bytes (of any subtype
// when PyMongo's Binary is missing, as the decoder then keeps no subtype). Other fields of the
// document pass, as drivers add some (`uid`). A UUID is a key of 36 bytes: the registry's
// sessions, each kept for half an hour, cannot be made to hold long ids. Every path that reads an
// lsid from a wire command (the parse above, endSessions and refreshSessions for their lists)
// refuses the same values.
Fallible<PyRef> lsid_refusal(PyObject* lsid);

// The error reply refusing `txn_number` as a command's txnNumber, or an empty PyRef when it is an
// integer (Int32 or Int64, not a bool) of at least 0.
Fallible<PyRef> txn_number_refusal(PyObject* txn_number);

}  // namespace nimbat::py
