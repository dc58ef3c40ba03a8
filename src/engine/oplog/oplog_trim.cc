#include "engine/oplog/oplog_trim.h"

#include <algorithm>
#include <chrono>
#include <queue>
#include <utility>
#include <vector>

#include "bson/codec.h"
#include "bson/raw.h"
#include "engine/oplog/change_events.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/oplog/oplog_key.h"
#include "engine/storage/table_names.h"
#include "engine/values/clock.h"

namespace nimbat::engine {
namespace {

// Without a writers' registry, rows this much older than the present count as settled.
constexpr uint64_t UNANNOUNCED_SETTLE_NANOS = uint64_t{60} * 1'000'000'000;

BackendError storage_failure(const tarn::StorageError& error) {
  return backend_error_from_storage_error(error);
}
BackendError table_failure(const tarn::TableError& error) {
  return backend_error_from_table_error(error);
}

std::string text_of(tarn::ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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

// Rows counted between two looks at the stop request.
constexpr uint64_t ROWS_PER_STOP_CHECK = 4096;

// Adds the rows of `table` between the bounds to `rows` and `bytes`; false when `stopping` asked
// to stop before the end (the counts are then partial).
Result<bool, BackendError> count_rows(const tarn::ReadOnlyTable& table, const tarn::Bound& start,
                                      const tarn::Bound& end, uint64_t& rows, uint64_t& bytes,
                                      const std::function<bool()>& stopping) {
  auto range = table.range(start, end);
  if (!range) return fail(storage_failure(range.error()));
  for (uint64_t counted = 1;; ++counted) {
    if (counted % ROWS_PER_STOP_CHECK == 0 && stopping()) return false;
    auto entry = range->next();
    if (!entry) return fail(storage_failure(entry.error()));
    if (!*entry) return true;
    ++rows;
    bytes += (*entry)->key.size() + (*entry)->value.size();
  }
}

tarn::Bound from_key(const std::string& key) {
  return key.empty() ? tarn::Bound::unbounded() : tarn::Bound::included(bytes_of(key));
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

Status<BackendError> carry_oplog_trim_points(tarn::WriteTransaction& txn,
                                             std::span<const TableChange> changes) {
  const bool renames_oplog = std::any_of(changes.begin(), changes.end(), [](const auto& change) {
    return change.kind == TableChange::Kind::Rename && change.name.starts_with(OPLOG_TABLE_PREFIX);
  });
  if (!renames_oplog) return {};
  std::vector<std::pair<std::string, std::vector<uint8_t>>> carried;
  {
    auto points = txn.open_table(OPLOG_TRIM_POINTS_TABLE);
    if (!points) return fail(table_failure(points.error()));
    for (const TableChange& change : changes) {
      if (change.kind != TableChange::Kind::Rename ||
          !change.name.starts_with(OPLOG_TABLE_PREFIX)) {
        continue;
      }
      auto stored = points->get(bytes_of(change.name));
      if (!stored) return fail(storage_failure(stored.error()));
      if (!*stored) continue;
      const tarn::ByteView value = (*stored)->value();
      carried.emplace_back(change.new_name, std::vector<uint8_t>(value.begin(), value.end()));
    }
    for (const auto& [table, value] : carried) {
      if (auto put = points->insert(bytes_of(table), value); !put) {
        return fail(storage_failure(put.error()));
      }
    }
  }
  return {};
}

// ---- OplogTrimmer ------------------------------------------------------------------------------

OplogTrimmer::OplogTrimmer(std::shared_ptr<tarn::Database> storage, uint64_t max_bytes,
                           std::shared_ptr<ChangeListenerRegistry> writers)
    : storage_(std::move(storage)), max_bytes_(max_bytes), writers_(std::move(writers)) {}

Result<bool, BackendError> OplogTrimmer::refresh(const tarn::ReadOnlyTable& table,
                                                 const std::string& mark, Tally& tally,
                                                 const std::function<bool()>& stopping) const {
  std::string fingerprint = table.content_fingerprint();
  if (!fingerprint.empty() && fingerprint == tally.fingerprint) return true;
  auto count_settled_and_recent = [&]() -> Result<bool, BackendError> {
    // Rows below the mark can no longer change but by removal: they are counted for good.
    if (tally.counted_below.empty() || tally.counted_below < mark) {
      if (!NB_TRY(count_rows(table, from_key(tally.counted_below),
                             tarn::Bound::excluded(bytes_of(mark)), tally.rows, tally.bytes,
                             stopping))) {
        return false;
      }
      tally.counted_below = mark;
    }
    tally.recent_rows = 0;
    tally.recent_bytes = 0;
    return count_rows(table, from_key(tally.counted_below), tarn::Bound::unbounded(),
                      tally.recent_rows, tally.recent_bytes, stopping);
  };
  bool counted = NB_TRY(count_settled_and_recent());
  if (counted && tally.rows + tally.recent_rows != table.len()) {
    // Rows went that this trimmer did not remove, or came below the mark: count afresh.
    tally = Tally{};
    counted = NB_TRY(count_settled_and_recent());
  }
  if (!counted) {
    tally = Tally{};  // a partial count is no count
    return false;
  }
  tally.first_key.clear();
  auto range = table.iter();
  if (!range) return fail(storage_failure(range.error()));
  auto first = range->next();
  if (!first) return fail(storage_failure(first.error()));
  if (*first) tally.first_key = text_of((*first)->key);
  tally.fingerprint = std::move(fingerprint);
  return true;
}

Result<OplogTrimReport, BackendError> OplogTrimmer::pass(const std::function<bool()>& stopping) {
  // Taken before the snapshot: every row below the mark that will ever commit is in it.
  std::string mark;
  std::optional<uint64_t> quiet_at;
  if (writers_) {
    ChangeListenerRegistry::WriteActivity activity = writers_->write_activity();
    const auto now = std::chrono::steady_clock::now();
    if (within_bound_ && quiet_at_ == activity.announced &&
        now - looked_at_ < LOOK_AT_LEAST_EVERY) {
      return OplogTrimReport{bytes_, 0, 0};
    }
    mark = std::move(activity.settled_below);
    if (!activity.under_way) quiet_at = activity.announced;
  } else {
    const uint64_t now = now_nanos();
    mark = oplog_position_key(now > UNANNOUNCED_SETTLE_NANOS ? now - UNANNOUNCED_SETTLE_NANOS : 0);
  }
  within_bound_ = false;
  uint64_t total = 0;
  {
    auto txn = storage_->begin_read();
    if (!txn) return fail(storage_failure(txn.error()));
    auto names = txn->list_tables();
    if (!names) return fail(storage_failure(names.error()));
    std::map<std::string, Tally, std::less<>> kept;
    for (const std::string& name : *names) {
      if (!name.starts_with(OPLOG_TABLE_PREFIX)) continue;
      auto table = NB_TRY(open_if_there(*txn, name));
      if (!table) continue;
      auto known = tallies_.find(name);
      Tally tally = known == tallies_.end() ? Tally{} : std::move(known->second);
      const bool counted = NB_TRY(refresh(*table, mark, tally, stopping));
      total += tally.bytes + tally.recent_bytes;
      kept.emplace(name, std::move(tally));
      if (!counted) {
        // Stopped while counting: the tables not looked at yet keep what was known of them.
        for (auto& [other, known_tally] : tallies_) kept.try_emplace(other, std::move(known_tally));
        tallies_ = std::move(kept);
        return OplogTrimReport{total, 0, 0};
      }
    }
    // Tables dropped since the last pass are forgotten.
    tallies_ = std::move(kept);
  }
  OplogTrimReport report;
  report.bytes = total;
  if (total > max_bytes_) {
    const uint64_t removed = NB_TRY(trim(total - max_bytes_, report, stopping));
    report.bytes = total - removed;
  }
  quiet_at_ = quiet_at;
  looked_at_ = std::chrono::steady_clock::now();
  bytes_ = report.bytes;
  within_bound_ = report.bytes <= max_bytes_;
  return report;
}

Result<uint64_t, BackendError> OplogTrimmer::trim(uint64_t excess, OplogTrimReport& report,
                                                  const std::function<bool()>& stopping) {
  // The tables by their oldest row not yet removed, oldest first.
  using Entry = std::pair<std::string, std::string>;  // first key, table
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> oldest;
  for (const auto& [name, tally] : tallies_) {
    if (!tally.first_key.empty()) oldest.emplace(tally.first_key, name);
  }
  uint64_t removed = 0;
  while (removed < excess && !oldest.empty() && !stopping()) {
    auto txn = storage_->begin_write();
    if (!txn) return fail(storage_failure(txn.error()));
    // Begun while the write transaction is held, so it reads the state that transaction changes.
    auto base = storage_->begin_read();
    if (!base) return fail(storage_failure(base.error()));
    std::map<std::string, Removal> batch;
    uint64_t batch_rows = 0;
    uint64_t batch_bytes = 0;
    auto room = [&] {
      return removed + batch_bytes < excess && batch_rows < BATCH_ROWS && batch_bytes < BATCH_BYTES;
    };
    while (room() && !oldest.empty()) {
      const std::string name = oldest.top().second;
      oldest.pop();
      auto table = NB_TRY(open_if_there(*base, name));
      if (!table) continue;  // dropped meanwhile
      // This table's rows go while they are older than every other table's oldest.
      const std::string others_oldest = oldest.empty() ? std::string() : oldest.top().first;
      Removal& removal = batch[name];
      const std::string after = removal.rows.empty() ? std::string() : removal.rows.back().key;
      std::string next_key;
      NB_CHECK(collect_oldest(*table, after, removal, [&](std::string_view key, uint64_t size) {
        if (!room() || (!others_oldest.empty() && key > others_oldest)) {
          next_key = std::string(key);
          return false;
        }
        ++batch_rows;
        batch_bytes += size;
        return true;
      }));
      if (!next_key.empty()) oldest.emplace(std::move(next_key), name);
    }
    for (const auto& [name, removal] : batch) NB_CHECK(apply_removal(*txn, *base, name, removal));
    if (auto committed = txn->commit(); !committed) return fail(table_failure(committed.error()));
    for (const auto& [name, removal] : batch) {
      // Each row leaves the part of the count it was in: settled, or recent.
      auto tally = tallies_.find(name);
      if (tally != tallies_.end()) {
        Tally& counted = tally->second;
        for (const Removal::Row& row : removal.rows) {
          const bool settled = row.key < counted.counted_below;
          uint64_t& rows = settled ? counted.rows : counted.recent_rows;
          uint64_t& bytes = settled ? counted.bytes : counted.recent_bytes;
          rows -= std::min<uint64_t>(rows, 1);
          bytes -= std::min(bytes, row.bytes);
        }
      }
      report.removed_rows += removal.rows.size();
      report.removed_bytes += removal.bytes;
      removed += removal.bytes;
    }
  }
  return removed;
}

}  // namespace nimbat::engine
