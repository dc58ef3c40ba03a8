#include "engine/index/catalogue.h"

#include <algorithm>
#include <utility>

#include "engine/index/collection_options.h"
#include "engine/index/key_encoding.h"
#include "engine/oplog/oplog_writer.h"

namespace nimbat::engine {
namespace {

constexpr std::string_view DROP_ALL = "*";
constexpr std::string_view ID_INDEX_NAME = "_id_";

// Reads every catalogue row visible to `backend` (committed rows with its open transaction's writes
// laid over them), in name order. `wrap` turns a decoder message into the caller's error text.
template <class Wrap>
Result<std::vector<IndexSpec>, EngineError> read_catalogue(const TarnBackend& backend,
                                                           std::string_view collection, Wrap wrap) {
  std::vector<IndexSpec> specs;
  TarnCursor cursor = backend.open_cursor(catalogue_table_name(collection));
  while (true) {
    if (auto stepped = cursor.next(); !stepped) {
      // Only absence ends the walk (the end of the table, or no catalogue table at all); a
      // storage failure must not pass for "no indexes".
      if (stepped.error().is_not_found()) break;
      return fail(EngineError(std::move(stepped).error()));
    }
    std::optional<ByteView> value = cursor.value_view();
    if (!value)
      return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
    auto spec = IndexSpec::from_bytes(*value);
    if (!spec) return fail(EngineError::other(wrap(spec.error())));
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// Catalogues loaded before: collections are opened per operation, so the definitions must
// outlive them.
ContentKeyedCache<IndexSpecList>& spec_cache() {
  static ContentKeyedCache<IndexSpecList> cache;
  return cache;
}

// The committed catalogue as of `snapshot`, from the cache when its fingerprint is known.
Result<IndexSpecList, EngineError> committed_specs(const TarnBackend& backend,
                                                   ReadSnapshot& snapshot,
                                                   const std::string& catalogue) {
  auto fingerprint = snapshot.fingerprint(catalogue);
  if (!fingerprint) return fail(EngineError(std::move(fingerprint).error()));
  if (!*fingerprint) return std::make_shared<const std::vector<IndexSpec>>();
  const std::string key = table_cache_key(backend, catalogue);
  if (std::optional<IndexSpecList> cached = spec_cache().find(key, **fingerprint)) return *cached;

  auto rows = snapshot.rows(catalogue);
  if (!rows) return fail(EngineError(std::move(rows).error()));
  std::vector<IndexSpec> specs;
  if (*rows) {
    while (true) {
      auto row = (*rows)->next();
      if (!row) return fail(EngineError(backend_error_from_storage_error(row.error())));
      if (!*row) break;
      auto spec = IndexSpec::from_bytes((*row)->value);
      if (!spec)
        return fail(EngineError::other("Failed to deserialize index spec: " + spec.error()));
      specs.push_back(std::move(*spec));
    }
  }
  auto list = std::make_shared<const std::vector<IndexSpec>>(std::move(specs));
  spec_cache().store(key, std::move(**fingerprint), list);
  return list;
}

// Whether the catalogue row `name` is visible to `backend`.
Result<bool, EngineError> catalogue_row_visible(const TarnBackend& backend,
                                                std::string_view collection,
                                                std::string_view name) {
  auto found = backend.get_visible(catalogue_table_name(collection), as_bytes(name));
  if (!found) return fail(EngineError(std::move(found).error()));
  return found->has_value();
}

// Drops the three possible key tables of index `name` when the transaction open on `backend`
// commits (at once when none is open).
Status<EngineError> drop_key_tables_at_commit(const TarnBackend& backend,
                                              std::string_view collection, std::string_view name) {
  for (const std::string& table :
       {btree_key_table_name(collection, name), prefix_key_table_name(collection, name),
        text_key_table_name(collection, name)}) {
    if (auto dropped = backend.drop_table_at_commit(table); !dropped) {
      return fail(EngineError(std::move(dropped).error()));
    }
  }
  return {};
}

// Removes the catalogue row of `name` (when visible), records the drop and drops the index's key
// tables, all in the transaction open on the collection's backend.
Status<EngineError> drop_one_index(Collection& collection, std::string_view name) {
  const TarnBackend& backend = collection.backend();
  if (NB_TRY(catalogue_row_visible(backend, collection.table_name(), name))) {
    NB_CHECK(backend.apply(catalogue_table_name(collection.table_name()),
                           TxnOp::remove(Bytes(name.begin(), name.end()))));
  }
  NB_CHECK(append_oplog_record(collection, "index_drop", bson::Value(std::string(name)),
                               std::nullopt, /*internal=*/false, std::nullopt));
  NB_CHECK(drop_key_tables_at_commit(backend, collection.table_name(), name));
  invalidate_index_cache(collection);
  return {};
}

}  // namespace

std::string catalogue_table_name(std::string_view table) {
  std::string name(table);
  name += ".indexes_metadata";
  return name;
}

std::string btree_key_table_name(std::string_view table, std::string_view index) {
  std::string name(table);
  name += ".idx_";
  name += index;
  return name;
}

std::string prefix_key_table_name(std::string_view table, std::string_view index) {
  std::string name(table);
  name += ".pfx_";
  name += index;
  return name;
}

std::string text_key_table_name(std::string_view table, std::string_view index) {
  std::string name(table);
  name += ".ftx_";
  name += index;
  return name;
}

std::string key_table_name_for(std::string_view table, const IndexSpec& spec) {
  switch (effective_index_type(spec.keys, spec.options.index_type)) {
    case IndexType::Prefix:
      return prefix_key_table_name(table, spec.name);
    case IndexType::Text:
      return text_key_table_name(table, spec.name);
    default:
      return btree_key_table_name(table, spec.name);
  }
}

Result<IndexSpecList, EngineError> load_index_specs(Collection& collection) {
  if (const IndexSpecList& cached = collection.index_specs()) return cached;
  const TarnBackend& backend = collection.backend();
  const std::string catalogue = catalogue_table_name(collection.table_name());
  // Rows the open transaction wrote to the catalogue are in no snapshot: those reads go through a
  // cursor, which lays them over the last commit.
  if (!backend.has_buffered_writes(catalogue)) {
    IndexSpecList list;
    if (const std::shared_ptr<ReadSnapshot>& shared = collection.read_snapshot()) {
      list = NB_TRY(committed_specs(backend, *shared, catalogue));
    } else {
      auto snapshot = backend.read_snapshot();
      if (!snapshot) return fail(EngineError(std::move(snapshot).error()));
      list = NB_TRY(committed_specs(backend, *snapshot, catalogue));
    }
    collection.set_index_specs(list);
    return list;
  }
  auto specs =
      read_catalogue(collection.backend(), collection.table_name(),
                     [](const std::string& m) { return "Failed to deserialize index spec: " + m; });
  if (!specs) return fail(std::move(specs).error());
  auto list = std::make_shared<const std::vector<IndexSpec>>(std::move(*specs));
  collection.set_index_specs(list);
  return list;
}

void invalidate_index_cache(Collection& collection) { collection.clear_index_specs(); }

Result<std::vector<IndexSpec>, EngineError> table_load_index_specs(const CollectionTableRef& ref) {
  return read_catalogue(ref.backend, ref.table_name,
                        [](const std::string& m) { return "index spec: " + m; });
}

Result<std::vector<std::string>, EngineError> catalogue_owned_tables(const TarnBackend& backend,
                                                                     std::string_view table) {
  const std::vector<IndexSpec> specs =
      NB_TRY(read_catalogue(backend, table, [](const std::string& m) {
        return "Failed to deserialize index spec: " + m;
      }));
  std::vector<std::string> tables{catalogue_table_name(table), options_table_name(table)};
  for (const IndexSpec& spec : specs) {
    tables.push_back(btree_key_table_name(table, spec.name));
    tables.push_back(prefix_key_table_name(table, spec.name));
    tables.push_back(text_key_table_name(table, spec.name));
  }
  return tables;
}

Result<std::vector<std::string>, DatabaseError> collection_names(const Database& database) {
  const TarnBackend backend(database.storage());
  const std::optional<std::string>& prefix = database.prefix();
  auto tables = backend.list_tables();
  if (!tables) return fail(DatabaseError(std::move(tables).error()));
  std::vector<std::string> names;
  for (const std::string& table : *tables) {
    if (prefix && !table.starts_with(*prefix) && !database.is_shared_collection(table)) continue;
    std::string name = prefix && table.starts_with(*prefix) ? table.substr(prefix->size()) : table;
    // Catalogues and key tables, whether a catalogue lists them or were left behind by a crash
    // in an older release, and internal tables, are never collections.
    if (is_reserved_collection_name(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Status<EngineError> store_index_spec(Collection& collection, const IndexSpec& spec) {
  const TarnBackend& backend = collection.backend();
  const std::string catalogue = catalogue_table_name(collection.table_name());
  // The catalogue table is made at once. An empty catalogue left by a failure lists no index, so
  // it changes nothing a reader can see.
  if (auto created = backend.create_table(catalogue); !created) {
    return fail(EngineError(std::move(created).error()));
  }
  if (!NB_TRY(catalogue_row_visible(backend, collection.table_name(), spec.name))) {
    // Key tables a file of an older release may hold without a catalogue row must not lend their
    // stale rows to a new index of the same name.
    NB_CHECK(drop_key_tables_at_commit(backend, collection.table_name(), spec.name));
  }
  if (auto created =
          backend.create_table_at_commit(key_table_name_for(collection.table_name(), spec));
      !created) {
    return fail(EngineError(std::move(created).error()));
  }
  auto bytes = spec.to_bytes();
  if (!bytes) return fail(EngineError::other("Failed to serialize index spec: " + bytes.error()));
  NB_CHECK(backend.apply(catalogue,
                         TxnOp::put(Bytes(spec.name.begin(), spec.name.end()), std::move(*bytes))));
  invalidate_index_cache(collection);
  return {};
}

Status<EngineError> drop_index(Collection& collection, std::string_view name) {
  return run_all_or_nothing(collection, [&](Collection& c) -> Status<EngineError> {
    if (name != DROP_ALL) return drop_one_index(c, name);
    const IndexSpecList specs = NB_TRY(load_index_specs(c));
    for (const IndexSpec& spec : *specs) {
      if (spec.name == ID_INDEX_NAME) continue;
      NB_CHECK(drop_one_index(c, spec.name));
    }
    return {};
  });
}

}  // namespace nimbat::engine
