// The JSON text the synchronisation helpers hash and compare documents by.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// json.dumps(value, sort_keys=True, default=str) with json's other defaults (", " and ": "
// separators, ASCII escapes), as a new str. Exceptions of json.dumps propagate.
Fallible<PyRef> sorted_json_text(PyObject* value);

}  // namespace nimbat::py
