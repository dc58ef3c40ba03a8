// Pieces shared by the insert, update and delete paths. Not for use outside them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/planner/api.h"
#include "engine/query/matcher.h"
#include "engine/storage/collection.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine::write_path {

// The document's bytes as its row stores them, or the size refusal when they pass
// MAX_DOCUMENT_BYTES. Every write path encodes with this before it writes anything.
Result<Bytes, EngineError> stored_document_bytes(const bson::Document& doc);

// Fails with the `_id` unique violation when `key` already names a row of `table` as this
// backend sees it (committed rows with the open transaction's own writes laid over them, so an
// earlier document of the same batch or transaction counts).
Status<EngineError> check_id_key_free(const TarnBackend& backend, std::string_view table,
                                      std::string_view key);
// The same against a snapshot that many checks share (one per check costs a read transaction
// and a table lookup each). Nothing may commit while it is used: a row committed after it began
// could hold the key unseen.
Status<EngineError> check_id_key_free(const TarnBackend& backend, ReadSnapshot& snapshot,
                                      std::string_view table, std::string_view key);

// The stored documents that match a filter, in row-key order, over one fixed view of the table
// that includes the open transaction's own writes. Writing rows while walking does not change
// what the walk sees, so each stored document is visited once.
//
// A filter with a top-level `_id` equality reads only the rows whose keys can hold an equal `_id`
// (id_lookup.h) instead of scanning the table; the result is the same. Those rows lie in
// ascending, disjoint key ranges, each read in a view of its own: a write the caller makes to a
// row already visited never comes back in a later range.
//
// A walk over every match of a collection (update_many, delete_many) whose filter the planner
// answers with an index range or equality seek reads the documents through that index instead,
// in index order: the same documents, each once. A document the caller rewrote may show up again
// under its new key in a later range; it is not visited twice. Where the open transaction already
// wrote to the collection before the walk, the walk scans as above.
//
// A walk that wants only the first match (update_one, delete_one) and whose filter the planner
// answers the same way reads the matches through the index and gives the one with the lowest row
// key: the document the scan would have met first. When the index leads to more than
// FIRST_MATCH_CANDIDATES matches, that walk stops and the table is scanned after all (the scan
// then finds an early match cheaply).
class MatchingDocuments {
 public:
  struct Match {
    Bytes key;
    bson::Document doc;
  };

  MatchingDocuments(const TarnBackend& backend, std::string_view table,
                    const bson::Document& filter);
  // Through an index where the planner picks one, for every match (`every_match`, the caller
  // walks to the end) or for the first; else as the constructor above.
  MatchingDocuments(Collection& collection, const bson::Document& filter, bool every_match);

  static constexpr size_t FIRST_MATCH_CANDIDATES = 256;

  // The next matching document, or none at the end. Undecodable rows are Deserialization,
  // matcher failures Query, storage failures (other than the end of the table) Storage.
  Result<std::optional<Match>, EngineError> next();

 private:
  Result<std::optional<Match>, EngineError> next_by_lookup();
  Result<std::optional<Match>, EngineError> next_by_scan();
  Result<std::optional<Match>, EngineError> next_by_index();
  // The match with the lowest row key among those the index leads to, or none; planned_ is
  // dropped when there are too many of them to be worth it.
  Result<std::optional<Match>, EngineError> first_by_index();
  // Opens planned_ when the planner reads the filter's documents through an index.
  Status<EngineError> plan_index_walk();
  // The current row of either walk as a Match when its document passes the filter.
  Result<std::optional<Match>, EngineError> match_row(std::optional<ByteView> key,
                                                      std::optional<ByteView> value) const;

  const TarnBackend& backend_;
  std::string table_;
  StoredDocumentFilter filter_;
  std::optional<KeyRowWalker> id_rows_;  // the `_id` candidates to read instead of scanning
  bool done_ = false;
  std::optional<TarnCursor> cursor_;
  Collection* collection_ = nullptr;  // set until the walk is planned
  std::optional<bson::Document> planned_filter_;
  bool every_match_ = false;
  std::unique_ptr<MatchStream> planned_;     // the documents an index leads to
  std::unordered_set<std::string> visited_;  // their row keys, so none comes twice
};

}  // namespace nimbat::engine::write_path
