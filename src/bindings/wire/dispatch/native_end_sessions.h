// endSessions answered on the connection's thread without the GIL (native_dispatch.h). A driver
// sends one when its client closes, naming every session it started (up to 10,000 at a time).
//
// The effects are the dispatcher's: the rows the data file keeps of the sessions named go
// (session_records.h: one commit, and none at all when no session named has a row), then each
// session leaves the registry's table, in the order named, unless its transaction is open
// (session_table.h) - the command's own session too, when it names it. The rows go first so that
// a failing storage leaves nothing done: the request then goes the dispatcher's way, which tries
// again and answers the failure as it answers any. The reply is {ok: 1.0}, stamped.
//
// The dispatcher keeps:
//   - every field but endSessions and the generic ones native_dispatch.h reads, and a field given
//     twice;
//   - an endSessions that is not an array, or an item of it that is not a document whose one `id`
//     is a UUID (Binary subtype 4 of 16 bytes): the dispatcher refuses, or reads as it reads;
//   - a registry of another type (its end() is Python), a connection that has opened no database
//     handle yet or whose client is closed (the dispatcher reaches the client, and a closed one
//     keeps no rows to forget).
// An empty list is answered here: nothing ends, nothing is committed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/message.h"
#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::py {

struct ContextData;

struct NativeEndSessionsRequest {
  std::vector<std::string> keys;  // the sessions named, in order, a repeat kept
};

// The endSessions a request's first field `name` (with value `command`) names, or nullopt when
// it names none served here.
std::optional<NativeEndSessionsRequest> native_end_sessions_command(
    std::string_view name, const bson::RawElement& command);

// Reads one of the command's own fields into `request`: it has none beside its first, so every
// field is the dispatcher's (false).
bool read_end_sessions_field(const bson::RawElement& field, NativeEndSessionsRequest& request);

// The reply to `request` on database `db` (without its operationTime and $clusterTime), with the
// dispatcher's bookkeeping done (the session `session_key` touched and held while it runs, the
// operation listed as a command, the opcounter, top, the slow-operation log); or nullopt, for the
// dispatcher's way, with no session ended, no row removed and nothing counted. `msg` is the
// request, as the operation list shows it.
std::optional<bson::Document> native_end_sessions_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeEndSessionsRequest& request, const wire::OpMsg& msg);

}  // namespace nimbat::py
