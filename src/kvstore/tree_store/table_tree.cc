/*
 * Looks up, creates, changes, deletes, lists and verifies the table definitions kept in a
 * directory B-tree. A lookup decodes the stored record and checks its types; the editor then
 * overlays a staged root and length. New definitions go into the tree at once, while changed roots
 * wait in the pending map until the flush computes their checksums and writes them. A staged name
 * therefore needs a stored definition by the time of the flush, and verification needs an empty
 * pending map. The freed-page list and the page tracker are shared objects, used here under their
 * mutexes.
 */
#include "kvstore/tree_store/table_tree.h"

#include <mutex>
#include <utility>

#include "kvstore/multimap_table.h"
#include "kvstore/tree_store/page_checksum.h"

namespace nimbat::tarn {
namespace {

ByteView name_bytes(std::string_view name) {
  return ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

MultimapWidths multimap_widths(const TableDefinitionRecord& record) {
  return MultimapWidths{record.fixed_key_size, record.fixed_value_size};
}

Result<std::optional<TableDefinitionRecord>, StorageError> decode_found(
    std::optional<EntryGuard> found) {
  if (!found) return std::nullopt;
  return TableDefinitionRecord::decode(found->value());
}

Result<std::vector<std::string>, StorageError> list_range(BtreeRange range, TableKind kind) {
  std::vector<std::string> names;
  while (true) {
    std::optional<RangeItem> item = NB_TRY(range.next());
    if (!item) return names;
    TableDefinitionRecord record = NB_TRY(TableDefinitionRecord::decode(item->value()));
    // The kind is tested after decoding but before the name check: a damaged record of any kind
    // fails the listing, a bad name only one of the kind asked for.
    if (record.kind != kind) continue;
    if (!is_valid_utf8(item->key())) {
      return fail(StorageError::corrupted("Table directory corrupted. A table name is not UTF-8"));
    }
    names.emplace_back(item->key().begin(), item->key().end());
  }
}

}  // namespace

// ---- TableDirectory

Result<std::optional<TableDefinitionRecord>, TableError> TableDirectory::get_definition(
    const BtreeReader& directory, std::string_view name) {
  std::optional<EntryGuard> found = NB_TRY(directory.get(name_bytes(name)));
  std::optional<TableDefinitionRecord> record = NB_TRY(decode_found(std::move(found)));
  if (!record) return std::nullopt;
  NB_CHECK(record->check_types(name));
  return record;
}

Result<std::optional<TableDefinitionRecord>, TableError> TableDirectory::open_typed(
    const BtreeReader& directory, std::string_view name, const TableTypes& types) {
  std::optional<TableDefinitionRecord> record = NB_TRY(get_definition(directory, name));
  if (record) NB_CHECK(record->check_requested_types(name, types));
  return record;
}

Result<std::vector<std::string>, StorageError> TableDirectory::list_tables(
    const BtreeReader& directory, TableKind kind) {
  BtreeRange range = NB_TRY(directory.range(RangeBound::unbounded(), RangeBound::unbounded()));
  return list_range(std::move(range), kind);
}

// ---- TableDirectoryEditor

TableDirectoryEditor::TableDirectoryEditor(std::optional<BtreeRoot> root, TransactionGuardRef guard,
                                           std::shared_ptr<PageManager> mem,
                                           SharedFreedPageList freed,
                                           std::shared_ptr<PageTracker> tracker)
    : tree_(root, DIRECTORY_TREE, mem, freed, tracker),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_(std::move(freed)),
      tracker_(std::move(tracker)) {}

// Takes over the staged updates along with the tree. The flag keeps the source's destructor from
// running the page check, which now falls to the new editor.
TableDirectoryEditor::TableDirectoryEditor(TableDirectoryEditor&& other) noexcept
    : tree_(std::move(other.tree_)),
      guard_(std::move(other.guard_)),
      mem_(std::move(other.mem_)),
      freed_(std::move(other.freed_)),
      tracker_(std::move(other.tracker_)),
      pending_(std::move(other.pending_)),
      moved_from_(other.moved_from_) {
  other.moved_from_ = true;
}

TableDirectoryEditor::~TableDirectoryEditor() { drop_check(); }

void TableDirectoryEditor::drop_check() {
  if (moved_from_ || !tracker_) return;
  std::lock_guard<std::mutex> lock(tracker_->mutex);
  NB_INVARIANT(
      tracker_->state.mode() != PageTrackerState::Mode::Tracking || tracker_->state.pages().empty(),
      "a directory editor went away with pages its transaction allocated");
}

Result<std::optional<TableDefinitionRecord>, StorageError> TableDirectoryEditor::stored_record(
    std::string_view name) const {
  std::optional<EntryGuard> found = NB_TRY(tree_.get(name_bytes(name)));
  return decode_found(std::move(found));
}

void TableDirectoryEditor::apply_pending(std::string_view name,
                                         TableDefinitionRecord& record) const {
  auto pending = pending_.find(name);
  if (pending == pending_.end()) return;
  // Only root and length are replaced; the kind and widths stay as stored. A staged update without
  // a root clears the record's root, so a table emptied in this transaction reads as empty.
  record.root = pending->second.root;
  record.table_length = pending->second.table_length;
}

Result<std::optional<TableDefinitionRecord>, TableError> TableDirectoryEditor::get_definition(
    std::string_view name) const {
  std::optional<TableDefinitionRecord> record = NB_TRY(stored_record(name));
  if (!record) return std::nullopt;
  NB_CHECK(record->check_types(name));
  apply_pending(name, *record);
  return record;
}

Result<std::optional<TableDefinitionRecord>, TableError> TableDirectoryEditor::open_typed(
    std::string_view name, const TableTypes& types) const {
  std::optional<TableDefinitionRecord> record = NB_TRY(get_definition(name));
  if (record) NB_CHECK(record->check_requested_types(name, types));
  return record;
}

Result<TableDefinitionRecord, TableError> TableDirectoryEditor::open_or_create(
    std::string_view name, const TableTypes& types) {
  // A type mismatch returns here, so the creation below never overwrites an existing table.
  std::optional<TableDefinitionRecord> record = NB_TRY(open_typed(name, types));
  if (record) return *record;
  TableDefinitionRecord created = TableDefinitionRecord::for_types(types);
  // Written to the tree at once, not staged, because flush_table_root_updates needs a stored
  // record for each staged name.
  NB_CHECK(create_definition(name, created));
  return created;
}

Result<BtreeEditor, StorageError> TableDirectoryEditor::open_system_table(
    std::string_view name, const TableTypes& types, SharedFreedPageList freed,
    std::shared_ptr<PageTracker> tracker) {
  auto record = open_or_create(name, types);
  if (!record) {
    if (record.error().kind() == TableError::Kind::Storage) {
      return fail(std::move(record).error().into_storage());
    }
    return fail(StorageError::corrupted("Internal error. System table is corrupted: " +
                                        record.error().to_string()));
  }
  // The tree uses the caller's freed list and tracker, not this editor's. It gets no link to the
  // directory, so its later roots have to be handed back, for example through stage_update.
  return BtreeEditor(record->root, types.tree_types(), mem_, std::move(freed), std::move(tracker));
}

Status<StorageError> TableDirectoryEditor::create_definition(std::string_view name,
                                                             const TableDefinitionRecord& record) {
  std::vector<uint8_t> encoded = record.encode();
  // This replaces the stored record but leaves a staged update in place, which still wins in
  // get_definition.
  std::optional<EntryGuard> previous = NB_TRY(tree_.insert(name_bytes(name), encoded));
  return {};
}

Result<bool, TableError> TableDirectoryEditor::delete_table(std::string_view name) {
  // Reads the raw record without check_types, so that multimap tables can be deleted as well.
  std::optional<TableDefinitionRecord> record = NB_TRY(stored_record(name));
  if (!record) return false;
  std::optional<BtreeRoot> root = record->root;
  // The staged root replaces the stored one even when it is empty; the table then has no pages to
  // list.
  if (auto pending = pending_.find(name); pending != pending_.end()) root = pending->second.root;

  if (root) {
    // The pages may still be visible to readers of earlier commits, and this transaction's own
    // pages are in the page tracker's record: the commit or the abort disposes of them all.
    std::lock_guard<std::mutex> lock(freed_->mutex);
    if (record->kind == TableKind::Multimap) {
      std::vector<PageNumber> pages;
      Status<StorageError> walked =
          collect_multimap_pages(*mem_, *root, multimap_widths(*record), pages);
      // Pages gathered before a failed walk are recorded too, which is why the status is tested
      // only afterwards.
      freed_->pages.insert(freed_->pages.end(), pages.begin(), pages.end());
      NB_CHECK(walked);
    } else {
      NB_CHECK(visit_tree_pages(*mem_, record->tree_types(), PageLink::root_of(*root),
                                [this](const PageRef& page) -> Status<StorageError> {
                                  freed_->pages.push_back(page.get_page_number());
                                  return {};
                                }));
    }
  }
  // A staged update left behind would make the next flush fail, as it would find no definition
  // under the name.
  if (auto pending = pending_.find(name); pending != pending_.end()) pending_.erase(pending);
  // The lock on the freed list ended with the block above. The directory tree was given the same
  // list, and one thread must not lock a std::mutex twice.
  std::optional<EntryGuard> removed = NB_TRY(tree_.remove(name_bytes(name)));
  return true;
}

void TableDirectoryEditor::stage_update(std::string_view name, std::optional<BtreeRoot> root,
                                        uint64_t table_length) {
  pending_.insert_or_assign(std::string(name), PendingTableUpdate{root, table_length});
}

Status<StorageError> TableDirectoryEditor::flush_table_root_updates() {
  // Taking the map out first leaves pending_ empty even if a later step fails. The clear() is
  // needed because a moved-from map has unspecified contents.
  std::map<std::string, PendingTableUpdate, std::less<>> updates = std::move(pending_);
  pending_.clear();
  for (auto& [name, update] : updates) {
    std::optional<TableDefinitionRecord> stored = NB_TRY(stored_record(name));
    if (!stored) {
      return fail(StorageError::corrupted(
          "Table directory corrupted. Table '" + name +
          "', written in this transaction, is not where the directory leads"));
    }
    TableDefinitionRecord record = std::move(*stored);
    // Unchanged tables cost no directory write. With the same root, a table stored with length 5
    // and staged with 5 is skipped; staged with 6 it is written.
    if (record.root == update.root && record.table_length == update.table_length) continue;
    std::optional<BtreeRoot> root = update.root;
    // Only a tree whose root page is uncommitted is finalised; another root keeps the checksum it
    // was staged with.
    if (root && mem_->uncommitted(root->root)) {
      if (record.kind == TableKind::Multimap) {
        // The multimap's subtrees come first, so that the checksum taken of the outer tree covers
        // what this step changes.
        NB_CHECK(finalize_multimap_checksums(*mem_, root->root, multimap_widths(record)));
      }
      root->checksum = NB_TRY(finalize_tree_checksums(*mem_, record.tree_types(), root->root));
    }
    record.root = root;
    record.table_length = update.table_length;
    NB_CHECK(create_definition(name, record));
  }
  return {};
}

void TableDirectoryEditor::clear_updates_and_close() {
  pending_.clear();
  // The destructor still runs drop_check after an abort; closing takes the tracker out of the
  // state which that check rejects.
  std::lock_guard<std::mutex> lock(tracker_->mutex);
  tracker_->state.close();
}

Result<bool, StorageError> TableDirectoryEditor::verify_checksums() {
  NB_INVARIANT(pending_.empty(), "checksums verified over uncommitted table roots");
  const std::optional<BtreeRoot>& root = tree_.get_root();
  if (!root) return true;
  // The directory is verified before its records are followed, so the table roots read below come
  // from pages that matched their checksums.
  bool ok = NB_TRY(verify_tree_checksums(*mem_, DIRECTORY_TREE, root->root, root->checksum));
  if (!ok) return false;
  BtreeRange range = NB_TRY(tree_.range(RangeBound::unbounded(), RangeBound::unbounded()));
  while (true) {
    std::optional<RangeItem> item = NB_TRY(range.next());
    if (!item) return true;
    // NB_TRY is not used here: a record that does not decode counts as failed verification, not as
    // a storage error.
    auto record = TableDefinitionRecord::decode(item->value());
    if (!record) return false;
    if (!record->root) continue;
    ok = NB_TRY(verify_tree_checksums(*mem_, record->tree_types(), record->root->root,
                                      record->root->checksum));
    if (ok && record->kind == TableKind::Multimap) {
      ok = NB_TRY(verify_multimap_subtrees(mem_, *record->root, multimap_widths(*record)));
    }
    if (!ok) return false;
  }
}

Result<std::vector<std::string>, StorageError> TableDirectoryEditor::list_tables(
    TableKind kind) const {
  // Staged updates change neither names nor kinds, so the tree alone gives the list, including
  // tables created in this transaction.
  BtreeRange range = NB_TRY(tree_.range(RangeBound::unbounded(), RangeBound::unbounded()));
  return list_range(std::move(range), kind);
}

}  // namespace nimbat::tarn
