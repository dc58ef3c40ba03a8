// Write commands answered on the connection's thread without the GIL (native_dispatch.h): an
// insert of any batch, an update or a delete of one statement.
//
// Such a write is all-or-nothing: its statements are done in one engine transaction, which
// commits whole or leaves nothing, and it is answered here only when it went in whole. Whatever
// this path cannot do the same way as the dispatcher, and every failure, leaves the file as it
// was and sends the request the dispatcher's way, which does it again and answers what failed
// with its usual write errors and refusals. So the dispatcher keeps:
//   - a collection whose handle the connection has not opened yet, a reserved or `system.` name,
//     a collection with stored options (its validator is checked with the GIL), and every write
//     while a transaction is open on the client or on the connection;
//   - documents whose keys repeat at any level (the dispatcher keeps one of each);
//   - update statements that replace, upsert, or carry anything but q, u, multi and upsert:
//     false; delete statements with anything but q and limit; filters the engine refuses or that
//     ask for JavaScript; update operators that fail on an empty document;
//   - write concerns whose `w` is not 1 or "majority", retryable writes (txnNumber),
//     bypassDocumentValidation and every other generic field but those native_dispatch.h lists.
//
// The write takes the client's transaction slot for its commit as the engine path of the
// dispatcher's writes does (collection_access.h): no transaction opens while it writes, and none
// that is open is joined. It is let go before the commit's sync, which the writes that meet there
// share. findAndModify (native_modify.h) commits the same way, through commit_native_work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/message.h"
#include "bson/raw.h"
#include "bson/value.h"
#include "common/interrupt.h"
#include "common/result.h"
#include "engine/collection/update_path.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::py {

struct ContextData;

enum class NativeWriteKind { INSERT, UPDATE, DELETE };

// A write command as its request gives it.
struct NativeWriteRequest {
  NativeWriteKind kind = NativeWriteKind::INSERT;
  std::string_view collection;
  bool ordered = true;
  bool has_batch = false;
  std::vector<wire::Bytes> statements;  // an insert's documents, else its statements
};

// A document of a request as the dispatcher would read it, or nullopt when a key repeats in it at
// any level (the dispatcher keeps one of each).
std::optional<bson::Document> request_document(wire::Bytes bytes);

// The update of the documents `filter` selects (none: every document) by the operators of
// `update`, or nullopt when the dispatcher must take it: a replacement, operators that fail on an
// empty document, a filter it would not run as it stands.
std::optional<engine::UpdateRequest> operator_update(const std::optional<bson::Document>& filter,
                                                     bson::Document update);

// A count field as the dispatcher's readers take it without a refusal: an Int32, an Int64, or a
// Double holding a whole number well inside the 64-bit range.
std::optional<int64_t> whole_number(const bson::RawElement& field);

// The write command a request's first field `name` (with value `command`) names, or nullopt when
// it names none served here.
std::optional<NativeWriteRequest> native_write_command(std::string_view name,
                                                       const bson::RawElement& command);

// Reads one of the write command's own fields into `request`; false for a field or a value the
// dispatcher must read.
bool read_write_field(const bson::RawElement& field, NativeWriteRequest& request);

// Takes the batch given as the message's document sequence; false when a sequence is not the
// command's batch.
bool read_write_sequences(const std::vector<wire::DocumentSequence>& sequences,
                          NativeWriteRequest& request);

// What a write answered here did.
struct NativeWriteDone {
  int64_t n = 0;
  std::optional<int64_t> n_modified;  // updates only
};

// Applies `request` to the collection of database `db`, durably, or does nothing and gives
// nullopt for the dispatcher's way. Its work stops when `interrupt` (the request's operation,
// asked from whichever thread makes the commit) says so; it then fails, and the caller answers by
// why. Throws std::bad_alloc when memory ran out part way through its commit, when whether it was
// written is not known: the connection ends, as it does for any such failure.
std::optional<NativeWriteDone> apply_native_write(ContextData& data, const std::string& db,
                                                  const NativeWriteRequest& request,
                                                  Interrupt* interrupt);

// The work of a write on its collection, done inside the commit it shares with the writes of other
// connections (in a savepoint of its own: a failure takes back its writes alone).
using NativeWork = std::function<Result<NativeWriteDone, engine::EngineError>(engine::Collection&)>;

// Runs `work` on collection `coll` of database `db` and commits it with the writes that meet it,
// durably, under the same conditions as apply_native_write (whose refusals give nullopt, as does
// a failure of the work or of its commit, with nothing written). With `reads_last_commit` the
// work reads what it chooses as the last commit holds it: what the writes before it in a shared
// commit wrote to the collection is committed first.
std::optional<NativeWriteDone> commit_native_work(ContextData& data, const std::string& db,
                                                  std::string_view coll, const NativeWork& work,
                                                  bool reads_last_commit, Interrupt* interrupt);

// The command's name as the opcounters, the operation list and top count it.
const char* native_write_counter(NativeWriteKind kind);  // "insert", "update", "delete"
const char* native_write_op_type(NativeWriteKind kind);  // "insert", "update", "remove"

}  // namespace nimbat::py
