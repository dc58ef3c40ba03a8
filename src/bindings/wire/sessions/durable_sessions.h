// The wire server's side of the session records kept in the data file (session_records.h): a
// session the registry has just made (after a restart, or once the session was forgotten) is
// filled from its row before its first numbered command is judged, and sessions that end take
// their rows with them. The records themselves are written in the commits they speak for: a
// retryable write's by its claim (retryable_writes.h), a transaction's by its commit
// (gate_end_transaction). Everything here needs the GIL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/client/session_records.h"
#include "bindings/kit/kit.h"

namespace nimbat::py {

// Fills the registry's entry of session `key` from the session's row, the first time a numbered
// command of the session comes after the entry was made: its newest number, its committed
// transaction, its last write and kept reply. Nothing for a registry that is not the native one
// or a local client that keeps no rows. Storage failures and damaged rows are raised.
FallibleVoid recall_session(PyObject* ctx, const std::string& key);

// Removes the rows of the sessions `ids` names (an iterable of lsids, read as the registry reads
// them), or of every session.
FallibleVoid forget_durable_sessions(PyObject* ctx, PyObject* ids);
FallibleVoid forget_all_durable_sessions(PyObject* ctx);

// The key of session `key`'s row for the command running on this thread. Where the server
// requires a login the row is the login's: a session dropped from the registry and named again by
// another login (who learnt its lsid) recalls nothing of what the first login's commands did.
// Needs no GIL.
std::string session_row_key(const std::string& key);

// The session registry's side (session_history.cc); raise nothing.
// How long the registry keeps an idle session (the default half hour for one that is not native).
uint64_t session_timeout_seconds(PyObject* registry);
// Whether the registry holds session `key` and has not recalled its row since it made the entry.
bool session_needs_recall(PyObject* registry, const std::string& key);
// Fills the entry from `record` (none: the session has no row) unless it was recalled meanwhile.
void session_recall(PyObject* registry, const std::string& key,
                    const std::optional<SessionRecord>& record);

}  // namespace nimbat::py
