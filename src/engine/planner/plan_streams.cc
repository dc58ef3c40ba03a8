/*
 * Reads documents in key order, either straight from the collection table or through index rows
 * that name them, and returns those that match a filter. The index path walks key ranges, takes a
 * document's key text from the row's value, fetches that document and tests the whole filter on
 * it. Both streams can be parked between calls, which lets go of their cursors and snapshots, and
 * pick up strictly after the last row. Before going on they compare table incarnations with those
 * recorded at creation, so a replaced table ends the read with an error. Rows and documents read
 * are counted in a per-thread tally.
 */
#include "engine/planner/plan_streams.h"

#include <utility>
#include <vector>

#include "engine/query/matcher.h"
#include "engine/storage/table_incarnations.h"
#include "engine/values/document_bytes.h"

namespace nimbat::engine {

namespace {

// Null while no tally is open on this thread; counts are then dropped.
thread_local ReadTally* current_tally = nullptr;

}  // namespace

// Tallies nest: a new one becomes current and remembers the one before it, which its destructor
// puts back, so they must end in reverse order of creation. Counts go to the innermost tally alone
// and are not added to the outer one.
ReadTally::ReadTally() : outer_(current_tally) { current_tally = this; }
ReadTally::~ReadTally() { current_tally = outer_; }

void ReadTally::count_keys(uint64_t n) {
  if (current_tally != nullptr) current_tally->keys_ += n;
}

void ReadTally::count_document() {
  if (current_tally != nullptr) ++current_tally->documents_;
}

namespace {

Result<bool, EngineError> test_filter(const CompiledFilter& filter, const bson::Document& doc) {
  auto matched = filter.matches(doc);
  if (!matched) return fail(EngineError::query(std::move(matched).error()));
  return *matched;
}

// Scans the collection table itself, testing the filter on stored bytes. The cursor is not
// positioned until the first call for a row, so an error met while setting up the watch surfaces
// there.
class CollectionScanStream final : public MatchStream {
 public:
  CollectionScanStream(const Collection& collection, const bson::Document& filter,
                       tarn::Direction direction)
      : backend_(collection.backend()),
        watch_(collection, {collection.table_name()}),
        cursor_(collection.backend().open_cursor(collection.table_name())),
        filter_(filter),
        direction_(direction) {}

  Result<std::optional<bson::Document>, QueryError> next() override {
    if (!NB_TRY(ready())) return std::nullopt;
    while (auto row = NB_TRY(next_row())) {
      if (auto doc = NB_TRY(filter_.match(*row))) return std::move(*doc);
    }
    return std::nullopt;
  }

  Result<std::optional<Bytes>, QueryError> next_bytes() override {
    if (!NB_TRY(ready())) return std::nullopt;
    while (auto row = NB_TRY(next_row())) {
      // The bytes are copied because the row's span dies when the cursor next moves.
      if (NB_TRY(filter_.accepts(*row))) return Bytes(row->begin(), row->end());
    }
    return std::nullopt;
  }

  bool park() override {
    if (done_) return true;
    // The key must be copied before the reset below invalidates it. With no current key,
    // resume_after_ keeps its value; before the first row it is unset, so the scan later starts
    // from its beginning.
    if (auto key = cursor_.key_view()) resume_after_ = Bytes(key->begin(), key->end());
    cursor_.reset();
    parked_ = true;
    return true;
  }

 private:
  // Before a call's rows: the scan's start, or its return after parking. False at the end.
  Result<bool, QueryError> ready() {
    if (done_) return false;
    NB_CHECK(watch_.take_failure());
    if (!started_ || parked_) {
      // A parked scan goes on in a fresh view, strictly after the `_id` it had reached, in the
      // table it began in.
      const tarn::Bound after =
          resume_after_ ? tarn::Bound::excluded(*resume_after_) : tarn::Bound::unbounded();
      const bool forward = direction_ == tarn::Direction::Forward;
      // The reached key bounds the side the scan comes from: parked at "m", a forward scan seeks
      // ("m", end) and a backward one (start, "m"). Excluding the key keeps the row from being
      // returned twice.
      NB_CHECK(cursor_.seek(forward ? after : tarn::Bound::unbounded(),
                            forward ? tarn::Bound::unbounded() : after, direction_));
      resume_after_.reset();
      started_ = true;
      if (parked_) {
        parked_ = false;
        // Checked after the seek, in a snapshot taken later still, so a table replaced before the
        // seek is noticed.
        NB_CHECK(watch_.check(backend_));
      }
    }
    return true;
  }

