// Writes shared by the collection method files (not for use elsewhere).
#pragma once

#include <cstdint>

#include "bindings/client/client_objects.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/update_path.h"

namespace nimbat::py {

// Runs an update (one or many) by the routing rule; errors are raised with the context
// "update_one" / "update_many". Inside a wire transaction an upsert is refused.
Fallible<engine::UpdateOutcome> run_update(const CollectionData& data,
                                           engine::UpdateRequest request, bool many);

// Runs a delete (one or many) by the routing rule; errors are raised with the context
// "delete_one" / "delete_many". Returns the number of deleted documents.
Fallible<uint64_t> run_delete(const CollectionData& data, engine::DeleteRequest request, bool many);

}  // namespace nimbat::py
