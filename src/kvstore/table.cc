// The table handles of the public interface: ranges, read-only tables and writable tables.
#include "kvstore/transactions.h"
#include "kvstore/tree_store/page_checksum.h"

namespace nimbat::tarn {

namespace {

RangeBound to_range_bound(const Bound& bound) {
  switch (bound.kind) {
    case Bound::Kind::Included:
      return RangeBound::included(bound.key);
    case Bound::Kind::Excluded:
      return RangeBound::excluded(bound.key);
    case Bound::Kind::Unbounded:
      break;
  }
  return RangeBound::unbounded();
}

}  // namespace

AccessGuard make_access_guard(EntryGuard guard, std::shared_ptr<void> lease) {
  // A guard that merely holds a page buffer is replaced by that buffer: no holder to allocate.
  ByteView view = guard.value();
  if (SharedPageBuffer buffer = guard.take_page_buffer()) {
    return AccessGuard(std::move(buffer), view, std::move(lease));
  }
  auto holder = std::make_shared<EntryGuard>(std::move(guard));
  ByteView bytes = holder->value();
  return AccessGuard(std::move(holder), bytes, std::move(lease));
}

AccessGuard make_owned_guard(ByteView bytes) {
  auto holder = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
  ByteView view(holder->data(), holder->size());
  return AccessGuard(std::move(holder), view);
}

// ---- TableRange

RangeImpl::RangeImpl(BtreeRange range, Direction direction, TransactionGuardRef guard,
                     std::shared_ptr<DatabaseCore> core, std::shared_ptr<void> lease)
    : range_(std::move(range)),
      direction_(direction),
      guard_(std::move(guard)),
      core_(std::move(core)),
      lease_(std::move(lease)) {}

// The views point into the leaf the range's cursor holds, which stays until the next call.
Result<std::optional<TableRange::Entry>, StorageError> RangeImpl::next() {
  std::optional<RangeView> view = NB_TRY(range_.next_view(direction_ == Direction::Forward));
  if (!view) return std::nullopt;
  return TableRange::Entry{view->key, view->value};
}

TableRange::TableRange(std::unique_ptr<RangeImpl> impl) : impl_(std::move(impl)) {}
TableRange::TableRange(TableRange&&) noexcept = default;
TableRange& TableRange::operator=(TableRange&&) noexcept = default;
TableRange::~TableRange() = default;

Result<std::optional<TableRange::Entry>, StorageError> TableRange::next() { return impl_->next(); }

// ---- ReadOnlyTable

ReadOnlyTable::ReadOnlyTable(std::unique_ptr<ReadOnlyTableState> state)
    : state_(std::move(state)) {}
ReadOnlyTable::ReadOnlyTable(ReadOnlyTable&&) noexcept = default;
ReadOnlyTable& ReadOnlyTable::operator=(ReadOnlyTable&&) noexcept = default;
ReadOnlyTable::~ReadOnlyTable() = default;

const std::string& ReadOnlyTable::name() const { return state_->name; }

uint64_t ReadOnlyTable::len() const { return state_->tree.len(); }

std::string ReadOnlyTable::content_fingerprint() const {
  const std::optional<BtreeRoot>& root = state_->tree.root();
  if (!root) return {};
  std::string bytes(BtreeRoot::SERIALIZED_SIZE, '\0');
  root->to_le_bytes(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

Result<bool, StorageError> ReadOnlyTable::verify_checksums() const {
  const std::optional<BtreeRoot>& root = state_->tree.root();
  if (!root) return true;
  return verify_tree_checksums(*state_->tree.page_manager(), state_->tree.types(), root->root,
                               root->checksum);
}

Result<std::optional<AccessGuard>, StorageError> ReadOnlyTable::get(ByteView key) const {
  std::optional<EntryGuard> found = NB_TRY(state_->tree.get(key));
  if (!found) return std::nullopt;
  return make_access_guard(std::move(*found));
}

Result<TableRange, StorageError> ReadOnlyTable::range(const Bound& start, const Bound& end,
                                                      Direction direction) const {
  BtreeRange range = NB_TRY(state_->tree.range(to_range_bound(start), to_range_bound(end)));
  return TableRange(std::make_unique<RangeImpl>(
      std::move(range), direction, state_->tree.transaction_guard(), state_->core, nullptr));
}

Result<uint64_t, StorageError> ReadOnlyTable::count_range(const Bound& start,
                                                          const Bound& end) const {
  BtreeRange range = NB_TRY(state_->tree.range(to_range_bound(start), to_range_bound(end)));
  return range.count();
}

// ---- Table

Table::Table(std::unique_ptr<TableState> state) : state_(std::move(state)) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    if (state_) state_->txn->release_table(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Table::~Table() {
  if (state_) state_->txn->release_table(*state_);
}

const std::string& Table::name() const { return state_->name; }

uint64_t Table::len() const { return state_->tree.len(); }

Result<std::optional<AccessGuard>, StorageError> Table::get(ByteView key) const {
  state_->check_usable(false);
  // A guard over a page of this transaction stays valid: the tree copies a page instead of
  // editing it in place while another holder shares its buffer.
  std::optional<EntryGuard> found = NB_TRY(state_->tree.get(key));
  if (!found) return std::nullopt;
  return make_access_guard(std::move(*found));
}

Result<TableRange, StorageError> Table::range(const Bound& start, const Bound& end,
                                              Direction direction) const {
  state_->check_usable(false);
  BtreeRange range = NB_TRY(state_->tree.range(to_range_bound(start), to_range_bound(end)));
  // The lease makes commit refuse, and a change of this table stop, while the range lives: the
  // range reads pages of this transaction that both would rewrite.
  std::shared_ptr<void> lease =
      state_->txn->lend_range(state_->txn, state_->name, state_->opened_at);
  return TableRange(std::make_unique<RangeImpl>(std::move(range), direction, state_->txn->guard,
                                                state_->txn->core, std::move(lease)));
}

Result<uint64_t, StorageError> Table::count_range(const Bound& start, const Bound& end) const {
  state_->check_usable(false);
  // The range ends here, before any change could rewrite the pages it reads: no lease is needed.
  BtreeRange range = NB_TRY(state_->tree.range(to_range_bound(start), to_range_bound(end)));
  return range.count();
}

Result<std::optional<AccessGuard>, StorageError> Table::insert(ByteView key, ByteView value) {
  state_->check_usable(true);
  auto inserted = state_->tree.insert_bytes(key, value);
  if (!inserted) return fail(state_->note_failed_change(std::move(inserted).error()));
  std::optional<EntryGuard> previous = std::move(*inserted);
  if (!previous) return std::nullopt;
  return make_access_guard(std::move(*previous));
}

Result<bool, StorageError> Table::fill_empty(std::span<const std::pair<ByteView, ByteView>> pairs,
                                             LeafFill fill) {
  state_->check_usable(true);
  std::vector<LeafPair> leaf_pairs;
  leaf_pairs.reserve(pairs.size());
  for (const auto& [key, value] : pairs) leaf_pairs.push_back({key, value});
  auto filled = state_->tree.fill_empty(leaf_pairs, fill);
  if (!filled) return fail(state_->note_failed_change(std::move(filled).error()));
  return *filled;
}

Result<std::optional<AccessGuard>, StorageError> Table::remove(ByteView key) {
  state_->check_usable(true);
  auto result = state_->tree.remove_bytes(key);
  if (!result) return fail(state_->note_failed_change(std::move(result).error()));
  std::optional<EntryGuard> removed = std::move(*result);
  if (!removed) return std::nullopt;
  // The guard of an in-place removal still holds the leaf and completes the removal when it is
  // released; hand out a copy so that the removal is done before anything else touches the tree.
  AccessGuard copy = make_owned_guard(removed->value());
  removed->release();
  return copy;
}

}  // namespace nimbat::tarn