  // The next row's stored bytes (valid until the cursor moves), none at the end.
  Result<std::optional<std::span<const uint8_t>>, QueryError> next_row() {
    if (auto stepped = cursor_.next(); !stepped) {
      // Not-found is how the cursor reports the end of the scan; other errors are passed on.
      if (!stepped.error().is_not_found()) return fail(EngineError(std::move(stepped).error()));
      done_ = true;
      cursor_.reset();
      return std::nullopt;
    }
    std::optional<std::span<const uint8_t>> value = cursor_.value_view();
    if (!value) {
      return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
    }
    // Counted before the filter is tested, so rejected documents are in the tally too.
    ReadTally::count_document();
    return value;
  }

  TarnBackend backend_;
  TableWatch watch_;
  TarnCursor cursor_;
  StoredDocumentFilter filter_;
  tarn::Direction direction_;
  std::optional<Bytes> resume_after_;  // set while parked after a row
  bool started_ = false;
  bool parked_ = false;
  bool done_ = false;
};

// Joins index rows to their documents. The walker supplies the row key and the document's key
// text, the fetcher turns them into a document, and the filter decides, since the key ranges may
// hold rows that do not match.
class IndexFetchStream final : public MatchStream {
 public:
  IndexFetchStream(const Collection& collection, std::string key_table,
                   std::vector<KeyRange> ranges, tarn::Direction direction,
                   const bson::Document& filter)
      : backend_(collection.backend()),
        key_table_(key_table),
        watch_(collection, {collection.table_name(), key_table}),
        walker_(KeyRowWalker::for_collection(collection, std::move(key_table), std::move(ranges),
                                             direction)),
        fetcher_(collection),
        filter_(CompiledFilter::compile(filter)) {}

  Result<std::optional<bson::Document>, QueryError> next() override {
    NB_CHECK(watch_.take_failure());
    if (walker_.parked()) {
      // The key rows and the documents behind them are read in one new snapshot again, of the
      // same collection and index.
      auto snapshot = std::make_shared<ReadSnapshot>(NB_TRY(backend_.read_snapshot()));
      fetcher_.use_snapshot(snapshot);
      NB_CHECK(walker_.resume(snapshot));
      NB_CHECK(walker_.reads_snapshot() ? watch_.check(*snapshot) : watch_.check(backend_));
    }
    while (NB_TRY(walker_.advance())) {
      std::string id_text = NB_TRY(walker_.value_str());
      const std::optional<ByteView> row_key = walker_.key_view();
      if (!row_key) {
        return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
      }
      auto doc = NB_TRY(fetcher_.fetch_for_row(key_table_, *row_key, id_text));
      // The index row has gone in a newer view, so there is no document to return for it; the walk
      // goes on.
      if (!doc) continue;
      if (NB_TRY(test_filter(filter_, *doc))) return std::move(*doc);
    }
    return std::nullopt;
  }

  bool park() override {
    if (!walker_.park()) return false;
    // The fetcher shares ownership of the snapshot, so it must drop it too or the snapshot would
    // outlive parking.
    fetcher_.use_snapshot(nullptr);
    return true;
  }

