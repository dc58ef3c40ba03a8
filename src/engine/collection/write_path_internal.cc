#include "engine/collection/write_path_internal.h"

#include "engine/collection/insert_path.h"
#include "engine/values/document_bytes.h"

namespace nimbat::engine::write_path {

Result<Bytes, EngineError> stored_document_bytes(const bson::Document& doc) {
  Bytes bytes = NB_TRY(document_to_bytes(doc));
  if (bytes.size() > MAX_DOCUMENT_BYTES) {
    return fail(EngineError::other("Document too large: " + std::to_string(bytes.size()) +
                                   " bytes, the limit is " + std::to_string(MAX_DOCUMENT_BYTES) +
                                   " bytes"));
  }
  return bytes;
}

Status<EngineError> check_id_key_free(const TarnBackend& backend, std::string_view table,
                                      std::string_view key) {
  auto existing = backend.get_visible(table, as_bytes(key));
  if (!existing) return fail(EngineError(std::move(existing).error()));
  if (*existing) return fail(EngineError::unique_violation(std::string(DUPLICATE_ID_TEXT)));
  return {};
}

// ---- MatchingDocuments ----

MatchingDocuments::MatchingDocuments(const TarnBackend& backend, std::string_view table,
                                     const bson::Document& filter)
    : backend_(backend), table_(table), filter_(filter) {
  if (auto ranges = id_lookup_ranges(filter)) {
    id_rows_.emplace(backend_.open_cursor(table_), std::move(*ranges));
  }
}

Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::next() {
  if (done_) return std::nullopt;
  return id_rows_ ? next_by_lookup() : next_by_scan();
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
    auto match = NB_TRY(match_row(id_rows_->key_view(), id_rows_->value_view()));
    if (match) return match;
  }
}

Result<std::optional<MatchingDocuments::Match>, EngineError> MatchingDocuments::next_by_scan() {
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
