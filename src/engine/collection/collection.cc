/*
 * Opens collections over storage tables, reads single documents by key, and maps collection names
 * to table names and back. A collection's name is checked against the reserved patterns, then its
 * table, named with the database's prefix if there is one, is created before a handle is returned.
 * Listing runs the mapping backwards and leaves out the tables that a collection's catalogue
 * claims as its own. Storage failures are passed up, wrapped in the error type of the layer that
 * reports them.
 */
#include "engine/collection/collection.h"

#include <set>
#include <utility>

#include "bson/debug.h"
#include "engine/collection/document_keys.h"
#include "engine/index/catalogue.h"

namespace nimbat::engine {
namespace {

// A missing key gives an empty optional, while stored bytes that do not decode give an error, so a
// damaged document is never taken for an absent one.
Result<std::optional<bson::Document>, EngineError> decode_found(
    const std::optional<tarn::AccessGuard>& found) {
  if (!found) return std::optional<bson::Document>();
  auto doc = document_from_bytes(found->value());
  if (!doc) return fail(std::move(doc).error());
  return std::optional<bson::Document>(std::move(*doc));
}

}  // namespace

bool is_reserved_collection_name(std::string_view name) {
  // The "__" test looks only at the start, while the markers below match anywhere: "a__b" is
  // allowed, "a.idx_b" is reserved.
  if (name.starts_with("__")) return true;
  for (std::string_view marker : {".idx_", ".pfx_", ".ftx_", ".indexes_metadata"}) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string reserved_collection_name_text(std::string_view name) {
  return "collection name is reserved for the engine's own tables: " + bson::quote_text(name);
}

Result<Collection, EngineError> Collection::open(TarnBackend backend, std::string name,
                                                 std::string table_name) {
  // The bare name is tested, before the table is created, so a refused name leaves no table
  // behind.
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
  // Reads through the caller's snapshot, not the collection's own backend.
  auto found = snapshot.get(table_name_, key);
  if (!found) return fail(EngineError(std::move(found).error()));
  return decode_found(*found);
}

std::string Database::table_name_for(std::string_view name) const {
  return prefix_ ? *prefix_ + std::string(name) : std::string(name);
}

Result<Collection, DatabaseError> Database::collection(std::string_view name) const {
  auto opened = Collection::open(TarnBackend(storage_), std::string(name), table_name_for(name));
  if (!opened) return fail(DatabaseError(std::move(opened).error()));
  return std::move(*opened);
}

Result<std::vector<std::string>, DatabaseError> Database::collection_names() const {
  const TarnBackend backend(storage_);
  auto tables = backend.list_tables();
  if (!tables) return fail(DatabaseError(std::move(tables).error()));
  // The collection a table holds, when it is a table of this database (none for internal ones).
  auto collection_of = [&](const std::string& table) -> std::optional<std::string> {
    if (table.starts_with("__")) return std::nullopt;
    if (!prefix_) return table;
    if (!table.starts_with(*prefix_)) return std::nullopt;
    return table.substr(prefix_->size());
  };
  const std::set<std::string, std::less<>> present(tables->begin(), tables->end());
  std::set<std::string, std::less<>> owned;
  // Owned tables are gathered in full before any name is given out, so the result does not depend
  // on whether a table is listed before or after its owner.
  for (const std::string& table : *tables) {
    const std::optional<std::string> name = collection_of(table);
    if (!name || !present.contains(catalogue_table_name(*name))) continue;
    auto mine = catalogue_owned_tables(backend, *name);
    if (!mine) return fail(DatabaseError(std::move(mine).error()));
    owned.insert(mine->begin(), mine->end());
  }
  std::vector<std::string> names;
  for (const std::string& table : *tables) {
    // Ownership is compared on the full table name; the prefix is stripped only afterwards.
    if (owned.contains(table)) continue;
    if (std::optional<std::string> name = collection_of(table)) names.push_back(std::move(*name));
  }
  return names;
}

Result<CollectionTableRef, BackendError> collection_table_ref(
    const std::optional<std::string>& prefix, const TarnBackend& transaction_backend,
    std::string_view name) {
  if (is_reserved_collection_name(name)) {
    return fail(BackendError::other(reserved_collection_name_text(name)));
  }
  // Must follow the same prefix rule as Database::table_name_for, or a transaction would work on a
  // different table from the one Database::collection opens.
  std::string table_name = prefix ? *prefix + std::string(name) : std::string(name);
  NB_CHECK(transaction_backend.create_table(table_name));
  return CollectionTableRef{std::move(table_name), std::string(name), transaction_backend};
}

}  // namespace nimbat::engine
