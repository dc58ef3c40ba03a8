#include "engine/oplog/oplog_trim.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "bson/codec.h"
#include "bson/raw.h"
#include "engine/oplog/change_events.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/storage/table_names.h"

namespace nimbat::engine {
namespace {

BackendError storage_failure(const tarn::StorageError& error) {
  return backend_error_from_storage_error(error);
}
BackendError table_failure(const tarn::TableError& error) {
  return backend_error_from_table_error(error);
}

tarn::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view REMOVED_FIELD = "removed_through";
constexpr std::string_view EVENTS_FIELD = "events_removed_through";

std::optional<OplogTrimPoint> parse_trim_point(tarn::ByteView value) {
  auto raw = bson::RawDocument::parse(value);
  if (!raw) return std::nullopt;
  OplogTrimPoint point;
  for (const auto& [field, into] : {std::pair{REMOVED_FIELD, &point.removed_through},
                                    std::pair{EVENTS_FIELD, &point.events_removed_through}}) {
    auto element = raw->get(field);
    if (!element) return std::nullopt;
    if (!*element) continue;
    auto text = (*element)->as_string();
    if (!text) return std::nullopt;
    *into = std::string(*text);
  }
  if (point.removed_through.empty()) return std::nullopt;
  return point;
}

Result<std::vector<uint8_t>, BackendError> encode_trim_point(const OplogTrimPoint& point) {
  bson::Document doc;
  doc.append(std::string(REMOVED_FIELD), bson::Value(point.removed_through));
  if (!point.events_removed_through.empty()) {
    doc.append(std::string(EVENTS_FIELD), bson::Value(point.events_removed_through));
  }
  auto bytes = bson::encode(doc);
  if (!bytes)
    return fail(BackendError::other("cannot encode a trim point: " + bytes.error().message));
  return std::move(*bytes);
}

// Whether a stored row would have reached change listeners: a document write not marked internal.
// A row that cannot be read counts as one, so that its removal is never passed over in silence.
bool is_change_event_row(tarn::ByteView value) {
  auto raw = bson::RawDocument::parse(value);
  if (!raw) {
    // The JSON form other writers may store.
    auto entry = decode_oplog_entry(value);
    return !entry || (is_change_event_op(entry->op) && !entry->internal);
  }
  auto op = raw->get("op");
  if (!op || !*op) return true;
  auto name = (*op)->as_string();
  if (!name) return true;
  if (!is_change_event_op(*name)) return false;
  auto internal = raw->get("internal");
  return !(internal && *internal && (*internal)->as_bool().value_or(false));
}

// The rows removed from one table by one write transaction, oldest first.
struct Removal {
  struct Row {
    std::string key;
    uint64_t bytes = 0;
  };
  std::vector<Row> rows;
  uint64_t bytes = 0;
  std::string last_event_key;
};

// Takes the rows of `table` after `after` (from its first row when empty), in key order, while
// `take(key, bytes)` holds, into `removal`.
template <class Take>
Status<BackendError> collect_oldest(const tarn::ReadOnlyTable& table, const std::string& after,
                                    Removal& removal, Take&& take) {
  const tarn::Bound start =
      after.empty() ? tarn::Bound::unbounded() : tarn::Bound::excluded(bytes_of(after));
  auto range = table.range(start, tarn::Bound::unbounded());
  if (!range) return fail(storage_failure(range.error()));
  for (;;) {
    auto entry = range->next();
    if (!entry) return fail(storage_failure(entry.error()));
    if (!*entry) return {};
    const std::string_view key(reinterpret_cast<const char*>((*entry)->key.data()),
                               (*entry)->key.size());
    const uint64_t size = (*entry)->key.size() + (*entry)->value.size();
    if (!take(key, size)) return {};
    removal.rows.push_back({std::string(key), size});
    removal.bytes += size;
    if (is_change_event_row((*entry)->value)) removal.last_event_key = std::string(key);
  }
}

// The table as of `base`, or null when it has none.
Result<std::optional<tarn::ReadOnlyTable>, BackendError> open_if_there(
    const tarn::ReadTransaction& base, std::string_view table) {
  auto opened = base.open_table(intern_table_name(table));
  if (opened) return std::optional<tarn::ReadOnlyTable>(std::move(*opened));
  if (opened.error().kind() == tarn::TableError::Kind::TableDoesNotExist) {
    return std::optional<tarn::ReadOnlyTable>();
  }
  return fail(table_failure(opened.error()));
}

// The trim point of `table` in `txn`'s snapshot; none when no row of it was ever removed.
Result<std::optional<OplogTrimPoint>, BackendError> stored_trim_point(
    const tarn::ReadTransaction& txn, std::string_view table) {
  auto points = NB_TRY(open_if_there(txn, OPLOG_TRIM_POINTS_TABLE));
  if (!points) return std::optional<OplogTrimPoint>();
  auto stored = points->get(bytes_of(table));
  if (!stored) return fail(storage_failure(stored.error()));
  if (!*stored) return std::optional<OplogTrimPoint>();
  std::optional<OplogTrimPoint> point = parse_trim_point((*stored)->value());
  if (!point) {
    return fail(
        BackendError::corrupted("the trim point of " + std::string(table) + " cannot be read"));
  }
  return point;
}

// Removes the collected rows of `table` in `txn` and moves its trim point past them. `base` is a
// read transaction begun after `txn`, so it shows the state `txn` starts from.
Status<BackendError> apply_removal(tarn::WriteTransaction& txn, const tarn::ReadTransaction& base,
                                   std::string_view table, const Removal& removal) {
  if (removal.rows.empty()) return {};
  {
    auto rows = txn.open_table(intern_table_name(table));
    if (!rows) return fail(table_failure(rows.error()));
    for (const Removal::Row& row : removal.rows) {
      if (auto removed = rows->remove(bytes_of(row.key)); !removed) {
        return fail(storage_failure(removed.error()));
      }
    }
  }
  OplogTrimPoint point = NB_TRY(stored_trim_point(base, table)).value_or(OplogTrimPoint{});
  point.removed_through = std::max(point.removed_through, removal.rows.back().key);
  point.events_removed_through = std::max(point.events_removed_through, removal.last_event_key);
  const std::vector<uint8_t> value = NB_TRY(encode_trim_point(point));
  auto points = txn.open_table(OPLOG_TRIM_POINTS_TABLE);
  if (!points) return fail(table_failure(points.error()));
  if (auto put = points->insert(bytes_of(table), value); !put) {
    return fail(storage_failure(put.error()));
  }
  return {};
}

}  // namespace

Result<std::optional<OplogTrimPoint>, BackendError> read_oplog_trim_point(tarn::Database& storage,
                                                                          std::string_view table) {
  auto txn = storage.begin_read();
  if (!txn) return fail(storage_failure(txn.error()));
  return stored_trim_point(*txn, table);
}

Result<uint64_t, BackendError> remove_oldest_oplog_rows(
    tarn::Database& storage, std::string_view table, const OplogRowTake& take,
    const std::function<Status<BackendError>(tarn::WriteTransaction&)>& also) {
  auto txn = storage.begin_write();
  if (!txn) return fail(storage_failure(txn.error()));
  // Begun while the write transaction is held, so it reads the state that transaction changes.
  auto base = storage.begin_read();
  if (!base) return fail(storage_failure(base.error()));
  Removal removal;
  if (auto rows = NB_TRY(open_if_there(*base, table))) {
    uint64_t index = 0;
    const uint64_t count = rows->len();
    NB_CHECK(collect_oldest(*rows, std::string(), removal, [&](std::string_view key, uint64_t) {
      return take(key, index++, count);
    }));
  }
  if (removal.rows.empty() && !also) return 0;
  NB_CHECK(apply_removal(*txn, *base, table, removal));
  if (also) NB_CHECK(also(*txn));
  if (auto committed = txn->commit(); !committed) return fail(table_failure(committed.error()));
  return removal.rows.size();
}

}  // namespace nimbat::engine
