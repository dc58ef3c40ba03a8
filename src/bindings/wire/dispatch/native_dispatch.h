// Requests answered on the connection's thread without the GIL.
//
// The dispatcher (dispatch.h) runs every command with the GIL held, so the requests of all
// connections take turns at it. A request that reads as one of the commands served here, with no
// field a Python-level step would read, on a connection where nothing around the command needs
// Python, is answered here instead: from its BSON to the reply's BSON, with the same reply and
// the same bookkeeping as the dispatcher's (the session touched and held until the reply is made,
// the opcounters, the operation listed by the tracker for currentOp and killOp, top, the
// operationTime / $clusterTime stamp). Every other request gets nullopt before anything has been
// changed for it, and takes the dispatcher's way.
//
// What sends a request the dispatcher's way:
//   - the server requires logins (the login is refreshed and the gate asks Python);
//   - auditing is on (the audit log is Python), or the profiler keeps anything (its entries are
//     dicts);
//   - a field other than the command's own and `$db`, `lsid`, `$clusterTime`, `$readPreference`
//     (and, for writes and findAndModify, a `writeConcern` whose `w` is 1 or "majority"); no `$db`;
//     an lsid that is not a document whose one `id` is a UUID; document sequences;
//   - a session the registry would refuse (another login's).
//
// Commands served:
//   ping;
//   find with no options but filter, skip, limit, batchSize, singleBatch, a projection that keeps
//   or drops whole top-level fields and a sort by paths, read from the last commit, and getMore
//   of the cursor it leaves, as native_finds.h tells. The documents go into the reply as stored;
//   insert, and update and delete of one statement, with `ordered` and their batch in the body or
//   as the message's document sequence, as native_writes.h tells; writes of many connections
//   commit together there;
//   count (query, skip, limit) and distinct (key, query), read from the last commit, as
//   native_reads.h tells;
//   hello, isMaster and ismaster that carry no step of the handshake (no compression, client
//   metadata, SASL or speculative login): a driver's heartbeats, as native_handshake.h tells;
//   listCollections and listIndexes whose whole listing fits the first batch, as
//   native_listings.h tells;
//   findAndModify that updates by operators or removes the first match of its query, with no
//   sort or upsert and `fields` that keep or drop whole top-level fields, as native_modify.h
//   tells; it commits with the writes;
//   killCursors of cursors made without a login, as native_kill_cursors.h tells: what the
//   cursors hold of Python is released later by a thread with the GIL;
//   endSessions of sessions named by UUID lsids, as native_end_sessions.h tells: the sessions
//   leave the registry's table and their rows the data file.
//
// The shared structures touched here each take their own lock for one step and are never held
// while anything waits for the GIL (the order of locks is written in kit/gil.h).
#pragma once

#include <optional>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/codec/message.h"

namespace nimbat::py {

// The reply document (BSON) to `msg` on connection context `ctx`, or nullopt for the dispatcher's
// way. Needs no GIL, and takes none.
std::optional<std::vector<uint8_t>> native_command_reply(PyObject* ctx, const wire::OpMsg& msg);

}  // namespace nimbat::py
