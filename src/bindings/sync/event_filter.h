// The `$match` filter of a ChangeStream, applied to each change event before it is queued.
//
// The stream keeps the filter dict itself (so later changes to that dict show in later events)
// and asks this one function whether an event passes; nothing else in the change-stream code
// knows how matching is done.
//
// Matching runs the document engine's matcher over the BSON forms of the event and of the filter
// (both converted afresh on every call). Conversion may run Python code (str() of values of
// unknown types), so the caller must hold no native mutex that a GIL-holding thread could wait
// for without releasing the GIL.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// Whether `event` (a dict) satisfies `filter` (a dict). Conversion errors are raised unchanged; a
// filter the matcher cannot evaluate raises ValueError with the matcher's text.
Fallible<bool> event_matches_filter(PyObject* event, PyObject* filter);

}  // namespace nimbat::py
