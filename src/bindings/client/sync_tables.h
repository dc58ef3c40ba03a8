// The synchronisation layer's key-value tables: small tables of UTF-8 keys and values (sync
// checkpoints, dead-letter entries) kept in the database file next to the collections, named by
// URIs "table:<name>". Every call works on the storage database directly through a backend of its
// own and never joins the client's wire transaction.
#pragma once

#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::py {

// The table name a URI names: the URI without a leading "table:", else the URI itself.
std::string_view table_name_from_uri(std::string_view uri);

// In one commit: stores `key` = `value` in `checkpoint_table` (made when missing) and removes
// every row of `oplog_table` whose key is smaller than `safe_key` in byte order, recording the
// cut as every removal of oplog rows does; a missing oplog table has nothing to remove. On any
// failure nothing of the checkpoint or of the removals is written. The backend's buffered
// transaction, if one is open, takes no part.
Status<engine::BackendError> checkpoint_and_truncate_oplog(
    const engine::TarnBackend& backend, std::string_view checkpoint_table, std::string_view key,
    std::string_view value, std::string_view oplog_table, std::string_view safe_key);

}  // namespace nimbat::py
