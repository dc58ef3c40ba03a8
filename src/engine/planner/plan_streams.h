// Scans that hand out matching documents one at a time: the collection scan and the index scans
// that fetch documents behind key rows. The executor drains them into lists; find cursors read
// them a document per call, so a consumer that stops early never pays for the rest and memory
// stays at one document (plus the cursors' current pages) whatever the size of the collection.
//
// Visibility: key tables and the collection table are walked through cursors of the collection's
// backend (the view of each walk shows that backend's buffered writes); documents behind index
// rows are fetched from the last commit, all fetches of one scan through one read transaction. An
// index row whose document is gone is damage (Corrupted), never skipped: every write removes a
// document's rows with it. When the collection carries a read snapshot (no
// buffered transaction is open, so a cursor would show the last commit too), index scans walk the
// key rows and fetch the documents in that snapshot.
//
// Parking: a stream that is read over a long time (a wire cursor waits between its batches for as
// long as its client likes) can drop the storage it holds between two calls, so that no snapshot
// keeps the pages later commits free. It keeps its position instead: the last row it read (the
// `_id` key text for the collection table, the key row for an index table, which holds the index
// key and the `_id`). The next call reads a fresh snapshot of the last commit and goes on strictly
// after that row, in the same ranges and direction: no row is read twice, documents written
// meanwhile ahead of the position are seen, removed ones are not. A document is a row of the
// index it is found by, so one whose indexed value an update moved from behind the position to
// ahead of it is handed out again (and one moved the other way not at all): a parked stream is no
// snapshot. It goes on only in the tables it began in: when its collection or its index was
// dropped, renamed or made again meanwhile (storage/table_incarnations.h), the next call fails
// with PlanKilled instead of reading another table's rows.
//
// Errors: only the not-found answers of the storage layer mean "end" or "absent"; every other
// storage failure is returned. A document that does not decode is a Deserialization error, a
// matcher failure a Query error. After an error the scan continues with the next row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/error/query_error.h"
#include "engine/index/key_ranges.h"
#include "engine/storage/collection.h"
#include "engine/storage/table_incarnations.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {

// Counts what the reads of the calling thread examine while it is in scope: the index rows walked
// (key tables, and the `_id` keys of the collection table an `_id` lookup reads) and the stored
// documents read (scanned, or fetched behind an index row or a search hit), whether or not they
// match. explain runs a find under one, so that it reports what the plan it ran did. The
// counting costs one thread-local test per row when no tally is in scope. An inner tally counts
// alone until it ends.
class ReadTally {
 public:
  ReadTally();
  ~ReadTally();
  ReadTally(const ReadTally&) = delete;
  ReadTally& operator=(const ReadTally&) = delete;

  uint64_t keys() const { return keys_; }
  uint64_t documents() const { return documents_; }

  // Called by the readers: add to the tally in scope, if any.
  static void count_keys(uint64_t n = 1);
  static void count_document();

 private:
  ReadTally* outer_;
  uint64_t keys_ = 0;
  uint64_t documents_ = 0;
};

class MatchStream {
 public:
  virtual ~MatchStream() = default;
  // The next document that matches the filter, or nullopt at the end.
  // The same error type as DocumentStream: an engine failure travels whole inside the QueryError.
  virtual Result<std::optional<bson::Document>, QueryError> next() = 0;
  // The same document as its BSON: as stored where the stream reads it whole from a row (a
  // collection scan), else next()'s encoded. For callers that hand documents on unchanged.
  virtual Result<std::optional<Bytes>, QueryError> next_bytes();
  // The BSON bytes of documents the stream read ahead and keeps until it is dropped: 0 for a
  // streamed plan, all its matches for a plan run in full when it was opened.
  virtual size_t held_bytes() const { return 0; }
  // Drops the snapshot and storage cursors it holds, keeping its position (see Parking); the next
  // call to next reopens. False when the stream cannot, and keeps what it holds.
  virtual bool park() { return false; }
};

// Every document of the collection table in `_id` key-text order (the collection's natural
// order), or in the reverse order when `direction` is Reverse.
std::unique_ptr<MatchStream> collection_scan_stream(
    const Collection& collection, const bson::Document& filter,
    tarn::Direction direction = tarn::Direction::Forward);

// The documents behind the rows of `key_table` that fall in `ranges` (ascending, disjoint), in
// key order, or in descending key order when `direction` is Reverse.
std::unique_ptr<MatchStream> index_fetch_stream(const Collection& collection, std::string key_table,
                                                std::vector<KeyRange> ranges,
                                                tarn::Direction direction,
                                                const bson::Document& filter);

// The incarnations of the tables a stream reads (its collection's first, then an index's key
// table), taken when the stream is made, before its first read: a stream that parked goes on only
// in the very tables it began in. A stream over a buffered transaction's writes never parks, and
// records nothing.
class TableWatch {
 public:
  TableWatch(const Collection& collection, std::vector<std::string> tables);

