/*
 * Counts a collection's documents, sums their encoded sizes and fetches the rows with a given
 * `_id`. The size total, and a count whose filter gives no `_id` ranges, walk the whole table
 * through one shared cursor loop and a per-row callback. The `_id` read goes through key ranges on
 * a snapshot instead and tests each row's stored `_id`, since a range may hold rows that do not
 * match.
 */
#include "engine/planner/table_reads.h"

#include <string>
#include <utility>

#include "bson/codec.h"
#include "bson/raw.h"
#include "engine/planner/executor.h"
#include "engine/query/matcher.h"
#include "engine/storage/tarn_cursor.h"
#include "engine/values/document_bytes.h"
#include "engine/values/value_compare.h"

namespace nimbat::engine {
namespace {

// Calls `visit` with the stored bytes of every document of the table in key order; stops at the
// first error.
template <class Visit>
Status<EngineError> for_each_row(const TarnBackend& backend, std::string_view table,
                                 Visit&& visit) {
  TarnCursor cursor = backend.open_cursor(table);
  for (;;) {
    if (auto step = cursor.next(); !step) {
      // Running out of rows arrives as a not-found error, so it ends the walk as a success; other
      // errors go to the caller.
      if (step.error().is_not_found()) return {};
      return fail(EngineError(std::move(step).error()));
    }
    std::optional<ByteView> value = cursor.value_view();
    if (!value) {
      return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
    }
    NB_CHECK(visit(*value));
  }
}

}  // namespace

Result<uint64_t, EngineError> count_matching_documents(const TarnBackend& backend,
                                                       std::string_view table,
                                                       const bson::Document& filter) {
  // A filter that yields `_id` ranges reads just those rows, and the stream still gets the whole
  // filter to test them.
  if (auto ranges = id_lookup_ranges(filter)) {
    return count_matches(*id_lookup_stream(backend, table, std::move(*ranges), filter));
  }
  uint64_t count = 0;
  const StoredDocumentFilter stored(filter);
  NB_CHECK(for_each_row(backend, table, [&](ByteView value) -> Status<EngineError> {
    // A failed test leaves the lambda, stops the walk and returns from the function, so a partial
    // count is never reported.
    if (NB_TRY(stored.test(value))) ++count;
    return {};
  }));
  return count;
}

Result<uint64_t, EngineError> total_document_size(const TarnBackend& backend,
                                                  std::string_view table) {
  uint64_t total = 0;
  NB_CHECK(for_each_row(backend, table, [&](ByteView value) -> Status<EngineError> {
    const bson::Document doc = NB_TRY(document_from_bytes(value));
    // The size is that of the decoded document, not the length of the stored bytes.
    if (auto size = bson::encoded_size(doc)) total += *size;
    return {};
  }));
  return total;
}

Result<IdRows, EngineError> read_id_rows(const TarnBackend& backend, std::string_view table,
                                         const bson::Value& id) {
  const std::vector<KeyRange> ranges = id_equality_key_ranges(id);
  IdRows found;
  // One snapshot serves all the ranges, so a write between two reads cannot show a mix of old and
  // new rows.
  ReadSnapshot snapshot = NB_TRY(backend.read_snapshot());
  // Whether the row's document has an `_id` equal to `id`; nullopt when its bytes do not say.
  auto keep = [&](ByteView value) -> std::optional<bool> {
    auto raw = bson::RawDocument::parse(value);
    if (!raw) return std::nullopt;
    auto stored_id = raw->get("_id");
    if (!stored_id || !*stored_id) return std::nullopt;
    auto stored = (*stored_id)->to_value();
    if (!stored) return std::nullopt;
    return query_values_equal(*stored, id);
  };
  for (const KeyRange& r : ranges) {
    // Appending a zero byte gives the smallest key after `start`: from "ab" (2 bytes) to "ab\0" (3
    // bytes), end excluded, only "ab" itself fits.
    if (!r.end_unbounded && r.end.size() == r.start.size() + 1 && r.end.starts_with(r.start) &&
        r.end.back() == '\0') {
      // A single key (an ObjectId's, say): a point read.
      auto row = NB_TRY(snapshot.get(table, as_bytes(r.start)));
      if (!row) continue;
      const std::optional<bool> kept = keep(row->value());
      // One undecidable row discards the rows found so far and sets the flag, so callers must
      // check it before trusting an empty list.
      if (!kept) return IdRows{true, {}};
      if (*kept) found.rows.emplace_back(row->value().begin(), row->value().end());
      continue;
    }
    const tarn::Bound end =
        r.end_unbounded ? tarn::Bound::unbounded() : tarn::Bound::excluded(as_bytes(r.end));
    std::optional<tarn::TableRange> rows = NB_TRY(snapshot.range(
        table, tarn::Bound::included(as_bytes(r.start)), end, tarn::Direction::Forward));
    if (!rows) return found;  // no such table
    while (true) {
      auto entry = rows->next();
      if (!entry) return fail(EngineError(backend_error_from_storage_error(entry.error())));
      if (!*entry) break;
      const std::optional<bool> kept = keep((*entry)->value);
      if (!kept) return IdRows{true, {}};
      if (*kept) found.rows.emplace_back((*entry)->value.begin(), (*entry)->value.end());
    }
  }
  return found;
}

}  // namespace nimbat::engine
