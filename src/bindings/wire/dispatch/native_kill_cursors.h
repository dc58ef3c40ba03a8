// killCursors answered on the connection's thread without the GIL (native_dispatch.h).
//
// The cursors named are taken out of the cursor registry's table as the registry's kill takes
// them (a cursor a getMore is working on included: the getMore keeps its entry and finds it gone
// when it gives its claim back; a transaction's cursor included; the cursors of transactions
// that have ended first, which no killCursors finds), under the table's mutex alone. What a
// removed entry holds of Python waits in the table's `released` list, and the registry's
// releaser thread is woken to let it go with the GIL (cursor_table.h); the session that made it
// no longer counts it from the moment it is removed, and the table's counts of entries and bytes
// drop at once, as they do on the dispatcher's way.
//
// The reply is the dispatcher's byte for byte: cursorsKilled holds the ids removed, each once, in
// the order named (an Int32 when it fits, as a Python int is written); cursorsNotFound the
// values named that were not removed, as they were sent; cursorsAlive and cursorsUnknown are
// empty; ok is 1.0.
//
// The dispatcher keeps:
//   - every field but killCursors, cursors and the generic ones native_dispatch.h reads (comment,
//     maxTimeMS, readConcern, txnNumber, ...), and a field given twice;
//   - a killCursors that is not a non-empty String, a namespace the rules refuse, a reserved or
//     `system.` name;
//   - a cursors value that is not an array, an id that is not an Int32 or an Int64 (a bool, a
//     double, ... the dispatcher converts or refuses), and an Int64 that an Int32 holds (sent
//     back in cursorsNotFound, it is written as the kind its Python class has, which is Python's
//     to know);
//   - more ids than one reply is sure to hold;
//   - a named cursor made under a login (only its own login may kill it, which the dispatcher
//     checks), and a registry of another type;
//   - a connection with a transaction open (as the other native commands leave it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/message.h"
#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::py {

struct ContextData;

// One id a killCursors names: the value it was sent as (an Int32 or an Int64 that no Int32
// holds) and the cursor id it names.
struct NamedCursorId {
  bson::Value sent;
  int64_t id = 0;
};

struct NativeKillCursorsRequest {
  std::string_view collection;
  std::vector<NamedCursorId> ids;
  // The most the reply's two lists of ids can take: each id written once, as an Int64, under its
  // position's key.
  size_t reply_bound = 0;
  uint32_t fields_read = 0;  // the command's own fields met so far, one bit each
};

// The killCursors a request's first field `name` (with value `command`) names, or nullopt when it
// names none served here.
std::optional<NativeKillCursorsRequest> native_kill_cursors_command(
    std::string_view name, const bson::RawElement& command);

// Reads one of the command's own fields into `request`; false for a field or a value the
// dispatcher must read.
bool read_kill_cursors_field(const bson::RawElement& field, NativeKillCursorsRequest& request);

// The reply to `request` on database `db` (without its operationTime and $clusterTime), with the
// dispatcher's bookkeeping done (the session `session_key` touched and held while it runs, the
// operation listed as a command, the opcounter, top, the slow-operation log); or nullopt with
// nothing changed or counted, for the dispatcher's way. `msg` is the request, as the operation
// list shows it.
std::optional<bson::Document> native_kill_cursors_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeKillCursorsRequest& request, const wire::OpMsg& msg);

}  // namespace nimbat::py