  // The failure of the first look, once: the stream fails its first read with it.
  Status<EngineError> take_failure();
  // Nothing when every table is the one first seen, in `snapshot` (taken after the view the stream
  // goes on in); else PlanKilled naming the collection or the index.
  Status<EngineError> check(ReadSnapshot& snapshot) const;
  // The same in a fresh snapshot of `backend`.
  Status<EngineError> check(const TarnBackend& backend) const;

 private:
  std::vector<std::pair<std::string, TableIncarnation>> seen_;
  std::optional<BackendError> failure_;
};

// Walks the rows of a key table that fall in a list of ranges: through a cursor, or in a snapshot.
class KeyRowWalker {
 public:
  KeyRowWalker(TarnCursor cursor, std::vector<KeyRange> ranges,
               tarn::Direction direction = tarn::Direction::Forward);
  KeyRowWalker(std::shared_ptr<ReadSnapshot> snapshot, std::string table,
               std::vector<KeyRange> ranges, tarn::Direction direction = tarn::Direction::Forward);
  // The walker of `table` for `collection`: in the collection's read snapshot when it has one.
  // Such a walker can park: it knows the backend to read a fresh snapshot from.
  static KeyRowWalker for_collection(const Collection& collection, std::string table,
                                     std::vector<KeyRange> ranges,
                                     tarn::Direction direction = tarn::Direction::Forward);

  // Moves to the next row; false once every range is done.
  Result<bool, BackendError> advance();
  // The number of rows of the ranges not started yet, counted without walking them (the same view
  // advance reads); every range is done afterwards.
  Result<uint64_t, BackendError> count_rest();
  // Drops its cursor's view or its snapshot, keeping the last row it read; the next advance goes
  // on strictly after that row in a fresh view or in the snapshot given to resume. False (and
  // nothing dropped) for a walker in a snapshot that knows no backend.
  bool park();
  // The snapshot a parked walker reads from when it goes on; none makes one of its backend.
  Status<BackendError> resume(std::shared_ptr<ReadSnapshot> snapshot = nullptr);
  bool parked() const { return parked_; }
  // Whether it reads a snapshot (one given to resume), rather than a cursor's view of its backend.
  bool reads_snapshot() const { return !cursor_; }

  // The current row, without a copy; empty before the first row. Valid until the next advance.
  std::optional<ByteView> key_view() const;
  std::optional<ByteView> value_view() const;
  // The current row's value as text, with the cursor's failures (NotFound "cursor not
  // positioned", Other "value is not valid UTF-8: {}").
  Result<std::string, BackendError> value_str() const;

 private:
  Status<BackendError> start_range(const tarn::Bound& start, const tarn::Bound& end);
  // The bounds of ranges_[i]: from its start (included) to its end (excluded) or beyond.
  std::pair<tarn::Bound, tarn::Bound> bounds_of(size_t i) const;
  Result<bool, BackendError> step();
  // Starts the range being walked when it parked again, strictly after the row it had reached.
  Status<BackendError> restart_after_parked_row();

  std::optional<TarnCursor> cursor_;
  std::shared_ptr<ReadSnapshot> snapshot_;
  std::optional<TarnBackend> backend_;  // where a parked walker in a snapshot reads a new one
  std::string table_;
  std::optional<tarn::TableRange> range_;
  std::optional<tarn::TableRange::Entry> row_;
  std::vector<KeyRange> ranges_;
  tarn::Direction direction_;
  size_t ranges_started_ = 0;
  bool in_range_ = false;
  bool parked_ = false;
  Bytes parked_row_;  // the key of the row last read, while parked within a range
};

// Fetches documents by `_id` key text from one read transaction: the collection's read snapshot
// when it has one, else one made on first use.
class DocumentFetcher {
 public:
  explicit DocumentFetcher(const Collection& collection)
      : backend_(collection.backend()),
        table_(collection.table_name()),
        snapshot_(collection.read_snapshot()) {}

  Result<std::optional<bson::Document>, EngineError> fetch(std::string_view id_text);

  // The snapshot later fetches read (none: one made on the next fetch), so that a parked scan
  // drops its old one and reads the same new one as its key rows.
  void use_snapshot(std::shared_ptr<ReadSnapshot> snapshot) { snapshot_ = std::move(snapshot); }

  // The document a key row of `key_table` names. When it is not where `fetch` looks, the row and
  // the document are looked up again in one fresh view of the backend (its open transaction's
  // writes included): a row still there without its document is damage, Storage with the
  // Corrupted kind; a row that went in the meantime gives none; a document only the open
  // transaction holds is returned.
  Result<std::optional<bson::Document>, EngineError> fetch_for_row(std::string_view key_table,
                                                                   ByteView row_key,
                                                                   std::string_view id_text);

 private:
  TarnBackend backend_;
  std::string table_;
  std::shared_ptr<ReadSnapshot> snapshot_;
};

}  // namespace nimbat::engine
