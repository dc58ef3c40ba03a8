// The table directory: a B-tree from table name (UTF-8 text keys, byte order) to the table's
// encoded TableDefinitionRecord. A database has two: the data directory (the document engine's
// tables, at the commit slot's data root) and the system directory (the engine's own tables, at
// the system root).
//
// A write transaction changes a directory through one TableDirectoryEditor. While tables are open
// their roots change without the directory being rewritten: releasing a writable table stages its
// new root as a pending update, and the pending update is the authority for that table until the
// commit writes all pending updates into the directory in one pass (after finalising each changed
// tree's checksums). Read transactions only ever see committed directories.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/transaction_tracker.h"
#include "kvstore/tree_store/btree.h"
#include "kvstore/tree_store/table_tree_base.h"

namespace nimbat::tarn {

// Lookups in a directory as of a fixed root.
class TableDirectory {
 public:
  // The stored definition under `name`, after the checks every plain-table open makes
  // (TableIsMultimap first, then the alignments); none when there is no such table.
  static Result<std::optional<TableDefinitionRecord>, TableError> get_definition(
      const BtreeReader& directory, std::string_view name);
  // get_definition, then the stored types must be the requested ones (TableTypeMismatch,
  // TypeDefinitionChanged).
  static Result<std::optional<TableDefinitionRecord>, TableError> open_typed(
      const BtreeReader& directory, std::string_view name, const TableTypes& types);
  // The document engine's tables: "&[u8]" keys and values of variable width.
  static Result<std::optional<TableDefinitionRecord>, TableError> open_bytes_table(
      const BtreeReader& directory, std::string_view name) {
    return open_typed(directory, name, BYTES_TABLE_TYPES);
  }
  // The names of every table of `kind`, in name order.
  static Result<std::vector<std::string>, StorageError> list_tables(const BtreeReader& directory,
                                                                    TableKind kind);
};

struct PendingTableUpdate {
  std::optional<BtreeRoot> root;
  uint64_t table_length = 0;
};

class TableDirectoryEditor {
 public:
  // `freed` and `tracker` serve the directory's own tree; deleted tables' pages go to `freed`.
  TableDirectoryEditor(std::optional<BtreeRoot> root, TransactionGuardRef guard,
                       std::shared_ptr<PageManager> mem, SharedFreedPageList freed,
                       std::shared_ptr<PageTracker> tracker);
  TableDirectoryEditor(TableDirectoryEditor&& other) noexcept;
  TableDirectoryEditor& operator=(TableDirectoryEditor&&) = delete;
  TableDirectoryEditor(const TableDirectoryEditor&) = delete;
  // Runs drop_check().
  ~TableDirectoryEditor();

  // The definition under `name` (with the common checks), with a pending root in place of the
  // stored one; none when there is no such table.
  Result<std::optional<TableDefinitionRecord>, TableError> get_definition(
      std::string_view name) const;
  // get_definition and the checks of a typed open.
  Result<std::optional<TableDefinitionRecord>, TableError> open_typed(
      std::string_view name, const TableTypes& types) const;
  // open_typed, creating an empty table of these types when the name is missing.
  Result<TableDefinitionRecord, TableError> open_or_create(std::string_view name,
                                                           const TableTypes& types);
  // A system table of the given types, created when missing, as a tree that replaces pages into
  // `freed` and allocates through `tracker`. A table error other than a storage error means the
  // system directory is damaged: Corrupted "Internal error. System table is corrupted: ...".
  Result<BtreeEditor, StorageError> open_system_table(std::string_view name,
                                                      const TableTypes& types,
                                                      SharedFreedPageList freed,
                                                      std::shared_ptr<PageTracker> tracker);
  // Inserts a definition under `name` (replacing one that is there).
  Status<StorageError> create_definition(std::string_view name,
                                         const TableDefinitionRecord& record);

  // Deletes the table: every page of its tree (the pending root's, when one is staged) goes to
  // the freed-page list, the pending update and the definition are removed. False when there was
  // no such table. Errors are Storage only.
  Result<bool, TableError> delete_table(std::string_view name);

  // Records a released table's root; replaces an earlier update of the name.
  void stage_update(std::string_view name, std::optional<BtreeRoot> root, uint64_t table_length);
  const std::map<std::string, PendingTableUpdate, std::less<>>& pending_updates() const {
    return pending_;
  }
  // Writes every pending update into the directory (finalising the checksums of each changed
  // tree first); the pending map is left empty.
  Status<StorageError> flush_table_root_updates();
  // Finalises the directory tree's own checksums; returns its root.
  Result<std::optional<BtreeRoot>, StorageError> finalize_dirty_checksums() {
    return tree_.finalize_checksums();
  }
  // Abort: discards the pending updates and closes the page tracker.
  void clear_updates_and_close();

  // Whether the directory and every table it lists match their checksums. Runs only on a
  // directory as committed (no pending updates).
  Result<bool, StorageError> verify_checksums();

  Result<std::vector<std::string>, StorageError> list_tables(TableKind kind) const;

  BtreeEditor& tree() { return tree_; }
  const BtreeEditor& tree() const { return tree_; }
  const std::optional<BtreeRoot>& root() const { return tree_.get_root(); }
  const TransactionGuardRef& transaction_guard() const { return guard_; }

  // The page tracker must record no page when the editor goes away (a commit or an abort has
  // closed it, or it ignores allocations).
  void drop_check();

 private:
  Result<std::optional<TableDefinitionRecord>, StorageError> stored_record(
      std::string_view name) const;
  void apply_pending(std::string_view name, TableDefinitionRecord& record) const;

  BtreeEditor tree_;
  TransactionGuardRef guard_;
  std::shared_ptr<PageManager> mem_;
  SharedFreedPageList freed_;
  std::shared_ptr<PageTracker> tracker_;
  std::map<std::string, PendingTableUpdate, std::less<>> pending_;
  bool moved_from_ = false;
};

}  // namespace nimbat::tarn
