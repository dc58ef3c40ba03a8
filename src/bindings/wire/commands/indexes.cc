// Index and search-index commands.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_list_indexes, "listIndexes")
NB_PENDING_COMMAND(handle_create_indexes, "createIndexes")
NB_PENDING_COMMAND(handle_drop_indexes, "dropIndexes")
NB_PENDING_COMMAND(handle_re_index, "reIndex")
NB_PENDING_COMMAND(handle_create_search_index, "createSearchIndex")
NB_PENDING_COMMAND(handle_create_search_indexes, "createSearchIndexes")
NB_PENDING_COMMAND(handle_list_search_indexes, "listSearchIndexes")

}  // namespace nimbat::py
