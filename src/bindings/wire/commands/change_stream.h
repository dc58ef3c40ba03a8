// Change-stream cursors of the wire server: the stream an aggregate with a $changeStream first
// stage stores in the cursor registry, and the getMore that serves it.
//
// The stored stream wraps the collection's TarnChangeStream: every event it hands out carries an
// `_id` resume token ({_data: text}, unique and increasing within the stream) ahead of the event's
// own fields (operationType, ns {db, coll}, documentKey, _ts, fullDocument), as drivers require of
// change events; the stages after $changeStream run over each event (an event they filter out is
// never handed out).
#pragma once

#include <cstdint>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// A new stream over `inner` (an object with try_next) that runs `stages` (a list of stage dicts,
// or nullptr for none) over each event.
Fallible<PyRef> new_wire_change_stream(PyObject* inner, PyObject* stages);

// The getMore reply for the change-stream cursor `cursor_id` of the context's registry: up to
// `batchSize` events (the cursor's own batch size when absent or None), waiting up to `maxTimeMS`
// milliseconds (default 1000) for the first, with the GIL released while nothing has arrived.
// Reply: {cursor: {id: Int64, ns: "{$db}.{collection}", nextBatch}, ok: 1.0}; the cursor stays
// open. An unknown id (or a cursor that is not a change stream) gives the CursorNotFound error
// reply "cursor id {} not found".
Fallible<PyRef> change_stream_get_more(PyObject* ctx, PyObject* command, int64_t cursor_id);

}  // namespace nimbat::py