 private:
  TarnBackend backend_;
  std::string key_table_;
  TableWatch watch_;
  // Must stay declared after key_table_ and watch_: members are initialised in declaration order,
  // and this one moves from the constructor's key_table argument that those two copy.
  KeyRowWalker walker_;
  DocumentFetcher fetcher_;
  CompiledFilter filter_;
};

}  // namespace

// Records the incarnation of the given tables, the collection's table first, since check() words
// its error by position. In a transaction nothing is recorded, and check() then passes. A
// constructor cannot return an error, so a failure is kept for take_failure().
TableWatch::TableWatch(const Collection& collection, std::vector<std::string> tables) {
  if (collection.backend().in_transaction()) return;
  std::shared_ptr<ReadSnapshot> snapshot = collection.read_snapshot();
  if (!snapshot) {
    auto made = collection.backend().read_snapshot();
    if (!made) {
      failure_ = std::move(made).error();
      return;
    }
    snapshot = std::make_shared<ReadSnapshot>(std::move(*made));
  }
  for (std::string& table : tables) {
    auto incarnation = table_incarnation(*snapshot, table);
    if (!incarnation) {
      failure_ = std::move(incarnation).error();
      return;
    }
    seen_.emplace_back(std::move(table), *incarnation);
  }
}

// Moves the stored failure out, so it is reported once.
Status<EngineError> TableWatch::take_failure() {
  if (!failure_) return {};
  BackendError failure = std::move(*failure_);
  failure_.reset();
  return fail(EngineError(std::move(failure)));
}

Status<EngineError> TableWatch::check(ReadSnapshot& snapshot) const {
  for (size_t i = 0; i < seen_.size(); ++i) {
    const auto& [table, first] = seen_[i];
    if (NB_TRY(table_incarnation(snapshot, table)) == first) continue;
    return fail(EngineError::plan_killed(
        i == 0 ? "the collection was dropped, renamed or made again since the cursor's last batch"
               : "the index the cursor reads was dropped or made again since its last batch"));
  }
  return {};
}

Status<EngineError> TableWatch::check(const TarnBackend& backend) const {
  if (seen_.empty()) return {};
  ReadSnapshot snapshot = NB_TRY(backend.read_snapshot());
  return check(snapshot);
}

// A walker works in one of two modes: over a cursor, or over a snapshot and a table name with the
// current row held in row_. The presence of cursor_ selects the mode throughout.
KeyRowWalker::KeyRowWalker(TarnCursor cursor, std::vector<KeyRange> ranges,
                           tarn::Direction direction)
    : cursor_(std::move(cursor)), ranges_(std::move(ranges)), direction_(direction) {}

KeyRowWalker::KeyRowWalker(std::shared_ptr<ReadSnapshot> snapshot, std::string table,
                           std::vector<KeyRange> ranges, tarn::Direction direction)
    : snapshot_(std::move(snapshot)),
      table_(std::move(table)),
      ranges_(std::move(ranges)),
      direction_(direction) {}

KeyRowWalker KeyRowWalker::for_collection(const Collection& collection, std::string table,
                                          std::vector<KeyRange> ranges, tarn::Direction direction) {
  if (collection.read_snapshot()) {
    KeyRowWalker walker(collection.read_snapshot(), std::move(table), std::move(ranges), direction);
    // Without a backend a snapshot walker could not open a new snapshot after parking, and park()
    // would refuse.
    walker.backend_ = collection.backend();
    return walker;
  }
  return KeyRowWalker(collection.backend().open_cursor(table), std::move(ranges), direction);
}

std::optional<ByteView> KeyRowWalker::key_view() const {
  if (cursor_) return cursor_->key_view();
  if (!row_) return std::nullopt;
  return row_->key;
}

std::optional<ByteView> KeyRowWalker::value_view() const {
  if (cursor_) return cursor_->value_view();
  if (!row_) return std::nullopt;
  return row_->value;
}

Result<std::string, BackendError> KeyRowWalker::value_str() const {
  if (cursor_) return cursor_->get_value_str();
  if (!row_) return fail(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED)));
  // The snapshot hands out raw bytes, so the text has to be validated here before it is used as a
  // string.
  if (auto message = utf8_error_message(row_->value)) {
    return fail(BackendError::other("value is not valid UTF-8: " + *message));
  }
  return std::string(as_text(row_->value));
}

