// Collection and database commands; storage statistics.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_list_databases, "listDatabases")
NB_PENDING_COMMAND(handle_list_collections, "listCollections")
NB_PENDING_COMMAND(handle_create, "create")
NB_PENDING_COMMAND(handle_drop, "drop")
NB_PENDING_COMMAND(handle_drop_database, "dropDatabase")
NB_PENDING_COMMAND(handle_coll_mod, "collMod")
NB_PENDING_COMMAND(handle_rename_collection, "renameCollection")
NB_PENDING_COMMAND(handle_compact, "compact")
NB_PENDING_COMMAND(handle_coll_stats, "collStats")
NB_PENDING_COMMAND(handle_db_stats, "dbStats")
NB_PENDING_COMMAND(handle_validate, "validate")

}  // namespace nimbat::py
