#include "engine/storage/tarn_cursor.h"

#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "engine/storage/table_names.h"

namespace nimbat::engine {

// A fixed view of one table: a live storage read transaction with the buffered writes visible at
// the time it was made laid over it, walked in one direction between two bounds. Stored rows and
// buffered rows are merged as the walk goes, one row at a time.
class CursorView {
 public:
  struct Row {
    ByteView key;
    ByteView value;
  };

  CursorView(std::optional<tarn::ReadOnlyTable> table, std::shared_ptr<TxnBuffer> buffer,
             std::shared_ptr<const TableWrites> overlay, uint64_t seq)
      : table_(std::move(table)),
        buffer_(std::move(buffer)),
        overlay_(std::move(overlay)),
        seq_(seq) {}

  // Restarts the walk between the bounds in `direction`.
  Status<BackendError> start_walk(const tarn::Bound& start, const tarn::Bound& end,
                                  tarn::Direction direction) {
    direction_ = direction;
    start_ = start;
    end_ = end;
    range_.reset();
    stored_.reset();
    stored_done_ = !table_;
    overlay_head_.reset();
    overlay_done_ = overlay_ == nullptr;
    if (table_) {
      auto range = table_->range(start, end, direction);
      if (!range) return fail(backend_error_from_storage_error(range.error()));
      range_ = std::move(*range);
    }
    if (overlay_) {
      std::lock_guard<std::mutex> lock(buffer_->mutex);
      const auto& keys = overlay_->keys;
      const tarn::Bound& from = direction == tarn::Direction::Forward ? start : end;
      switch (from.kind) {
        case tarn::Bound::Kind::Unbounded:
          overlay_it_ = direction == tarn::Direction::Forward ? keys.begin() : keys.end();
          break;
        case tarn::Bound::Kind::Included:
          overlay_it_ = direction == tarn::Direction::Forward
                            ? keys.lower_bound(ByteView(from.key))
                            : keys.upper_bound(ByteView(from.key));
          break;
        case tarn::Bound::Kind::Excluded:
          overlay_it_ = direction == tarn::Direction::Forward
                            ? keys.upper_bound(ByteView(from.key))
                            : keys.lower_bound(ByteView(from.key));
          break;
      }
    }
    return {};
  }

  // The number of rows a walk between the bounds would give, without walking the stored rows:
  // the stored count corrected by each buffered write within the bounds that adds a key the
  // snapshot lacks or hides one it holds.
  Result<uint64_t, BackendError> count(const tarn::Bound& start, const tarn::Bound& end) {
    uint64_t n = 0;
    if (table_) {
      auto stored = table_->count_range(start, end);
      if (!stored) return fail(backend_error_from_storage_error(stored.error()));
      n = *stored;
    }
    if (!overlay_) return n;
    struct Write {
      Bytes key;
      bool put;
    };
    std::vector<Write> writes;
    {
      std::lock_guard<std::mutex> lock(buffer_->mutex);
      const auto& keys = overlay_->keys;
      auto it = keys.begin();
      if (start.kind == tarn::Bound::Kind::Included) it = keys.lower_bound(ByteView(start.key));
      if (start.kind == tarn::Bound::Kind::Excluded) it = keys.upper_bound(ByteView(start.key));
      for (; it != keys.end() && !beyond(end, it->first, /*upper=*/true); ++it) {
        const BufferedVersion* visible = it->second.newest_up_to(seq_);
        if (visible) writes.push_back(Write{it->first, visible->value.has_value()});
      }
    }
    for (const Write& write : writes) {
      if (!table_) {
        if (write.put) ++n;
        continue;
      }
      auto found = table_->get(write.key);
      if (!found) return fail(backend_error_from_storage_error(found.error()));
      if (found->has_value() && !write.put) --n;
      if (!found->has_value() && write.put) ++n;
    }
    return n;
  }

  // Ends the walk: every further step finds nothing.
  void finish_walk() {
    range_.reset();
    stored_.reset();
    stored_done_ = true;
    overlay_head_.reset();
    overlay_done_ = true;
  }

