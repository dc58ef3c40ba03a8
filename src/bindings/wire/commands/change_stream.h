// Change-stream cursors of the wire server: the stream an aggregate with a $changeStream first
// stage stores in the cursor registry (getMore serves it through the registry's
// get_more_change_stream).
//
// The stored stream wraps the collection's TarnChangeStream: every event it hands out carries an
// `_id` resume token ahead of the event's own fields (operationType, ns {db, coll}, documentKey,
// _ts, fullDocument), as drivers require of change events; the stages after $changeStream run over
// each event (an event they filter out is never handed out).
//
// Resume token: {_data: the 57-character key of the event's oplog row} (oplog_key.h), so tokens
// are unique and increase within the stream, and a resume finds the event again in the oplog.
// The stream also names its position (resume_token), which every batch carries as its
// postBatchResumeToken: the same kind of token, for the last row the stream read past, or, for
// a point that is no row, the key form with the nil UUID (the oplog's origin, or a start time).
// Drivers resume from it when they lose a stream, events or none delivered.
// A stream whose collection is dropped or renamed hands out a "drop" or "rename" event, then an
// "invalidate" one, and then ends (is_invalidated): its cursor is closed with that batch, as
// drivers expect, instead of going on into a collection made later under the name.
// A stream that fell too far behind, or whose stored history is gone, fails its next getMore
// with ChangeStreamHistoryLost (286); drivers do not resume from that error by themselves.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// A new stream over `inner` (an object with try_next) that runs `stages` (a list of stage dicts,
// or nullptr for none) over each event. With `lookup` (a collection, or nullptr), an update
// event's fullDocument is the document as it stands when the event is read (find_one by its
// documentKey; None once it is gone) instead of the update's operators.
Fallible<PyRef> new_wire_change_stream(PyObject* inner, PyObject* stages, PyObject* lookup);

// The $changeStream options about documents: whether fullDocument asks for "updateLookup" (absent
// or "default": the event's own payload). A mode the stream does not apply ("whenAvailable",
// "required", any other) and a fullDocumentBeforeChange other than "off" (the oplog keeps no
// images of documents before a change) are refused with InvalidOptions (72) rather than passed
// over; a value that is not a string is TypeMismatch.
Fallible<bool> read_full_document_options(PyObject* options);

}  // namespace nimbat::py
