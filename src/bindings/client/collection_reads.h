// Reads shared by the collection method files (not for use elsewhere).
#pragma once

#include <optional>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bson/value.h"

namespace nimbat::py {

// The first document matching `filter`, by the routing rule: the planner's first match on the
// engine path, the first in key order inside a wire transaction. `projection` may be null; a
// non-empty one projects on the engine path and any one is refused inside a transaction. Errors
// are raised with `context`.
Fallible<std::optional<bson::Document>> routed_find_one(const CollectionData& coll,
                                                        const bson::Document& filter,
                                                        PyObject* projection, const char* context);

}  // namespace nimbat::py