  // The next row of the walk, or none at its end. The row's bytes stay valid until the next step.
  Result<std::optional<Row>, BackendError> step() {
    while (true) {
      if (!stored_ && !stored_done_) {
        auto entry = range_->next();
        if (!entry) return fail(backend_error_from_storage_error(entry.error()));
        if (*entry) {
          stored_ = **entry;
        } else {
          stored_done_ = true;
        }
      }
      if (!overlay_head_ && !overlay_done_) peek_overlay();
      if (!stored_ && !overlay_head_) return std::optional<Row>();

      int order = 0;
      if (!overlay_head_) {
        order = -1;
      } else if (!stored_) {
        order = 1;
      } else {
        order = compare_keys(stored_->key, *overlay_head_->key);
        if (direction_ == tarn::Direction::Reverse) order = -order;
      }
      if (order < 0) {
        // The stored row's bytes stay valid until the range is asked for its next entry, which
        // happens only at the following step.
        Row row{stored_->key, stored_->value};
        stored_.reset();
        return std::optional<Row>(row);
      }
      if (order == 0) stored_.reset();  // the buffered write replaces or hides the stored row
      emitted_.key = *overlay_head_->key;
      emitted_.value = std::move(overlay_head_->value);
      overlay_head_.reset();
      if (emitted_.value) return std::optional<Row>(Row{emitted_.key, *emitted_.value});
    }
  }

 private:
  struct OverlayHead {
    const Bytes* key;  // a map node's key: stable while the overlay lives
    std::optional<Bytes> value;
  };
  struct Emitted {
    ByteView key;
    std::optional<Bytes> value;
  };

  // Finds the next buffered key this view can see, in walk order and within the far bound.
  void peek_overlay() {
    std::lock_guard<std::mutex> lock(buffer_->mutex);
    const auto& keys = overlay_->keys;
    while (true) {
      TableWrites::Map::const_iterator it;
      if (direction_ == tarn::Direction::Forward) {
        if (overlay_it_ == keys.end()) break;
        it = overlay_it_++;
        if (beyond(end_, it->first, /*upper=*/true)) break;
      } else {
        if (overlay_it_ == keys.begin()) break;
        it = --overlay_it_;
        if (beyond(start_, it->first, /*upper=*/false)) break;
      }
      const BufferedVersion* visible = it->second.newest_up_to(seq_);
      if (!visible) continue;
      overlay_head_ = OverlayHead{&it->first, visible->value};
      return;
    }
    overlay_done_ = true;
  }

  // Whether `key` lies past `bound` (the end bound when `upper`, else the start bound).
  static bool beyond(const tarn::Bound& bound, const Bytes& key, bool upper) {
    if (bound.kind == tarn::Bound::Kind::Unbounded) return false;
    int c = compare_keys(key, bound.key);
    if (!upper) c = -c;
    return bound.kind == tarn::Bound::Kind::Included ? c > 0 : c >= 0;
  }

  std::optional<tarn::ReadOnlyTable> table_;    // none: the snapshot has no such table
  std::shared_ptr<TxnBuffer> buffer_;           // its mutex guards reads of the overlay
  std::shared_ptr<const TableWrites> overlay_;  // none: nothing buffered for the table
  uint64_t seq_;                                // the last buffered write this view sees

