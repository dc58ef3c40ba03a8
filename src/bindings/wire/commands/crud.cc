// Write, query and cursor commands; findAndModify, bulkWrite, getLastError and dataSize.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_insert, "insert")
NB_PENDING_COMMAND(handle_update, "update")
NB_PENDING_COMMAND(handle_delete, "delete")
NB_PENDING_COMMAND(handle_find, "find")
NB_PENDING_COMMAND(handle_count, "count")
NB_PENDING_COMMAND(handle_distinct, "distinct")
NB_PENDING_COMMAND(handle_get_more, "getMore")
NB_PENDING_COMMAND(handle_kill_cursors, "killCursors")
NB_PENDING_COMMAND(handle_estimated_document_count, "estimatedDocumentCount")
NB_PENDING_COMMAND(handle_find_and_modify, "findAndModify")
NB_PENDING_COMMAND(handle_bulk_write, "bulkWrite")
NB_PENDING_COMMAND(handle_get_last_error, "getLastError")
NB_PENDING_COMMAND(handle_data_size, "dataSize")

}  // namespace nimbat::py
