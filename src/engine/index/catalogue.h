// The index catalogue of a collection: which secondary indexes exist, where their key rows live,
// and dropping an index.
//
// Tables, all in the storage database of the collection and named from the table of its documents
// ({table}: so they carry its database's prefix and belong to that database, namespaces.h):
//   "{table}.indexes_metadata"   one row per index
//                                key   the index name, UTF-8
//                                value the IndexSpec as the bytes of one BSON document
//   "{table}.idx_{index}"        key rows of bTree, twoDSphere and bitmap indexes
//   "{table}.pfx_{index}"        key rows of prefix indexes
//   "{table}.ftx_{index}"        key rows of text indexes (one row per token)
// vectorSearch indexes have no key rows. Every key row's value is the document's `_id` key text, so
// readers take the document key from the value, never by cutting the row key. The row key layouts
// are written by index_build.cc and index_upkeep.cc (see index_upkeep.h).
//
// Catalogue order is the byte order of the index names (the order rows are read in); the planner's
// tie between equally cheap indexes goes to the earlier index in this order.
//
// An index exists once its catalogue row is committed. Creating an index commits its catalogue
// row and its key table (with the rows of the documents already stored) together; dropping one
// commits the removal of its row with the deletion of its key tables. A crash or a failure
// therefore never leaves a catalogue entry whose key table is gone, nor a key table no catalogue
// entry owns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/index_spec.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// The catalogue's list of definitions, shared (immutable) between the collection's cache and
// its readers.
using IndexSpecList = std::shared_ptr<const std::vector<IndexSpec>>;

// ---- Table names, from the table of the collection's documents.
std::string catalogue_table_name(std::string_view table);
std::string btree_key_table_name(std::string_view table, std::string_view index);   // idx_
std::string prefix_key_table_name(std::string_view table, std::string_view index);  // pfx_
std::string text_key_table_name(std::string_view table, std::string_view index);    // ftx_
// The key table that holds the rows of `spec` (by effective_index_type: prefix -> pfx_, text ->
// ftx_, every other kind -> idx_).
std::string key_table_name_for(std::string_view table, const IndexSpec& spec);

// ---- Reading the catalogue.
// The collection's definitions in catalogue order. Served from the collection's cache when it
// holds a list; else read through a cursor of the collection's backend (so an index created in the
// transaction open on that backend is seen) and cached. A missing or empty catalogue gives an
// empty list. A row that does not decode fails with Other "Failed to deserialize index spec: {}"
// and caches nothing; any storage failure other than "absent" is returned as Storage.
Result<IndexSpecList, EngineError> load_index_specs(Collection& collection);
// Empties the collection's cache, so the next load reads the catalogue again.
void invalidate_index_cache(Collection& collection);
// The same read through a wire transaction's table reference, without a cache; a row that does not
// decode fails with Other "index spec: {}".
Result<std::vector<IndexSpec>, EngineError> table_load_index_specs(const CollectionTableRef& ref);

// The tables that derive from the collection whose documents are in `table`: the catalogue
// itself, the collection's options (collection_options.h) and the three possible key tables of
// every index the catalogue lists (whether or not they were ever made). Dropping, renaming and
// listing collections go by this list, never by name patterns, so a collection whose name merely
// starts with "{collection}." keeps its tables. Read through the backend (its open transaction
// included); the failures are load_index_specs'.
Result<std::vector<std::string>, EngineError> catalogue_owned_tables(const TarnBackend& backend,
                                                                     std::string_view table);
// The collections of `database`, in bytewise name order, from the plain tables: tables under
// names the engine keeps for itself (is_reserved_collection_name: internal "__..." tables,
// catalogues and key tables, whether or not a catalogue still lists them) are skipped; with a
// prefix only tables beginning with it count, returned without it, and the file's shared tables
// of earlier builds are among them.
Result<std::vector<std::string>, DatabaseError> collection_names(const Database& database);

// ---- Writing the catalogue.
// Writes (or replaces) the catalogue row of `spec` through the collection's backend (buffered when
// a transaction is open there), with the index's key table made by the same commit (key tables of
// that index name that no catalogue row owned are dropped by it first). A missing catalogue
// table is made at once, empty. Empties the cache. The caller then builds the index (build_index)
// in the same transaction.
Status<EngineError> store_index_spec(Collection& collection, const IndexSpec& spec);

// ---- Dropping.
// Drops the index `name`, or with "*" every index but one named "_id_" (in catalogue order), in
// one transaction of the collection's backend (the one open there, else one of its own): for
// each index its catalogue row is removed, an "index_drop" record with the index name as `_id` is
// appended when the collection keeps an oplog, and its key tables "{}.idx_{}", "{}.pfx_{}" and
// "{}.ftx_{}" are dropped, all in the same commit (a missing table is no error). The first
// failure ends the drop and nothing of it is committed. A name no index has still succeeds (and
// still records the drop). Storage failures are Storage.
Status<EngineError> drop_index(Collection& collection, std::string_view name);

}  // namespace nimbat::engine