  tarn::Direction direction_ = tarn::Direction::Forward;
  tarn::Bound start_;
  tarn::Bound end_;
  std::optional<tarn::TableRange> range_;
  std::optional<tarn::TableRange::Entry> stored_;  // peeked, not yet returned
  bool stored_done_ = true;
  TableWrites::Map::const_iterator overlay_it_;  // forward: next candidate; reverse: one past it
  std::optional<OverlayHead> overlay_head_;      // peeked, not yet returned
  bool overlay_done_ = true;
  Emitted emitted_;  // keeps the last buffered row returned readable
};

namespace {

BackendError not_found(std::string_view text) { return BackendError::not_found(std::string(text)); }

Result<std::string, BackendError> bytes_to_text(const std::optional<Bytes>& bytes,
                                                std::string_view what) {
  if (!bytes) return fail(not_found(CURSOR_NOT_POSITIONED));
  if (auto message = utf8_error_message(*bytes)) {
    return fail(BackendError::other(std::string(what) + " is not valid UTF-8: " + *message));
  }
  return std::string(as_text(*bytes));
}

void assign(std::optional<Bytes>& slot, ByteView bytes) {
  if (!slot) slot.emplace();
  slot->assign(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<std::string> utf8_error_message(ByteView v) {
  // The decoder's own rule for how long an invalid sequence is: the longest prefix of a
  // well-formed sequence (1 to 3 bytes); a well-formed prefix cut short by the end is incomplete.
  size_t i = 0;
  const size_t n = v.size();
  auto continuation = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                   : first >= 0xE0 && first <= 0xEF ? 3
                   : first >= 0xF0 && first <= 0xF4 ? 4
                                                    : 0;
    auto invalid = [&](size_t len) {
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
             std::to_string(i);
    };
    auto incomplete = [&] {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    };
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    uint8_t second = v[i + 1];
    bool second_ok = false;
    switch (width) {
      case 2:
        second_ok = continuation(second);
        break;
      case 3:
        second_ok = first == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                    : first == 0xED ? (second >= 0x80 && second <= 0x9F)
                                    : continuation(second);
        break;
      default:
        second_ok = first == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                    : first == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                    : continuation(second);
        break;
    }
    if (!second_ok) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!continuation(v[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

// ---- TarnCursor ----

TarnCursor::TarnCursor(BackendHandles handles, std::string table_name)
    : handles_(std::move(handles)), table_name_(std::move(table_name)) {}
TarnCursor::TarnCursor(TarnCursor&&) noexcept = default;
TarnCursor& TarnCursor::operator=(TarnCursor&&) noexcept = default;
TarnCursor::~TarnCursor() = default;

void TarnCursor::set_key(ByteView key) { assign(search_key_, key); }
void TarnCursor::set_value(ByteView value) { assign(write_value_, value); }

Result<Bytes, BackendError> TarnCursor::get_key() const {
  if (!current_key_) return fail(not_found(CURSOR_NOT_POSITIONED));
  return *current_key_;
}

Result<Bytes, BackendError> TarnCursor::get_value() const {
  if (!current_value_) return fail(not_found(CURSOR_NOT_POSITIONED));
  return *current_value_;
}

Result<std::string, BackendError> TarnCursor::get_key_str() const {
  return bytes_to_text(current_key_, "key");
}

Result<std::string, BackendError> TarnCursor::get_value_str() const {
  return bytes_to_text(current_value_, "value");
}

std::optional<ByteView> TarnCursor::key_view() const {
  if (!current_key_) return std::nullopt;
  return ByteView(*current_key_);
}

std::optional<ByteView> TarnCursor::value_view() const {
  if (!current_value_) return std::nullopt;
  return ByteView(*current_value_);
}

Result<Bytes, BackendError> TarnCursor::op_key() const {
  if (search_key_) return *search_key_;
  if (current_key_) return *current_key_;
  return fail(BackendError::other("no key set on cursor"));
}

Status<BackendError> TarnCursor::open_view() {
  view_.reset();
  auto txn = handles_.database->begin_read();
  if (!txn) return fail(backend_error_from_storage_error(txn.error()));
  auto opened = txn->open_table(intern_table_name(table_name_));
  std::optional<tarn::ReadOnlyTable> table;
  std::shared_ptr<const TableWrites> overlay;
  uint64_t seq = 0;
  if (opened) {
    table = std::move(*opened);
  } else if (opened.error().kind() != tarn::TableError::Kind::TableDoesNotExist) {
    return fail(backend_error_from_table_error(opened.error()));
  }
  // Only after the read transaction has started is the buffer looked at. A table the file does
  // not have yet shows the buffered writes alone: the commit will make it with them.
  if (handles_.in_transaction->load()) {
    TxnBuffer& buffer = *handles_.buffer;
    std::lock_guard<std::mutex> lock(buffer.mutex);
    auto it = buffer.tables.find(table_name_);
    if (it != buffer.tables.end()) overlay = it->second;
    seq = buffer.last_seq;
    if (seq > buffer.max_view_seq) buffer.max_view_seq = seq;
  }
  auto view =
      std::make_unique<CursorView>(std::move(table), handles_.buffer, std::move(overlay), seq);
  NB_CHECK(view->start_walk(tarn::Bound::unbounded(), tarn::Bound::unbounded(),
                            tarn::Direction::Forward));
  view_ = std::move(view);
  positioned_ = false;
  return {};
}

void TarnCursor::take_row(ByteView key, ByteView value) {
  positioned_ = true;
  assign(current_key_, key);
  assign(current_value_, value);
}

Status<BackendError> TarnCursor::materialize() {
  if (view_) return {};
  return open_view();
}

namespace {
// Every scan steps through here, one row at a time: where a request that must stop stops reading.
Status<BackendError> interruption() {
  if (interrupted()) return fail(BackendError::other(std::string(INTERRUPTED_TEXT)));
  return {};
}
}  // namespace

Status<BackendError> TarnCursor::next() {
  NB_CHECK(interruption());
  NB_CHECK(materialize());
  auto row = view_->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(not_found(END_OF_CURSOR));
  take_row((*row)->key, (*row)->value);
  assign(search_key_, (*row)->key);
  return {};
}

Result<std::optional<TarnCursor::RowView>, BackendError> TarnCursor::next_view() {
  NB_CHECK(interruption());
  NB_CHECK(materialize());
  auto row = NB_TRY(view_->step());
  positioned_ = false;
  current_key_.reset();
  current_value_.reset();
  if (!row) return std::nullopt;
  return RowView{row->key, row->value};
}

void TarnCursor::reset() {
  view_.reset();
  positioned_ = false;
  current_key_.reset();
  current_value_.reset();
  search_key_.reset();
  write_value_.reset();
}

Result<int8_t, BackendError> TarnCursor::search_near() {
  NB_CHECK(open_view());
  Bytes key = NB_TRY(op_key());
  NB_CHECK(view_->start_walk(tarn::Bound::included(key), tarn::Bound::unbounded(),
                             tarn::Direction::Forward));
  auto at_or_after = view_->step();
  if (!at_or_after) return fail(std::move(at_or_after).error());
  if (*at_or_after) {
    take_row((*at_or_after)->key, (*at_or_after)->value);
    // The walk goes on forward from this row.
    return compare_keys((*at_or_after)->key, key) == 0 ? int8_t{0} : int8_t{1};
  }
  NB_CHECK(view_->start_walk(tarn::Bound::unbounded(), tarn::Bound::excluded(key),
                             tarn::Direction::Reverse));
  auto before = view_->step();
  if (!before) return fail(std::move(before).error());
  if (!*before) {
    view_->finish_walk();
    return fail(not_found(TABLE_IS_EMPTY));
  }
  take_row((*before)->key, (*before)->value);
  // Every row of the view sorts before the key, so nothing follows the last one.
  view_->finish_walk();
  return int8_t{-1};
}

Status<BackendError> TarnCursor::seek(const tarn::Bound& start, const tarn::Bound& end,
                                      tarn::Direction direction) {
  NB_CHECK(open_view());
  return view_->start_walk(start, end, direction);
}

Result<uint64_t, BackendError> TarnCursor::count_range(const tarn::Bound& start,
                                                       const tarn::Bound& end) {
  NB_CHECK(open_view());
  return view_->count(start, end);
}

Status<BackendError> TarnCursor::search() {
  Bytes key = NB_TRY(op_key());
  auto txn = handles_.database->begin_read();
  if (!txn) return fail(backend_error_from_storage_error(txn.error()));
  auto table = txn->open_table(intern_table_name(table_name_));
  if (!table) {
    if (table.error().kind() == tarn::TableError::Kind::TableDoesNotExist) {
      return fail(not_found(TABLE_DOES_NOT_EXIST));
    }
    return fail(backend_error_from_table_error(table.error()));
  }
  auto found = table->get(key);
  if (!found) return fail(backend_error_from_storage_error(found.error()));
  if (!*found) return fail(not_found(KEY_NOT_FOUND));
  assign(current_value_, (*found)->value());
  current_key_ = std::move(key);
  return {};
}

Status<BackendError> TarnCursor::insert() {
  Bytes key = NB_TRY(op_key());
  const std::optional<Bytes>& value = write_value_ ? write_value_ : current_value_;
  if (!value) return fail(BackendError::other("no value set on cursor"));
  return apply(TxnOp::put(std::move(key), *value));
}

Status<BackendError> TarnCursor::remove() {
  Bytes key = NB_TRY(op_key());
  return apply(TxnOp::remove(std::move(key)));
}

Status<BackendError> TarnCursor::apply(TxnOp op) {
  return apply_write(handles_, table_name_, std::move(op));
}

}  // namespace nimbat::engine
