// Change-stream cursors of the wire server: the stream an aggregate with a $changeStream first
// stage stores in the cursor registry (getMore serves it through the registry's
// get_more_change_stream).
//
// The stored stream wraps the collection's TarnChangeStream: every event it hands out carries an
// `_id` resume token ({_data: text}, unique and increasing within the stream) ahead of the event's
// own fields (operationType, ns {db, coll}, documentKey, _ts, fullDocument), as drivers require of
// change events; the stages after $changeStream run over each event (an event they filter out is
// never handed out).
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// A new stream over `inner` (an object with try_next) that runs `stages` (a list of stage dicts,
// or nullptr for none) over each event.
Fallible<PyRef> new_wire_change_stream(PyObject* inner, PyObject* stages);

}  // namespace nimbat::py