Status<BackendError> KeyRowWalker::start_range(const tarn::Bound& start, const tarn::Bound& end) {
  if (cursor_) return cursor_->seek(start, end, direction_);
  // A missing table reads as an empty one, as through a cursor.
  range_ = NB_TRY(snapshot_->range(table_, start, end, direction_));
  return {};
}

// One step within the current range; false at its end.
Result<bool, BackendError> KeyRowWalker::step() {
  if (cursor_) {
    auto stepped = cursor_->next();
    if (stepped) {
      ReadTally::count_keys();
      return true;
    }
    if (!stepped.error().is_not_found()) return fail(std::move(stepped).error());
    return false;
  }
  // Cleared first, so that after the range's end or an error no stale row shows through key_view()
  // or value_view().
  row_.reset();
  if (!range_) return false;
  auto entry = range_->next();
  if (!entry) return fail(backend_error_from_storage_error(entry.error()));
  if (!*entry) return false;
  row_ = **entry;
  ReadTally::count_keys();
  return true;
}

// Ranges are half-open: start "a" and end "c" cover "a" and "b" but not "c". With end_unbounded
// set, end is ignored.
std::pair<tarn::Bound, tarn::Bound> KeyRowWalker::bounds_of(size_t i) const {
  const KeyRange& r = ranges_[i];
  return {tarn::Bound::included(as_bytes(r.start)),
          r.end_unbounded ? tarn::Bound::unbounded() : tarn::Bound::excluded(as_bytes(r.end))};
}

bool KeyRowWalker::park() {
  if (parked_) return true;
  if (!cursor_ && !backend_) return false;
  // Worked out before anything is released: all ranges have been started and none is open.
  const bool finished = !in_range_ && ranges_started_ == ranges_.size();
  if (in_range_) {
    // Within a range there is always a current row: a step that finds none ends the range.
    const std::optional<ByteView> key = key_view();
    if (!key) return false;
    // Copied, because the view points into the cursor or row released just below.
    parked_row_.assign(key->begin(), key->end());
  }
  if (cursor_) cursor_->reset();
  row_.reset();
  range_.reset();
  snapshot_.reset();
  // A finished walk has nothing left to read, and needs no snapshot to say so.
  parked_ = !finished;
  return true;
}

// Does nothing unless parked. A snapshot walker adopts the given snapshot or opens its own when
// given null. If no range was open, advance() starts the next one as usual.
Status<BackendError> KeyRowWalker::resume(std::shared_ptr<ReadSnapshot> snapshot) {
  if (!parked_) return {};
  if (!cursor_) {
    snapshot_ = snapshot ? std::move(snapshot)
                         : std::make_shared<ReadSnapshot>(NB_TRY(backend_->read_snapshot()));
  }
  parked_ = false;
  if (!in_range_) return {};
  return restart_after_parked_row();
}

Status<BackendError> KeyRowWalker::restart_after_parked_row() {
  // ranges_started_ counts the range being walked, in the order of the walk.
  const size_t i = direction_ == tarn::Direction::Forward ? ranges_started_ - 1
                                                          : ranges_.size() - ranges_started_;
  auto [start, end] = bounds_of(i);
  const tarn::Bound after = tarn::Bound::excluded(parked_row_);
  if (direction_ == tarn::Direction::Forward) {
    // Only the side already walked is cut; the range's other bound stays, so the walk still stops
    // where it would have.
    start = after;
  } else {
    end = after;
  }
  parked_row_.clear();
  return start_range(start, end);
}

// Moves to the next row, passing over empty ranges, and returns false once all are used up. Ranges
// are taken as listed, or from last to first when walking backward, so they must be ascending and
// disjoint for rows to come in key order without repeats.
Result<bool, BackendError> KeyRowWalker::advance() {
  if (parked_) NB_CHECK(resume());
  while (true) {
    if (!in_range_) {
      if (ranges_started_ == ranges_.size()) return false;
      const size_t i = direction_ == tarn::Direction::Forward
                           ? ranges_started_
                           : ranges_.size() - 1 - ranges_started_;
      ++ranges_started_;
      const auto [start, end] = bounds_of(i);
      NB_CHECK(start_range(start, end));
      in_range_ = true;
    }
    if (NB_TRY(step())) return true;
    in_range_ = false;
  }
}

