// findAndModify (and its lowercase spelling findandmodify) answered on the connection's thread
// without the GIL (native_dispatch.h), in its everyday forms: the first document `query` selects
// is updated by operators (`update`, the reply giving it as it was, or with `new` as the update
// left it) or removed (`remove: true`); none selected is no failure (value null, n 0).
//
// The document is chosen and changed as the dispatcher's find_and_modify does it
// (client/find_and_modify.h): chosen by the engine's plan for the filter as it stands (its first
// match, no sort), then written through the filter narrowed to that document's `_id`, both in one
// engine transaction. The write commits with the writes of other connections (native_writes.h),
// in a savepoint of its own; when the writes before it in that commit wrote to its collection,
// what they wrote is committed first, as the plan may read the documents an index names as last
// committed: the choice then sees their effects, as it would after them on its own. The
// transaction slot is held from the choice to the commit, so no other write comes in between: two
// findAndModify never both take one document, nor return what another has already changed.
//
// The reply is the dispatcher's: {ok, value, lastErrorObject: {n, updatedExisting}}, its counts as
// Int32, the value as stored. It counts as a command, and files as one in currentOp and top. The
// dispatcher keeps:
//   - everything native_writes.h leaves it (a collection the connection has not opened, reserved
//     and `system.` names, stored options, open transactions, repeated keys at any level, filters
//     it would not run as they stand, operators failing on an empty document, generic fields but
//     those native_dispatch.h lists: txnNumber, comment, maxTimeMS, a writeConcern of another
//     `w`, ...);
//   - replacements and pipeline updates, `upsert: true`, `sort`, `fields` that do more than keep
//     or drop whole top-level fields (raw_projection.h: such `fields` are applied here to the
//     returned document), `arrayFilters`,
//     `collation`, `hint`, `let`, `bypassDocumentValidation`, a field given twice, flags that are
//     not booleans, an `update` beside `remove: true`, and a command with neither;
//   - every failure (no write is left behind), a chosen document without `_id` among them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/wire/codec/message.h"
#include "bindings/wire/sessions/raw_projection.h"
#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::py {

struct ContextData;

// A findAndModify as its request gives it.
struct NativeModifyRequest {
  std::string_view name;  // the command's name as sent, for the slow-operation log
  std::string_view collection;
  std::optional<bson::RawDocument> query;   // none: every document
  std::optional<bson::RawDocument> update;  // none: a removal, or the dispatcher's
  bool remove = false;
  bool return_new = false;
  std::optional<RawProjection> fields;  // what of the returned document the reply gives
  uint32_t fields_read = 0;             // the command's own fields met so far, one bit each
};

// The findAndModify a request's first field `name` (with value `command`) names, or nullopt when
// it names none served here.
std::optional<NativeModifyRequest> native_modify_command(std::string_view name,
                                                         const bson::RawElement& command);

// Reads one of the command's own fields into `request`; false for a field or a value the
// dispatcher must read.
bool read_modify_field(const bson::RawElement& field, NativeModifyRequest& request);

// The reply to `request` on database `db` (without its operationTime and $clusterTime), with the
// change made and the dispatcher's bookkeeping done (the session `session_key` touched and held
// while it runs, the operation listed, the opcounters, top, the slow-operation log); or nullopt
// with nothing written or counted, for the dispatcher's way. `msg` is the request, as the
// operation list shows it.
std::optional<bson::Document> native_modify_reply(ContextData& data, const std::string& db,
                                                  const std::optional<std::string>& session_key,
                                                  const NativeModifyRequest& request,
                                                  const wire::OpMsg& msg);

}  // namespace nimbat::py
