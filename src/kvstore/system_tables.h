// The storage engine's own tables, as the write transaction reads and writes them: the page-list
// tables (pages freed or allocated by each transaction), the legacy freed tree, the saved
// allocator state, and the persistent-savepoint tables. Byte forms: system_table_types.h and
// savepoint.h.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/savepoint.h"
#include "kvstore/system_table_types.h"
#include "kvstore/tree_store/btree.h"
#include "kvstore/tree_store/table_tree_base.h"

namespace nimbat::tarn {

struct WriteTransactionState;

inline constexpr TableTypes PAGE_LIST_TABLE_TYPES{TYPE_NAME_PAGINATED_KEY, 16, TYPE_NAME_PAGE_LIST,
                                                  std::nullopt, PAGINATED_KEY_ORDER};
inline constexpr TableTypes ALLOCATOR_STATE_TABLE_TYPES{
    TYPE_NAME_ALLOCATOR_STATE_KEY, 5, TYPE_NAME_BYTES, std::nullopt, ALLOCATOR_STATE_KEY_ORDER};
inline constexpr TableTypes PERSISTENT_SAVEPOINTS_TYPES{TYPE_NAME_SAVEPOINT_ID, 8,
                                                        TYPE_NAME_SERIALIZED_SAVEPOINT,
                                                        std::nullopt, SAVEPOINT_ID_KEY_ORDER};
inline constexpr TableTypes NEXT_SAVEPOINT_ID_TYPES{TYPE_NAME_UNIT, 0, TYPE_NAME_SAVEPOINT_ID, 8,
                                                    UNIT_KEY_ORDER};
// The freed tree of format-version-2 files: page lists keyed like the page-list tables.
inline constexpr TreeTypes FREED_TREE_TYPES{PAGINATED_KEY_ORDER, std::nullopt};

// Writes `pages` under (transaction, pagination), (transaction, pagination + 1) ..., `capacity`
// pages an entry, each value reserved at its full length; the first entry takes the last pages.
// Empties `pages`; `pagination` is left at the next unused id.
Status<StorageError> write_page_list_entries(BtreeEditor& tree, TransactionId transaction,
                                             std::vector<PageNumber>& pages, size_t capacity,
                                             uint64_t& pagination);

// Removes every entry whose key is below (bound, 0). With `free_listed`, every page the removed
// entries list is freed through it (a page that is not allocated is reported as corrupted).
Status<StorageError> remove_page_list_entries_below(BtreeEditor& tree, TransactionId bound,
                                                    PageManager* free_listed);

// The page lists of every entry of a tree of page lists, in key order.
Result<std::vector<PageNumber>, StorageError> pages_listed_in(const BtreeReader& tree);

// The pages listed in the page-list table `name` of the committed system tree at `system_root`
// (none when there is no such table), read outside any transaction: the releases still pending
// when that commit was made.
Result<std::vector<PageNumber>, StorageError> pages_listed_in_table(
    const std::shared_ptr<PageManager>& mem, BtreeRoot system_root, std::string_view name);

// Savepoints stored in the file (run inside the open's internal write transaction): restores the
// tracker's savepoint counter and registers every persistent savepoint as a reader of its
// snapshot.
Status<StorageError> load_persistent_savepoints(WriteTransactionState& txn);

// Removes a persistent savepoint created by `txn` (its rollback); the removed (id, transaction)
// pair, or none when it was not stored. Caller holds system_mutex.
Result<std::optional<std::pair<SavepointId, TransactionId>>, StorageError>
delete_persistent_savepoint(WriteTransactionState& txn, SavepointId id);

// The open-time check that the freed-page bookkeeping fits the file's format version: the freed
// tree is empty in version 3, the page-list tables are empty in version 2. When a version-2 file
// already defines all three, the core learns that its commits can leave them alone.
Status<StorageError> check_page_list_tables(WriteTransactionState& txn);

}  // namespace nimbat::tarn
