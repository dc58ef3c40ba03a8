/*
 * Resolves collection names to tables, opens handles on them and reads documents by key.
 * Database::collection picks the table name and passes it to Collection::open, which refuses
 * reserved names before it creates the table. Both get_document overloads end in decode_found, and
 * a backend error is wrapped as an EngineError, then as a DatabaseError when it leaves through
 * Database.
 */
#include "engine/storage/collection.h"

#include <utility>

#include "bson/debug.h"
#include "engine/values/document_bytes.h"

namespace nimbat::engine {
namespace {

// A missing row is a success holding an empty optional, while bytes that do not decode are a
// failure, so callers can tell absence from a damaged value.
Result<std::optional<bson::Document>, EngineError> decode_found(
    const std::optional<tarn::AccessGuard>& found) {
  if (!found) return std::optional<bson::Document>();
  auto doc = document_from_bytes(found->value());
  if (!doc) return fail(std::move(doc).error());
  return std::optional<bson::Document>(std::move(*doc));
}

}  // namespace

bool is_reserved_collection_name(std::string_view name) {
  if (name.starts_with("__")) return true;
  // Derived tables append these markers to a table name, so they are searched for anywhere: a
  // collection "a.idx_b" would otherwise take the key table of index "b" on collection "a".
  for (std::string_view marker :
       {".idx_", ".pfx_", ".ftx_", ".indexes_metadata", ".options_metadata"}) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string reserved_collection_name_text(std::string_view name) {
  return "collection name is reserved for the engine's own tables: " + bson::quote_text(name);
}

Result<Collection, EngineError> Collection::open(TarnBackend backend, std::string name,
                                                 std::string table_name) {
  // The check is on the collection name, not table_name: a table name with a database prefix
  // begins with "__db." and would itself count as reserved.
  if (is_reserved_collection_name(name)) {
    return fail(EngineError::other(reserved_collection_name_text(name)));
  }
  auto created = backend.create_table(table_name);
  if (!created) return fail(EngineError(std::move(created).error()));
  return Collection(std::move(backend), std::move(name), std::move(table_name));
}

Result<std::optional<bson::Document>, EngineError> Collection::get_document(ByteView key) const {
  // Only absence reads as "no document"; a storage failure is reported.
  auto found = backend_.get(table_name_, key);
  if (!found) return fail(EngineError(std::move(found).error()));
  return decode_found(*found);
}

Result<std::optional<bson::Document>, EngineError> Collection::get_document(ReadSnapshot& snapshot,
                                                                            ByteView key) const {
  auto found = snapshot.get(table_name_, key);
  if (!found) return fail(EngineError(std::move(found).error()));
  return decode_found(*found);
}

Database Database::of_name(std::string_view db) const {
  // The new prefix replaces this database's own rather than extending it. The shared set is passed
  // by pointer, so a name forgotten through one database is gone for the others holding it.
  return Database(storage_, database_table_prefix(db),
                  shared_ ? shared_ : std::make_shared<SharedCollectionTables>());
}

std::string Database::table_name_for(std::string_view name) const {
  // With prefix "__db.shop.", "users" becomes "__db.shop.users", or stays "users" when it is in
  // the shared set.
  if (!prefix_ || is_shared_collection(name)) return std::string(name);
  return *prefix_ + std::string(name);
}

Result<Collection, DatabaseError> Database::collection(std::string_view name) const {
  auto opened = Collection::open(TarnBackend(storage_), std::string(name), table_name_for(name));
  if (!opened) return fail(DatabaseError(std::move(opened).error()));
  return std::move(*opened);
}

Result<CollectionTableRef, BackendError> collection_table_ref(
    const Database& database, const TarnBackend& transaction_backend, std::string_view name) {
  // Nothing is read or created here, so a reserved name is the only failure this function returns.
  if (is_reserved_collection_name(name)) {
    return fail(BackendError::other(reserved_collection_name_text(name)));
  }
  return CollectionTableRef{database.table_name_for(name), std::string(name), transaction_backend};
}

}  // namespace nimbat::engine
