// Keeping a collection's index key tables in step with its documents on every write, and the rows
// one document has in one index.
//
// Key rows (value always the document's `_id` key text), by the index's effective kind:
//   bTree         index_row_key of the document's key under the index's collation
//                 (key_encoding.h), in "{collection}.idx_{index}"
//   bitmap        index_row_key of the key without collation, in "{collection}.idx_{index}"
//   twoDSphere    geo_index_key (key_spec.h: cell id, "|", `_id` text), in
//   "{collection}.idx_{index}" prefix        prefix_row_key: the key without collation cut to the
//   prefix length (32 when the
//                 index sets none), 0x00, `_id` text, in "{collection}.pfx_{index}"
//   text          text_row_key (token, 0xFE, `_id` text) for every token of every String text
//                 field, in "{collection}.ftx_{index}"
//   vectorSearch  no rows
// A document outside an index's partial filter (or whose filter evaluation fails) has no rows in
// it; a sparse twoDSphere index skips a document without a point. The index build (index_build.h)
// writes exactly these rows, so a later update or delete always finds what it must remove.
//
// All writes go through cursors of the given backend: into its open buffered transaction, else
// committed at once. Presence checks see that transaction's own writes: the unique check (so an
// earlier document of the same batch counts) and the lookups before removals (so a row written
// earlier in the transaction is removed, not left stale). Indexes are handled in catalogue order;
// the first failure ends the call and leaves earlier rows in the caller's transaction, which the
// caller aborts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/index_spec.h"
#include "engine/index/key_encoding.h"
#include "engine/storage/collection.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {

// The prefix length of a prefix index that sets none.
inline constexpr uint64_t DEFAULT_PREFIX_ROW_LENGTH = 32;

// The rows one document has in one index (see above), and its key for unique checks.
struct DocumentIndexRows {
  bool indexed = false;           // false: outside the partial filter, or a skipped sparse doc
  std::vector<std::string> rows;  // row keys, in write order (text tokens may repeat)
  std::optional<IndexKey> key;    // the encoded key, for kinds that have one (not geo, text)
};

// `id` and `id_text` are the document's `_id` and its key text. Failures: Other "2dsphere indexed
// field '{}' must be a GeoJSON Point or [longitude, latitude] array" (the geospatial field, or "?"
// when the definition has no single one) for a document without a point in a twoDSphere index
// that is not sparse; key encoding failures.
Result<DocumentIndexRows, EngineError> document_index_rows(const IndexSpec& spec,
                                                           const bson::Document& doc,
                                                           const bson::Value& id,
                                                           std::string_view id_text);

// The key fields of an index joined by ", ", as unique-violation texts show them.
std::string index_key_fields_text(const IndexSpec& spec);

// ---- Upkeep through a Collection (every index kind).
Status<EngineError> add_index_keys(Collection& collection, const bson::Document& doc);
Status<EngineError> remove_index_keys(Collection& collection, const bson::Document& doc);
// Moves each index's rows from the old document to the new one; an index whose rows are the same
// for both is left alone. Old rows go before new ones are added, so the unique check of an updated
// document never meets its own old row.
Status<EngineError> update_index_keys(Collection& collection, const bson::Document& old_doc,
                                      const bson::Document& new_doc);

// The per-index steps. Adding to a unique bTree index whose key another row already holds fails
// with UniqueViolation "Duplicate key for index '{}' on fields: {}" (displayed with the prefix
// "Unique constraint violation: "). Removing a row that is not there is no error.
Status<EngineError> add_keys_for_index(Collection& collection, const bson::Document& doc,
                                       std::string_view id_text, const IndexSpec& spec);
Status<EngineError> remove_keys_for_index(Collection& collection, const bson::Document& doc,
                                          std::string_view id_text, const IndexSpec& spec);

// Whether a key table holds a row with exactly this key (any `_id`), as the cursor's backend sees
// it (its open transaction's writes included). One bounded seek over the rows that begin with the
// key: the cost does not grow with the size of the table.
Result<bool, EngineError> index_key_exists(TarnCursor& cursor, const IndexKey& key);

// ---- Upkeep inside a wire transaction (every row-bearing index kind, like the Collection path),
// through the reference's backend, with the catalogue read without a cache.
Status<EngineError> table_add_index_keys(const CollectionTableRef& ref, const bson::Document& doc);
Status<EngineError> table_remove_index_keys(const CollectionTableRef& ref,
                                            const bson::Document& doc);

}  // namespace nimbat::engine
