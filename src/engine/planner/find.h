// The read side's front door: finding the documents of a collection that match a filter.
//
// Every entry point loads the collection's index definitions, plans (plan_query, or
// plan_sort_order for find_with_options) and then streams or runs the plan. Collection scans,
// index range scans and equality seeks are streamed one document per call, holding no more than
// the current document and the cursors' positions; every other plan runs in full when the cursor
// is opened (so its errors come from opening) and its result is handed out one by one.
//
// Orders: `_id` key-text order for a collection scan, index key order for index scans, the plan's
// order otherwise. Only "absent" answers of the storage layer end a scan; every other failure is
// returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"
#include "engine/planner/plan_streams.h"
#include "engine/planner/query_plan.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// A forward-only cursor over the documents that match a filter. It owns its collection handle and
// filter; dropping it releases its storage cursors. One thread at a time.
class FindCursor {
 public:
  FindCursor(FindCursor&&) noexcept = default;
  FindCursor& operator=(FindCursor&&) noexcept = default;

  // The next document, nullopt at the end, or an error; after an error the next call goes on with
  // the following row.
  Result<std::optional<bson::Document>, EngineError> next();
  // The next document as its BSON, as stored where the plan reads whole rows (a collection scan):
  // for a caller that hands documents on unchanged (a wire reply), which need not be decoded.
  Result<std::optional<Bytes>, EngineError> next_bytes();

  // The BSON bytes of the matches it read when it was opened and keeps until it is dropped: those
  // of a plan run in full (every match), 0 for a streamed one.
  size_t held_bytes() const;

  // Drops the storage snapshot it reads, keeping its position: the next call goes on in a fresh
  // snapshot of the last commit, strictly after the last document it handed out (by `_id` for a
  // collection scan, by index key and `_id` for an index scan), under the plan it opened with.
  // Documents written since are seen ahead of that position and removed ones are not; results a
  // plan computed in full when it opened are kept as they are. Inside a buffered transaction it
  // changes nothing. For readers that wait between documents for as long as their client likes,
  // during which a snapshot would keep every page later commits free.
  void park();

 private:
  friend Result<FindCursor, EngineError> open_find_iterator(Collection collection,
                                                            bson::Document filter);
  friend Result<FindCursor, EngineError> open_natural_find_iterator(Collection collection,
                                                                    bson::Document filter,
                                                                    tarn::Direction direction);
  FindCursor(Collection collection, bson::Document filter)
      : collection_(std::move(collection)), filter_(std::move(filter)) {}

  Collection collection_;
  bson::Document filter_;
  std::unique_ptr<MatchStream> stream_;    // streamed plans
  std::vector<bson::Document> documents_;  // plans run in full
  size_t position_ = 0;
};

Result<FindCursor, EngineError> open_find_iterator(Collection collection, bson::Document filter);
// The same in the collection's natural order (`_id` key-text order, or its reverse): a collection
// scan whatever the indexes, as a `$natural` sort or hint asks.
Result<FindCursor, EngineError> open_natural_find_iterator(Collection collection,
                                                           bson::Document filter,
                                                           tarn::Direction direction);

// The cursor as a document stream for the aggregation pipeline (size hint: at least 0, no upper
// bound).
DocumentStreamPtr find_cursor_stream(FindCursor cursor);
// The same over a shared cursor, which its other owner may park between the stream's pulls.
DocumentStreamPtr find_cursor_stream(std::shared_ptr<FindCursor> cursor);

Result<std::vector<bson::Document>, EngineError> find_matching_documents(Collection& collection,
                                                                         bson::Document filter);

// What a find of `filter` runs and what running it did: the plan chosen as find_iter chooses it
// (none for an `_id` equality, read by its keys whatever the indexes), the index rows and stored
// documents it read (ReadTally), how many documents it returned, and the time it took.
struct FindExplanation {
  std::optional<PlannedQuery> planned;  // none: an `_id` lookup
  uint64_t keys_examined = 0;
  uint64_t documents_examined = 0;
  uint64_t documents_returned = 0;
  uint64_t micros = 0;
};
Result<FindExplanation, EngineError> explain_find(Collection& collection,
                                                  const bson::Document& filter);

// The first match in the plan's order; a streamed plan reads no row after it.
Result<std::optional<bson::Document>, EngineError> find_one_document(Collection& collection,
                                                                     bson::Document filter);

// The stored bytes of the documents find_matching_documents would return (at most `limit`), read
// without testing them when an index's rows answer the filter exactly (index_count.h) and the
// plan walks that index; nullopt otherwise, and while a buffered transaction is open.
Result<std::optional<std::vector<Bytes>>, EngineError> find_exact_documents(
    Collection& collection, const bson::Document& filter, std::optional<size_t> limit);

// How many documents match: the documents find would return, counted without keeping them. An
// `_id` equality reads its candidate rows; a condition an index's rows answer exactly counts those
// rows (index_count.h); otherwise the plan is chosen as for a find whose projection names the
// filter's fields, so an index holding every field the filter names answers from its key rows
// alone.
Result<uint64_t, EngineError> count_matching(Collection& collection, const bson::Document& filter);

struct FindOptions {
  std::optional<int64_t> skip;
  std::optional<int64_t> limit;  // 0 or less: no limit
  std::optional<bson::Document> sort;
  std::optional<bson::Document> projection;
};

// Sorts (aggregation sort order) unless the plan already gives the order, skips, limits and
// projects. An index that gives the sort order with a limit reads skip + limit rows and skips
// within them.
Result<std::vector<bson::Document>, EngineError> find_with_options(Collection& collection,
                                                                   bson::Document filter,
                                                                   const FindOptions& options);

// Why find would not answer `projection` as it asks, found before anything runs: a projection
// operator it does not apply ($slice, $elemMatch, $meta on a field, evaluated here as an
// expression they are not), a positional field ("a.$"), or an expression that fails or reads no
// value whatever the document (expression_problem). None when there is nothing.
std::optional<std::string> projection_problem(const bson::Document& projection);

// The projection of find: exclusion when a field other than `_id` is 0 or false (Int32, Int64 or
// Boolean), else inclusion (`_id` first unless it is 0 or false, then each listed field: the
// value at that dotted path under the name as written for 1 or true, else the value evaluated as
// an expression).
Result<bson::Document, EngineError> project_document(const bson::Document& doc,
                                                     const bson::Document& projection);

}  // namespace nimbat::engine
