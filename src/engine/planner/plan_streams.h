// Scans that hand out matching documents one at a time: the collection scan and the index scans
// that fetch documents behind key rows. The executor drains them into lists; find cursors read
// them a document per call, so a consumer that stops early never pays for the rest and memory
// stays at one document (plus the cursors' current pages) whatever the size of the collection.
//
// Visibility: key tables and the collection table are walked through cursors of the collection's
// backend (the view of each walk shows that backend's buffered writes); documents behind index
// rows are fetched from the last commit, all fetches of one scan through one read transaction. An
// index row whose document is gone is skipped.
//
// Errors: only the not-found answers of the storage layer mean "end" or "absent"; every other
// storage failure is returned. A document that does not decode is a Deserialization error, a
// matcher failure a Query error. After an error the scan continues with the next row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/collection/collection.h"
#include "engine/error/error.h"
#include "engine/index/key_ranges.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {

class MatchStream {
 public:
  virtual ~MatchStream() = default;
  // The next document that matches the filter, or nullopt at the end.
  virtual Result<std::optional<bson::Document>, EngineError> next() = 0;
};

// Every document of the collection table in `_id` key-text order.
std::unique_ptr<MatchStream> collection_scan_stream(const Collection& collection,
                                                    const bson::Document& filter);

// The documents behind the rows of `key_table` that fall in `ranges` (ascending, disjoint), in
// key order, or in descending key order when `direction` is Reverse.
std::unique_ptr<MatchStream> index_fetch_stream(const Collection& collection, std::string key_table,
                                                std::vector<KeyRange> ranges,
                                                tarn::Direction direction,
                                                const bson::Document& filter);

// Walks the rows of a key table that fall in a list of ranges.
class KeyRowWalker {
 public:
  KeyRowWalker(TarnCursor cursor, std::vector<KeyRange> ranges,
               tarn::Direction direction = tarn::Direction::Forward);

  // Moves to the next row; false once every range is done.
  Result<bool, BackendError> advance();
  const TarnCursor& cursor() const { return cursor_; }

 private:
  TarnCursor cursor_;
  std::vector<KeyRange> ranges_;
  tarn::Direction direction_;
  size_t ranges_started_ = 0;
  bool in_range_ = false;
};

// Fetches documents by `_id` key text from one read transaction, made on first use.
class DocumentFetcher {
 public:
  explicit DocumentFetcher(const Collection& collection)
      : backend_(collection.backend()), table_(collection.table_name()) {}

  Result<std::optional<bson::Document>, EngineError> fetch(std::string_view id_text);

 private:
  TarnBackend backend_;
  std::string table_;
  std::optional<ReadSnapshot> snapshot_;
};

}  // namespace nimbat::engine
