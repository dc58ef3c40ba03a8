/*
 * Checks document size, tests whether an `_id` key is taken, and walks the stored documents that
 * match a filter. The walk has three sources: `_id` key ranges settled at construction, an index
 * stream planned on the first next(), and a table cursor opened when first needed. next() picks
 * the source, and both the lookup and the scan pass their rows through match_row. Of the three
 * only the index walk can be abandoned midway, for a scan, and only when a single match is wanted.
 */
#include "engine/collection/write_path_internal.h"

#include <algorithm>

#include "engine/collection/insert_path.h"
#include "engine/index/api.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"

namespace nimbat::engine::write_path {

Result<Bytes, EngineError> stored_document_bytes(const bson::Document& doc) {
  Bytes bytes = NB_TRY(document_to_bytes(doc));
  // The limit is inclusive: a document of exactly MAX_DOCUMENT_BYTES is accepted.
  if (bytes.size() > MAX_DOCUMENT_BYTES) {
    return fail(EngineError::other(document_too_large_text(bytes.size())));
  }
  return bytes;
}

namespace {

// Turns a lookup into a verdict: a failed read goes up as a Storage error, a found row is the
// violation, and an empty optional means the key is free.
Status<EngineError> id_key_free(Result<std::optional<Bytes>, BackendError> existing) {
  if (!existing) return fail(EngineError(std::move(existing).error()));
  if (*existing) return fail(EngineError::unique_violation(std::string(DUPLICATE_ID_TEXT)));
  return {};
}

}  // namespace

Status<EngineError> check_id_key_free(const TarnBackend& backend, std::string_view table,
                                      std::string_view key) {
  return id_key_free(backend.get_visible(table, as_bytes(key)));
}

Status<EngineError> check_id_key_free(const TarnBackend& backend, ReadSnapshot& snapshot,
                                      std::string_view table, std::string_view key) {
  return id_key_free(backend.get_visible(snapshot, table, as_bytes(key)));
}

// ---- MatchingDocuments ----

MatchingDocuments::MatchingDocuments(const TarnBackend& backend, std::string_view table,
                                     const bson::Document& filter)
    : backend_(backend), table_(table), filter_(filter) {
  if (auto ranges = id_lookup_ranges(filter)) {
    id_rows_.emplace(backend_.open_cursor(table_), std::move(*ranges));
  }
}

MatchingDocuments::MatchingDocuments(Collection& collection, const bson::Document& filter,
                                     bool every_match)
    : MatchingDocuments(collection.backend(), collection.table_name(), filter) {
  // Planning can fail and a constructor returns no Result, so only the inputs are kept here and
  // the first next() plans. An `_id` lookup takes precedence over any index.
  if (!id_rows_) {
    collection_ = &collection;
    planned_filter_ = filter;
    every_match_ = every_match;
  }
}

Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::next() {
  if (done_) return std::nullopt;
  if (collection_) {
    auto planned = plan_index_walk();
    // Cleared whether planning succeeded or not, so it runs once; plan_index_walk still reads it,
    // so this must come after the call.
    collection_ = nullptr;
    if (!planned) {
      done_ = true;
      return fail(std::move(planned).error());
    }
  }
  if (planned_ && !every_match_) {
    auto first = first_by_index();
    // An empty answer is ambiguous on its own: with planned_ still set it means no match, with
    // planned_ dropped it means the index was given up, and control falls through to the scan.
    if (!first || planned_) {
      done_ = true;
      return first;
    }
  }
  if (planned_) return next_by_index();
  return id_rows_ ? next_by_lookup() : next_by_scan();
}

Status<EngineError> MatchingDocuments::plan_index_walk() {
  // The index path reads each document as last committed: only right while the transaction has
  // not yet written to the collection (this walk's own writes come after, to documents it has
  // already visited).
  if (backend_.has_buffered_writes(table_)) return {};
  const IndexSpecList specs = NB_TRY(load_index_specs(*collection_));
  const PlannedQuery planned = plan_query(*planned_filter_, *specs, nullptr);
  // Any other plan leaves planned_ null, which makes next() scan the table.
  if (!planned.plan.get_if<IndexRangeScan>() && !planned.plan.get_if<IndexEqualitySeek>()) {
    return {};
  }
  planned_ = NB_TRY(open_plan_stream(*collection_, planned.plan, *planned_filter_));
  return {};
}

Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::next_by_index() {
  while (true) {
    auto doc = planned_->next();
    if (!doc) {
      done_ = true;
      return fail(EngineError(std::move(doc).error()));
    }
    if (!*doc) {
      done_ = true;
      return std::nullopt;
    }
    // The stream yields documents without their row keys, so the key is rebuilt from `_id`;
    // visited_ gains one entry for each document returned.
    std::string key = NB_TRY(id_to_key_string(**doc));
    if (!visited_.insert(key).second) continue;
    return std::optional<Match>(Match{Bytes(key.begin(), key.end()), std::move(**doc)});
  }
}

Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::first_by_index() {
  std::optional<Match> first;
  for (size_t seen = 0;; ++seen) {
    // Tested before the next read, so reaching the limit is enough: with 255 matches the index
    // answers, with exactly 256 the scan takes over. The stream's end has not been met here, so
    // done_ is still false and the scan can run.
    if (seen == FIRST_MATCH_CANDIDATES) {
      planned_.reset();
      return std::nullopt;
    }
    auto match = NB_TRY(next_by_index());
    if (!match) return first;
    // The index yields its own order, so the lowest key is known only at the end of the stream.
    // Keys compare as byte strings: "12" comes before "5".
    if (!first || std::ranges::lexicographical_compare(match->key, first->key)) {
      first = std::move(match);
    }
  }
}

Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::next_by_lookup() {
  while (true) {
    auto advanced = id_rows_->advance();
    if (!advanced) {
      done_ = true;
      return fail(EngineError(std::move(advanced).error()));
    }
    if (!*advanced) {
      done_ = true;
      return std::nullopt;
    }
    // The ranges narrow rows by key alone, so each candidate must still pass the whole filter.
    auto match = NB_TRY(match_row(id_rows_->key_view(), id_rows_->value_view()));
    if (match) return match;
  }
}

Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::next_by_scan() {
  // The cursor is kept between calls, so each call resumes after the row last read.
  if (!cursor_) cursor_.emplace(backend_.open_cursor(table_));
  while (true) {
    auto stepped = cursor_->next();
    if (!stepped) {
      done_ = true;
      // Only "absent" answers (end of table, missing table) end the walk; anything else is a
      // storage failure the caller must see.
      if (stepped.error().is_not_found()) return std::nullopt;
      return fail(EngineError(std::move(stepped).error()));
    }
    auto match = NB_TRY(match_row(cursor_->key_view(), cursor_->value_view()));
    if (match) return match;
  }
}

// A missing key or value is an error here, not the end of the walk, although it is built as
// not-found: next_by_scan looks for that kind only in the cursor's own step. The key is copied
// into the Match, which therefore outlasts the cursor's move to another row.
Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::match_row(
    std::optional<ByteView> key, std::optional<ByteView> value) const {
  if (!value || !key) {
    return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
  }
  std::optional<bson::Document> doc = NB_TRY(filter_.match(*value));
  if (!doc) return std::nullopt;
  return Match{Bytes(key->begin(), key->end()), std::move(*doc)};
}

}  // namespace nimbat::engine::write_path