// Uses up the walker: the rest of an open range is stepped through, while ranges not yet started
// are counted whole by the storage layer. A forward walk with 2 rows left in its open range and
// ranges of 4 and 5 rows after it gives 11. Afterwards there is no current row and advance()
// returns false.
Result<uint64_t, BackendError> KeyRowWalker::count_rest() {
  if (parked_) NB_CHECK(resume());
  uint64_t n = 0;
  while (in_range_ && NB_TRY(step())) ++n;
  in_range_ = false;
  row_.reset();
  range_.reset();
  for (; ranges_started_ < ranges_.size(); ++ranges_started_) {
    const auto [start, end] = bounds_of(ranges_started_);
    n += cursor_ ? NB_TRY(cursor_->count_range(start, end))
                 : NB_TRY(snapshot_->count_range(table_, start, end));
  }
  ReadTally::count_keys(n);
  return n;
}

Result<std::optional<bson::Document>, EngineError> DocumentFetcher::fetch(
    std::string_view id_text) {
  // Opened on first use and kept, so later fetches read the same view until use_snapshot()
  // replaces it.
  if (!snapshot_) snapshot_ = std::make_shared<ReadSnapshot>(NB_TRY(backend_.read_snapshot()));
  auto found = NB_TRY(snapshot_->get(table_, as_bytes(id_text)));
  if (!found) return std::nullopt;
  ReadTally::count_document();
  return NB_TRY(document_from_bytes(found->value()));
}

// The fetcher's snapshot may differ from the view the index row was read in, so a miss is not yet
// an error. Row and document are looked up again in one fresh view: a missing row means it was
// removed meanwhile and gives nullopt, while a row without its document is corruption.
Result<std::optional<bson::Document>, EngineError> DocumentFetcher::fetch_for_row(
    std::string_view key_table, ByteView row_key, std::string_view id_text) {
  if (auto doc = NB_TRY(fetch(id_text))) return doc;
  ReadSnapshot view = NB_TRY(backend_.read_snapshot());
  if (!NB_TRY(backend_.get_visible(view, key_table, row_key))) return std::nullopt;
  const auto stored = NB_TRY(backend_.get_visible(view, table_, as_bytes(id_text)));
  if (!stored) {
    return fail(EngineError(BackendError::corrupted(
        "a row of index table '" + std::string(key_table) + "' names the document '" +
        std::string(id_text) + "', which table '" + table_ + "' does not hold")));
  }
  ReadTally::count_document();
  return std::optional<bson::Document>(NB_TRY(document_from_bytes(*stored)));
}

// Fallback for streams that produce decoded documents: it encodes the document again. The
// collection scan overrides it to return the stored bytes directly.
Result<std::optional<Bytes>, QueryError> MatchStream::next_bytes() {
  auto doc = NB_TRY(next());
  if (!doc) return std::nullopt;
  return std::optional<Bytes>(NB_TRY(document_to_bytes(*doc)));
}

std::unique_ptr<MatchStream> collection_scan_stream(const Collection& collection,
                                                    const bson::Document& filter,
                                                    tarn::Direction direction) {
  return std::make_unique<CollectionScanStream>(collection, filter, direction);
}

// The ranges must already be ascending and disjoint; the walker neither sorts nor merges them.
std::unique_ptr<MatchStream> index_fetch_stream(const Collection& collection, std::string key_table,
                                                std::vector<KeyRange> ranges,
                                                tarn::Direction direction,
                                                const bson::Document& filter) {
  return std::make_unique<IndexFetchStream>(collection, std::move(key_table), std::move(ranges),
                                            direction, filter);
}

}  // namespace nimbat::engine
