// What the data commands (writes, reads, findAndModify, bulkWrite) share beyond
// command_support.h: the batch of a write command, statement failures turned into write errors,
// upsert documents, namespaces and the context's profiler.
//
// All of it needs the GIL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/kit/kit.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/helpers.h"

namespace nimbat::py {

// The batch of a write command: the sequences' `get(name)` when it is not None, else the
// command's entry, else an empty list; it must be a list (TypeError otherwise).
Fallible<PyRef> write_batch(PyObject* command, PyObject* sequences, const char* name);

// The failure pending on the thread, taken off it and turned into a write-error dict at `index`:
// code 11000 for a duplicate key, 121 for a validation failure, the code of a refusal
// (command_support.h), 1 otherwise (`any_code_1` makes every failure but a refusal code 1). The
// entry is appended to `write_errors`; the first message is kept in `first_err`. A duplicate key
// in `coll` also gives the index's `keyPattern`, and, when the statement's document `doc` is
// known (an insert, a replacement), the `keyValue` it repeats.
FallibleVoid take_write_error(int64_t index, PyObject* write_errors,
                              std::optional<std::string>& first_err, bool any_code_1 = false,
                              PyObject* coll = nullptr, PyObject* doc = nullptr);

// The integer attribute `name` of a result object (matched_count, deleted_count ...).
Fallible<int64_t> int_attribute(PyObject* obj, const char* name);

// Whether an update document is an operator update: a dict with a str key beginning with "$".
bool is_operator_update(PyObject* update);

// The document an upsert inserts when nothing matched (a new dict):
// - operator update or pipeline (a list of stages): the filter's top-level equality entries (not
//   "$" keys, not values that are operator dicts; dotted keys become nested fields, and two of
//   which one names a part of the other are refused, as the engine's upsert_seed_document does),
//   then the update applied to it: the operators by the engine, as to a stored document and with
//   $setOnInsert, the pipeline by the module's apply_update;
// - replacement: a copy of the replacement (an empty dict when it is not one).
// Positional paths ($, $[], $[<identifier>]) of an operator update are refused (RuntimeError), as
// they are for stored documents.
// A missing `_id` (or a None one the operators or pipeline left, or one beside a filter's `_id`
// equality) is taken from the filter's `_id` equality, else it is a new ObjectId; a replacement's
// own None `_id` is kept. The update may not change an `_id` the filter pins: that raises
// RuntimeError with the immutable-field text.
Fallible<PyRef> upsert_document(PyObject* filter, PyObject* update);

// ---- pipeline-style updates ------------------------------------------------------------------
//
// The engine's update path takes operator documents only, so an update given as a pipeline (a
// list of stages: $set, $unset, $replaceWith ...) runs here: each matched document is read, run
// through the pipeline as a Python document (the evaluator the module's apply_update uses) and
// written back under its `_id`, which the pipeline may not change (RuntimeError with the
// immutable-field text). A document the pipeline leaves as it was (the same BSON) is not written.
// Each document is replaced in one write of its own.

// The first document `filter` selects (None when none does), or a list of all with `many`, read to
// be rewritten (with the kinds of its values, as every document a command reads: an Int64 stays
// one when written back).
Fallible<PyRef> read_for_rewrite(PyObject* coll, PyObject* filter, bool many);

// A stored document `found` (a dict the caller owns and gives up: it is changed in place; read
// with read_for_rewrite)
// rewritten by `pipeline`; `*modified` tells whether it changed. The result is the after-image
// with `return_after`, else the before-image. The write takes place only over the document as
// `found` shows it; when another write changed it in between, it is read again and rewritten anew
// (WriteConflict after many tries). None when the document is gone or `filter` no longer selects
// it.
Fallible<PyRef> rewrite_current_with_pipeline(PyObject* coll, PyObject* filter, PyObject* found,
                                              PyObject* pipeline, bool return_after,
                                              bool* modified);

struct PipelineCounts {
  int64_t matched = 0;
  int64_t modified = 0;
};

// The documents `filter` matches (the first only unless `many`) rewritten by `pipeline`, each
// written on its own, and added to `counts` as it is done: a failure part-way leaves the
// documents before it rewritten, and counted.
FallibleVoid update_with_pipeline(PyObject* coll, PyObject* filter, PyObject* pipeline, bool many,
                                  PipelineCounts& counts);

// (database, collection) of a namespace text split at its first dot; without a dot the whole
// text is the collection of `default_db`.
std::pair<std::string, std::string> split_namespace(std::string_view ns,
                                                    std::string_view default_db);

// The context's profiler (the cursor registry: context_cursor_registry in command_support.h).
Fallible<PyRef> context_profiler(PyObject* ctx);

// The `_id` of `doc` (a new reference): KeyError when it has none.
Fallible<PyRef> document_id(PyObject* doc);

// A new dict {"_id": id}.
Fallible<PyRef> id_filter(PyObject* id);

// ---- wire transactions ------------------------------------------------------------------------

// Whether a wire transaction is open on the context's client. While one is open the transaction
// gate lets only its own session's commands run, so a command that finds one open runs in it.
Fallible<bool> runs_in_transaction(PyObject* ctx);

// The refusal of a command that cannot take part in a wire transaction (it would act outside it,
// or its work would be lost), when it runs in one; else an empty reference. The refusal changes
// nothing: the transaction goes on.
Fallible<PyRef> refusal_in_transaction(PyObject* ctx, std::string_view command_name);

// The command's `bypassDocumentValidation` (absent or None: false; a bool or a number: its truth;
// anything else TypeMismatch). With authorization enforced a bypass needs the right of a
// database administrator on the command's database `db` (dbAdmin, dbOwner, root): letting
// documents past a collection's validator is its administrator's call, not every writer's; else
// Unauthorized.
Fallible<bool> requested_validation_bypass(PyObject* ctx, PyObject* command,
                                           std::string_view command_name, std::string_view db);

// Aborts the transaction of the command's session (`lsid`) after the command failed in it, so
// that its commit answers NoSuchTransaction. A failed statement can leave part of its work in the
// transaction (an update of many documents stops at the failing one) while its reply says it
// failed: a commit would make that part durable unannounced. The session's record is found on
// this connection or on the one that started the transaction; a command without a session, or a
// session without an active transaction, aborts nothing.
FallibleVoid abort_failed_transaction(PyObject* ctx, PyObject* command);

// The end of a write command that ran inside a wire transaction when `in_transaction`: `reply`
// (null when the command raised) is passed on, and when it carries write errors or is null the
// transaction is aborted first (the raised error stays the command's).
PyObject* end_transaction_if_failed(PyObject* ctx, PyObject* command, bool in_transaction,
                                    PyRef reply);

}  // namespace nimbat::py
